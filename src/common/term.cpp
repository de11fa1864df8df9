/*
 * Decides whether a stream may take ANSI colour and wraps text in the matching escape sequence.
 * color_enabled keeps one cached verdict each for stdout and stderr. paint asks it and passes the
 * answer to styled, which callers can also use with a verdict of their own.
 */
#include "common/term.hpp"

#include <unistd.h>

#include "platform/environment.hpp"

namespace stelvane::common {

namespace {

// A non-terminal never gets colour. NO_COLOR counts only when non-empty, and an unset TERM still
// allows colour.
bool decide(int fd) {
  if (::isatty(fd) == 0) return false;
  const platform::Environment& env = platform::environment();
  if (const auto no = env.get("NO_COLOR"); no && !no->empty()) return false;
  const auto term = env.get("TERM");
  return !term || *term != "dumb";
}

const char* sequence(Style style) {
  switch (style) {
    case Style::Cyan: return "\x1b[36m";
    case Style::BoldCyan: return "\x1b[1;36m";
    case Style::Blue: return "\x1b[34m";
    case Style::BrightBlack: return "\x1b[90m";
    case Style::White: return "\x1b[37m";
    case Style::Red: return "\x1b[31m";
    case Style::Green: return "\x1b[32m";
    case Style::Yellow: return "\x1b[33m";
    case Style::Bold: return "\x1b[1m";
    case Style::Dim: return "\x1b[2m";
    case Style::BoldGreen: return "\x1b[1;32m";
    case Style::BoldWhite: return "\x1b[1;37m";
    case Style::BoldMagenta: return "\x1b[1;35m";
    case Style::BoldUnderlinedYellow: return "\x1b[1;4;33m";
  }
  // Reached only for a value outside the enumerators; the text then gets no style, only the reset.
  return "";
}

}  // namespace

bool color_enabled(std::FILE* stream) {
  // These are static locals, so both standard streams are judged on the first call and never
  // again, and later environment changes go unseen. Any other stream is judged on every call.
  static const bool out = decide(STDOUT_FILENO);
  static const bool err = decide(STDERR_FILENO);
  if (stream == stdout) return out;
  if (stream == stderr) return err;
  return decide(::fileno(stream));
}

std::string paint(std::string_view text, Style style, std::FILE* stream) {
  return styled(text, style, color_enabled(stream));
}

// Example: "ok" in Red with colour gives ESC[31m, then ok, then ESC[0m; the reset closes every
// style.
std::string styled(std::string_view text, Style style, bool color) {
  if (!color) return std::string(text);
  std::string s = sequence(style);
  s += text;
  s += "\x1b[0m";
  return s;
}

}  // namespace stelvane::common
