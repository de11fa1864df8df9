#pragma once
// The health checks of `stelvane doctor`: what an administrator needs to know to
// tell whether this machine's hooks work, each finding with the command that
// fixes it. The checks only look; none of them changes a file.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace stelvane::diagnostics {

enum class Status {
  Ok,    // fine
  Info,  // nothing to do (an assistant that is not on this machine)
  Warn,  // works, but not as intended
  Fail,  // hooks do not work as they should
};
// "ok", "info", "warn", "fail".
const char* status_name(Status status);

struct Finding {
  std::string id;  // stable: "version", "config.file", "assistant.claude-code", …
  Status status = Status::Ok;
  std::string summary;                  // one line
  std::string fix;                      // the command (or action) that fixes it; empty when none is needed
  std::optional<long long> latency_ms;  // the round trip's, for "cloud"
};

struct Report {
  std::vector<Finding> findings;
  // No finding failed.
  bool healthy() const;
  // {"healthy", "version", "build_id", "checks": [{"id", "status", "summary",
  // "fix" (null when none), "latency_ms" (round trip only)}]}
  nlohmann::ordered_json to_json() const;
};

// Runs every check, in the order they are reported.
Report run_checks();

// The hook command's executable: its first shell word, quotes and backslashes read as
// the shell reads them.
std::string command_program(const std::string& command);

}  // namespace stelvane::diagnostics
