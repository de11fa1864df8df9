#pragma once
// Starting a process that the program does not wait for.

#include <sys/types.h>

#include <string>
#include <vector>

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

}  // namespace stelvane::platform
