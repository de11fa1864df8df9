/*
 * Implements the shared test support: temporary directories, the Sandbox and its child processes,
 * file helpers and a loopback port finder. A Sandbox prepares a private HOME, XDG folders, bin
 * directory and upgrade state, and its env_ map is the whole environment every child gets.
 * Sandbox::run, run_program and run_shell differ only in the argv they build before calling
 * run_process. run_process spawns the program, feeds it standard input, collects its output and
 * status under a deadline, and writes to the child's stdin inside SigpipeBlocked, so a child that
 * quits early gives the write an error instead of a signal.
 */
#include "support/testutil.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/build_info.hpp"
#include "platform/environment.hpp"

namespace stelvane::test {

// Installs a fresh capture of the process environment; callers use it after each setenv or
// unsetenv so in-process code sees the change.
void recapture_environment() { platform::install_environment(platform::Environment::capture()); }

std::string built_version() { return build::kVersion; }

// Both paths come from preprocessor macros, not from the environment.
fs::path exe_path() { return fs::path(STELVANE_EXE); }
fs::path source_dir() { return fs::path(STELVANE_SOURCE_DIR); }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "stelvane-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place and creates the directory; canonical resolves any symlink in
  // the temp folder's path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  // A failed test keeps its files and prints where they are; with no current test the files are
  // removed.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result() != nullptr && info->result()->Failed()) {
    std::cerr << "test files kept in " << path_ << "\n";
    return;
  }
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symlinks are skipped so the permission change never reaches a directory outside the temp
    // folder; the error_code overloads keep the destructor from throwing.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

