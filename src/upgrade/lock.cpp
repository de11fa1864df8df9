#include "upgrade/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "logging/log.hpp"
#include "platform/descriptor.hpp"

namespace stelvane::upgrade {

namespace {

spdlog::logger& log() { return logging::get("stelvane::upgrade::poll"); }

// The system error text for an errno value, as an error of its own.
Error system_error(int err) { return Error(std::generic_category().message(err)); }

using platform::Fd;

// The decimal process id a lock file holds: optional surrounding white space and
// one optional leading "+", nothing else; it must fit 32 bits unsigned.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_fd(int fd) {
  std::string content;
  char buf[256];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

}  // namespace

void UpgradeLock::release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

namespace detail {

fs::path lock_file_path() {
  const fs::path installed = common::prepare_installed_executable_path();
  const fs::path dir = installed.parent_path();
  if (dir.empty()) throw Error("Unable to get binary directory");
  return dir / kLockFileName;
}

Fd open_lock_file(const fs::path& path) {
  // Never through a link: the lock is truncated and written below, and a link
  // would carry that to whatever file it names.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP)
      throw Error(fmt::format("Unable to open lock file {}: it is a symbolic link", path.string()),
                  {"Remove it; the lock file is created anew"});
    throw Error::from_errno("Unable to open lock file " + path.string(), err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error::from_errno("Unable to open lock file " + path.string(), errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    throw Error(
        fmt::format("Unable to use lock file {}: it is not a regular file of yours with a single name", path.string()),
        {"Remove it; the lock file is created anew"});
  return fd;
}

std::optional<UpgradeLock> lock_open_file(Fd fd, const fs::path& path) {
  // A holder deletes the lock file before it closes it. A contender that opened
  // the file before that deletion and locks it after the close holds a lock on a
  // file no one else can reach, while the next contender creates and locks a new
  // one: two runs at once. A lock counts only while its path still names the
  // locked file; otherwise it is requested again on the file that is there now.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK) throw Error::from_errno("Failed to acquire lock on " + path.string(), err);
      if (const auto text = read_fd(fd.get())) {
        if (const auto pid = parse_pid(*text); pid && ::kill(static_cast<pid_t>(*pid), 0) != 0)
          log().warn("Stale lock detected (PID {} not running), waiting for OS cleanup", *pid);
      }
      log().info("Upgrade already in progress (lock held by another process)");
      return std::nullopt;
    }
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd.get(), &locked) != 0) throw Error::from_errno("Failed to acquire lock on " + path.string(), errno);
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) break;
    if (attempt == kAttempts) {
      // The file keeps being replaced: other processes are taking and releasing
      // the lock right now.
      log().info("Upgrade already in progress (lock held by another process)");
      return std::nullopt;
    }
    fd = open_lock_file(path);
  }

  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) throw system_error(errno);
  }
  const std::string pid = std::to_string(::getpid());
  std::size_t done = 0;
  while (done < pid.size()) {
    const ssize_t n = ::pwrite(fd.get(), pid.data() + done, pid.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw system_error(errno);
  log().info("Acquired upgrade lock");
  return UpgradeLock(path, fd.release());
}

}  // namespace detail

std::optional<UpgradeLock> acquire_upgrade_lock() {
  const fs::path path = detail::lock_file_path();
  return detail::lock_open_file(detail::open_lock_file(path), path);
}

}  // namespace stelvane::upgrade
