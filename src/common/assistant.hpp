#pragma once
// The assistants the program hooks into, described once: one row per assistant
// holding everything that is data about it (names, callback subcommand, log
// targets, answer format, the members and events its hook payloads use, the hook
// types installed, the install hint, and the tool fields the baseline rules test).
// Everything else that tells the assistants apart (the registry, the command
// table's callback rows, the answer written, the session and event lookups, the
// baseline rules' tool branches) is derived from these rows; only code that
// really behaves differently lives in the assistant's own provider module.
//
// Also the records the hook runtime and the cloud client share about an
// assistant: which assistant a callback serves and what the callback answers it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace stelvane {

// The assistants as the hook runtime numbers them, in the rows' order.
enum class ProviderKind { ClaudeCode, Cursor, GeminiCli, Codex, OpenCode, OpenClaw, Copilot };

// How a callback answers a decision on standard output.
enum class AnswerFormat {
  // {"decision":"block","reason":…} for a block, nothing for an approval.
  Shared,
  // The shared members plus hookSpecificOutput with permissionDecision "deny".
  PreToolUse,
  // Cursor's {"continue":…,"permission":…} answer.
  Cursor,
  // Copilot CLI's {"permissionDecision":…} answer.
  Copilot,
};

// What a tool use does, as the baseline detection rules tell tool uses apart.
enum class ToolUse {
  Read,
  Write,  // a file written whole
  Edit,   // a file edited in place
  Shell,
  Fetch,    // a fetched URL
  UrlText,  // free text that may carry URLs (a search, a fetch prompt)
  WorkingDirectory,
};

// Which block of a baseline rule's detect tree tests a tool field. The rules were
// first written for Claude Code's tools, then OpenClaw's, then the rest, and each
// rule keeps its branches in those three blocks so that the published documents
// stay the same.
enum class RuleBlock { First, Second, Rest };

// One kind of tool use as an assistant's hook payload names it: the member
// holding the tool's name, the name, and the member holding the argument a rule
// tests (paths relative to the payload; an empty tool: the argument member is
// tested alone, whatever the tool).
struct ToolField {
  ToolUse use;
  RuleBlock block;
  std::string_view tool_path;
  std::string_view tool;
  std::string_view arg_path;
  friend constexpr bool operator==(const ToolField&, const ToolField&) = default;
};

// Where any tool's name and its arguments object sit in the assistant's payload.
struct ToolLayout {
  std::string_view tool_path;
  std::string_view arguments;
  friend constexpr bool operator==(const ToolLayout&, const ToolLayout&) = default;
};

// One assistant.
struct Assistant {
  ProviderKind kind;
  // The registry id ("claude-code") and the name people read ("Claude Code").
  std::string_view id;
  std::string_view display_name;
  // The name in the callback's start log line ("ClaudeCode", "GeminiCli").
  std::string_view diagnostic_name;
  // The provider object's type name ("ClaudeCode", "Gemini").
  std::string_view type_name;
  // The name sent in cloud requests ("claudecode").
  std::string_view source_name;
  // The callback subcommand, its hidden alias (or nullptr) and its help text.
  const char* callback;
  const char* callback_alias = nullptr;
  const char* callback_help;
  // Whether the callback also takes the event as its one argument ("-" reads it
  // from standard input instead): Codex's notification.
  bool event_argument = false;
  // The log target of the assistant's configuration edits, and the one its
  // callback's answer is logged under. Fixed texts, independent of where the
  // code lives.
  const char* log_target;
  const char* answer_log_target;
  AnswerFormat answer;
  // The payload members naming the conversation.
  std::span<const std::string_view> session_keys;
  // Event names that end a turn, and those reporting a tool that already ran.
  std::span<const std::string_view> stop_events;
  std::span<const std::string_view> post_tool_events;
  // The hook types the program installs, in installation order.
  std::span<const std::string_view> hook_types;
  // What to do when the assistant is not installed: "{}" where the deployment's
  // web address under `install_url_key` goes.
  std::string_view install_hint;
  const char* install_url_key;
  // The tool uses the baseline rules test, and where any tool's arguments are.
  std::span<const ToolField> tool_fields;
  ToolLayout tool_layout;
  // The assistant's place among the others inside a block of the baseline rules
  // (lower first); the rows' order except that Gemini CLI's fields come before
  // Cursor's. A new assistant takes the next number.
  int rule_rank;
  // Whether a new user-level hook runs only once the user has trusted it in the
  // assistant (Codex).
  bool hooks_need_trust = false;
};

// The seven rows in their fixed order: claude-code, cursor, gemini-cli, codex,
// opencode, openclaw, copilot.
std::span<const Assistant> assistant_rows();
// The row of a kind.
const Assistant& assistant(ProviderKind kind);
// The row with this registry id, or nullptr.
const Assistant* find_assistant(std::string_view id);

// The row's names, for the callers that hold only the kind.
std::string_view diagnostic_name(ProviderKind kind);
std::string_view source_name(ProviderKind kind);

// What a callback answers the assistant.
struct HookDecision {
  enum class Kind { Approve, Block };
  Kind decision = Kind::Approve;
  std::optional<std::string> reason;  // only with Block
  // The event's "hook_event_name" when it could be read (some assistants answer
  // differently per event).
  std::optional<std::string> hook_event;

  static HookDecision approve() { return {}; }
  static HookDecision block(std::optional<std::string> why) { return {Kind::Block, std::move(why), std::nullopt}; }
  bool blocked() const { return decision == Kind::Block; }
};
// "approve" or "block".
std::string_view decision_name(const HookDecision& decision);

}  // namespace stelvane
