// The assistants whose hooks are command objects in one JSON file, as tables for
// json_hooks, and the answers that really differ between them.
//
// - Claude Code: ~/.claude/settings.json, matcher groups.
// - Cursor: ~/.cursor/hooks.json, flat; the hook carries "matcher": "*".
// - Gemini CLI: ~/.gemini/settings.json, matcher groups; the hook carries
//   "name": "stelvane".
// - GitHub Copilot CLI: ~/.copilot/hooks/stelvane.json (or under COPILOT_HOME),
//   which Copilot reads for every project of the user; flat, the command in
//   "bash". Older versions wrote the project's .github/hooks/hooks.json (the
//   project being the repository around the working directory): list shows what
//   is left there and uninstall removes it.
//
// Each has a managed file too, which only root writes and which neither a user's
// nor a repository's settings can switch off: Claude Code's managed-settings.d
// drop-in, Cursor's enterprise hooks.json, Gemini CLI's system settings (with
// hooks switched on there) and Copilot's policy.d.

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistants/assistants.hpp"
#include "assistants/json_hooks.hpp"
#include "assistants/settings_probe.hpp"
#include "common/error.hpp"
#include "common/paths.hpp"
#include "logging/log.hpp"

namespace stelvane::assistants {

namespace {

using settings_probe::false_at;
using settings_probe::project_setting;
using settings_probe::read_json;
using settings_probe::true_at;
using Pointer = nlohmann::json::json_pointer;

// The nearest directory from the working directory upwards that holds a ".git"
// entry (a repository or a worktree), else the working directory itself.
fs::path project_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) throw Error("Unable to determine project root. Run from within a git repository");
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dir;
    if (dir == dir.parent_path()) break;
  }
  return cwd;
}

fs::path copilot_hooks_file() {
  auto dir = copilot::copilot_dir();
  fs::path hooks_path = (dir ? *dir : require_home() / ".copilot") / "hooks" / "stelvane.json";
  logging::get(assistant(ProviderKind::Copilot).log_target).debug("Copilot hooks file: {}", hooks_path.string());
  return hooks_path;
}

fs::path copilot_project_hooks_file() { return project_root() / ".github" / "hooks" / "hooks.json"; }

// Gemini CLI runs no hooks unless hooksConfig.enabled holds; set in the system
// settings it wins over a user's or a project's false.
void enable_gemini_hooks(settings_file::Json& document) {
  auto& config = document["hooksConfig"];
  if (!config.is_object()) config = settings_file::Json::object();
  config["enabled"] = true;
}

const json_hooks::Table kClaudeCode{
    .kind = ProviderKind::ClaudeCode,
    .layout = json_hooks::Layout::MatcherGroups,
    .command_key = "command",
    .extra_key = nullptr,
    .extra_value = {},
    .file = [] { return require_home() / ".claude" / "settings.json"; },
    .create_directory_error = "Unable to create Claude config directory at {}",
    .create_file_error = "Unable to create Claude settings file at {}",
    .serialize_default_error = {},
    .serialize_error = "Failed to serialize Claude settings",
    .already_present = "{} already exist in {}",
    .uninstalling = "Uninstalling {} in {}",
    .list_own_matcher = false,
    .fail_closed_key = "onFailure",
    .fail_closed_text = "block",
    .system_file =
        [] {
          return common::managed_path("/etc/claude-code/managed-settings.d/stelvane.json",
                                      "/Library/Application Support/ClaudeCode/managed-settings.d/stelvane.json");
        },
};

const json_hooks::Table kCursor{
    .kind = ProviderKind::Cursor,
    .layout = json_hooks::Layout::Flat,
    .command_key = "command",
    .extra_key = "matcher",
    .extra_value = "*",
    .file = [] { return require_home() / ".cursor" / "hooks.json"; },
    .create_directory_error = "Unable to create Cursor config directory at {}",
    .create_file_error = "Unable to create Cursor hooks file at {}",
    .serialize_default_error = "Failed to serialize default Cursor hooks",
    .serialize_error = "Failed to serialize Cursor hooks",
    .already_present = "{} already exists in {}",
    .uninstalling = "Uninstalling {} from {}",
    .list_own_matcher = true,
    .fail_closed_key = "failClosed",
    .fail_closed_text = {},
    .system_file =
        [] { return common::managed_path("/etc/cursor/hooks.json", "/Library/Application Support/Cursor/hooks.json"); },
};

