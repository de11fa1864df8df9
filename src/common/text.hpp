#pragma once
// Small text routines shared across the program: trimming, hexadecimal and
// percent escapes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stelvane::common {

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// `text` without the leading and trailing characters found in `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);
// Each byte as two lower-case hexadecimal digits.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const unsigned char* bytes, std::size_t size);
// The bytes of pairs of hexadecimal digits (either case); nothing for an odd
// length or any other character.
std::optional<std::string> hex_decode(std::string_view text);

// "%XX" escapes replaced by their byte; with `plus_is_space` (form values) "+"
// becomes a space. An escape that is not two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace stelvane::common
