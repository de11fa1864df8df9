// OpenAI Codex CLI: the program is Codex's "notify" program, a top-level array in
// config.toml under CODEX_HOME or ~/.codex, which hears about finished turns.
// Codex allows one notify program, so another tool's entry is replaced. The file
// is edited as text: only the notify entry changes, comments and layout stay.
//
// To stop a command before it runs, the program is also a PreToolUse hook in
// hooks.json beside config.toml (laid out like Claude Code's settings). Codex
// hands that hook the event on standard input and reads Claude Code's answer;
// the hook command passes "-" where the notify program gets the event.

#include <cstdint>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "assistants/assistants.hpp"
#include "assistants/json_hooks.hpp"
#include "assistants/settings_file.hpp"
#include "assistants/toml_notify.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/paths.hpp"
#include "logging/log.hpp"

namespace stelvane::assistants::codex {

namespace {

const char* const kLogTarget = assistant(ProviderKind::Codex).log_target;
constexpr std::string_view kHeader = "# Codex CLI configuration\n";
const std::string_view kCallback = assistant(ProviderKind::Codex).callback;
// The hook type that goes into hooks.json; every other one is the notify entry.
constexpr std::string_view kPreToolUse = "PreToolUse";

// Codex runs a user-level hook only once the user has trusted it. Its
// interactive screen ("Trust all and continue") records the choice per handler
// in config.toml:
//   [hooks.state."<hooks.json path>:pre_tool_use:<group>:<handler>"]
//   trusted_hash = "sha256:<hex>"
// <group> and <handler> are the handler's positions in hooks.json. Codex records
// sha256 of the handler's definition as it normalises it: compact JSON, keys in
// ascending order, of the event, the group's matcher (when the group has one)
// and the one handler with Codex's defaults filled in, e.g.
//   {"event_name":"pre_tool_use","hooks":[{"async":false,"command":"...",
//    "timeout":600,"type":"command"}],"matcher":"*"}
// ("statusMessage" joins the handler when it has one; members Codex does not
// know are left out). A changed hook (another executable path, matcher or
// timeout) hashes differently, and Codex skips it until the user trusts it again.
enum class Trust { Missing, Stale, Current };

constexpr std::string_view kTrustEvent = "pre_tool_use";
constexpr std::uint64_t kDefaultTimeout = 600;

}  // namespace

std::string trust_hash(const nlohmann::json& group, const nlohmann::json& handler) {
  nlohmann::json normal = nlohmann::json::object();
  normal["type"] = "command";
  normal["command"] = handler.at("command");
  const auto async = handler.find("async");
  normal["async"] = async != handler.end() && async->is_boolean() ? async->get<bool>() : false;
  const auto timeout = handler.find("timeout");
  const bool seconds = timeout != handler.end() && timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0;
  normal["timeout"] = seconds ? timeout->get<std::uint64_t>() : kDefaultTimeout;
  if (const std::string* status = settings_file::text_member(handler, "statusMessage"))
    normal["statusMessage"] = *status;
  nlohmann::json identity = {{"event_name", kTrustEvent}, {"hooks", nlohmann::json::array({normal})}};
  if (const std::string* matcher = settings_file::text_member(group, "matcher")) identity["matcher"] = *matcher;
  // nlohmann's objects keep their keys in ascending order; dump() is compact.
  return "sha256:" + common::sha256_hex(identity.dump());
}

namespace {

// Whether Codex has trusted every PreToolUse handler of this program in
// `hooks_file` as it is now; the first that is not decides.
Trust trusted(const fs::path& config, const fs::path& hooks_file) {
  try {
    auto text = common::read_file_if_exists(config);
    if (!text) return Trust::Missing;
    const toml::table doc = toml::parse(*text);
    const auto hooks =
        settings_file::read_json(hooks_file, "Unable to parse JSON data in " + hooks_file.string(), false);
    const auto* groups =
        hooks.is_object() && hooks.contains("hooks") && hooks["hooks"].is_object() ? &hooks["hooks"] : nullptr;
    if (groups == nullptr || !groups->contains(kPreToolUse) || !(*groups)[kPreToolUse].is_array())
      return Trust::Missing;
    const auto& list = (*groups)[kPreToolUse];
    bool seen = false;
    for (std::size_t g = 0; g < list.size(); ++g) {
      const auto* handlers = list[g].is_object() && list[g].contains("hooks") ? &list[g]["hooks"] : nullptr;
      if (handlers == nullptr || !handlers->is_array()) continue;
      for (std::size_t h = 0; h < handlers->size(); ++h) {
        const auto& handler = (*handlers)[h];
        const std::string* command = settings_file::text_member(handler, "command");
        const std::string* type = settings_file::text_member(handler, "type");
        if (command == nullptr || type == nullptr || *type != "command" || !is_own_command(*command)) continue;
        const std::string key = fmt::format("{}:{}:{}:{}", hooks_file.string(), kTrustEvent, g, h);
        const auto recorded = doc["hooks"]["state"][key]["trusted_hash"].value<std::string>();
        Trust here = Trust::Current;
        if (!recorded || !recorded->starts_with("sha256:")) {
          here = Trust::Missing;
        } else if (*recorded != trust_hash(list[g], handler)) {
          here = Trust::Stale;
        }
        if (here != Trust::Current) return here;
        seen = true;
      }
    }
    return seen ? Trust::Current : Trust::Missing;
  } catch (const std::exception&) {
    return Trust::Missing;
  }
}

}  // namespace

std::optional<fs::path> hooks_switched_off() {
  const auto home = common::home_dir();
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
  return std::nullopt;
}

std::optional<TrustGap> trust_gap(const ProviderInfo& info, const std::vector<HookEntry>& user,
                                  const std::vector<HookEntry>& /*managed*/) {
  if (!info.config_dir) return std::nullopt;
  const fs::path hooks_file = *info.config_dir / "hooks.json";
  bool pre_tool = false;
  for (const auto& entry : user) pre_tool |= entry.hook_type == kPreToolUse;
  if (!pre_tool) return std::nullopt;
  const Trust trust = trusted(*info.config_dir / "config.toml", hooks_file);
  if (trust == Trust::Current) return std::nullopt;
  const std::string summary =
      trust == Trust::Stale
          ? "Codex trusted an earlier version of the hook in " + hooks_file.string() +
                ": it skips the hook as it is now (codex exec always does)"
          : "Codex has not trusted the hook in " + hooks_file.string() + ": it skips it (codex exec always does)";
  return TrustGap{"trust", summary, "start codex and choose \"Trust all and continue\"", true};
}

// hooks.json is laid out like Claude Code's settings and answered in Claude
// Code's format (the assistant's row); the file is beside config.toml, so the
// table names none. The managed layer's file differs only in its messages.
const json_hooks::Table& hooks_table(Layer layer) {
  static const json_hooks::Table user{
      .kind = ProviderKind::Codex,
      .layout = json_hooks::Layout::MatcherGroups,
      .command_key = "command",
      .extra_key = nullptr,
      .extra_value = {},
      .file = nullptr,
      .create_directory_error = "Unable to create Codex config directory at {}",
      .create_file_error = "Unable to create Codex settings file at {}",
      .serialize_default_error = {},
      .serialize_error = "Failed to serialize Codex settings",
      .already_present = "{} already exist in {}",
      .uninstalling = "Uninstalling {} from {}",
      .list_own_matcher = false,
  };
  static const json_hooks::Table managed = [] {
    json_hooks::Table table = user;
    table.create_directory_error = "Unable to create Codex managed config directory at {}";
    table.create_file_error = "Unable to create Codex managed hooks file at {}";
    table.serialize_error = "Failed to serialize Codex managed hooks";
    return table;
  }();
  return layer == Layer::System ? managed : user;
}

namespace {

toml::table parse_config(const fs::path& config, const std::string& text) {
  try {
    return toml::parse(text, config.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    throw Error(fmt::format("Unable to parse TOML in {}", config.string()),
                {fmt::format("{} (line {}, column {})", e.description(), where.line, where.column)});
  }
}

// Runs a text edit of the file's notify entry; its refusals name the file.
template <class Edit>
std::string edited(const fs::path& config, Edit&& edit) {
  try {
    return edit();
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Unable to update {}", config.string()), e);
  }
}

toml::table read_config(const fs::path& config) { return parse_config(config, settings_file::read_text(config)); }

const toml::array* notify_array(const toml::table& document) {
  const toml::node* notify = document.get("notify");
  return notify != nullptr ? notify->as_array() : nullptr;
}

class Codex final : public Provider {
 public:
  Codex(std::string executable, fs::path config_path)
      : executable_(std::move(executable)),
        config_path_(std::move(config_path)),
        hooks_path_(config_path_.parent_path() / "hooks.json") {}

  ProviderKind kind() const override { return ProviderKind::Codex; }

  void install_hook(std::string_view hook_type) override {
    if (hook_type == kPreToolUse) {
      install_pre_tool_hook();
      return;
    }
    auto& log = logging::get(kLogTarget);
    const std::string path = config_path_.string();
    log.info("Installing {} in {}", hook_type, path);

    const fs::path dir = config_path_.parent_path();
    settings_file::ensure_directory(dir, fmt::format("Unable to create Codex config directory at {}", dir.string()));
    settings_file::ensure_file(config_path_, kHeader, fmt::format("Unable to create Codex config file at {}", path));

    // Only the notify entry changes; the rest of the text (comments included)
    // stays as the user wrote it.
    std::string text = settings_file::read_text(config_path_);
    const toml::table document = parse_config(config_path_, text);
    const toml::array* notify = notify_array(document);
    const bool installed = notify != nullptr && !notify->empty() && (*notify)[0].is_string() &&
                           (*notify)[0].ref<std::string>() == executable_;
    if (installed) {
      log.warn("notify hook already exists in {}", path);
    } else {
      if (document.contains("notify")) log.warn("Existing notify config found in {}. It will be replaced.", path);
      text = edited(config_path_, [&] { return toml_notify::set_notify(text, {executable_, std::string(kCallback)}); });
    }
    settings_file::write_text(config_path_, text);
  }

  void uninstall_hook(std::string_view hook_type) override {
    if (hook_type == kPreToolUse) {
      uninstall_pre_tool_hook();
      return;
    }
    auto& log = logging::get(kLogTarget);
    const std::string path = config_path_.string();
    log.info("Uninstalling {} from {}", hook_type, path);

    std::string text = settings_file::read_text(config_path_);
    const toml::table document = parse_config(config_path_, text);
    const toml::array* notify = notify_array(document);
    const bool installed = notify != nullptr && !notify->empty() && (*notify)[0].is_string() &&
                           is_own_program((*notify)[0].ref<std::string>());
    if (installed) {
      text = edited(config_path_, [&] { return toml_notify::remove_notify(text); });
    } else {
      log.warn("notify hook not found in {}", path);
    }
    settings_file::write_text(config_path_, text);
  }

  std::vector<HookEntry> list_hooks() override {
    const toml::table document = read_config(config_path_);
    const toml::array* notify = notify_array(document);
    std::vector<HookEntry> entries;
    if (notify != nullptr && !notify->empty()) {
      std::string command;
      bool first = true;
      for (const auto& element : *notify) {
        if (!element.is_string()) continue;
        if (!first) command += ' ';
        command += element.ref<std::string>();
        first = false;
      }
      const bool own = (*notify)[0].is_string() && is_own_program((*notify)[0].ref<std::string>());
      entries.push_back({"notify", "*", command, own});
    }
    std::error_code ec;
    if (fs::exists(hooks_path_, ec)) {
      for (auto& entry : json_hooks::list(hooks_table(Layer::User), hooks_path_)) entries.push_back(std::move(entry));
    }
    return entries;
  }

 private:
  // "{executable} codex-callback -", quoted like every other hook command: the
  // event comes on standard input.
  static std::string pre_tool_command() { return hook_command(fmt::format("{} -", kCallback)); }

  void install_pre_tool_hook() {
    const json_hooks::Table& table = hooks_table(Layer::User);
    json_hooks::install(table, hooks_path_, kPreToolUse, json_hooks::hook_object(table, pre_tool_command()));
    // Codex runs a new hook only once the user has reviewed and trusted it.
    logging::get(kLogTarget)
        .info("Codex asks to review and trust the new {} hook in {} before it runs it", kPreToolUse,
              hooks_path_.string());
  }

  void uninstall_pre_tool_hook() {
    std::error_code ec;
    if (!fs::exists(hooks_path_, ec)) {
      logging::get(kLogTarget).warn("No hooks found in {}", hooks_path_.string());
      return;
    }
    json_hooks::uninstall(hooks_table(Layer::User), hooks_path_, kPreToolUse);
  }

  std::string executable_;
  fs::path config_path_;
  fs::path hooks_path_;
};

}  // namespace

std::optional<fs::path> codex_dir() {
  // An empty CODEX_HOME would name the working directory; it counts as unset.
  if (auto value = common::env_var("CODEX_HOME"); value && !value->empty()) return fs::path(*value);
  if (auto home = common::home_dir()) return *home / ".codex";
  return std::nullopt;
}

std::unique_ptr<Provider> create() {
  std::string executable = common::installed_executable_path().string();
  auto dir = codex_dir();
  if (!dir) throw Error("Unable to determine Codex config directory");
  return std::make_unique<Codex>(std::move(executable), *dir / "config.toml");
}

}  // namespace stelvane::assistants::codex