const json_hooks::Table kGemini{
    .kind = ProviderKind::GeminiCli,
    .layout = json_hooks::Layout::MatcherGroups,
    .command_key = "command",
    .extra_key = "name",
    .extra_value = kProgram,
    .file = [] { return require_home() / ".gemini" / "settings.json"; },
    .create_directory_error = "Unable to create Gemini config directory at {}",
    .create_file_error = "Unable to create Gemini settings file at {}",
    .serialize_default_error = {},
    .serialize_error = "Failed to serialize Gemini settings",
    .already_present = "{} already exists in {}",
    .uninstalling = "Uninstalling {} from {}",
    .list_own_matcher = false,
    .system_file =
        [] {
          return common::managed_path("/etc/gemini-cli/settings.json",
                                      "/Library/Application Support/GeminiCli/settings.json");
        },
    .system_settings = enable_gemini_hooks,
};

const json_hooks::Table kCopilot{
    .kind = ProviderKind::Copilot,
    .layout = json_hooks::Layout::Flat,
    .command_key = "bash",
    .extra_key = "comment",
    .extra_value = "stelvane security hook",
    .file = copilot_hooks_file,
    .create_directory_error = "Unable to create hooks directory at {}",
    .create_file_error = "Unable to create Copilot hooks file at {}",
    .serialize_default_error = "Failed to serialize default Copilot hooks",
    .serialize_error = "Failed to serialize Copilot hooks",
    .already_present = "{} already exists in {}",
    .uninstalling = "Uninstalling {} from {}",
    .list_own_matcher = false,
    .system_file =
        [] {
          return common::managed_path("/etc/github-copilot/policy.d/stelvane.json",
                                      "/Library/Application Support/GitHub Copilot/policy.d/stelvane.json");
        },
    .project_file = copilot_project_hooks_file,
};

}  // namespace

namespace claudecode {

std::unique_ptr<Provider> create() { return json_hooks::create(kClaudeCode); }
std::unique_ptr<Provider> create_system() { return json_hooks::create_system(kClaudeCode); }

std::optional<fs::path> hooks_switched_off() {
  const auto home = common::home_dir();
  const Pointer disable_all("/disableAllHooks");
  if (home && true_at(read_json(*home / ".claude" / "settings.json"), disable_all))
    return *home / ".claude" / "settings.json";
  return project_setting({".claude/settings.json", ".claude/settings.local.json"}, disable_all, true);
}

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
  specific["permissionDecisionReason"] =
      decision.reason && !decision.reason->empty() ? *decision.reason : fmt::format("Blocked by {} policy", kProgram);
  answer["hookSpecificOutput"] = std::move(specific);
  return answer_json(answer, "Failed to serialize hook response");
}

}  // namespace claudecode

namespace cursor {

std::unique_ptr<Provider> create() { return json_hooks::create(kCursor); }
std::unique_ptr<Provider> create_system() { return json_hooks::create_system(kCursor); }

// Cursor reads "permission" with the messages for the user and the agent on a
// permission event, and "continue" on beforeSubmitPrompt; the generic members come
// first for the readers that expect them. A block whose event is unknown (the
// event could not be read) carries both, so it stops whichever event it was.
std::optional<std::string> answer(const HookDecision& decision) {
  if (!decision.blocked()) return std::nullopt;
  nlohmann::ordered_json out;
  out["decision"] = "block";
  if (decision.reason) out["reason"] = *decision.reason;
  out["permission"] = "deny";
  if (decision.reason) {
    out["user_message"] = *decision.reason;
    out["agent_message"] = *decision.reason;
  }
  if (!decision.hook_event || *decision.hook_event == "beforeSubmitPrompt") out["continue"] = false;
  return answer_json(out, "Failed to serialize hook response");
}

}  // namespace cursor

