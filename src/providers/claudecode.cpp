// Claude Code: hooks in ~/.claude/settings.json, in wildcard matcher groups.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "logging/log.hpp"
#include "providers/assistants.hpp"
#include "providers/matcher_groups.hpp"

namespace stelvane::providers::claudecode {

namespace {

// Text handed to the shared matcher_groups code for this assistant's log target and messages.
const matcher_groups::Style kStyle{
    .log_target = "stelvane::providers::claudecode",
    .assistant = "Claude",
    .already_present = "{} already exist in {}",
    .uninstalling = "Uninstalling {} in {}",
};

// Holds the callback command and the settings path, and sends every hook operation to
// matcher_groups on that one file.
class ClaudeCode final : public Provider {
 public:
  ClaudeCode(std::string command, fs::path settings_path)
      : command_(std::move(command)), settings_path_(std::move(settings_path)) {}

  std::string_view type_name() const override { return "ClaudeCode"; }

  void install_hook(std::string_view hook_type) override {
    // The hook object written is a command entry running the callback command built in create.
    matcher_groups::install(kStyle, settings_path_, hook_type, {{"type", "command"}, {"command", command_}});
  }

  void uninstall_hook(std::string_view hook_type) override {
    matcher_groups::uninstall(kStyle, settings_path_, hook_type);
  }

  std::vector<HookEntry> list_hooks() override { return matcher_groups::list(settings_path_); }

  void write_response(const HookDecision& decision) override { write_pre_tool_answer(decision); }

 private:
  std::string command_;
  fs::path settings_path_;
};

}  // namespace

// An allowed decision yields nothing to write. A block carries both the top-level decision and
// reason and the hookSpecificOutput object.
std::optional<std::string> answer(const HookDecision& decision) {
  if (!decision.blocked()) return std::nullopt;
  nlohmann::ordered_json answer;
  answer["decision"] = "block";
  if (decision.reason) answer["reason"] = *decision.reason;
  // Current Claude Code (and Codex) read the verdict from hookSpecificOutput; the
  // top-level members serve older versions. The reason must not be empty there.
  nlohmann::ordered_json specific;
  specific["hookEventName"] = "PreToolUse";
  specific["permissionDecision"] = "deny";
  // An absent or empty reason becomes "Blocked by stelvane policy" here, while the top-level
  // reason above is copied even when empty.
  specific["permissionDecisionReason"] =
      decision.reason && !decision.reason->empty() ? *decision.reason : fmt::format("Blocked by {} policy", kProgram);
  answer["hookSpecificOutput"] = std::move(specific);
  return answer_json(answer, "Failed to serialize hook response");
}

// The answer for allowed decisions is nothing, which goes to write_decision unchanged.
void write_pre_tool_answer(const HookDecision& decision) { write_decision("stelvane::providers", answer(decision)); }

std::unique_ptr<Provider> create() {
  // hook_command runs before require_home, so a failure to find the installed executable is thrown
  // first; either error leaves create with no provider.
  std::string command = hook_command("claude-callback");
  return std::make_unique<ClaudeCode>(std::move(command), require_home() / ".claude" / "settings.json");
}

}  // namespace stelvane::providers::claudecode