Sandbox::Sandbox() {
  fs::create_directories(home());
  // env_ is the child's complete environment: of the test process's own variables only PATH
  // passes.
  env_["HOME"] = home().string();
  env_["XDG_CONFIG_HOME"] = config_home().string();
  env_["XDG_DATA_HOME"] = data_home().string();
  env_["STELVANE_BIN_DIR"] = bin_dir().string();
  const char* path = std::getenv("PATH");
  env_["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // TMPDIR inside the root keeps the child's temporary files under the same cleanup.
  env_["TMPDIR"] = root().string();
  env_["LANG"] = "C.UTF-8";
  // Nothing is due, and a check that runs anyway (a test that moves the data
  // directory) meets a closed loopback port instead of the release site. Only the
  // local deployment's executable honours this address; a test that makes the
  // check of a production executable due also sets https_proxy to a closed
  // loopback port.
  env_["SLV_UPGRADE_URL"] = "https://127.0.0.1:9";
  write_upgrade_state(unix_now());
}

void Sandbox::write_upgrade_state(unsigned long long last_poll, unsigned long long last_upgrade) const {
  fs::create_directories(data_dir());
  // owner_all replaces the folder's permissions with 0700.
  fs::permissions(data_dir(), fs::perms::owner_all);
  // With 100 and 0 the file reads {"last_poll": 100, "last_upgrade": 0} over four lines with
  // two-space indent.
  write_file(upgrade_state_file(), "{\n  \"last_poll\": " + std::to_string(last_poll) +
                                       ",\n  \"last_upgrade\": " + std::to_string(last_upgrade) + "\n}");
  fs::permissions(upgrade_state_file(), fs::perms(0600));
}

unsigned long long unix_now() {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

RunResult Sandbox::run(const std::vector<std::string>& args, const RunOptions& options) const {
  std::vector<std::string> argv{exe_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env_, options);
}

RunResult Sandbox::run_program(const std::vector<std::string>& argv, const RunOptions& options) const {
  return run_process(argv, env_, options);
}

RunResult Sandbox::run_shell(const std::string& command, const RunOptions& options) const {
  return run_process({"/bin/sh", "-c", command}, env_, options);
}

void Sandbox::write_config(const std::string& hook_url, bool fail_open, bool audit_tool_use, bool audit_prompts,
                           bool debug) const {
  // b yields the JSON literals, since streaming a bool prints 1 or 0.
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::ostringstream s;
  // auto_upgrade is written false whatever the arguments.
  s << "{\n  \"user\": {\n    \"fail_open\": " << b(fail_open) << ",\n    \"audit_tool_use\": " << b(audit_tool_use)
    << ",\n    \"audit_prompts\": " << b(audit_prompts) << ",\n    \"debug\": " << b(debug)
    << ",\n    \"auto_upgrade\": false\n  },\n  \"install_id\": \"0e6f1c7a-3d2b-4c8e-9f10-2a3b4c5d6e7f\",\n"
    << "  \"org\": {\n    \"oid\": \"o1\",\n    \"name\": \"Test Org\",\n    \"url\": \"" << hook_url << "\"\n  }\n}";
  fs::create_directories(config_file().parent_path());
  write_file(config_file(), s.str());
  // The mode is set after writing, leaving the file at 0600.
  fs::permissions(config_file(), fs::perms(0600));
}

namespace {

// The program argv[0] names: a path as given, a bare name looked up in the PATH
// of the environment the child gets (not the test process's). Empty when none.
std::string resolve_program(const std::string& name, const std::map<std::string, std::string>& env) {
  // A name with a slash is never searched for.
  if (name.find('/') != std::string::npos) return name;
  const auto path = env.find("PATH");
  // Without PATH in env, /usr/bin:/bin is searched.
  std::stringstream dirs(path != env.end() ? path->second : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current folder: "/usr/bin::/bin" tries ./name second.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // Only a regular file the caller may execute counts; a folder or non-executable match is
    // passed over and the search goes on.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Spawn attributes that give the child what an assistant's child gets: every
// signal at its default action and none blocked, whatever the test process or
// the calling thread has set.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals survive exec, so resetting every signal to default keeps, for example, an
    // ignored SIGPIPE in the test process from reaching the child; the flags make both settings
    // take effect.
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

fs::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Uses the test process's own PATH, not a sandbox's.
  return resolve_program(name, {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}});
}

SigpipeBlocked::SigpipeBlocked() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Remembers whether SIGPIPE was pending before the scope, so the destructor takes off only one
  // raised inside it.
  already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

SigpipeBlocked::~SigpipeBlocked() {
  // A SIGPIPE raised inside the scope is taken off before the old mask returns,
  // so it is never delivered late.
  sigset_t pending;
  sigpending(&pending);
  // A pending SIGPIPE is consumed only if it arose in the scope and the thread had it unblocked
  // before; if it was blocked before, it stays pending.
  if (!already_pending_ && sigismember(&pending, SIGPIPE) == 1 && sigismember(&old_, SIGPIPE) != 1) {
    const timespec now{0, 0};
    // A zero timeout makes sigtimedwait take the pending signal without waiting.
    sigtimedwait(&pipe_, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// Blocks SIGPIPE for the rest of the calling thread's life; nothing restores it.
void block_sigpipe_in_this_thread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

RunResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
  // Everything the child needs is built here, in the parent: posix_spawn runs
  // nothing of ours between creating the child and executing the program, which
  // a fork of this multi-threaded process could not promise.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn takes char* pointers, so argv is copied into strings that stay alive until the
  // spawn.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so the program is resolved here against the child's
  // environment.
  const std::string program = resolve_program(argv_copy[0], env);
  // What the shell reports for a program it cannot find or a folder it cannot enter.
  if (program.empty()) return RunResult{127, "", argv_copy[0] + ": not found\n"};
  // A missing working folder gives status 126 without spawning.
  if (options.cwd && !fs::is_directory(*options.cwd))
    return RunResult{126, "", options.cwd->string() + ": no such folder\n"};

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // All pipes are close-on-exec; dup2 in the file actions clears that flag on the copies at 0, 1
  // and 2, so the child keeps only those.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], 2);
  // The chdir happens in the child, before exec.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
  const SpawnAttributes attributes;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), args.data(), envp.data());
  // The parent closes the child's ends at once, so its read ends reach end of file once every
  // process holding the write ends has closed them.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // ENOENT and EACCES give 127, any other spawn error 126.
    return RunResult{spawned == ENOENT || spawned == EACCES ? 127 : 126, "",
                     program + ": " + std::strerror(spawned) + "\n"};
  }

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, stdin is closed at once, so the child reads end of file instead of waiting.
  if (options.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Non-blocking, so a write to a full pipe returns what fits instead of stalling the output
    // reads.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_seconds);
  bool killed = false;
  // The loop ends when both output pipes close; stdin may still be open then and is closed below.
  while (out_fd >= 0 || err_fd >= 0) {
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed and the loop left without draining more output; waitpid
    // below reaps it.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Each poll waits at most 1 s: with 3.5 s left it waits 1000 ms, with 0.2 s left 200 ms.
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    // EINTR just goes round again; any other poll error stops collecting.
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        // A child that stops reading early closes the pipe: the write then
        // fails with EPIPE, and the rest of the input is dropped.
        ssize_t w;
        {
          const SigpipeBlocked blocked;
          w = write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
        }
        // A partial write moves on: if 65536 of 100000 bytes fit, the other 34464 go in later
        // rounds.
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == options.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      // End of file or a read error closes that stream; a hang-up alone reads 0 once the buffered
      // data is gone.
      ssize_t r = read(p.fd, buf, sizeof buf);
      std::string& sink = (p.fd == out_fd) ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        close(p.fd);
        (p.fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  // The child is reaped even after a kill, so no zombie remains.
  waitpid(pid, &status, 0);
  // A normal exit gives its code; death by signal gives 128 plus the signal, so SIGKILL (9) gives
  // 137.
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  // The note goes after any output already read, so a test can tell a timeout from the program's
  // own failure.
  if (killed) result.err += "\n[test harness: process killed after timeout]";
  return result;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file throws rather than returning empty.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
  // Missing parent folders are created; existing content is replaced.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list, not an error.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t file_mode(const fs::path& path, bool follow) {
  struct stat st {};
  int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (rc != 0) throw std::runtime_error("cannot stat " + path.string());
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type; follow=false
  // reports a symlink's own mode.
  return st.st_mode & 07777;
}

int free_loopback_ports(int first) {
  // The start depends on the pid, in steps of 5: pid 4321 with first 20000 starts at 20000 + 321*5
  // = 21605.
  for (int base = first + static_cast<int>(::getpid() % 2000) * 5; base < 60000; base += 5) {
    bool ok = true;
    for (int p = base; p < base + 5 && ok; ++p) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A block counts only when all five ports bind; each test socket is closed right after.
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (ok) return base;
  }
  // Reached when no block below 60000 is free.
  throw std::runtime_error("no free loopback ports");
}

}  // namespace stelvane::test
