#pragma once
// Private machines shared by the install and uninstall-all tests: a Sandbox
// (private HOME, XDG and bin directories) prepared the way each group of tests
// starts from.

#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace stelvane::test {

// A team configuration and two detected assistants (Claude Code, Cursor).
struct TwoTools {
  Sandbox sb;
  TwoTools() {
    sb.write_config("https://hooks.example.invalid/h/abc?secret=s");
    fs::create_directories(sb.home() / ".claude");
    fs::create_directories(sb.home() / ".cursor");
  }
  fs::path claude_settings() const { return sb.home() / ".claude" / "settings.json"; }
  fs::path cursor_hooks() const { return sb.home() / ".cursor" / "hooks.json"; }
  bool has(const fs::path& p, const std::string& needle) const {
    return fs::exists(p) && read_file(p).find(needle) != std::string::npos;
  }
};

// Everything uninstall-all removes: a team configuration, a debug log in the
// data directory, and two detected assistants (Claude Code, Cursor).
struct UsedMachine {
  Sandbox sb;
  UsedMachine() {
    sb.write_config("https://hooks.example.invalid/h/abc?secret=s");
    fs::create_directories(sb.data_dir() / "debug");
    write_file(sb.data_dir() / "debug" / "debug-1-ab.log", "payload");
    fs::create_directories(sb.home() / ".claude");
    fs::create_directories(sb.home() / ".cursor");
  }
  // Runs from the private home, never from inside this repository.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    RunOptions o;
    o.cwd = sb.home();
    o.stdin_data = input;
    return sb.run(args, o);
  }
  fs::path exe() const { return sb.bin_dir() / "stelvane"; }
  fs::path config_dir() const { return sb.config_file().parent_path(); }
};

}  // namespace stelvane::test
