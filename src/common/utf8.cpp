/*
 * Checks and cleans UTF-8 text by one rule, sequence_length, which accepts only well-formed
 * sequences. valid_utf8_prefix and is_valid_utf8 walk the text up to the first malformed byte.
 * printable_text walks the whole text, escaping control characters, replacing bad bytes and
 * stopping at the size limit.
 */
#include "common/utf8.hpp"

#include <fmt/format.h>

namespace stelvane::common {

namespace {

// Length of the UTF-8 sequence starting at `i`, or 0 when it is malformed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 would start overlong two-byte forms, and F5 and above exceed U+10FFFF.
  // They fall to the error branch together with bare continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // Some leads narrow the second byte's range: E0 needs A0..BF (no overlongs), ED needs 80..9F
    // (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF). Example: E2
    // 82 AC gives 3.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
  }
  return len;
}

}  // namespace

// Example: "ab\xFF" gives 2, and an empty text gives 0.
std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = sequence_length(text, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::string printable_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = sequence_length(text, i);
    std::string piece;
    if (n == 0) {
      piece = "\xEF\xBF\xBD";  // U+FFFD
    } else if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) {
      piece = fmt::format("\\x{:02x}", b);
    } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      piece = fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));  // C1 controls
    } else {
      piece = text.substr(i, n);
    }
    // The limit is checked before each piece is added, so no piece is split. The ellipsis itself
    // adds three bytes beyond max_bytes.
    if (out.size() + piece.size() > max_bytes) {
      out += "…";
      break;
    }
    out += piece;
    // A malformed byte is replaced on its own, and the scan resumes at the very next byte.
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace stelvane::common
