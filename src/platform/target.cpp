/*
 * Names the processor from compiler macros and builds release asset names from program, system and
 * processor.
 */
#include "platform/target.hpp"

namespace stelvane::platform {

Arch host_arch() {
#if defined(__aarch64__) || defined(__arm64__)
  // Either macro spelling of 64-bit ARM selects Arm64.
  return Arch::Arm64;
#elif defined(__x86_64__)
  return Arch::X86_64;
#else
#error "stelvane is built for x86_64 and arm64 only"
#endif
}

std::string_view asset_os_name(Os os) { return os == Os::MacOS ? "macos" : "linux"; }

std::string_view asset_arch_name(Arch arch) { return arch == Arch::Arm64 ? "arm64" : "x64"; }

std::string asset_name(std::string_view program, Os os, Arch arch) {
  // Empty, so "stelvane", Linux, Arm64 gives "stelvane-linux-arm64".
  constexpr std::string_view extension;
  std::string name(program);
  name.append("-").append(asset_os_name(os)).append("-").append(asset_arch_name(arch)).append(extension);
  return name;
}

}  // namespace stelvane::platform
