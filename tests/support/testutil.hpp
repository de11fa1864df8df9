#pragma once
// Shared test fixtures: a private home for each test and a way to run the built
// executable the way a user or an assistant would.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace stelvane::test {

namespace fs = std::filesystem;

// Takes the program's environment snapshot again from this process's
// environment, as a fresh start of the program would: library code called in
// process sees a variable a test has set or removed only after this.
void recapture_environment();

// The version this build carries, as the program prints it.
std::string built_version();

// Path of the built stelvane executable.
fs::path exe_path();
// The source tree root (for fixtures kept in the repository).
fs::path source_dir();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_data;
  std::optional<fs::path> cwd;
  double timeout_seconds = 60;
};

// A fresh directory under the system temp dir, removed at destruction unless the
// test failed (then kept, its path printed, for inspection).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A private user environment: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME under a temp
// directory, PATH kept, nothing else inherited (except SSL_CERT_FILE/DIR when set
// explicitly). Extra variables can be set or removed per test.
//
// The automatic upgrade check that follows ordinary commands stays off the
// network: the data directory starts with an upgrade state whose last poll is
// now (no run due for an hour), and the release site is a closed loopback port.
// Upgrade tests change both (write_upgrade_state, SLV_UPGRADE_URL).
class Sandbox {
 public:
  Sandbox();
  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path config_home() const { return root() / "xdg-config"; }
  fs::path data_home() const { return root() / "xdg-data"; }
  // <config home>/stelvane/config.json and <data home>/stelvane.
  fs::path config_file() const { return config_home() / "stelvane" / "config.json"; }
  fs::path data_dir() const { return data_home() / "stelvane"; }
  fs::path bin_dir() const { return root() / "bin"; }
  // <data dir>/upgrade_state.json.
  fs::path upgrade_state_file() const { return data_dir() / "upgrade_state.json"; }
  // Replaces the upgrade poll state (last_poll, last_upgrade in seconds).
  void write_upgrade_state(unsigned long long last_poll, unsigned long long last_upgrade = 0) const;

  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
  void unset_env(const std::string& name) { env_.erase(name); }
  const std::map<std::string, std::string>& env() const { return env_; }

  // Runs the built executable with `args` in this environment.
  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
  // Runs any program (argv[0] looked up in PATH) in this environment.
  RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
  // Runs `sh -c command` in this environment (how assistants run hook commands).
  RunResult run_shell(const std::string& command, const RunOptions& options = {}) const;

  // Writes a config.json for a configured organization with the given hook URL.
  void write_config(const std::string& hook_url, bool fail_open = true, bool audit_tool_use = true,
                    bool audit_prompts = true, bool debug = false) const;

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

// Seconds since the Unix epoch.
unsigned long long unix_now();

// The program a bare name runs through the test process's PATH; empty when
// there is none.
fs::path find_on_path(const std::string& name);

// Why a test that runs generated plugins under Node.js is skipped on a machine
// without it.
// The hook client gives up after 10 seconds; an assistant must have its answer
// within one more second. Sanitized executables start and run several times
// slower on a loaded machine, so there the margin is wider: the one-second
// margin is held by the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kHookAnswerBound{20};
#else
inline constexpr std::chrono::seconds kHookAnswerBound{11};
#endif

inline constexpr const char* kNoNode = "Node.js is not on PATH (scripts/install-deps installs it)";

// Runs argv with exactly `env`; kills the child after the timeout. argv[0] is
// looked up in the PATH of `env` when it has no slash; a program that cannot be
// found or started gives status 127 (126 for a missing working directory).
RunResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const RunOptions& options = {});

// Blocks SIGPIPE in the calling thread for the life of the object: a write to a
// pipe or socket whose reader is gone fails with EPIPE instead of ending the test
// process. A SIGPIPE raised inside the scope is discarded at its end. The test
// process leaves SIGPIPE at its default action, as the program's users do.
class SigpipeBlocked {
 public:
  SigpipeBlocked();
  ~SigpipeBlocked();
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool already_pending_ = false;
};

// Blocks SIGPIPE for the rest of the calling thread's life, and in the threads it
// starts from then on: for helper servers whose writes meet clients that hung up.
void block_sigpipe_in_this_thread();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);
// The names in a directory, sorted; none when it cannot be read.
std::vector<std::string> names_in(const fs::path& dir);
// Permission bits (mode & 07777) of the path itself (links not followed when
// `follow` is false).
mode_t file_mode(const fs::path& path, bool follow = true);

// The first of five consecutive free loopback ports (for the sign-in callback
// server), searched from `first` on; each process starts at its own offset so
// that suites running side by side do not race for the same ports.
int free_loopback_ports(int first);

}  // namespace stelvane::test
