#pragma once
// A private home with Claude Code's hooks installed by the provider, and the
// built executable copied to the bin directory the hooks name: the hook commands
// run exactly as Claude Code runs them.

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistants/registry.hpp"
#include "support/hook_server.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {

// Claude Code's answer to a denied PreToolUse event: the legacy top-level members
// first, then hookSpecificOutput, which current versions read.
inline std::string block_answer(const std::string& reason) {
  nlohmann::ordered_json specific;
  specific["hookEventName"] = "PreToolUse";
  specific["permissionDecision"] = "deny";
  specific["permissionDecisionReason"] = reason;
  nlohmann::ordered_json answer;
  answer["decision"] = "block";
  answer["reason"] = reason;
  answer["hookSpecificOutput"] = specific;
  return answer.dump();
}

// A private home with Claude Code's hooks installed by the provider, and the
// built executable copied to the bin directory the hooks name.
class ClaudeHook : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sb.bin_dir());
    fs::copy_file(exe_path(), sb.bin_dir() / "stelvane");
    {
      ScopedEnv home("HOME", sb.home().string());
      ScopedEnv bin("STELVANE_BIN_DIR", sb.bin_dir().string());
      auto provider = assistants::find_factory("claude-code")->create();
      for (const char* type : {"PreToolUse", "UserPromptSubmit", "Stop"}) provider->install_hook(type);
    }
    nlohmann::json settings = nlohmann::json::parse(read_file(sb.home() / ".claude" / "settings.json"));
    for (const char* type : {"PreToolUse", "UserPromptSubmit", "Stop"}) {
      commands[type] = settings["hooks"][type][0]["hooks"][0]["command"].get<std::string>();
    }
    ASSERT_EQ(commands["PreToolUse"], (sb.bin_dir() / "stelvane").string() + " claude-callback");
    sb.set_env("SSL_CERT_FILE", ca.ca_file.string());
  }

  // Runs the hook of `type` as Claude Code does.
  RunResult hook(const std::string& type, const std::string& event) {
    return sb.run_shell(commands.at(type), RunOptions{event, std::nullopt, 60});
  }

  std::string hook_url(const HookServer& server) const {
    return server.base_url("o1.hook.localhost") + "/o1/stelvane/sekret";
  }

  Sandbox sb;
  TestCa ca{sb.root() / "ca"};
  std::map<std::string, std::string> commands;
};

}  // namespace stelvane::test
