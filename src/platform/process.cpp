#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace stelvane::platform {

int spawn_detached(const std::vector<std::string>& argv, Detach detach, Lookup lookup, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int rc = 0;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (rc == 0)
      rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Both systems have both flags (POSIX_SPAWN_SETSID: glibc 2.26, macOS 10.15).
  const short flags = detach == Detach::Session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0 && detach == Detach::ProcessGroup) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    // Buffered output would otherwise be written twice where the child is forked.
    std::fflush(nullptr);
    rc = lookup == Lookup::Search ? posix_spawnp(&pid, pointers[0], &actions, &attr, pointers.data(), environ)
                                  : posix_spawn(&pid, pointers[0], &actions, &attr, pointers.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace stelvane::platform
