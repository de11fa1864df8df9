// The calls only Linux has.

#include <malloc.h>

#include "platform/executable.hpp"
#include "platform/memory.hpp"
#include "platform/target.hpp"

namespace stelvane::platform {

namespace fs = std::filesystem;

Os host_os() { return Os::Linux; }

// On failure read_symlink sets ec and returns an empty path.
fs::path running_executable(std::error_code& ec) { return fs::read_symlink("/proc/self/exe", ec); }

// A fixed M_MMAP_THRESHOLD also turns off glibc's dynamic adjustment of it.
void return_large_blocks_on_free() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

}  // namespace stelvane::platform
