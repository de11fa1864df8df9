#pragma once
// Starting processes: one the program does not wait for, or one it runs to the
// end under a deadline, reading what it prints.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace stelvane::platform {

enum class Detach {
  ProcessGroup,  // a new process group led by the child: the terminal's Ctrl-C does not reach it
  Session,       // a new session: no controlling terminal at all
};

enum class Lookup {
  Path,    // argv[0] is a path
  Search,  // argv[0] is a command name searched in PATH
};

// Starts argv (argv[0] is the program) with its standard streams on the null
// device and the environment of this process. Returns 0 and sets `pid`, or the
// errno value of the failure.
int spawn_detached(const std::vector<std::string>& argv, Detach detach, Lookup lookup, pid_t& pid);

struct RunLimits {
  // The whole environment of the child, "NAME=value" each.
  std::vector<std::string> environment;
  // For its output and its exit together.
  std::chrono::milliseconds deadline{0};
  // Reading stops after this many bytes of standard output.
  std::size_t max_output = 0;
};

struct RunOutcome {
  enum class End {
    Exited,         // `status` holds its wait status
    OutputTimeout,  // its output had not ended by the deadline
    ExitTimeout,    // its output ended (or reached the bound) but it had not exited by the deadline
    WaitFailed,     // waiting for it failed with `error`
  };
  End end = End::Exited;
  int status = 0;
  int error = 0;
  // What it wrote to standard output, at most RunLimits::max_output bytes.
  std::string output;
};

// Runs argv[0] (a path) with standard input and error on the null device, in a
// process group of its own; whatever is left of that group when it is done,
// or when the deadline passes, is killed. Returns 0 and fills `outcome`, or the
// errno value of a failure to start it.
int run_captured(const std::vector<std::string>& argv, const RunLimits& limits, RunOutcome& outcome);

}  // namespace stelvane::platform
