#pragma once
// SHA-256 digests as lowercase hex: of text in memory and of a file's content.

#include <filesystem>
#include <string>
#include <string_view>

namespace stelvane::common {

// The 64 hex digits of the SHA-256 digest of `text`.
std::string sha256_hex(std::string_view text);

// The 64 hex digits of the SHA-256 digest of the file at `path`, read in pieces.
// Throws Error when the file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace stelvane::common
