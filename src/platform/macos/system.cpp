// The calls only macOS has.

#include <cstdint>
#include <string>

#include <mach-o/dyld.h>

#include "platform/executable.hpp"
#include "platform/memory.hpp"
#include "platform/target.hpp"

namespace stelvane::platform {

namespace fs = std::filesystem;

Os host_os() { return Os::MacOS; }

// _NSGetExecutablePath gives the path the process was started with, which may
// hold links and relative parts; canonical() resolves them like /proc/self/exe.
fs::path running_executable(std::error_code& ec) {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    ec = std::make_error_code(std::errc::filename_too_long);
    return {};
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return fs::canonical(buf, ec);
}

void return_large_blocks_on_free() {}

}  // namespace stelvane::platform
