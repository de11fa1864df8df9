#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <sys/wait.h>

#include "platform/descriptor.hpp"
#include "platform/sockets.hpp"

extern char** environ;

namespace stelvane::platform {

namespace {

// Pointers to the strings, ending in a null pointer, as exec takes them.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct SpawnSetup {
  Detach detach = Detach::ProcessGroup;
  Lookup lookup = Lookup::Path;
  int stdout_fd = -1;                                     // -1: the null device
  const std::vector<std::string>* environment = nullptr;  // null: this process's
};

// Standard input and error on the null device, standard output as set up.
int spawn(const std::vector<std::string>& argv, const SpawnSetup& setup, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers = pointers_to(args);
  std::vector<std::string> env;
  std::vector<char*> env_pointers;
  if (setup.environment != nullptr) {
    env = *setup.environment;
    env_pointers = pointers_to(env);
  }
  // A child gets this process's whole environment as it stands, not the start-up
  // snapshot: the snapshot holds only the variables the program itself reads,
  // and a browser or the upgraded executable needs PATH, DISPLAY, locale and the
  // rest.
  char** envp = setup.environment != nullptr ? env_pointers.data() : environ;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  int rc = 0;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (rc != 0) break;
    if (fd == STDOUT_FILENO && setup.stdout_fd >= 0) {
      rc = posix_spawn_file_actions_adddup2(&actions, setup.stdout_fd, STDOUT_FILENO);
    } else {
      rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Both systems have both flags (POSIX_SPAWN_SETSID: glibc 2.26, macOS 10.15).
  const short flags = setup.detach == Detach::Session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0 && setup.detach == Detach::ProcessGroup) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    // Buffered output would otherwise be written twice where the child is forked.
    std::fflush(nullptr);
    rc = setup.lookup == Lookup::Search
             ? posix_spawnp(&pid, arg_pointers[0], &actions, &attr, arg_pointers.data(), envp)
             : posix_spawn(&pid, arg_pointers[0], &actions, &attr, arg_pointers.data(), envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

int spawn_detached(const std::vector<std::string>& argv, Detach detach, Lookup lookup, pid_t& pid) {
  return spawn(argv, {.detach = detach, .lookup = lookup}, pid);
}

int run_captured(const std::vector<std::string>& argv, const RunLimits& limits, RunOutcome& outcome) {
  outcome = {};
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return errno;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  if (set_descriptor_flags(read_end.get(), Blocking::Yes) != 0 ||
      set_descriptor_flags(write_end.get(), Blocking::Yes) != 0)
    return errno;

  pid_t pid = 0;
  const int rc = spawn(argv, {.stdout_fd = write_end.get(), .environment = &limits.environment}, pid);
  if (rc != 0) return rc;
  write_end.reset();

  const auto until = std::chrono::steady_clock::now() + limits.deadline;
  bool late = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buf, std::min(static_cast<std::size_t>(n), limits.max_output - outcome.output.size()));
    if (outcome.output.size() >= limits.max_output) break;
  }
  read_end.reset();
  if (late) outcome.end = RunOutcome::End::OutputTimeout;

  // Its output is complete: it has until the deadline to exit.
  bool exited = false;
  while (!late && !exited) {
    const pid_t done = ::waitpid(pid, &outcome.status, WNOHANG);
    if (done == pid) {
      exited = true;
    } else if (done < 0 && errno != EINTR) {
      outcome.end = RunOutcome::End::WaitFailed;
      outcome.error = errno;
      break;
    } else if (std::chrono::steady_clock::now() >= until) {
      outcome.end = RunOutcome::End::ExitTimeout;
      break;
    } else {
      ::usleep(2000);
    }
  }
  // Whatever is left of it, or of what it started, ends now.
  ::kill(-pid, SIGKILL);
  while (!exited && ::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace stelvane::platform
