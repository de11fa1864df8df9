#pragma once
// Bounded payload text for log records. Events and answers can be large or deeply
// nested (pretty-printing nests grows with the square of the depth), so what one
// record shows of a payload is cut at a fixed size and followed by
// "… (N bytes more)"; the work done stays proportional to the payload's size.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace stelvane::logging {

// What one record may hold of a payload.
inline constexpr std::size_t kRecordCap = 256 * 1024;

// `text`, or its first `cap` bytes (never cutting a UTF-8 sequence) followed by
// "… (N bytes more)".
std::string capped_text(std::string_view text, std::size_t cap = kRecordCap);

// The value as dump(indent) writes it (indent < 0: compact), cut like
// capped_text. Serialisation stops at the cap; the size of the rest is counted
// without writing it. Invalid UTF-8 in strings is replaced rather than thrown on.
// `base_indent` spaces are added to every line after the first (for a value
// written inside a larger pretty document).
std::string capped_dump(const nlohmann::json& value, int indent, std::size_t cap = kRecordCap,
                        std::size_t base_indent = 0);
std::string capped_dump(const nlohmann::ordered_json& value, int indent, std::size_t cap = kRecordCap,
                        std::size_t base_indent = 0);

// The exact length of dump(indent), computed without building the text.
std::size_t dumped_size(const nlohmann::json& value, int indent);
std::size_t dumped_size(const nlohmann::ordered_json& value, int indent);

}  // namespace stelvane::logging
