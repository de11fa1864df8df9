// "Is this hook ours?" seen from the commands: a hook that uninstall-hooks and
// uninstall-all report as installed is the hook they remove, and one they leave is
// never reported as installed. Settings files hold near-miss commands beside (or
// instead of) the program's own hook.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

constexpr const char* kNotATerminal =
    "Error: Unable to set up the terminal\n\nCaused by:\n    Standard input is not a terminal\n";

struct OwnershipCase {
  const char* name;
  std::string command;  // "{bin}" stands for the sandbox's bin directory
  bool own;
};

// An assistant whose file holds the hooks: Claude Code's matcher groups or
// Cursor's flat arrays.
struct Layout {
  const char* tool;      // directory under home, also the provider's
  const char* provider;  // provider id
  const char* file;      // relative to home
  const char* hook_type;
  const char* summary;  // the first summary line of a removal
  bool groups;
};

const Layout kLayouts[] = {
    {".claude", "claude-code", ".claude/settings.json", "PreToolUse",
     "Claude Code          PreToolUse           [SUCCESS]\n", true},
    {".cursor", "cursor", ".cursor/hooks.json", "preToolUse", "Cursor               preToolUse           [SUCCESS]\n",
     false},
};

struct Machine {
  Sandbox sb;
  const Layout& layout;
  explicit Machine(const Layout& l) : layout(l) {
    sb.write_config("https://hooks.example.invalid/h/abc?secret=s");
    fs::create_directories(sb.home() / layout.tool);
  }
  RunResult run(const std::vector<std::string>& args) const {
    RunOptions o;
    o.cwd = sb.home();
    o.timeout_seconds = 30;
    return sb.run(args, o);
  }
  fs::path settings() const { return sb.home() / layout.file; }
  void write_settings(const std::string& command) const {
    const nlohmann::json hook = {{"type", "command"}, {"command", command}};
    const nlohmann::json entry = layout.groups ? nlohmann::json{{"matcher", "*"}, {"hooks", {hook}}} : hook;
    nlohmann::json doc = {{"hooks", {{layout.hook_type, {entry}}}}};
    if (!layout.groups) doc["version"] = 1;
    write_file(settings(), doc.dump());
  }
  // The commands of the hook type (in its wildcard group for matcher groups).
  std::vector<std::string> commands() const {
    std::vector<std::string> found;
    auto doc = nlohmann::json::parse(read_file(settings()));
    const auto& array = doc["hooks"][layout.hook_type];
    for (const auto& hook : layout.groups ? array[0]["hooks"] : array) found.push_back(hook["command"]);
    return found;
  }
  bool holds(const std::string& command) const {
    const auto found = commands();
    return std::find(found.begin(), found.end(), command) != found.end();
  }
};

std::string expand(const std::string& command, const Sandbox& sb) {
  std::string out = command;
  if (auto at = out.find("{bin}"); at != std::string::npos) out.replace(at, 5, sb.bin_dir().string());
  return out;
}

const OwnershipCase kCases[] = {
    {"an old program's name with a callback argument", "/usr/bin/stelvane-old claude-callback", false},
    {"a path that merely contains the name", "/opt/stelvane-tools/bin/guard claude-callback", false},
    {"a directory of that name", "/home/u/stelvane/check.sh --strict", false},
    {"the real installed path", "{bin}/stelvane claude-callback", true},
    {"a quoted path with a space", "'/opt/My Tools/stelvane' claude-callback", true},
    {"another bin directory without arguments", "/opt/stelvane run", true},
    {"the bare name, found through PATH", "stelvane", true},
};

// Detection (uninstall-hooks, uninstall-all), listing and removal on a file that
// holds only the near-miss hook, in both layouts of hook files.
TEST(HookOwnershipTest, DetectionListingAndRemovalAgree) {
  for (const auto& layout : kLayouts) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(layout.provider) + ": " + c.name);
      Machine m(layout);
      const std::string command = expand(c.command, m.sb);
      m.write_settings(command);

      RunResult r = m.run({"list"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("  " + std::string(layout.hook_type) + " : * " + command + " [user]\n"), std::string::npos)
          << r.out;

      // Something installed asks the picker, which refuses without a terminal.
      r = m.run({"uninstall-hooks"});
      if (c.own) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kNotATerminal);
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("No stelvane hooks are installed in any detected tools."), std::string::npos) << r.out;
      }
      EXPECT_TRUE(m.holds(command));

      r = m.run({"uninstall-all", "--yes"});
      EXPECT_EQ(r.status, 0) << r.err;
      if (c.own) {
        EXPECT_NE(r.out.find(layout.summary), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("No hooks are currently installed."), std::string::npos) << r.out;
      } else {
        EXPECT_NE(r.out.find("No hooks are currently installed.\n"), std::string::npos) << r.out;
      }
      EXPECT_EQ(m.holds(command), !c.own);
    }
  }
}

// Beside the hook install writes: uninstall-all removes the installed hook and
// exactly the near-misses that count as the program's.
TEST(HookOwnershipTest, UninstallAllAfterInstallRemovesExactlyTheOwnHooks) {
  for (const auto& layout : kLayouts) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(layout.provider) + ": " + c.name);
      Machine m(layout);
      const std::string command = expand(c.command, m.sb);
      m.write_settings(command);
      RunResult r = m.run({"install", "-p", layout.provider});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string callback = layout.groups ? " claude-callback" : " cursor-callback";
      const std::string installed = (m.sb.bin_dir() / "stelvane").string() + callback;
      EXPECT_TRUE(m.holds(installed));
      EXPECT_TRUE(m.holds(command));

      r = m.run({"uninstall-all", "--yes"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_FALSE(m.holds(installed));
      EXPECT_EQ(m.holds(command), !c.own);
    }
  }
}

}  // namespace
}  // namespace stelvane::test
