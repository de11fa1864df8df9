#pragma once
// File operations that fail on demand, installed for the lifetime of the object:
// `fault` is asked before each operation with its name ("open", "create", "read",
// "write", "fsync", "close", "rename", "unlink", "fchmod", "fchown", "access") and
// a non-zero errno makes that operation fail with it.

#include <cerrno>
#include <functional>
#include <string_view>
#include <utility>

#include "common/atomic_file.hpp"

namespace stelvane::test {

class FaultyFileOps : public common::FileOps {
 public:
  explicit FaultyFileOps(std::function<int(std::string_view step)> fault) : fault_(std::move(fault)), scope_(*this) {}

  int open(const char* path, int flags, mode_t mode) override {
    return fails("open") ? -1 : FileOps::open(path, flags, mode);
  }
  int make_temporary(std::string& path_template) override {
    return fails("create") ? -1 : FileOps::make_temporary(path_template);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    return fails("write") ? -1 : FileOps::write(fd, data, size);
  }
  ssize_t read(int fd, void* data, size_t size) override { return fails("read") ? -1 : FileOps::read(fd, data, size); }
  int fsync(int fd) override { return fails("fsync") ? -1 : FileOps::fsync(fd); }
  int close(int fd) override {
    if (fails("close")) {
      const int err = errno;
      FileOps::close(fd);
      errno = err;
      return -1;
    }
    return FileOps::close(fd);
  }
  int rename(const char* from, const char* to) override { return fails("rename") ? -1 : FileOps::rename(from, to); }
  int unlink(const char* path) override { return fails("unlink") ? -1 : FileOps::unlink(path); }
  int fchmod(int fd, mode_t mode) override { return fails("fchmod") ? -1 : FileOps::fchmod(fd, mode); }
  int fchown(int fd, uid_t uid, gid_t gid) override { return fails("fchown") ? -1 : FileOps::fchown(fd, uid, gid); }
  int access(const char* path, int mode) override { return fails("access") ? -1 : FileOps::access(path, mode); }

 private:
  bool fails(std::string_view step) {
    const int err = fault_ ? fault_(step) : 0;
    if (err == 0) return false;
    errno = err;
    return true;
  }
  std::function<int(std::string_view)> fault_;
  common::testing::ScopedFileOps scope_;
};

}  // namespace stelvane::test
