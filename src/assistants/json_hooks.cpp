/*
 * Reads and edits one assistant's JSON hooks file as described by a Table. install, uninstall and
 * list each parse the whole document, find the hook-type array (for matcher groups, the first
 * wildcard group inside it), and install and uninstall then change it and write the document back.
 * JsonHooksProvider binds a table to one command line and one file. create builds it for the
 * user's file plus an optional project file, and create_system builds it for the managed file.
 * Hooks count as the program's when is_own_command accepts their command; install matches
 * duplicates by exact command text instead. A fail-closed choice set on the provider reaches the
 * file only on the next install_hook.
 */
#include "assistants/json_hooks.hpp"

#include <system_error>

#include <fmt/format.h>

#include "assistants/assistants.hpp"
#include "common/error.hpp"
#include "logging/log.hpp"

namespace stelvane::assistants::json_hooks {

namespace {

using settings_file::Json;
namespace fs = std::filesystem;

std::string parse_message(const fs::path& path) {
  return fmt::format("Unable to parse JSON data in {}", path.string());
}

// The first element of a hook-type array that is an object with "matcher": "*".
Json* wildcard_group(Json& groups) {
  // Only the first match counts, so install and uninstall always act on the same group even when a
  // file holds several wildcard groups.
  for (auto& group : groups) {
    const std::string* matcher = settings_file::text_member(group, "matcher");
    if (matcher != nullptr && *matcher == "*") return &group;
  }
  return nullptr;
}

// What a new file holds before the first hook goes in.
std::string default_text(const Table& table) {
  // The matcher-groups layout starts from an empty object and relies on install to add "hooks";
  // the flat layout starts with an empty hooks object and version 1.
  if (table.layout == Layout::MatcherGroups) return "{}\n";
  const Json defaults = {{"hooks", Json::object()}, {"version", 1}};
  return settings_file::serialize(defaults, std::string(table.serialize_default_error));
}

// Keeps the elements of `hooks` that are not the program's; whether any went.
bool remove_own(const Table& table, Json& hooks) {
  // Elements are moved into a fresh array rather than erased in place, and any element without a
  // text command is kept. Example: [own, foreign, own] becomes [foreign] and the result is true.
  Json kept = Json::array();
  for (auto& existing : hooks) {
    const std::string* command = settings_file::text_member(existing, table.command_key);
    if (command == nullptr || !is_own_command(*command)) kept.push_back(std::move(existing));
  }
  const bool removed = kept.size() != hooks.size();
  hooks = std::move(kept);
  return removed;
}

// Writes or removes the table's fail-closed member of a hook object.
void mark_fail_closed(const Table& table, Json& hook, bool closed) {
  // Tables without a fail-closed key leave the hook untouched. With closed false the member is
  // erased, so an unmarked hook means fail-open. Claude Code's table writes "onFailure": "block"
  // and Cursor's writes "failClosed": true.
  if (table.fail_closed_key == nullptr || !hook.is_object()) return;
  if (!closed) {
    hook.erase(table.fail_closed_key);
  } else if (table.fail_closed_text.empty()) {
    hook[table.fail_closed_key] = true;
  } else {
    hook[table.fail_closed_key] = std::string(table.fail_closed_text);
  }
}

// Mirrors mark_fail_closed. A value of the wrong type, such as a text "true" under a key whose
// table expects a boolean, counts as not fail-closed.
bool is_fail_closed(const Table& table, const Json& hook) {
  if (table.fail_closed_key == nullptr || !hook.is_object()) return false;
  auto it = hook.find(table.fail_closed_key);
  if (it == hook.end()) return false;
  if (table.fail_closed_text.empty()) return it->is_boolean() && it->get<bool>();
  return it->is_string() && it->get_ref<const std::string&>() == table.fail_closed_text;
}

class JsonHooksProvider final : public Provider {
 public:
  JsonHooksProvider(const Table& table, std::string command, fs::path file, Layer layer,
                    std::optional<fs::path> project_file)
      : table_(table),
        command_(std::move(command)),
        file_(std::move(file)),
        layer_(layer),
        project_file_(std::move(project_file)) {}

  ProviderKind kind() const override { return table_.kind; }

  bool supports_fail_closed() const override { return table_.fail_closed_key != nullptr; }
  void set_fail_closed(bool closed) override { fail_closed_ = closed; }

  void install_hook(std::string_view hook_type) override {
    InstallOptions options;
    // Without fail-closed support, options.fail_closed stays empty and install leaves any existing
    // member of a hook alone.
    if (supports_fail_closed()) options.fail_closed = fail_closed_;
    // Only the managed layer applies the table's extra settings (Gemini's hooksConfig.enabled); a
    // user's file never gets them.
    if (layer_ == Layer::System) options.settings = table_.system_settings;
    install(table_, file_, hook_type, hook_object(table_, command_), options);
  }

  void uninstall_hook(std::string_view hook_type) override {
    uninstall(table_, file_, hook_type);
    // The older project file is touched only when it already holds one of the program's hooks, so
    // a project file without them is never rewritten. An exception from the user's file stops this
    // call before the project file is reached.
    if (project_file_ && has_own_hooks(*project_file_)) uninstall(table_, *project_file_, hook_type);
  }

