#pragma once
// Assistants whose hooks are command objects in one JSON file (Claude Code,
// Gemini CLI, Cursor, Copilot CLI, and Codex's hooks.json). They differ only in
// data: where the file is, how it is laid out, what the program's hook object
// holds, the messages, and the answer a callback writes. One table per assistant
// carries that data; one implementation reads and edits the file.
//
// Two layouts:
// - matcher groups: hook type -> groups -> hook objects
//   ({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [{"type": "command", ...}]}]}});
//   the program's hooks live in the first wildcard group ("matcher": "*").
// - flat: hook type -> hook objects, with a "version" member
//   ({"version": 1, "hooks": {"preToolUse": [{"type": "command", ...}]}}).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistants/registry.hpp"
#include "assistants/settings_file.hpp"

namespace stelvane::assistants::json_hooks {

enum class Layout { MatcherGroups, Flat };

// Everything that tells one such assistant from another.
struct Table {
  // The assistant: its row gives the type name, the log target of the file
  // edits and the callback subcommand the hook runs.
  ProviderKind kind;
  Layout layout;
  // The member of a hook object holding its command line ("command", "bash").
  const char* command_key;
  // One more member of the program's hook object besides "type" and the command
  // (Gemini's "name", Cursor's "matcher", Copilot's "comment"); none when null.
  const char* extra_key;
  std::string_view extra_value;
  // The assistant's file; throws when it cannot be located.
  std::filesystem::path (*file)();
  // Messages; "{}" is the directory or file path, or hook type and path.
  std::string_view create_directory_error;
  std::string_view create_file_error;
  std::string_view serialize_default_error;  // flat layout: the default file
  std::string_view serialize_error;
  std::string_view already_present;
  std::string_view uninstalling;
  // Flat layout: whether list shows a hook's own "matcher" (else always "*").
  bool list_own_matcher;
  // The member of a hook object that makes the assistant block a call when the
  // hook fails (null when it has none), and its text value (empty: the value
  // true).
  const char* fail_closed_key = nullptr;
  std::string_view fail_closed_text = {};
  // The assistant's managed file, which only root writes; null when the
  // assistant has no managed layer read as this file.
  std::filesystem::path (*system_file)() = nullptr;
  // Settings the managed file needs besides the hooks (e.g. hooks switched on).
  void (*system_settings)(settings_file::Json& document) = nullptr;
  // A project-level file that older versions wrote into; listed and cleaned up.
  std::filesystem::path (*project_file)() = nullptr;
};

// How install treats one file besides adding the hook.
struct InstallOptions {
  // Set: the program's hook (new or already there) asks the assistant to block
  // on a failing hook (true) or not (false), where the table has such a member.
  std::optional<bool> fail_closed;
  // Applied to the document before it is written back.
  void (*settings)(settings_file::Json& document) = nullptr;
};

// The program's hook object for `command`.
settings_file::Json hook_object(const Table& table, const std::string& command);

// Adds `hook` (identified by its command member) for `hook_type`, creating the
// directory, the file and (matcher groups) the wildcard group as needed; a second
// call leaves one hook.
void install(const Table& table, const std::filesystem::path& file, std::string_view hook_type,
             const settings_file::Json& hook, const InstallOptions& options = {});

// Removes the program's hooks (is_own_command) of `hook_type`, leaving the rest.
void uninstall(const Table& table, const std::filesystem::path& file, std::string_view hook_type);

// Every hook object with a text command, under its hook type, marked with `layer`.
std::vector<HookEntry> list(const Table& table, const std::filesystem::path& file, Layer layer = Layer::User);

// The provider object of a table: the hook command of the installed executable
// and the table's file (and, when the table has one, the project-level file of
// older versions, which list shows and uninstall cleans).
std::unique_ptr<Provider> create(const Table& table);
// The provider object of the table's managed file, its hooks naming the
// root-owned executable; nullptr when the table has no managed file.
std::unique_ptr<Provider> create_system(const Table& table);

}  // namespace stelvane::assistants::json_hooks
