/*
 * Reads whole files through one helper, read_all, which opens, reads in 64 KiB blocks and closes,
 * returning an errno instead of throwing. Each public reader then decides: read_file throws on any
 * error, the size-limited version also rejects content past the limit, and read_file_if_exists
 * turns ENOENT into nullopt.
 */
#include "common/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/error.hpp"

namespace stelvane::common {

namespace {

// The largest size_t as the default limit means the size check in read_all never stops a read.
constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

// Reads the whole file, or up to one block past `max_bytes`; returns 0 or the
// errno of the failing call.
int read_all(const std::filesystem::path& path, std::string& out, std::size_t max_bytes = kUnlimited) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // Stops once the limit is passed: with max_bytes 100, the first 65536-byte block is kept and
      // the loop ends, so memory stays within max_bytes plus one block.
      if (out.size() > max_bytes) break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::string out;
  if (int err = read_all(path, out)) throw Error::from_errno("Unable to read " + path.string(), err);
  return out;
}

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string out;
  if (int err = read_all(path, out, max_bytes)) throw Error::from_errno("Unable to read " + path.string(), err);
  // Only content longer than the limit fails: a file of exactly max_bytes bytes is returned, one
  // of max_bytes + 1 bytes throws.
  if (out.size() > max_bytes)
    throw Error("Unable to read " + path.string(), {"the file is larger than " + std::to_string(max_bytes) + " bytes"});
  return out;
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  std::string out;
  int err = read_all(path, out);
  // Only ENOENT gives nullopt; other errors, such as a permission failure, still throw.
  if (err == ENOENT) return std::nullopt;
  if (err != 0) throw Error::from_errno("Unable to read " + path.string(), err);
  return out;
}

}  // namespace stelvane::common
