#pragma once
// Editing the top-level "notify" entry of a TOML document as text: everything
// else in the file (comments, layout, number spellings, key order) stays byte for
// byte. The edited text is parsed again and compared with the original before it
// is returned, so an edit can never change another setting nor produce a file
// that does not parse.

#include <string>
#include <string_view>
#include <vector>

namespace stelvane::assistants::toml_notify {

// `text` with the top-level key notify set to the array of `program` strings: an
// existing value is replaced in place (a comment after it stays), otherwise the
// line `notify = [...]` is inserted before the first table header (and before the
// comment lines right above it), or appended when there is none. Throws Error
// when the original does not parse, when the entry cannot be located in the text,
// or when the result would not parse or would change anything but notify.
std::string set_notify(std::string_view text, const std::vector<std::string>& program);

// `text` without the lines of the top-level notify entry (unchanged when there is
// none). Throws Error as set_notify.
std::string remove_notify(std::string_view text);

// A TOML basic string holding `value` ("..." with the required escapes).
std::string basic_string(std::string_view value);

}  // namespace stelvane::assistants::toml_notify
