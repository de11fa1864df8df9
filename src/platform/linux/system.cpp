// The calls only Linux has.

#include "platform/executable.hpp"
#include "platform/target.hpp"

namespace stelvane::platform {

namespace fs = std::filesystem;

Os host_os() { return Os::Linux; }

fs::path running_executable(std::error_code& ec) { return fs::read_symlink("/proc/self/exe", ec); }

}  // namespace stelvane::platform
