#pragma once
// Whether a downloaded release is an executable for this machine: its header
// names this platform's executable format and processor, and the file, run with
// --version, names the release's version. Only such a file may replace the
// installed executable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace stelvane::upgrade::executable {

namespace fs = std::filesystem;

// Throws Error("Unable to install {name}: it is not an executable for
// {format}", caused by what it is instead) unless `path` is an executable for
// this machine (platform::expected_executable_format).
void check_header(const fs::path& path, std::string_view name);

// Runs `path --version` directly (no shell), with only PATH, HOME (`home`) and
// LC_ALL=C in its environment, standard input and error on the null device and
// a deadline of `deadline`; then requires exit status 0 and `version` (a leading
// "v" dropped) as one of the printed words. Reads at most 4096 bytes of output.
// Throws Error("Unable to install {name}: running it with --version did not
// print version {version}", caused by what happened instead).
void check_version(const fs::path& path, std::string_view name, std::string_view version, const fs::path& home,
                   std::chrono::milliseconds deadline);

}  // namespace stelvane::upgrade::executable
