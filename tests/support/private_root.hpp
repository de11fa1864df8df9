#pragma once
// A private machine root for tests of what the program writes under /etc and
// /usr/local/bin.

#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace stelvane::test {

// The machine-wide folders (/etc, /usr/local/bin) as one test sees them: the
// built executable runs in a private mount namespace (`unshare -m`) where each
// folder is an overlay whose writes land in this object's directory; the real
// machine's folders are never written. Files a test puts under etc() before a
// run appear under /etc inside it (what an administrator already keeps there).
class PrivateRoot {
 public:
  explicit PrivateRoot(const Sandbox& sandbox);
  // Why the namespace cannot be made here (not root, no overlay), or empty.
  const std::string& unavailable() const { return unavailable_; }
  // What the run wrote under /etc, and under /usr/local/bin.
  fs::path etc() const { return dir_ / "etc" / "upper"; }
  fs::path local_bin() const { return dir_ / "local-bin" / "upper"; }
  // Runs the built executable with `args`, in the sandbox's environment, inside
  // the namespace.
  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const;
  // Runs any command line (`sh -c`) the same way.
  RunResult run_shell(const std::string& command, const RunOptions& options = {}) const;

 private:
  const Sandbox& sandbox_;
  fs::path dir_;
  std::string unavailable_;
};

}  // namespace stelvane::test
