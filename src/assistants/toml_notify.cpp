#include "assistants/toml_notify.hpp"

#include <cctype>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/error.hpp"

namespace stelvane::assistants::toml_notify {

namespace {

constexpr std::string_view kKey = "notify";

// Where the top-level entries end and where notify sits, in byte offsets.
struct Layout {
  size_t top_end = 0;  // start of the first table header's block, or the text's end
  struct Entry {
    size_t line_begin, value_begin, value_end, line_end;
  };
  std::optional<Entry> notify;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  Layout scan() {
    Layout layout;
    layout.top_end = t_.size();
    size_t comment_block = npos;  // start of the comment lines right above the current line
    while (i_ < t_.size()) {
      const size_t line_begin = i_;
      skip_blanks();
      if (at_newline()) {
        newline();
        comment_block = npos;
        continue;
      }
      if (peek() == '#') {
        skip_comment();
        end_of_line();
        if (comment_block == npos) comment_block = line_begin;
        continue;
      }
      if (peek() == '[') {
        layout.top_end = comment_block != npos ? comment_block : line_begin;
        return layout;
      }
      comment_block = npos;
      const bool is_notify = key();
      skip_blanks();
      expect('=');
      skip_blanks();
      const size_t value_begin = i_;
      value();
      const size_t value_end = i_;
      skip_blanks();
      if (peek() == '#') skip_comment();
      end_of_line();
      if (is_notify) {
        if (layout.notify) fail("notify appears twice");
        layout.notify = Layout::Entry{line_begin, value_begin, value_end, i_};
      }
    }
    return layout;
  }

 private:
  static constexpr size_t npos = std::string_view::npos;

  [[noreturn]] void fail(std::string_view what) const {
    throw Error(fmt::format("Unable to read the TOML text at byte {}: {}", i_, what));
  }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n'); }
  void newline() { i_ += peek() == '\r' ? 2 : 1; }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  void skip_comment() {
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
  }
  void end_of_line() {
    if (i_ >= t_.size()) return;
    if (!at_newline()) fail("expected the end of the line");
    newline();
  }
  void expect(char c) {
    if (peek() != c) fail(fmt::format("expected '{}'", c));
    ++i_;
  }

  // Skips a string of any of the four kinds at the current position.
  void string() {
    const char quote = peek();
    const bool multi = t_.substr(i_, 3) == std::string_view(std::string(3, quote));
    if (multi) {
      i_ += 3;
      for (;;) {
        if (i_ >= t_.size()) fail("unterminated string");
        if (quote == '"' && t_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (t_.substr(i_, 3) == std::string_view(std::string(3, quote))) {
          i_ += 3;
          // Up to two more quotes may close the string's content.
          for (int k = 0; k < 2 && peek() == quote; ++k) ++i_;
          return;
        }
        ++i_;
      }
    }
    ++i_;
    for (;;) {
      if (i_ >= t_.size() || t_[i_] == '\n') fail("unterminated string");
      if (quote == '"' && t_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (t_[i_++] == quote) return;
    }
  }

  // Reads a key; returns whether it is exactly the single key "notify".
  bool key() {
    int parts = 0;
    bool notify = false;
    for (;;) {
      skip_blanks();
      const size_t begin = i_;
      if (peek() == '"' || peek() == '\'') {
        string();
        const std::string_view raw = t_.substr(begin + 1, i_ - begin - 2);
        notify = raw == kKey;
      } else {
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '-') ++i_;
        if (i_ == begin) fail("expected a key");
        notify = t_.substr(begin, i_ - begin) == kKey;
      }
      ++parts;
      skip_blanks();
      if (peek() != '.') break;
      ++i_;
    }
    return parts == 1 && notify;
  }

  // Skips a value: a string, an array or inline table (with nesting, comments and
  // line breaks inside arrays), or a scalar up to the next separator.
  void value() {
    const char c = peek();
    if (c == '"' || c == '\'') {
      string();
      return;
    }
    if (c == '[' || c == '{') {
      int depth = 0;
      for (;;) {
        if (i_ >= t_.size()) fail("unterminated array or table");
        const char d = peek();
        if (d == '"' || d == '\'') {
          string();
          continue;
        }
        if (d == '#') {
          skip_comment();
          continue;
        }
        ++i_;
        if (d == '[' || d == '{') ++depth;
        if (d == ']' || d == '}') {
          if (--depth == 0) return;
        }
      }
    }
    const size_t begin = i_;
    while (i_ < t_.size()) {
      const char d = t_[i_];
      if (d == '\n' || d == '#' || d == '\r') break;
      if ((d == ' ' || d == '\t') && !continues_scalar()) break;
      ++i_;
    }
    if (i_ == begin) fail("expected a value");
  }

  // A date and time may hold one space ("1979-05-27 07:32:00").
  bool continues_scalar() const {
    return i_ + 1 < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_ + 1])) && i_ > 0 &&
           std::isdigit(static_cast<unsigned char>(t_[i_ - 1]));
  }

  std::string_view t_;
  size_t i_ = 0;
};

toml::table parse(std::string_view text, std::string_view what) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    throw Error(std::string(what), {fmt::format("{} (line {}, column {})", e.description(), where.line, where.column)});
  }
}

// The writer's text of a table: equal for equal tables, also where comparing
// values says otherwise (nan is never equal to itself).
std::string serialized(const toml::table& table) {
  std::ostringstream out;
  out << table;
  return std::move(out).str();
}

std::string newline_of(std::string_view text) { return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"; }

// The edit is only accepted when the result parses and differs from the original
// in notify alone.
void verify(std::string_view original, const std::string& edited, const std::optional<toml::array>& notify) {
  toml::table before = parse(original, "The file is not valid TOML");
  toml::table after = parse(edited, "The edited file would not be valid TOML");
  const toml::array* written = after.get_as<toml::array>(kKey);
  if (notify ? (written == nullptr || *written != *notify) : after.contains(kKey)) {
    throw Error("The edit would not set notify as intended");
  }
  before.erase(kKey);
  after.erase(kKey);
  if (before != after && serialized(before) != serialized(after)) {
    throw Error("The edit would change other settings than notify");
  }
}

}  // namespace

std::string basic_string(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string set_notify(std::string_view text, const std::vector<std::string>& program) {
  parse(text, "The file is not valid TOML");
  const Layout layout = Scanner(text).scan();
  std::string value = "[";
  toml::array expected;
  for (size_t k = 0; k < program.size(); ++k) {
    if (k > 0) value += ", ";
    value += basic_string(program[k]);
    expected.push_back(program[k]);
  }
  value += "]";

  std::string edited;
  if (layout.notify) {
    edited.append(text.substr(0, layout.notify->value_begin));
    edited += value;
    edited.append(text.substr(layout.notify->value_end));
  } else {
    const std::string nl = newline_of(text);
    std::string_view head = text.substr(0, layout.top_end);
    edited.append(head);
    if (!head.empty() && !head.ends_with('\n')) edited += nl;
    edited += std::string(kKey) + " = " + value + nl;
    edited.append(text.substr(layout.top_end));
  }
  verify(text, edited, expected);
  return edited;
}

std::string remove_notify(std::string_view text) {
  parse(text, "The file is not valid TOML");
  const Layout layout = Scanner(text).scan();
  if (!layout.notify) return std::string(text);
  std::string edited(text.substr(0, layout.notify->line_begin));
  edited.append(text.substr(layout.notify->line_end));
  verify(text, edited, std::nullopt);
  return edited;
}

}  // namespace stelvane::assistants::toml_notify
