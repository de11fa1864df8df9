// doctor's coverage checks: per assistant and layer, whether the program's hooks
// are there and name a root-owned executable (managed layer), whether the user's
// or the current project's settings switch hooks off, whether the fail-closed
// switches follow fail_open, whether Codex has trusted the user-level hook, and
// whether Gemini CLI trusts the current folder.

#include "diagnostics/coverage.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "assistants/registry.hpp"
#include "common/fileio.hpp"
#include "common/json_input.hpp"
#include "common/paths.hpp"

namespace stelvane::diagnostics {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kManagedInstall = "sudo stelvane install --system";

Finding finding(std::string id, Status status, std::string summary, std::string fix = {}) {
  return Finding{std::move(id), status, std::move(summary), std::move(fix), std::nullopt};
}

// A JSON file's document; nothing when it is missing or does not parse.
std::optional<json> read_json(const fs::path& path) {
  try {
    auto text = common::read_file_if_exists(path);
    if (!text) return std::nullopt;
    return common::json_input::parse(*text, {});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool true_at(const std::optional<json>& doc, const json::json_pointer& pointer) {
  return doc && doc->contains(pointer) && (*doc)[pointer].is_boolean() && (*doc)[pointer].get<bool>();
}
bool false_at(const std::optional<json>& doc, const json::json_pointer& pointer) {
  return doc && doc->contains(pointer) && (*doc)[pointer].is_boolean() && !(*doc)[pointer].get<bool>();
}

// The directories from the working directory up to its repository root (the
// first with a ".git" entry), or the working directory alone outside one.
std::vector<fs::path> project_dirs() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  std::vector<fs::path> dirs;
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    dirs.push_back(dir);
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dirs;
    if (dir == dir.parent_path()) break;
  }
  return {cwd};
}

// The first of `names` (relative to a project directory) whose JSON sets the
// boolean at `pointer` to `value`, searched upwards from the working directory.
std::optional<fs::path> project_setting(const std::vector<std::string>& names, const json::json_pointer& pointer,
                                        bool value) {
  for (const auto& dir : project_dirs()) {
    for (const auto& name : names) {
      auto doc = read_json(dir / name);
      if (value ? true_at(doc, pointer) : false_at(doc, pointer)) return dir / name;
    }
  }
  return std::nullopt;
}

// Where the user's or the project's settings switch the assistant's user-level
// hooks off, if they do.
std::optional<fs::path> switched_off(std::string_view id) {
  const auto home = common::home_dir();
  const json::json_pointer disable_all("/disableAllHooks");
  if (id == "claude-code") {
    if (home && true_at(read_json(*home / ".claude" / "settings.json"), disable_all))
      return *home / ".claude" / "settings.json";
    return project_setting({".claude/settings.json", ".claude/settings.local.json"}, disable_all, true);
  }
  if (id == "copilot") {
    if (auto dir = common::env_var("COPILOT_HOME")
                       ? std::optional<fs::path>(*common::env_var("COPILOT_HOME"))
                       : (home ? std::optional<fs::path>(*home / ".copilot") : std::nullopt)) {
      for (const char* name : {"settings.json", "config.json"}) {
        if (true_at(read_json(*dir / name), disable_all)) return *dir / name;
      }
    }
    return project_setting({".github/copilot/settings.json", ".claude/settings.json"}, disable_all, true);
  }
  if (id == "gemini-cli") {
    const json::json_pointer enabled("/hooksConfig/enabled");
    if (home && false_at(read_json(*home / ".gemini" / "settings.json"), enabled))
      return *home / ".gemini" / "settings.json";
    return project_setting({".gemini/settings.json"}, enabled, false);
  }
  if (id == "codex") {
    fs::path dir = common::env_var("CODEX_HOME").value_or(home ? (*home / ".codex").string() : std::string());
    if (dir.empty()) return std::nullopt;
    try {
      auto text = common::read_file_if_exists(dir / "config.toml");
      if (text) {
        const toml::table doc = toml::parse(*text);
        if (auto hooks = doc["features"]["hooks"].value<bool>(); hooks && !*hooks) return dir / "config.toml";
      }
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Codex's record that the user trusted the user-level PreToolUse hook of
// `hooks_file`: [hooks.state."<hooks_file>:pre_tool_use:0:0"] trusted_hash.
bool codex_trusted(const fs::path& config, const fs::path& hooks_file) {
  try {
    auto text = common::read_file_if_exists(config);
    if (!text) return false;
    const toml::table doc = toml::parse(*text);
    const std::string key = hooks_file.string() + ":pre_tool_use:0:0";
    auto hash = doc["hooks"]["state"][key]["trusted_hash"].value<std::string>();
    return hash && hash->starts_with("sha256:");
  } catch (const std::exception&) {
    return false;
  }
}

// Gemini CLI's trust of the working directory: true, false, or unknown (no rule).
std::optional<bool> gemini_folder_trusted() {
  const auto home = common::home_dir();
  std::error_code ec;
  const fs::path cwd = fs::weakly_canonical(fs::current_path(ec), ec);
  if (!home || cwd.empty()) return std::nullopt;
  if (false_at(read_json(*home / ".gemini" / "settings.json"), json::json_pointer("/security/folderTrust/enabled")))
    return true;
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

void check_coverage(std::vector<Finding>& out, const std::optional<bool>& fail_open) {
  for (const auto& factory : assistants::registry()) {
    const std::string id(factory->id());
    const std::string name(factory->display_name());
    const assistants::ProviderInfo info = factory->discover();

    // The managed layer.
    std::vector<assistants::HookEntry> managed;
    std::unique_ptr<assistants::Provider> system;
    try {
      system = factory->create_system();
      if (system) {
        for (auto& entry : system->list_hooks())
          if (assistants::is_own_hook(entry)) managed.push_back(std::move(entry));
      }
    } catch (const std::exception&) {
      managed.clear();
    }
    const std::string system_id = "assistant." + id + ".system";
    // Reported only where a managed install put hooks: most machines have none.
    if (!managed.empty()) {
      std::string broken;
      for (const auto& entry : managed) {
        // A plugin entry (OpenCode) names its module, which runs the managed executable.
        const fs::path program = entry.command.starts_with("[") ? common::system_executable_path()
                                                                : fs::path(command_program(entry.command));
        std::error_code ec;
        if (!fs::exists(program, ec)) {
          broken = entry.hook_type + " runs " + program.string() + ", which does not exist";
        } else if (!common::root_owned(program)) {
          broken = entry.hook_type + " runs " + program.string() + ", which root does not own";
        }
        if (!broken.empty()) break;
      }
      if (broken.empty()) {
        out.push_back(finding(system_id, Status::Ok, fmt::format("{}: {} managed hook(s)", name, managed.size())));
      } else {
        out.push_back(finding(system_id, Status::Fail, name + " (managed): " + broken, kManagedInstall));
      }
    }

    // The user's layer: hooks that the settings switch off, out of step with
    // fail_open, or (Codex) not yet trusted.
    std::vector<assistants::HookEntry> user;
    if (info.detected) {
      try {
        for (auto& entry : factory->create()->list_hooks())
          if (assistants::is_own_hook(entry)) user.push_back(std::move(entry));
      } catch (const std::exception&) {
        user.clear();
      }
    }
    if (!user.empty()) {
      if (auto where = switched_off(id)) {
        out.push_back(finding("assistant." + id + ".switched_off", managed.empty() ? Status::Fail : Status::Warn,
                              fmt::format("{}: {} switches the user's hooks off{}", name, where->string(),
                                          managed.empty() ? "" : " (the managed hooks still run)"),
                              fmt::format("remove that setting from {}, or: {}", where->string(), kManagedInstall)));
      }
    }
    if (fail_open) {
      std::vector<assistants::HookEntry> all = user;
      all.insert(all.end(), managed.begin(), managed.end());
      std::string out_of_step;
      for (const auto& entry : all) {
        if (entry.fail_closed && *entry.fail_closed == *fail_open) {
          out_of_step = fmt::format("{} ({})", entry.hook_type, assistants::layer_name(entry.layer));
          break;
        }
      }
      if (!out_of_step.empty()) {
        out.push_back(finding(
            "assistant." + id + ".fail_closed", Status::Warn,
            fmt::format("{}: the hook {} {} when it cannot run, but fail_open is {}", name, out_of_step,
                        *fail_open ? "blocks the call" : "lets the call through", *fail_open ? "true" : "false"),
            fmt::format("stelvane configure --fail-open {} (as root also for the managed layer)",
                        *fail_open ? "true" : "false")));
      }
    }
    if (id == "codex" && info.config_dir) {
      const fs::path hooks_file = *info.config_dir / "hooks.json";
      bool pre_tool = false;
      for (const auto& entry : user) pre_tool |= entry.hook_type == "PreToolUse";
      if (pre_tool && !codex_trusted(*info.config_dir / "config.toml", hooks_file)) {
        out.push_back(finding(
            "assistant.codex.trust", managed.empty() ? Status::Fail : Status::Warn,
            "Codex has not trusted the hook in " + hooks_file.string() + ": it skips it (codex exec always does)",
            "start codex and choose \"Trust all and continue\", or: " + std::string(kManagedInstall)));
      }
    }
    if (id == "gemini-cli" && info.detected && (!user.empty() || !managed.empty())) {
      auto trusted = gemini_folder_trusted();
      if (!trusted || !*trusted) {
        std::error_code ec;
        out.push_back(finding(
            "assistant.gemini-cli.folder_trust", Status::Warn,
            fmt::format("Gemini CLI {} the current folder {}: it runs no hooks there",
                        trusted ? "does not trust" : "has not been told to trust", fs::current_path(ec).string()),
            "trust the folder when Gemini CLI asks (or /permissions in Gemini CLI)"));
      }
    }
  }
}

}  // namespace stelvane::diagnostics
