#pragma once
// The running executable, and the executable format each platform runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/target.hpp"

namespace stelvane::platform {

// The path of the running executable, links resolved (/proc/self/exe on Linux,
// _NSGetExecutablePath on macOS); empty with `ec` set when it cannot be had.
std::filesystem::path running_executable(std::error_code& ec);

enum class Container { Elf, MachO };

struct ExecutableFormat {
  Container container;
  Arch arch;
  bool operator==(const ExecutableFormat&) const = default;
};

// The format a build for `os` on `arch` must have: 64-bit little-endian ELF or
// thin 64-bit Mach-O, for that processor.
ExecutableFormat executable_format_for(Os os, Arch arch);
inline ExecutableFormat expected_executable_format() { return executable_format_for(host_os(), host_arch()); }

// The format of an executable from its first bytes (kExecutableHeadSize are
// enough), or nothing when they are no 64-bit little-endian ELF or thin 64-bit
// Mach-O executable for x86_64 or arm64.
inline constexpr std::size_t kExecutableHeadSize = 64;
std::optional<ExecutableFormat> read_executable_format(std::span<const std::uint8_t> head);

// "ELF x86_64", "Mach-O arm64", ...
std::string describe(const ExecutableFormat& format);

}  // namespace stelvane::platform