namespace gemini {

std::unique_ptr<Provider> create() { return json_hooks::create(kGemini); }
std::unique_ptr<Provider> create_system() { return json_hooks::create_system(kGemini); }

std::optional<fs::path> hooks_switched_off() {
  const auto home = common::home_dir();
  const Pointer enabled("/hooksConfig/enabled");
  if (home && false_at(read_json(*home / ".gemini" / "settings.json"), enabled))
    return *home / ".gemini" / "settings.json";
  return project_setting({".gemini/settings.json"}, enabled, false);
}

namespace {

// Gemini CLI's trust of the working directory: true, false, or unknown (no rule).
std::optional<bool> folder_trusted() {
  const auto home = common::home_dir();
  std::error_code ec;
  const fs::path cwd = fs::weakly_canonical(fs::current_path(ec), ec);
  if (!home || cwd.empty()) return std::nullopt;
  if (false_at(read_json(*home / ".gemini" / "settings.json"), Pointer("/security/folderTrust/enabled"))) return true;
  auto rules = read_json(*home / ".gemini" / "trustedFolders.json");
  if (!rules || !rules->is_object()) return std::nullopt;
  std::size_t longest = 0;
  std::optional<bool> verdict;
  for (const auto& [rule, level] : rules->items()) {
    if (!level.is_string()) continue;
    const std::string& text = level.get_ref<const std::string&>();
    fs::path base = text == "TRUST_PARENT" ? fs::path(rule).parent_path() : fs::path(rule);
    base = fs::weakly_canonical(base, ec);
    auto mismatch = std::mismatch(base.begin(), base.end(), cwd.begin(), cwd.end());
    if (mismatch.first != base.end() || rule.size() < longest) continue;
    longest = rule.size();
    verdict = text != "DO_NOT_TRUST";
  }
  return verdict;
}

}  // namespace

std::optional<TrustGap> trust_gap(const ProviderInfo& info, const std::vector<HookEntry>& user,
                                  const std::vector<HookEntry>& managed) {
  if (!info.detected || (user.empty() && managed.empty())) return std::nullopt;
  const auto trusted = folder_trusted();
  if (trusted && *trusted) return std::nullopt;
  std::error_code ec;
  return TrustGap{"folder_trust",
                  fmt::format("Gemini CLI {} the current folder {}: it runs no hooks there",
                              trusted ? "does not trust" : "has not been told to trust", fs::current_path(ec).string()),
                  "trust the folder when Gemini CLI asks (or /permissions in Gemini CLI)", false};
}

}  // namespace gemini

namespace copilot {

std::optional<fs::path> copilot_dir() {
  if (auto value = common::env_var("COPILOT_HOME"); value && !value->empty()) return fs::path(*value);
  if (auto home = common::home_dir()) return *home / ".copilot";
  return std::nullopt;
}

std::unique_ptr<Provider> create() { return json_hooks::create(kCopilot); }
std::unique_ptr<Provider> create_system() { return json_hooks::create_system(kCopilot); }

std::optional<fs::path> hooks_switched_off() {
  const auto home = common::home_dir();
  const Pointer disable_all("/disableAllHooks");
  if (auto dir = common::env_var("COPILOT_HOME")
                     ? std::optional<fs::path>(*common::env_var("COPILOT_HOME"))
                     : (home ? std::optional<fs::path>(*home / ".copilot") : std::nullopt)) {
    for (const char* name : {"settings.json", "config.json"}) {
      if (true_at(read_json(*dir / name), disable_all)) return *dir / name;
    }
  }
  return project_setting({".github/copilot/settings.json", ".claude/settings.json"}, disable_all, true);
}

// Copilot CLI reads a permission decision; approval is silence.
std::optional<std::string> answer(const HookDecision& decision) {
  if (!decision.blocked()) return std::nullopt;
  nlohmann::ordered_json out;
  out["permissionDecision"] = "deny";
  out["permissionDecisionReason"] = decision.reason ? *decision.reason : fmt::format("Blocked by {} policy", kProgram);
  return answer_json(out, "Failed to serialize Copilot hook response");
}

}  // namespace copilot

}  // namespace stelvane::assistants
