#pragma once
// Internal to the providers module: what the registry needs from each assistant's
// module, and the small pieces every provider's `create` shares.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistants/registry.hpp"

namespace stelvane::assistants {

namespace json_hooks {
struct Table;
}

namespace fs = std::filesystem;

// The program's name as written into assistants' files and messages.
inline constexpr std::string_view kProgram = "stelvane";

// The home directory, or throws "Unable to determine home directory. Ensure HOME
// environment variable is set".
fs::path require_home();

// `word` as one shell word: unchanged when it holds only characters the shell
// neither splits nor interprets, else in single quotes (a quote inside written as
// '\'').
std::string shell_quote(std::string_view word);

// "{installed executable} {subcommand}": the command an assistant runs (through a
// shell) to call the program back; the path is shell-quoted when it needs to be.
// Throws the errors of installed_executable_path.
std::string hook_command(std::string_view subcommand);
// The same for the managed layers: the root-owned executable
// (common::system_executable_path) and the subcommand.
std::string system_hook_command(std::string_view subcommand);

// The answer shared by most assistants: {"decision":"block","reason":"…"} for a
// block, nothing for an approval.
std::optional<std::string> shared_answer(const HookDecision& decision);
// Serialises an answer; text that is not valid UTF-8 is replaced rather than
// failing, so a block always reaches the assistant. Throws `failure` otherwise.
std::string answer_json(const nlohmann::ordered_json& answer, const char* failure);
// Logs an answer (or, for an approval, that nothing is answered) under
// `log_target` and returns it.
std::optional<std::string> logged_answer(const char* log_target, std::optional<std::string> answer);

namespace claudecode {
std::unique_ptr<Provider> create();
std::unique_ptr<Provider> create_system();
// The answer to a PreToolUse event: nothing for an approval; for a block the
// legacy {"decision":"block","reason":…} members together with hookSpecificOutput
// (hookEventName "PreToolUse", permissionDecision "deny" and its reason).
std::optional<std::string> answer(const HookDecision& decision);
// "disableAllHooks": true in the user's settings, or in the project's shared or
// local settings.
std::optional<fs::path> hooks_switched_off();
}  // namespace claudecode
namespace cursor {
std::unique_ptr<Provider> create();
std::unique_ptr<Provider> create_system();
std::optional<std::string> answer(const HookDecision& decision);
}  // namespace cursor
namespace gemini {
std::unique_ptr<Provider> create();
std::unique_ptr<Provider> create_system();
// "hooksConfig": {"enabled": false} in the user's or the project's settings.
std::optional<fs::path> hooks_switched_off();
// Gemini CLI runs no hooks in a folder it does not trust.
std::optional<TrustGap> trust_gap(const ProviderInfo& info, const std::vector<HookEntry>& user,
                                  const std::vector<HookEntry>& managed);
}  // namespace gemini
namespace codex {
// The hooks.json table of Codex's PreToolUse hook, for the user's or the managed
// layer.
const json_hooks::Table& hooks_table(Layer layer);
// CODEX_HOME when set (and not empty), else ~/.codex; nothing without either.
std::optional<fs::path> codex_dir();
std::unique_ptr<Provider> create();
std::unique_ptr<Provider> create_system();
// "[features] hooks = false" in config.toml.
std::optional<fs::path> hooks_switched_off();
// Codex skips a user-level hook until the user has trusted it as it is now.
std::optional<TrustGap> trust_gap(const ProviderInfo& info, const std::vector<HookEntry>& user,
                                  const std::vector<HookEntry>& managed);
// The "sha256:<hex>" that Codex records as trusted_hash for the PreToolUse
// handler `handler` (a command hook object) of the matcher group `group`.
std::string trust_hash(const nlohmann::json& group, const nlohmann::json& handler);
}  // namespace codex
namespace opencode {
// The directory of OPENCODE_CONFIG when that has one, else "opencode" in the
// user's configuration directory; nothing without either.
std::optional<fs::path> opencode_dir();
std::unique_ptr<Provider> create();
std::unique_ptr<Provider> create_system();
}  // namespace opencode
namespace openclaw {
std::unique_ptr<Provider> create();
}
namespace copilot {
// COPILOT_HOME when set (and not empty), else ~/.copilot; nothing without either.
std::optional<fs::path> copilot_dir();
std::unique_ptr<Provider> create();
std::unique_ptr<Provider> create_system();
std::optional<std::string> answer(const HookDecision& decision);
// "disableAllHooks": true in the user's settings.json or config.json, or in the
// project's Copilot or Claude Code settings.
std::optional<fs::path> hooks_switched_off();
}  // namespace copilot

}  // namespace stelvane::assistants
