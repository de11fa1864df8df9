#include "upgrade/executable.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <sys/wait.h>

#include "common/error.hpp"
#include "platform/executable.hpp"
#include "platform/sockets.hpp"

namespace stelvane::upgrade::executable {

namespace {

constexpr std::size_t kMaxOutput = 4096;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether `word` is one of the white-space separated words of `text`.
bool has_word(const std::string& text, std::string_view word) {
  std::istringstream in(text);
  std::string w;
  while (in >> w)
    if (w == word || (w.size() == word.size() + 1 && w.front() == 'v' && std::string_view(w).substr(1) == word))
      return true;
  return false;
}

}  // namespace

void check_header(const fs::path& path, std::string_view name) {
  const platform::ExecutableFormat expected = platform::expected_executable_format();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error::from_errno("Unable to open " + path.string(), errno);
  std::string head(platform::kExecutableHeadSize, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno("Unable to read " + path.string(), errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  const auto found = platform::read_executable_format(
      std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  if (!found || *found != expected)
    throw Error(fmt::format("Unable to install {}: it is not an executable for {}", name, platform::describe(expected)),
                {found ? "It is an executable for " + platform::describe(*found)
                       : std::string("It has no 64-bit ELF or Mach-O executable header")});
}

void check_version(const fs::path& path, std::string_view name, std::string_view version, const fs::path& home,
                   std::chrono::milliseconds deadline) {
  const std::string_view wanted = version.starts_with('v') ? version.substr(1) : version;
  const std::string failure =
      fmt::format("Unable to install {}: running it with --version did not print version {}", name, wanted);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw Error::from_errno(failure, errno);
  if (platform::set_descriptor_flags(pipe_fds[0], platform::Blocking::Yes) != 0 ||
      platform::set_descriptor_flags(pipe_fds[1], platform::Blocking::Yes) != 0) {
    const int saved = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw Error::from_errno(failure, saved);
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  std::string program = path.string();
  std::string flag = "--version";
  char* argv[] = {program.data(), flag.data(), nullptr};
  std::string env_path = "PATH=/usr/bin:/bin";
  std::string env_home = "HOME=" + home.string();
  std::string env_locale = "LC_ALL=C";
  char* envp[] = {env_path.data(), env_home.data(), env_locale.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A process group of its own, so that whatever it starts ends with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error::from_errno(failure, rc);
  write_end.reset();

  std::string output;
  std::optional<std::string> problem;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      problem = fmt::format("no answer within {} ms", deadline.count());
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
    output.append(buf, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - output.size())));
    if (output.size() >= kMaxOutput) break;
  }
  read_end.reset();
  // Its output is complete: it has until the deadline to exit.
  int status = 0;
  bool exited = false;
  while (!problem && !exited) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
    } else if (done < 0 && errno != EINTR) {
      problem = std::string(std::generic_category().message(errno));
    } else if (std::chrono::steady_clock::now() >= until) {
      problem = fmt::format("it did not exit within {} ms", deadline.count());
    } else {
      ::usleep(2000);
    }
  }
  // Whatever is left of it, or of what it started, ends now.
  ::kill(-pid, SIGKILL);
  while (!exited && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!problem) {
    if (WIFSIGNALED(status)) {
      problem = fmt::format("it ended with signal {}", WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      problem = fmt::format("it exited with status {}", WEXITSTATUS(status));
    } else if (!has_word(output, wanted)) {
      std::string first = output.substr(0, output.find('\n'));
      if (first.size() > 200) first.resize(200);
      problem = first.empty() ? std::string("it printed nothing") : fmt::format("it printed \"{}\"", first);
    }
  }
  if (problem) throw Error(failure, {*problem});
}

}  // namespace stelvane::upgrade::executable
