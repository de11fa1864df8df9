#pragma once
// The cross-process upgrade lock: ".stelvane.upgrade.lock" beside the installed
// executable, holding the process id of the run that took it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/descriptor.hpp"

namespace stelvane::upgrade {

namespace fs = std::filesystem;

// The lock file's name in the bin directory.
inline constexpr std::string_view kLockFileName = ".stelvane.upgrade.lock";

// An exclusive advisory lock on the lock file. Released exactly once: by
// release() or at destruction.
class UpgradeLock {
 public:
  UpgradeLock(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  UpgradeLock(UpgradeLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  UpgradeLock& operator=(UpgradeLock&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::move(other.path_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;
  ~UpgradeLock() { release(); }

  const fs::path& path() const { return path_; }
  // Deletes the lock file, then closes it (which drops the lock).
  void release();

 private:
  fs::path path_;
  int fd_;
};

// Takes the upgrade lock without waiting. nullopt: another process holds it.
// The lock file is opened without following a link and must be a regular file
// of the user's own with no other name; anything else is an Error before the
// file is locked, truncated or written. Throws Error when the lock file cannot
// be opened or locked.
std::optional<UpgradeLock> acquire_upgrade_lock();

// The two steps of acquire_upgrade_lock, apart so that a test can put another
// process's release between them.
namespace detail {
fs::path lock_file_path();
platform::Fd open_lock_file(const fs::path& path);
std::optional<UpgradeLock> lock_open_file(platform::Fd fd, const fs::path& path);
}  // namespace detail

}  // namespace stelvane::upgrade
