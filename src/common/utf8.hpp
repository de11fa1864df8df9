#pragma once
// UTF-8 helpers shared by the readers of outside text (environment, stdin, files).

#include <cstddef>
#include <string>
#include <string_view>

namespace stelvane::common {

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Length in bytes of the longest valid UTF-8 prefix of `text`.
std::size_t valid_utf8_prefix(std::string_view text);

// Text from outside (a server's error body or reason phrase, a redirect's
// error_description) made safe to print on a terminal: control characters other
// than newline and tab shown escaped ("\x1b", "\u009b"), bytes that are not UTF-8
// replaced by U+FFFD, and text beyond `max_bytes` cut at a character boundary
// with "…" after it.
inline constexpr std::size_t kShownTextLimit = 512;
std::string printable_text(std::string_view text, std::size_t max_bytes = kShownTextLimit);

}  // namespace stelvane::common
