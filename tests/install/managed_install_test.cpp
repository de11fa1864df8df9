// Every layer: the managed install (install --system, uninstall-hooks --system,
// list), the fail-closed switches kept in step with fail_open, Codex's trust
// notice, and the administrator's locked settings in /etc/stelvane/config.json.
// Everything under /etc and /usr/local/bin happens in a private mount namespace.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/private_root.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;

constexpr const char* kHookUrl = "https://hooks.example.invalid/h/abc?secret=s";
constexpr const char* kManagedExe = "/usr/local/bin/stelvane";

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

json read_json(const fs::path& path) { return json::parse(read_file(path)); }

// The commands of the program's hooks in a file laid out in matcher groups or
// flat, with the member that holds the command.
std::vector<std::string> own_commands(const json& doc, const char* key = "command") {
  std::vector<std::string> commands;
  auto add = [&](const json& hook) {
    if (hook.contains(key) && contains(hook[key].get<std::string>(), "stelvane")) commands.push_back(hook[key]);
  };
  if (!doc.contains("hooks")) return commands;
  for (const auto& [type, entries] : doc["hooks"].items()) {
    for (const auto& entry : entries) {
      if (entry.contains("hooks")) {
        for (const auto& hook : entry["hooks"]) add(hook);
      } else {
        add(entry);
      }
    }
  }
  return commands;
}

class ManagedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root.unavailable().empty()) GTEST_SKIP() << root.unavailable();
  }
  RunResult run(const std::vector<std::string>& args) const {
    RunOptions o;
    o.cwd = sb.home();
    return root.run(args, o);
  }

  Sandbox sb;
  PrivateRoot root{sb};
};

