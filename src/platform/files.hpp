#pragma once
// File status fields whose names differ between the systems.

#include <ctime>

#include <sys/stat.h>

namespace stelvane::platform {

// The last modification time of a stat(2) result, to the nanosecond
// (st_mtim on Linux, st_mtimespec on macOS).
inline timespec modified_at(const struct stat& info) {
#if defined(__APPLE__)
  return info.st_mtimespec;
#else
  return info.st_mtim;
#endif
}

}  // namespace stelvane::platform
