#pragma once
// The assistants the program hooks into, behind one registry.
//
// Each assistant has its row (common/assistant.hpp: names, callback, answer
// format), a stateless registry entry (ProviderFactory: detection, construction)
// and a provider object (Provider: edits the assistant's configuration and writes
// its answer during a callback).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/assistant.hpp"

namespace stelvane::assistants {

// The shared records of common/assistant.hpp, under the names the providers use.
using stelvane::AnswerFormat;
using stelvane::Assistant;
using stelvane::assistant;
using stelvane::assistant_rows;
using stelvane::decision_name;
using stelvane::diagnostic_name;
using stelvane::HookDecision;
using stelvane::ProviderKind;
using stelvane::source_name;

// Where an assistant reads a hook from: the user's own configuration (every
// project of the user), one project's configuration, or the machine's managed
// configuration, which only root can write and which users and repositories
// cannot switch off.
enum class Layer { User, Project, System };
// "user", "project", "system".
std::string_view layer_name(Layer layer);

// One hook found in an assistant's configuration.
struct HookEntry {
  std::string hook_type;
  std::string matcher;  // empty when the hook group has none
  std::string command;
  // Whether the hook is this program's own: the entry uninstall would remove.
  bool own = false;
  Layer layer = Layer::User;
  // For the program's own hooks in an assistant that can block a call whose hook
  // fails (Claude Code's "onFailure": "block", Cursor's "failClosed": true):
  // whether the entry asks for that. Unset elsewhere.
  std::optional<bool> fail_closed = std::nullopt;
};

// The detection record of one assistant.
struct ProviderInfo {
  std::optional<std::filesystem::path> config_dir;  // set when the tested path exists
  std::optional<std::string> install_hint;
  std::string_view id;
  std::string_view display_name;
  bool detected = false;
  bool hooks_installed = false;
};

// A setting of the assistant's own that keeps it from running the program's
// hooks although they are in place and not switched off (a hook the user has not
// trusted yet, a folder the assistant does not trust).
struct TrustGap {
  // The last part of doctor's finding id ("trust": assistant.<id>.trust).
  std::string check;
  std::string summary;
  std::string fix;
  // Whether it keeps only the user-level hooks from running: the managed layer's
  // hooks still run, and installing them is another fix.
  bool user_layer_only = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The assistant this object edits and answers.
  virtual ProviderKind kind() const = 0;
  // The provider type name ("ClaudeCode", "Gemini", ...), from the assistant's row.
  std::string_view type_name() const { return assistant(kind()).type_name; }
  // Adds the program's hook for one hook type; a second call leaves one hook.
  virtual void install_hook(std::string_view hook_type) = 0;
  // Removes the program's hook for one hook type, leaving everything else.
  virtual void uninstall_hook(std::string_view hook_type) = 0;
  virtual std::vector<HookEntry> list_hooks() = 0;
  // Whether the assistant can be told to block a call when the hook itself fails
  // (cannot start, crashes, exits 1). Such providers write the switch into the
  // hooks they install according to set_fail_closed, and install_hook brings an
  // existing hook of the program in step with it.
  virtual bool supports_fail_closed() const { return false; }
  virtual void set_fail_closed(bool /*closed*/) {}
  // Removes files the program generated for this assistant outside its
  // configuration file; uninstall everything calls it also when no hook of the
  // program is listed (a disabled or unreadable entry). Nothing by default.
  virtual void remove_generated_files() {}
  // The assistant's answer for `decision` in the format of its row (compact
  // JSON), logged under the row's answer log target; nothing for an approval
  // that needs no output.
  std::optional<std::string> response(const HookDecision& decision) const;
};

class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  // The assistant's row.
  virtual const Assistant& row() const = 0;
  std::string_view id() const { return row().id; }
  std::string_view display_name() const { return row().display_name; }
  // Cheap detection: tests paths only, never fails; hooks_installed is false.
  virtual ProviderInfo discover() const = 0;
  virtual std::vector<std::string_view> hook_types() const = 0;
  // The provider object; resolves the installed executable and config paths.
  virtual std::unique_ptr<Provider> create() const = 0;
  // The provider object for the assistant's managed (machine-wide) layer, its
  // hooks naming the root-owned executable (system_executable_path); nullptr
  // when the assistant has no such layer.
  virtual std::unique_ptr<Provider> create_system() const = 0;
  // discover(), then hooks_installed from list_hooks; never fails.
  ProviderInfo detect() const;
  // Where the user's or the current project's settings switch the assistant's
  // user-level hooks off, if they do; never fails.
  virtual std::optional<std::filesystem::path> hooks_switched_off() const = 0;
  // What keeps the assistant from running the program's hooks found in its
  // user-level (`user`) and managed (`managed`) layers, if anything does; never
  // fails.
  virtual std::optional<TrustGap> trust_gap(const ProviderInfo& info, const std::vector<HookEntry>& user,
                                            const std::vector<HookEntry>& managed) const = 0;
};

// One entry per assistant row, in the rows' order (claude-code, cursor,
// gemini-cli, codex, opencode, openclaw, copilot).
const std::vector<std::unique_ptr<ProviderFactory>>& registry();
// The registry entry with this id, or nullptr.
const ProviderFactory* find_factory(std::string_view id);
// The provider object for a callback's kind (its registry entry's create).
std::unique_ptr<Provider> create_for_kind(ProviderKind kind);

// The answer a callback of this kind writes for the decision in its row's
// format (compact JSON, no trailing newline); nothing for an approval.
std::optional<std::string> answer_text(ProviderKind kind, const HookDecision& decision);
// That answer, logged under the row's answer log target; for when the provider
// object cannot be built.
std::optional<std::string> response_for_kind(ProviderKind kind, const HookDecision& decision);

// Whether a listed hook is one of this program's own (its `own` mark, set by the
// provider that listed it with the tests below); detection counts these.
bool is_own_hook(const HookEntry& entry);
// Whether a hook's command line runs this program: its first word, read either as
// the shell reads it (quotes and backslashes removed) or as the text up to the
// first white space, ends with "stelvane" (any bin directory, old installs
// included). A command that only mentions the program elsewhere
// ("/usr/bin/stelvane-old claude-callback") is not the program's.
bool is_own_command(std::string_view command);
// Whether a program path given as its own argument (not through a shell) is this
// program: the whole path, or its first word as above, ends with "stelvane".
bool is_own_program(std::string_view program);
// "{display_name} [detected]" and the other picker labels.
std::string status_label(const ProviderInfo& info, bool show_install_state);

}  // namespace stelvane::assistants
