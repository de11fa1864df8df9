#include "common/assistant.hpp"

#include <array>

namespace stelvane {

namespace {

using Names = std::span<const std::string_view>;

// The payload members and event names, per assistant.
constexpr std::string_view kSessionId[] = {"session_id"};
// Codex's hooks name the conversation like Claude Code; its turn reports say "thread-id".
constexpr std::string_view kCodexSession[] = {"session_id", "thread-id"};
constexpr std::string_view kOpenCodeSession[] = {"sessionID"};
constexpr std::string_view kCamelSession[] = {"sessionId"};

constexpr std::string_view kClaudeStop[] = {"Stop"};
constexpr std::string_view kCursorStop[] = {"afterAgentResponse"};
constexpr std::string_view kGeminiStop[] = {"AfterAgent"};
constexpr std::string_view kOpenCodeStop[] = {"session.idle"};

constexpr std::string_view kClaudePostTool[] = {"PostToolUse", "PostToolUseFailure"};
constexpr std::string_view kCursorPostTool[] = {"postToolUse", "postToolUseFailure", "afterShellExecution",
                                                "afterMCPExecution", "afterFileEdit"};
constexpr std::string_view kGeminiPostTool[] = {"AfterTool"};
constexpr std::string_view kOpenCodePostTool[] = {"tool.execute.after"};
constexpr std::string_view kOpenClawPostTool[] = {"after_tool_call"};
constexpr std::string_view kCopilotPostTool[] = {"postToolUse"};

// The tool uses of each assistant's payload. Claude Code's layout: "tool_name"
// and the arguments in "tool_input".
constexpr std::string_view kToolName = "tool_name";
constexpr std::string_view kFilePath = "tool_input/file_path";
constexpr std::string_view kCommand = "tool_input/command";
// OpenClaw's, OpenCode's (through its generated plugin) and Copilot CLI's layout:
// "toolName" with the arguments in "params" or "toolArgs".
constexpr std::string_view kCamelToolName = "toolName";

constexpr ToolLayout kToolInput{kToolName, "tool_input"};

using enum ToolUse;
using enum RuleBlock;
constexpr ToolField kClaudeTools[] = {
    {Read, First, kToolName, "Read", kFilePath},
    {Write, First, kToolName, "Write", kFilePath},
    {Edit, First, kToolName, "Edit", kFilePath},
    {Shell, First, kToolName, "Bash", kCommand},
    {Fetch, First, kToolName, "WebFetch", "tool_input/url"},
    // Any tool run in a working directory under the tested path.
    {WorkingDirectory, First, {}, {}, "cwd"},
};
constexpr ToolField kCursorTools[] = {{Shell, Rest, kToolName, "Shell", kCommand}};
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
constexpr ToolField kOpenCodeTools[] = {
    {Shell, Rest, kCamelToolName, "bash", "params/command"},   {Read, Rest, kCamelToolName, "read", "params/filePath"},
    {Write, Rest, kCamelToolName, "write", "params/filePath"}, {Edit, Rest, kCamelToolName, "edit", "params/filePath"},
    {Fetch, Rest, kCamelToolName, "webfetch", "params/url"},
};
constexpr ToolField kOpenClawTools[] = {
    {Read, Second, kCamelToolName, "read", "params/path"},
    {Write, Second, kCamelToolName, "write", "params/path"},
    {Shell, Second, kCamelToolName, "exec", "params/command"},
    {UrlText, Second, kCamelToolName, "web_search", "params/query"},
    {Edit, Rest, kCamelToolName, "edit", "params/path"},
    {Fetch, Rest, kCamelToolName, "web_fetch", "params/url"},
};
constexpr ToolField kCopilotTools[] = {
    {Shell, Rest, kCamelToolName, "bash", "toolArgs/command"},  {Read, Rest, kCamelToolName, "view", "toolArgs/path"},
    {Write, Rest, kCamelToolName, "create", "toolArgs/path"},   {Edit, Rest, kCamelToolName, "edit", "toolArgs/path"},
    {Fetch, Rest, kCamelToolName, "web_fetch", "toolArgs/url"},
};

constexpr const char* kEventLog = "stelvane::providers";

constexpr std::array<Assistant, 7> kAssistants = {{
    {ProviderKind::ClaudeCode, "claude-code", "Claude Code", "ClaudeCode", "ClaudeCode", "claudecode",
     "claude-callback", "cc", "Claude Code callback", false, "stelvane::providers::claudecode", kEventLog,
     AnswerFormat::PreToolUse, kSessionId, kClaudeStop, kClaudePostTool, kClaudeTools, kToolInput, 1},
    {ProviderKind::Cursor, "cursor", "Cursor", "Cursor", "Cursor", "cursor", "cursor-callback", nullptr,
     "Cursor callback", false, "stelvane::providers::cursor", kEventLog, AnswerFormat::Cursor, kSessionId, kCursorStop,
     kCursorPostTool, kCursorTools, kToolInput, 3},
    {ProviderKind::GeminiCli, "gemini-cli", "Gemini CLI", "GeminiCli", "Gemini", "geminicli", "gemini-callback",
     nullptr, "Gemini CLI callback", false, "stelvane::providers::gemini", kEventLog, AnswerFormat::Shared, kSessionId,
     kGeminiStop, kGeminiPostTool, kGeminiTools, kToolInput, 2},
    // Codex's PreToolUse hook is laid out and answered like Claude Code's.
    {ProviderKind::Codex,
     "codex",
     "OpenAI Codex CLI",
     "Codex",
     "Codex",
     "codex",
     "codex-callback",
     nullptr,
     "`OpenAI` Codex callback",
     true,
     "stelvane::providers::codex",
     kEventLog,
     AnswerFormat::PreToolUse,
     kCodexSession,
     kClaudeStop,
     kClaudePostTool,
     kCodexTools,
     kToolInput,
     4,
     true},
    {ProviderKind::OpenCode,
     "opencode",
     "OpenCode",
     "OpenCode",
     "OpenCode",
     "opencode",
     "opencode-callback",
     nullptr,
     "`OpenCode` callback",
     false,
     "stelvane::providers::opencode",
     kEventLog,
     AnswerFormat::Shared,
     kOpenCodeSession,
     kOpenCodeStop,
     kOpenCodePostTool,
     kOpenCodeTools,
     {kCamelToolName, "params"},
     5},
    {ProviderKind::OpenClaw,
     "openclaw",
     "OpenClaw",
     "OpenClaw",
     "OpenClaw",
     "openclaw",
     "openclaw-callback",
     nullptr,
     "`OpenClaw` callback",
     false,
     "stelvane::providers::openclaw",
     kEventLog,
     AnswerFormat::Shared,
     kCamelSession,
     {},
     kOpenClawPostTool,
     kOpenClawTools,
     {kCamelToolName, "params"},
     6},
    {ProviderKind::Copilot,
     "copilot",
     "GitHub Copilot CLI",
     "Copilot",
     "Copilot",
     "copilot",
     "copilot-callback",
     nullptr,
     "GitHub `Copilot` CLI callback",
     false,
     "stelvane::providers::copilot",
     "stelvane::providers::copilot",
     AnswerFormat::Copilot,
     kCamelSession,
     {},
     kCopilotPostTool,
     kCopilotTools,
     {kCamelToolName, "toolArgs"},
     7},
}};

// The rows are indexed by kind.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kAssistants.size(); ++i) {
    if (static_cast<std::size_t>(kAssistants[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order());

}  // namespace

std::span<const Assistant> assistant_rows() { return kAssistants; }

const Assistant& assistant(ProviderKind kind) { return kAssistants[static_cast<std::size_t>(kind)]; }

const Assistant* find_assistant(std::string_view id) {
  for (const Assistant& row : kAssistants) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::string_view diagnostic_name(ProviderKind kind) { return assistant(kind).diagnostic_name; }
std::string_view source_name(ProviderKind kind) { return assistant(kind).source_name; }

std::string_view decision_name(const HookDecision& decision) { return decision.blocked() ? "block" : "approve"; }

}  // namespace stelvane
