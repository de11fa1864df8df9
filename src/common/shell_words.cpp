/*
 * Splits off the first word of a command line. first_word undoes POSIX quoting character by
 * character, while first_raw_word only cuts at white space. Both skip leading white space first
 * and share is_space.
 */
#include "common/shell_words.hpp"

namespace stelvane::common::shell_words {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Example: `'a b'c d` gives "a bc" and `"x\"y"` gives x"y, while `"a\qb"` keeps its backslash
// (a\qb) because q is not one of the escaped characters. An unclosed quote or a trailing backslash
// yields nothing rather than a partial word.
std::optional<std::string> first_word(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && is_space(command[i])) ++i;
  std::string word;
  while (i < command.size() && !is_space(command[i])) {
    const char c = command[i++];
    if (c == '\'') {
      // A single-quoted run is copied with no escapes at all, up to the next single quote.
      const std::size_t close = command.find('\'', i);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      // Within double quotes a backslash escapes only $ ` " \ and a newline.
      for (;;) {
        if (i >= command.size()) return std::nullopt;
        char d = command[i++];
        if (d == '"') break;
        if (d == '\\' && i < command.size() && std::string_view("$`\"\\\n").find(command[i]) != std::string_view::npos)
          d = command[i++];
        word += d;
      }
    } else if (c == '\\') {
      // Outside quotes a backslash takes the next character literally, whatever it is.
      if (i >= command.size()) return std::nullopt;
      word += command[i++];
    } else {
      word += c;
    }
  }
  return word;
}

// Quotes are not interpreted: for `"a b" c` it returns `"a`.
std::string_view first_raw_word(std::string_view command) {
  std::size_t begin = 0;
  while (begin < command.size() && is_space(command[begin])) ++begin;
  std::size_t end = begin;
  while (end < command.size() && !is_space(command[end])) ++end;
  return command.substr(begin, end - begin);
}

}  // namespace stelvane::common::shell_words