// Each assistant's managed layer gets the hooks, naming the root-owned copy; what
// the administrator already keeps there stays; OpenClaw says it has no such
// layer. list shows both layers, and uninstall-hooks --system takes the managed
// hooks out again.
TEST_F(ManagedInstall, EveryAssistantsManagedLayer) {
  write_file(root.etc() / "gemini-cli" / "settings.json",
             R"({"model": {"name": "pinned"}, "hooksConfig": {"enabled": false}})");
  write_file(root.etc() / "codex" / "managed_config.toml",
             "# kept by the administrator\n[features]\nweb_search = true\n");
  write_file(root.etc() / "cursor" / "hooks.json",
             R"({"version": 1, "hooks": {"preToolUse": [{"command": "/opt/audit", "type": "command"}]}})");
  fs::create_directories(sb.home() / ".claude");

  RunResult r = run({"install", "--system"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "[SKIPPED] OpenClaw has no managed layer")) << r.out;
  EXPECT_FALSE(contains(r.out, "[FAILURE]")) << r.out;

  EXPECT_EQ(file_mode(root.local_bin() / "stelvane"), 0755u);
  EXPECT_EQ(read_file(root.local_bin() / "stelvane"), read_file(exe_path()));

  const std::string exe = kManagedExe;
  EXPECT_EQ(own_commands(read_json(root.etc() / "claude-code" / "managed-settings.d" / "stelvane.json")),
            (std::vector<std::string>{exe + " claude-callback", exe + " claude-callback", exe + " claude-callback"}));
  const json gemini = read_json(root.etc() / "gemini-cli" / "settings.json");
  EXPECT_EQ(gemini["hooksConfig"]["enabled"], true);
  EXPECT_EQ(gemini["model"]["name"], "pinned");
  EXPECT_EQ(own_commands(gemini).size(), 3u);
  EXPECT_EQ(own_commands(read_json(root.etc() / "codex" / "hooks.json")),
            (std::vector<std::string>{exe + " codex-callback -"}));
  EXPECT_EQ(read_file(root.etc() / "codex" / "managed_config.toml"),
            "# kept by the administrator\n[features]\nhooks = true\nweb_search = true\n");
  EXPECT_EQ(own_commands(read_json(root.etc() / "github-copilot" / "policy.d" / "stelvane.json"), "bash").size(), 3u);
  const json cursor = read_json(root.etc() / "cursor" / "hooks.json");
  EXPECT_EQ(cursor["hooks"]["preToolUse"].size(), 2u);
  EXPECT_EQ(cursor["hooks"]["preToolUse"][1]["command"], "/opt/audit");
  EXPECT_EQ(read_json(root.etc() / "opencode" / "opencode.json")["plugin"],
            json::array({"file:///etc/opencode/stelvane/stelvane-plugin.js"}));
  EXPECT_TRUE(contains(read_file(root.etc() / "opencode" / "stelvane" / "stelvane-plugin.js"), exe));

  // list: the user's layer and the managed one, each row saying which.
  sb.write_config(kHookUrl);
  ASSERT_EQ(run({"install", "-p", "claude-code"}).status, 0);
  RunResult listed = run({"list"});
  EXPECT_TRUE(contains(listed.out, (sb.bin_dir() / "stelvane").string() + " claude-callback [user]")) << listed.out;
  EXPECT_TRUE(contains(listed.out, exe + " claude-callback [system]")) << listed.out;
  EXPECT_TRUE(contains(listed.out, exe + " codex-callback - [system]")) << listed.out;

  RunResult removed = run({"uninstall-hooks", "--system"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(contains(removed.out, "Managed hooks removed.")) << removed.out;
  EXPECT_TRUE(own_commands(read_json(root.etc() / "claude-code" / "managed-settings.d" / "stelvane.json")).empty());
  EXPECT_TRUE(own_commands(read_json(root.etc() / "codex" / "hooks.json")).empty());
  EXPECT_EQ(read_json(root.etc() / "gemini-cli" / "settings.json")["model"]["name"], "pinned");
  EXPECT_EQ(read_json(root.etc() / "cursor" / "hooks.json")["hooks"]["preToolUse"].size(), 1u);
  EXPECT_TRUE(read_json(root.etc() / "opencode" / "opencode.json")["plugin"].empty());
  listed = run({"list"});
  EXPECT_FALSE(contains(listed.out, exe + " claude-callback [system]")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "/opt/audit [system]")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "claude-callback [user]")) << listed.out;
  EXPECT_TRUE(contains(run({"uninstall-hooks", "--system"}).out, "No managed hooks are installed."));
}

