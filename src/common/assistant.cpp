/*
 * Holds one constant row per assistant, built from static tables of member names, event names and
 * tool fields, and answers lookups into those rows. The tables are constexpr arrays with static
 * storage, so the spans each row keeps into them stay valid for the whole run. A compile-time
 * check proves the rows sit in ProviderKind order, which lets assistant(kind) index the array
 * directly. find_assistant searches by registry id instead, and the name accessors and
 * decision_name are thin reads over a row or a decision.
 */
#include "common/assistant.hpp"

#include <array>

namespace stelvane {

namespace {

using Names = std::span<const std::string_view>;

// The payload members and event names, per assistant.
constexpr std::string_view kSessionId[] = {"session_id"};
// Codex's hooks name the conversation like Claude Code; its turn reports say "thread-id".
constexpr std::string_view kCodexSession[] = {"session_id", "thread-id"};
// Spelled with a capital D, unlike kCamelSession below; the two lists stay separate because the
// members differ in that one letter.
constexpr std::string_view kOpenCodeSession[] = {"sessionID"};
constexpr std::string_view kCamelSession[] = {"sessionId"};

// Each stop list holds one event name; the openclaw and copilot rows take an empty span instead,
// so no event of theirs is listed as ending a turn.
constexpr std::string_view kClaudeStop[] = {"Stop"};
constexpr std::string_view kCursorStop[] = {"afterAgentResponse"};
constexpr std::string_view kGeminiStop[] = {"AfterAgent"};
constexpr std::string_view kOpenCodeStop[] = {"session.idle"};

// A failed tool run arrives as a separate event, so both names count as a tool that already ran.
constexpr std::string_view kClaudePostTool[] = {"PostToolUse", "PostToolUseFailure"};
// Besides the generic pair, three more specific after-events are listed, so each of the five
// counts as a tool that already ran.
constexpr std::string_view kCursorPostTool[] = {"postToolUse", "postToolUseFailure", "afterShellExecution",
                                                "afterMCPExecution", "afterFileEdit"};
constexpr std::string_view kGeminiPostTool[] = {"AfterTool"};
constexpr std::string_view kOpenCodePostTool[] = {"tool.execute.after"};
constexpr std::string_view kOpenClawPostTool[] = {"after_tool_call"};
constexpr std::string_view kCopilotPostTool[] = {"postToolUse"};

// The tool uses of each assistant's payload. Claude Code's layout: "tool_name"
// and the arguments in "tool_input".
constexpr std::string_view kToolName = "tool_name";
// Paths are slash-separated steps from the payload root: "tool_input/file_path" is the file_path
// member inside the tool_input object.
constexpr std::string_view kFilePath = "tool_input/file_path";
constexpr std::string_view kCommand = "tool_input/command";
// OpenClaw's, OpenCode's (through its generated plugin) and Copilot CLI's layout:
// "toolName" with the arguments in "params" or "toolArgs".
constexpr std::string_view kCamelToolName = "toolName";

// The layout the first four rows share: the tool name under "tool_name" and every argument inside
// the "tool_input" object.
constexpr ToolLayout kToolInput{kToolName, "tool_input"};

using enum ToolUse;
using enum RuleBlock;
// Every entry sits in RuleBlock First. The last has an empty tool_path and tool, so under the
// ToolField rule its "cwd" member is tested whatever tool ran. Example: a payload with tool_name
// "Bash" matches the Shell entry, whose argument is tool_input/command.
constexpr ToolField kClaudeTools[] = {
    {Read, First, kToolName, "Read", kFilePath},
    {Write, First, kToolName, "Write", kFilePath},
    {Edit, First, kToolName, "Edit", kFilePath},
    {Shell, First, kToolName, "Bash", kCommand},
    {Fetch, First, kToolName, "WebFetch", "tool_input/url"},
    // Any tool run in a working directory under the tested path.
    {WorkingDirectory, First, {}, {}, "cwd"},
};
// Only the shell tool is listed; file and fetch uses have no entry for this table.
constexpr ToolField kCursorTools[] = {{Shell, Rest, kToolName, "Shell", kCommand}};
// Two entries share UrlText: a fetch prompt and a search query both carry free text that may hold
// URLs, each under its own tool name and argument member.
constexpr ToolField kGeminiTools[] = {
    {Shell, Rest, kToolName, "run_shell_command", kCommand},
    {Read, Rest, kToolName, "read_file", kFilePath},
    {Write, Rest, kToolName, "write_file", kFilePath},
    {Edit, Rest, kToolName, "replace", kFilePath},
    {UrlText, Rest, kToolName, "web_fetch", "tool_input/prompt"},
    {UrlText, Rest, kToolName, "google_web_search", "tool_input/query"},
};
// Codex's shell tool is Claude Code's "Bash" with tool_input/command.
constexpr ToolField kCodexTools[] = {
    {Shell, First, kToolName, "Bash", kCommand},
    {WorkingDirectory, First, {}, {}, "cwd"},
};
// The name sits under "toolName" and the arguments under "params", matching the row's tool_layout;
// the file tools read "filePath" where kOpenClawTools reads "path".
constexpr ToolField kOpenCodeTools[] = {
    {Shell, Rest, kCamelToolName, "bash", "params/command"},   {Read, Rest, kCamelToolName, "read", "params/filePath"},
    {Write, Rest, kCamelToolName, "write", "params/filePath"}, {Edit, Rest, kCamelToolName, "edit", "params/filePath"},
    {Fetch, Rest, kCamelToolName, "webfetch", "params/url"},
};
// The only table split across two blocks: the first four entries go in Second, while edit and
// fetch sit in Rest with the later tables' branches.
constexpr ToolField kOpenClawTools[] = {
    {Read, Second, kCamelToolName, "read", "params/path"},
    {Write, Second, kCamelToolName, "write", "params/path"},
    {Shell, Second, kCamelToolName, "exec", "params/command"},
    {UrlText, Second, kCamelToolName, "web_search", "params/query"},
    {Edit, Rest, kCamelToolName, "edit", "params/path"},
    {Fetch, Rest, kCamelToolName, "web_fetch", "params/url"},
};
// Arguments live under "toolArgs", and the read and write tools are named "view" and "create".
constexpr ToolField kCopilotTools[] = {
    {Shell, Rest, kCamelToolName, "bash", "toolArgs/command"},  {Read, Rest, kCamelToolName, "view", "toolArgs/path"},
    {Write, Rest, kCamelToolName, "create", "toolArgs/path"},   {Edit, Rest, kCamelToolName, "edit", "toolArgs/path"},
    {Fetch, Rest, kCamelToolName, "web_fetch", "toolArgs/url"},
};

// The shared answer log target: every row but the last uses it, and the copilot row logs its
// answer under its own log_target.
constexpr const char* kEventLog = "stelvane::providers";

// Each hook list is installed in the order written, so reordering entries changes the installation
// order.
constexpr std::string_view kClaudeHooks[] = {"PreToolUse", "UserPromptSubmit", "Stop"};
constexpr std::string_view kCursorHooks[] = {"preToolUse", "beforeSubmitPrompt", "afterAgentResponse"};
constexpr std::string_view kGeminiHooks[] = {"BeforeTool", "SessionStart", "AfterAgent"};
// "notify" comes first here; the row using this list is also the only one setting event_argument,
// so its callback can take the event as an argument.
constexpr std::string_view kCodexHooks[] = {"notify", "PreToolUse"};
// One "plugin" entry, shared by the opencode and openclaw rows.
constexpr std::string_view kPluginHook[] = {"plugin"};
constexpr std::string_view kCopilotHooks[] = {"preToolUse", "userPromptSubmitted", "postToolUse"};

// Seven rows, one per ProviderKind value, which must stay in the enum's order; rows_in_kind_order
// rejects any other order at compile time. Designated initializers leave callback_alias,
// event_argument and hooks_need_trust at their defaults unless a row sets them: only the first row
// has an alias ("cc"), and only the codex row sets the two flags.
constexpr std::array<Assistant, 7> kAssistants = {{
    {.kind = ProviderKind::ClaudeCode,
     .id = "claude-code",
     .display_name = "Claude Code",
     .diagnostic_name = "ClaudeCode",
     .type_name = "ClaudeCode",
     .source_name = "claudecode",
     .callback = "claude-callback",
     .callback_alias = "cc",
     .callback_help = "Claude Code callback",
     .log_target = "stelvane::providers::claudecode",
     .answer_log_target = kEventLog,
     .answer = AnswerFormat::PreToolUse,
     .session_keys = kSessionId,
     .stop_events = kClaudeStop,
     .post_tool_events = kClaudePostTool,
     .hook_types = kClaudeHooks,
     .install_hint = "Install Claude Code from {} or run: npm install -g @anthropic-ai/claude-code",
     .install_url_key = "claude_code_download_url",
     .tool_fields = kClaudeTools,
     .tool_layout = kToolInput,
     .rule_rank = 1},
    {.kind = ProviderKind::Cursor,
     .id = "cursor",
     .display_name = "Cursor",
     .diagnostic_name = "Cursor",
     .type_name = "Cursor",
     .source_name = "cursor",
     .callback = "cursor-callback",
     .callback_help = "Cursor callback",
     .log_target = "stelvane::providers::cursor",
     .answer_log_target = kEventLog,
     .answer = AnswerFormat::Cursor,
     .session_keys = kSessionId,
     .stop_events = kCursorStop,
     .post_tool_events = kCursorPostTool,
     .hook_types = kCursorHooks,
     .install_hint = "Install Cursor from {}",
     .install_url_key = "cursor_download_url",
     .tool_fields = kCursorTools,
     .tool_layout = kToolInput,
     .rule_rank = 3},
    {.kind = ProviderKind::GeminiCli,
     .id = "gemini-cli",
     .display_name = "Gemini CLI",
     .diagnostic_name = "GeminiCli",
     .type_name = "Gemini",
     .source_name = "geminicli",
     .callback = "gemini-callback",
     .callback_help = "Gemini CLI callback",
     .log_target = "stelvane::providers::gemini",
     .answer_log_target = kEventLog,
     .answer = AnswerFormat::Shared,
     .session_keys = kSessionId,
     .stop_events = kGeminiStop,
     .post_tool_events = kGeminiPostTool,
     .hook_types = kGeminiHooks,
     .install_hint = "Install Gemini CLI from {}",
     .install_url_key = "gemini_cli_url",
     .tool_fields = kGeminiTools,
     .tool_layout = kToolInput,
     .rule_rank = 2},
    // Codex's PreToolUse hook is laid out and answered like Claude Code's.
    {.kind = ProviderKind::Codex,
     .id = "codex",
     .display_name = "OpenAI Codex CLI",
     .diagnostic_name = "Codex",
     .type_name = "Codex",
     .source_name = "codex",
     .callback = "codex-callback",
     .callback_help = "`OpenAI` Codex callback",
     .event_argument = true,
     .log_target = "stelvane::providers::codex",
     .answer_log_target = kEventLog,
     .answer = AnswerFormat::PreToolUse,
     .session_keys = kCodexSession,
     .stop_events = kClaudeStop,
     .post_tool_events = kClaudePostTool,
     .hook_types = kCodexHooks,
     .install_hint = "Install Codex CLI from {}",
     .install_url_key = "codex_cli_url",
     .tool_fields = kCodexTools,
     .tool_layout = kToolInput,
     .rule_rank = 4,
     .hooks_need_trust = true},
    {.kind = ProviderKind::OpenCode,
     .id = "opencode",
     .display_name = "OpenCode",
     .diagnostic_name = "OpenCode",
     .type_name = "OpenCode",
     .source_name = "opencode",
     .callback = "opencode-callback",
     .callback_help = "`OpenCode` callback",
     .log_target = "stelvane::providers::opencode",
     .answer_log_target = kEventLog,
     .answer = AnswerFormat::Shared,
     .session_keys = kOpenCodeSession,
     .stop_events = kOpenCodeStop,
     .post_tool_events = kOpenCodePostTool,
     .hook_types = kPluginHook,
     .install_hint = "Install OpenCode from {}",
     .install_url_key = "opencode_docs_url",
     .tool_fields = kOpenCodeTools,
     .tool_layout = {kCamelToolName, "params"},
     .rule_rank = 5},
    {.kind = ProviderKind::OpenClaw,
     .id = "openclaw",
     .display_name = "OpenClaw",
     .diagnostic_name = "OpenClaw",
     .type_name = "OpenClaw",
     .source_name = "openclaw",
     .callback = "openclaw-callback",
     .callback_help = "`OpenClaw` callback",
     .log_target = "stelvane::providers::openclaw",
     .answer_log_target = kEventLog,
     .answer = AnswerFormat::Shared,
     .session_keys = kCamelSession,
     .stop_events = {},
     .post_tool_events = kOpenClawPostTool,
     .hook_types = kPluginHook,
     .install_hint = "Install OpenClaw: npm install -g openclaw or visit {}",
     .install_url_key = "openclaw_home_url",
     .tool_fields = kOpenClawTools,
     .tool_layout = {kCamelToolName, "params"},
     .rule_rank = 6},
    {.kind = ProviderKind::Copilot,
     .id = "copilot",
     .display_name = "GitHub Copilot CLI",
     .diagnostic_name = "Copilot",
     .type_name = "Copilot",
     .source_name = "copilot",
     .callback = "copilot-callback",
     .callback_help = "GitHub `Copilot` CLI callback",
     .log_target = "stelvane::providers::copilot",
     .answer_log_target = "stelvane::providers::copilot",
     .answer = AnswerFormat::Copilot,
     .session_keys = kCamelSession,
     .stop_events = {},
     .post_tool_events = kCopilotPostTool,
     .hook_types = kCopilotHooks,
     .install_hint = "Install GitHub Copilot CLI from {}",
     .install_url_key = "copilot_cli_docs_url",
     .tool_fields = kCopilotTools,
     .tool_layout = {kCamelToolName, "toolArgs"},
     .rule_rank = 7},
}};

// The rows are indexed by kind.
constexpr bool rows_in_kind_order() {
  // Enum values count up from 0 in declaration order, so each row's kind cast to size_t must equal
  // its index; e.g. index 3 must hold ProviderKind::Codex, value 3.
  for (std::size_t i = 0; i < kAssistants.size(); ++i) {
    if (static_cast<std::size_t>(kAssistants[i].kind) != i) return false;
  }
  return true;
}
// Evaluated at compile time, so a misordered row fails the build instead of making assistant(kind)
// return another assistant's row.
static_assert(rows_in_kind_order());

}  // namespace

// A span over the static array; it never dangles and always has seven rows.
std::span<const Assistant> assistant_rows() { return kAssistants; }

// Indexes by the kind's enum value, relying on the order proven above; kind must be one of the
// seven enumerators.
const Assistant& assistant(ProviderKind kind) { return kAssistants[static_cast<std::size_t>(kind)]; }

// Linear, exact comparison of the id over seven rows; "claude-code" finds the first row, while the
// alias "cc" or the display name "Claude Code" finds none and yields nullptr.
const Assistant* find_assistant(std::string_view id) {
  for (const Assistant& row : kAssistants) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Both go through assistant(kind), so they share its precondition on kind.
std::string_view diagnostic_name(ProviderKind kind) { return assistant(kind).diagnostic_name; }
std::string_view source_name(ProviderKind kind) { return assistant(kind).source_name; }

// Only Kind::Block maps to "block"; the default Approve maps to "approve", and reason and
// hook_event play no part.
std::string_view decision_name(const HookDecision& decision) { return decision.blocked() ? "block" : "approve"; }

}  // namespace stelvane