  std::vector<HookEntry> list_hooks() override {
    // Project entries come after the main file's and are marked Layer::Project; a project file
    // that does not exist is skipped.
    std::vector<HookEntry> entries = list(table_, file_, layer_);
    if (project_file_) {
      std::error_code ec;
      if (fs::exists(*project_file_, ec)) {
        for (auto& entry : list(table_, *project_file_, Layer::Project)) entries.push_back(std::move(entry));
      }
    }
    return entries;
  }

 private:
  // Whether `file` exists and holds a hook of the program (an unreadable file
  // counts as holding none).
  bool has_own_hooks(const fs::path& file) const {
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    try {
      // Only the own flag matters here. Any exception from reading is swallowed, so a broken
      // project file is simply left alone.
      for (const auto& entry : list(table_, file)) {
        if (entry.own) return true;
      }
    } catch (const std::exception&) {
    }
    return false;
  }

  // A reference, so the table must outlive the provider, as the namespace-scope tables do.
  const Table& table_;
  std::string command_;
  fs::path file_;
  Layer layer_;
  std::optional<fs::path> project_file_;
  // Fail-open until set_fail_closed is called before install_hook.
  bool fail_closed_ = false;
};

}  // namespace

Json hook_object(const Table& table, const std::string& command) {
  // Example: Cursor's table gives {"type":"command","command":cmd,"matcher":"*"}, and Copilot's
  // gives {"type":"command","bash":cmd,"comment":...}.
  Json hook = {{"type", "command"}, {table.command_key, command}};
  if (table.extra_key != nullptr) hook[table.extra_key] = table.extra_value;
  return hook;
}

void install(const Table& table, const fs::path& file, std::string_view hook_type, const Json& hook_template,
             const InstallOptions& options) {
  Json hook = hook_template;
  // The copy is marked before insertion, and any matching hook already present is marked again
  // below, so the choice holds either way.
  if (options.fail_closed) mark_fail_closed(table, hook, *options.fail_closed);
  auto& log = logging::get(assistant(table.kind).log_target);
  const std::string path = file.string();
  log.info("Installing {} in {}", hook_type, path);

  const fs::path dir = file.parent_path();
  settings_file::ensure_directory(dir, fmt::format(fmt::runtime(table.create_directory_error), dir.string()));
  if (std::error_code ec; !fs::exists(file, ec)) {
    settings_file::ensure_file(file, default_text(table), fmt::format(fmt::runtime(table.create_file_error), path));
  }

  Json document = settings_file::read_json(file, parse_message(file));
  if (!document.is_object()) {
    settings_file::structure_error(file, fmt::format("Expected root of {} to be a JSON object", path));
  }
  // A flat file without "version" gets 1; an existing version is kept whatever its value.
  if (table.layout == Layout::Flat && !document.contains("version")) document["version"] = 1;
  // A "hooks" member or hook-type member of the wrong type stops the install with the given
  // message instead of being overwritten.
  Json& hooks = settings_file::object_member(document, "hooks", file,
                                             fmt::format("Expected 'hooks' field in {} to be an object", path));
  const std::string type_key(hook_type);
  Json& array = settings_file::array_member(
      hooks, type_key.c_str(), file, fmt::format("Expected 'hooks.{}' field in {} to be an array", hook_type, path));

  // The array the program's hook goes into: the type's own array, or the hooks of
  // its wildcard group (a new group at the front when there is none).
  Json* target = &array;
  if (table.layout == Layout::MatcherGroups) {
    Json* group = wildcard_group(array);
    if (group == nullptr) {
      // A new wildcard group goes at the front and already holds the hook, so target becomes null
      // and the duplicate scan is skipped.
      array.insert(array.begin(), Json{{"matcher", "*"}, {"hooks", Json::array({hook})}});
      target = nullptr;
    } else {
      target = &settings_file::array_member(
          *group, "hooks", file,
          fmt::format("Expected 'hooks' array in wildcard matcher for {} in {}", hook_type, path));
    }
  }
  if (target != nullptr) {
    // Duplicates are found by exact command text, not by is_own_command. A hook of the program
    // with another command line, such as an older executable path, stays, and the new hook is
    // added beside it.
    const std::string& command = hook.at(table.command_key).get_ref<const std::string&>();
    bool present = false;
    // Every match is re-marked, not only the first, so hand-made duplicates all follow the current
    // choice.
    for (auto& existing : *target) {
      const std::string* existing_command = settings_file::text_member(existing, table.command_key);
      if (existing_command != nullptr && *existing_command == command) {
        present = true;
        // An existing hook of the program follows the current fail-closed choice.
        if (options.fail_closed) mark_fail_closed(table, existing, *options.fail_closed);
      }
    }
    if (present) {
      log.warn(fmt::runtime(table.already_present), hook_type, path);
    } else {
      target->insert(target->begin(), hook);
    }
  }

  // Applied after the hook edit and before the single write, so both land together. The file is
  // written even when the hook was already present, which is how a changed fail-closed choice or
  // system setting reaches it.
  if (options.settings != nullptr) options.settings(document);
  settings_file::write_json(file, document, std::string(table.serialize_error));
}

void uninstall(const Table& table, const fs::path& file, std::string_view hook_type) {
  auto& log = logging::get(assistant(table.kind).log_target);
  const std::string path = file.string();
  log.info(fmt::runtime(table.uninstalling), hook_type, path);

  // Every branch that finds nothing only warns, and the document is written back in all cases,
  // even when nothing changed.
  Json document = settings_file::read_json(file, parse_message(file));
  const std::string type_key(hook_type);
  Json* hooks = document.is_object() && document.contains("hooks") ? &document["hooks"] : nullptr;
  if (hooks == nullptr || !hooks->is_object()) {
    log.warn("No hooks found in {}", path);
  } else if (!hooks->contains(type_key) || !(*hooks)[type_key].is_array()) {
    log.warn("No {} hooks found in {}", hook_type, path);
  } else if (table.layout == Layout::Flat) {
    if (!remove_own(table, (*hooks)[type_key])) log.warn("{} hook not found in {}", hook_type, path);
  } else if (Json* group = wildcard_group((*hooks)[type_key]); group == nullptr) {
    log.warn("No wildcard matcher found for {} in {}", hook_type, path);
  } else if (!group->contains("hooks") || !(*group)["hooks"].is_array()) {
    log.warn("No hooks array found in wildcard matcher for {} in {}", hook_type, path);
  } else if (!remove_own(table, (*group)["hooks"])) {
    log.warn("{} hook not found in {}", hook_type, path);
  }

  settings_file::write_json(file, document, std::string(table.serialize_error));
}

std::vector<HookEntry> list(const Table& table, const fs::path& file, Layer layer) {
  const Json document = settings_file::read_json(file, parse_message(file), false);
  std::vector<HookEntry> entries;
  // A root or "hooks" member of the wrong shape yields no entries instead of an error.
  if (!document.is_object()) return entries;
  auto hooks = document.find("hooks");
  if (hooks == document.end() || !hooks->is_object()) return entries;
  auto add = [&](const std::string& hook_type, const std::string& matcher, const Json& hook) {
    // Hooks without a text command are left out of the list.
    if (const std::string* command = settings_file::text_member(hook, table.command_key)) {
      HookEntry entry{hook_type, matcher, *command, is_own_command(*command), layer, std::nullopt};
      // fail_closed stays nullopt for foreign hooks and for tables without the member, so callers
      // can tell "not applicable" from false.
      if (entry.own && table.fail_closed_key != nullptr) entry.fail_closed = is_fail_closed(table, hook);
      entries.push_back(std::move(entry));
    }
  };
  for (const auto& [hook_type, array] : hooks->items()) {
    if (!array.is_array()) continue;
    for (const auto& element : array) {
      if (table.layout == Layout::Flat) {
        // Flat layout: each element is itself a hook. Only tables with list_own_matcher report its
        // own matcher; the others, and hooks without one, report "*".
        const std::string* matcher = table.list_own_matcher ? settings_file::text_member(element, "matcher") : nullptr;
        add(hook_type, matcher != nullptr ? *matcher : std::string("*"), element);
        continue;
      }
      if (!element.is_object()) continue;
      // Matcher groups: hooks from every group are listed under that group's matcher, or under an
      // empty string when the group has none.
      const std::string* matcher = settings_file::text_member(element, "matcher");
      auto group_hooks = element.find("hooks");
      if (group_hooks == element.end() || !group_hooks->is_array()) continue;
      for (const auto& hook : *group_hooks) add(hook_type, matcher != nullptr ? *matcher : std::string(), hook);
    }
  }
  return entries;
}

std::unique_ptr<Provider> create(const Table& table) {
  // The user provider runs the installed executable's callback; create_system uses the system hook
  // command instead.
  std::string command = hook_command(assistant(table.kind).callback);
  std::optional<fs::path> project_file;
  if (table.project_file != nullptr) {
    // project_file throws when no project root can be found (for Copilot, when the working
    // directory cannot be read), and the provider then handles only the user's file.
    try {
      project_file = table.project_file();
    } catch (const std::exception&) {
      // No project here: only the user's file is handled.
    }
  }
  // table.file() runs here, so a file that cannot be located, such as one with no home directory,
  // throws from create.
  return std::make_unique<JsonHooksProvider>(table, std::move(command), table.file(), Layer::User,
                                             std::move(project_file));
}

std::unique_ptr<Provider> create_system(const Table& table) {
  // Tables without a managed file give nullptr, which callers must check.
  if (table.system_file == nullptr) return nullptr;
  std::string command = system_hook_command(assistant(table.kind).callback);
  return std::make_unique<JsonHooksProvider>(table, std::move(command), table.system_file(), Layer::System,
                                             std::nullopt);
}

}  // namespace stelvane::assistants::json_hooks