// Claude Code's hook objects carry "onFailure": "block" and Cursor's entries
// "failClosed": true exactly while fail_open is false, in every layer;
// configure --fail-open moves the installed ones along.
TEST_F(ManagedInstall, FailClosedFollowsFailOpenInEveryLayer) {
  sb.write_config(kHookUrl, /*fail_open=*/false);
  fs::create_directories(sb.home() / ".claude");
  fs::create_directories(sb.home() / ".cursor");
  ASSERT_EQ(run({"install", "-p", "claude-code,cursor"}).status, 0);
  ASSERT_EQ(run({"install", "--system", "-p", "claude-code,cursor"}).status, 0);

  const fs::path user_claude = sb.home() / ".claude" / "settings.json";
  const fs::path user_cursor = sb.home() / ".cursor" / "hooks.json";
  const fs::path system_claude = root.etc() / "claude-code" / "managed-settings.d" / "stelvane.json";
  const fs::path system_cursor = root.etc() / "cursor" / "hooks.json";
  auto expect_closed = [&](bool closed) {
    for (const fs::path& file : {user_claude, system_claude}) {
      const json hook = read_json(file)["hooks"]["PreToolUse"][0]["hooks"][0];
      EXPECT_EQ(hook.contains("onFailure"), closed) << file << hook;
      if (closed) {
        EXPECT_EQ(hook["onFailure"], "block");
      }
    }
    for (const fs::path& file : {user_cursor, system_cursor}) {
      const json hook = read_json(file)["hooks"]["preToolUse"][0];
      EXPECT_EQ(hook.contains("failClosed"), closed) << file << hook;
      if (closed) {
        EXPECT_EQ(hook["failClosed"], true);
      }
    }
  };
  expect_closed(true);

  RunResult opened = run({"configure", "--fail-open", "true"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_TRUE(contains(opened.out, "Claude Code (system)")) << opened.out;
  expect_closed(false);
  ASSERT_EQ(run({"configure", "--fail-open", "false"}).status, 0);
  expect_closed(true);
  // Only the program's own hook changes: one hook per type, nothing added.
  EXPECT_EQ(read_json(user_claude)["hooks"]["PreToolUse"][0]["hooks"].size(), 1u);
}

// After a user-level install Codex says plainly that it needs the user's trust;
// other assistants, and the managed install, say nothing of it.
TEST_F(ManagedInstall, CodexTrustNotice) {
  sb.write_config(kHookUrl);
  fs::create_directories(sb.home() / ".codex");
  fs::create_directories(sb.home() / ".claude");
  const std::string notice = "Codex: the hook runs only after you trust it";
  RunResult codex = run({"install", "-p", "codex"});
  ASSERT_EQ(codex.status, 0) << codex.err;
  EXPECT_TRUE(contains(codex.out, notice)) << codex.out;
  EXPECT_TRUE(contains(codex.out, "`codex exec` never asks")) << codex.out;
  EXPECT_FALSE(contains(read_file(sb.home() / ".codex" / "config.toml"), "trusted_hash"));
  EXPECT_FALSE(contains(run({"install", "-p", "claude-code"}).out, notice));
  EXPECT_FALSE(contains(run({"install", "--system", "-p", "codex"}).out, notice));
}

// /etc/stelvane/config.json, root-owned: its values win over the user's, configure
// refuses to change them and says who set them, show-configuration marks them,
// and the team it names needs no join-team.
TEST_F(ManagedInstall, AdministratorsLockedSettings) {
  const fs::path admin = root.etc() / "stelvane" / "config.json";
  write_file(admin, R"({"org": {"oid": "o9", "name": "Locked Org", "url": ")" + std::string(kHookUrl) +
                        R"("}, "user": {"fail_open": false, "auto_upgrade": false}})");
  fs::permissions(admin, fs::perms(0644));
  fs::create_directories(sb.home() / ".claude");

  RunResult shown = run({"show-configuration"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "Locked Org (locked by the administrator in /etc/stelvane/config.json)"))
      << shown.out;
  EXPECT_TRUE(contains(shown.out, "(locked by the administrator in /etc/stelvane/config.json)")) << shown.out;

  RunResult refused = run({"configure", "--fail-open", "true"});
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(contains(refused.err,
                       "Unable to change fail_open: the administrator (root) locked it in /etc/stelvane/config.json"))
      << refused.err;

  // No join-team: install works, and the hooks fail closed as the lock says.
  RunResult installed = run({"install", "-p", "claude-code"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_EQ(read_json(sb.home() / ".claude" / "settings.json")["hooks"]["PreToolUse"][0]["hooks"][0]["onFailure"],
            "block");

  // A switch the administrator left alone is the user's; the user's file keeps
  // the user's own values of the locked ones.
  ASSERT_EQ(run({"configure", "--audit-prompts", "false"}).status, 0);
  const json own = read_json(sb.config_file());
  EXPECT_EQ(own["user"]["audit_prompts"], false);
  EXPECT_EQ(own["user"]["fail_open"], true);
  EXPECT_EQ(own["org"]["oid"], "");

  // A file that others may write is no lock.
  fs::permissions(admin, fs::perms(0666));
  RunResult ignored = run({"configure", "--fail-open", "true"});
  EXPECT_EQ(ignored.status, 0) << ignored.err;
}

}  // namespace
}  // namespace stelvane::test
