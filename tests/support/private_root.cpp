/*
 * Builds the private machine root. The constructor creates an upper and a work folder for each
 * overlaid folder, then probes once whether the namespace can be made, keeping the reason in
 * unavailable_ when it cannot. run and run_shell both hand the sandbox an unshare command line
 * that mounts the overlays through a generated script and then execs the requested command, so the
 * overlays exist before the command starts and vanish with the namespace.
 */
#include "support/private_root.hpp"

#include <unistd.h>

#include <utility>

namespace stelvane::test {

namespace {

// Mounts an overlay over each machine folder, then runs the rest of the command
// line.
std::string private_root_script(const fs::path& dir) {
  // With set -e a failed mount stops the script, so the command never runs against the real
  // folders.
  std::string script = "set -e\n";
  for (const auto& [name, target] :
       {std::pair<const char*, const char*>{"etc", "/etc"}, {"local-bin", "/usr/local/bin"}}) {
    const std::string base = (dir / name).string();
    script += "mount -t overlay overlay -o lowerdir=" + std::string(target) + ",upperdir=" + base +
              "/upper,workdir=" + base + "/work " + target + "\n";
  }
  return script + "exec \"$@\"\n";
}

}  // namespace

PrivateRoot::PrivateRoot(const Sandbox& sandbox) : sandbox_(sandbox), dir_(sandbox.root() / "machine") {
  for (const char* name : {"etc", "local-bin"}) {
    fs::create_directories(dir_ / name / "upper");
    fs::create_directories(dir_ / name / "work");
  }
  if (::geteuid() != 0) {
    unavailable_ = "a private mount namespace needs root";
    return;
  }
  RunResult probe = run_shell("true");
  if (probe.status != 0) unavailable_ = "unshare -m with an overlay over /etc failed: " + probe.err;
}

RunResult PrivateRoot::run_shell(const std::string& command, const RunOptions& options) const {
  // The second "sh" fills $0 of the script, so exec "$@" starts "sh -c command".
  return sandbox_.run_program(
      {"unshare", "-m", "--propagation", "private", "sh", "-c", private_root_script(dir_), "sh", "sh", "-c", command},
      options);
}

RunResult PrivateRoot::run(const std::vector<std::string>& args, const RunOptions& options) const {
  std::vector<std::string> argv = {
      "unshare", "-m", "--propagation", "private", "sh", "-c", private_root_script(dir_), "sh", exe_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return sandbox_.run_program(argv, options);
}

}  // namespace stelvane::test
