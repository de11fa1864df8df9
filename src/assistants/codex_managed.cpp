// Codex's managed layer: hooks in /etc/codex/hooks.json run without the user's
// trust, and `[features] hooks = true` in /etc/codex/managed_config.toml keeps a
// user's `[features] hooks = false` from switching them off. The program's
// PreToolUse hook goes into that hooks.json (laid out like the user's); the
// pin is edited into managed_config.toml as text, everything else in that file
// staying as the administrator wrote it. Codex's notify program has no managed
// counterpart: the notify hook type is left to the user's layer.

#include <cstddef>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "assistants/assistants.hpp"
#include "assistants/json_hooks.hpp"
#include "assistants/settings_file.hpp"
#include "common/error.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"

namespace stelvane::assistants::codex {

namespace {

const char* const kLogTarget = assistant(ProviderKind::Codex).log_target;
const std::string_view kCallback = assistant(ProviderKind::Codex).callback;
constexpr std::string_view kPreToolUse = "PreToolUse";

// Codex reads its system and managed files from /etc/codex on every Unix, macOS
// included; what macOS adds is configuration profiles (MDM), which are not files
// a program writes.
fs::path managed_dir() { return "/etc/codex"; }

toml::table parse(const fs::path& path, std::string_view text) {
  try {
    return toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    throw Error(fmt::format("Unable to parse TOML in {}", path.string()), {std::string(e.description())});
  }
}

bool hooks_pinned(const toml::table& document) { return document["features"]["hooks"].value_or(false); }

// The document without features.hooks, to compare the rest of two versions.
toml::table without_pin(toml::table document) {
  if (auto* features = document["features"].as_table()) {
    features->erase("hooks");
    if (features->empty()) document.erase("features");
  }
  return document;
}

// TOML's white space (and the carriage return of a CRLF line).
constexpr std::string_view kTomlSpace = " \t\r";

// Whether a line (comment stripped) is the table header `name`.
bool is_header(std::string_view line, std::string_view name) {
  line = common::trim(line.substr(0, line.find('#')), kTomlSpace);
  return line.size() == name.size() + 2 && line.front() == '[' && line.back() == ']' &&
         common::trim(line.substr(1, line.size() - 2), kTomlSpace) == name;
}

// `text` with `hooks = true` in its [features] table: an existing hooks line
// there is replaced, else the line goes right under the header; a file without
// the table gets it appended. The result is parsed again: it must pin hooks on
// and leave every other setting as it was.
std::string pin_hooks(const fs::path& path, const std::string& text) {
  const toml::table before = parse(path, text);
  if (hooks_pinned(before)) return text;
  if (before.contains("features") && !before["features"].is_table()) {
    settings_file::structure_error(path, fmt::format("Expected 'features' in {} to be a table", path.string()));
  }

  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::optional<size_t> header;
  std::optional<size_t> entry;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_header(lines[i], "features")) {
      header = i;
      continue;
    }
    if (!header) continue;
    const std::string_view line = common::trim(lines[i], kTomlSpace);
    if (!line.empty() && line.front() == '[') break;
    if (line.starts_with("hooks") && common::trim(line.substr(5), kTomlSpace).starts_with("=")) entry = i;
  }
  if (entry) {
    lines[*entry] = "hooks = true";
  } else if (header) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header) + 1, "hooks = true");
  } else {
    if (!lines.empty() && !common::trim(lines.back(), kTomlSpace).empty()) lines.emplace_back();
    lines.emplace_back("[features]");
    lines.emplace_back("hooks = true");
  }
  std::string result;
  for (const auto& line : lines) result += line + "\n";

  toml::table after;
  try {
    after = parse(path, result);
  } catch (const Error&) {
    settings_file::structure_error(path, "Expected [features] to be editable as a table of its own");
  }
  if (!hooks_pinned(after) || without_pin(after) != without_pin(before)) {
    settings_file::structure_error(path, "Expected [features] to be editable as a table of its own");
  }
  return result;
}

class CodexManaged final : public Provider {
 public:
  CodexManaged(std::string command, fs::path dir)
      : command_(std::move(command)), hooks_path_(dir / "hooks.json"), config_path_(dir / "managed_config.toml") {}

  ProviderKind kind() const override { return ProviderKind::Codex; }

  void install_hook(std::string_view hook_type) override {
    if (hook_type != kPreToolUse) {
      logging::get(kLogTarget).info("Codex has no managed {} entry; the user's layer keeps it", hook_type);
      return;
    }
    const json_hooks::Table& table = hooks_table(Layer::System);
    json_hooks::install(table, hooks_path_, kPreToolUse, json_hooks::hook_object(table, command_));
    const std::string path = config_path_.string();
    settings_file::ensure_file(config_path_, "", fmt::format("Unable to create Codex managed config file at {}", path));
    const std::string text = settings_file::read_text(config_path_);
    const std::string pinned = pin_hooks(config_path_, text);
    if (pinned != text) {
      settings_file::write_text(config_path_, pinned);
      logging::get(kLogTarget).info("Pinned [features] hooks = true in {}", path);
    }
  }

  // The pin stays: other managed hooks may rely on it.
  void uninstall_hook(std::string_view hook_type) override {
    if (hook_type != kPreToolUse) return;
    std::error_code ec;
    if (!fs::exists(hooks_path_, ec)) {
      logging::get(kLogTarget).warn("No hooks found in {}", hooks_path_.string());
      return;
    }
    json_hooks::uninstall(hooks_table(Layer::System), hooks_path_, kPreToolUse);
  }

  std::vector<HookEntry> list_hooks() override {
    std::error_code ec;
    if (!fs::exists(hooks_path_, ec)) return {};
    return json_hooks::list(hooks_table(Layer::System), hooks_path_, Layer::System);
  }

 private:
  std::string command_;
  fs::path hooks_path_;
  fs::path config_path_;
};

}  // namespace

std::unique_ptr<Provider> create_system() {
  return std::make_unique<CodexManaged>(fmt::format("{} -", system_hook_command(kCallback)), managed_dir());
}

}  // namespace stelvane::assistants::codex
