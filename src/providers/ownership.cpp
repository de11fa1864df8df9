// The one test of "is this hook ours?": detection (hooks_installed), listing and
// removal all ask these, so what is reported as installed is what uninstall
// removes.

#include <optional>
#include <string>

#include "providers/assistants.hpp"
#include "providers/mod.hpp"

namespace stelvane::providers {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first word of `command` as a POSIX shell reads it: single quotes, double
// quotes and backslashes are removed. Nothing when the text is unbalanced.
std::optional<std::string> first_shell_word(std::string_view command) {
  size_t i = 0;
  while (i < command.size() && is_space(command[i])) ++i;
  std::string word;
  while (i < command.size() && !is_space(command[i])) {
    const char c = command[i++];
    if (c == '\'') {
      const size_t close = command.find('\'', i);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i, close - i));
      i = close + 1;
    } else if (c == '"') {
      for (;;) {
        if (i >= command.size()) return std::nullopt;
        char d = command[i++];
        if (d == '"') break;
        if (d == '\\' && i < command.size() && std::string_view("$`\"\\\n").find(command[i]) != std::string_view::npos)
          d = command[i++];
        word += d;
      }
    } else if (c == '\\') {
      if (i >= command.size()) return std::nullopt;
      word += command[i++];
    } else {
      word += c;
    }
  }
  return word;
}

}  // namespace

bool is_own_command(std::string_view command) {
  if (auto word = first_shell_word(command); word && word->ends_with(kProgram)) return true;
  size_t begin = 0;
  while (begin < command.size() && is_space(command[begin])) ++begin;
  size_t end = begin;
  while (end < command.size() && !is_space(command[end])) ++end;
  const std::string_view word = command.substr(begin, end - begin);
  return !word.empty() && word.ends_with(kProgram);
}

bool is_own_program(std::string_view program) { return program.ends_with(kProgram) || is_own_command(program); }

bool is_own_hook(const HookEntry& entry) { return entry.own; }

}  // namespace stelvane::providers
