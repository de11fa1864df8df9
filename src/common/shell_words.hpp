#pragma once
// Reading a command line as a POSIX shell splits it into words.

#include <optional>
#include <string>
#include <string_view>

namespace stelvane::common::shell_words {

// Whether `c` separates words (ASCII white space).
bool is_space(char c);

// The first word of `command` as a POSIX shell reads it, with its single quotes,
// double quotes and backslashes removed. Nothing when a quote is left open or
// the text ends in a backslash.
std::optional<std::string> first_word(std::string_view command);

// The first run of characters that are not white space, taken as it stands.
std::string_view first_raw_word(std::string_view command);

}  // namespace stelvane::common::shell_words
