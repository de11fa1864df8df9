#pragma once
// The platform seam: everything that differs between the operating systems the
// program is built for lives below src/platform/. The rules themselves take the
// platform as a parameter, so both platforms' rules run in every test suite;
// only the few calls that exist on one system alone sit in linux/ or macos/,
// and the build compiles the folder of its target.

#include <string>
#include <string_view>

namespace stelvane::platform {

enum class Os { Linux, MacOS };
enum class Arch { X86_64, Arm64 };

// The system and processor this build targets.
Os host_os();
Arch host_arch();

// The names the release assets use: "linux"/"macos" and "x64"/"arm64".
std::string_view asset_os_name(Os os);
std::string_view asset_arch_name(Arch arch);

// The release asset of a build: "{program}-{os}-{arch}{extension}", e.g.
// "stelvane-macos-x64" (neither platform gives executables an extension).
std::string asset_name(std::string_view program, Os os, Arch arch);

}  // namespace stelvane::platform
