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

// The start of an executable of one platform: leading bytes, then little-endian
// fields at fixed offsets (the processor, and the kind of file).
struct Header {
  std::string_view platform;  // "{os}-{arch}" as in the asset name
  std::string_view format;    // "ELF", "Mach-O"
  std::string_view magic;     // the file's first bytes (format, 64-bit, byte order)
  std::size_t machine_offset;
  std::size_t machine_size;  // 2 or 4 bytes
  std::uint32_t machine;     // ELF e_machine, Mach-O cputype
  std::size_t type_offset;
  std::size_t type_size;
  std::uint32_t types[2];  // accepted kinds: ELF executable or position-independent; Mach-O executable
};

// Every platform releases are built for, one row each.
std::span<const Header> known_headers();

// The row of the platform this build runs on (asset name "stelvane-{platform}"),
// or nothing on a platform without one.
const Header* this_platform();

// Nothing when `head` (the file's first bytes, at least 20) is an executable of
// `expected`; otherwise the reason, for instance "ELF for machine 183, expected 62".
std::optional<std::string> header_mismatch(const Header& expected, std::string_view head);

// Throws Error("Unable to install {name}: it is not an executable for
// {platform}", caused by the reason) unless `path` is an executable for this
// machine.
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
