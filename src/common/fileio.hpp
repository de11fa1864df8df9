#pragma once
// Reading whole files. Files are opened, read whole and closed in one call.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace stelvane::common {

// The file's bytes. Throws Error::from_errno("Unable to read {path}", errno).
std::string read_file(const std::filesystem::path& path);
// As read_file, but a file longer than `max_bytes` is an error ("Unable to read
// {path}" with the cause "the file is larger than {max_bytes} bytes") found
// without holding more than `max_bytes` and one block in memory.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);
// As read_file, but a missing file (ENOENT) gives nullopt instead of an error.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

}  // namespace stelvane::common
