#pragma once
// The assistant-independent handling of one hook event: reading it from
// standard input, logging what it holds, telling a tool use that waits for a
// verdict from a report, asking the cloud for a verdict.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "assistants/registry.hpp"
#include "cloud/query.hpp"
#include "common/error.hpp"
#include "config/loader.hpp"

namespace stelvane::assistants {

// An event that could be read but not looked at because it nests deeper than
// the JSON reader accepts: a tool use that cannot be judged.
class EventTooDeep : public Error {
 public:
  explicit EventTooDeep(Error error) : Error(std::move(error)) {}
};

// The event on standard input, or nothing when the input is empty. Throws Error
// "Unable to read from stdin" (unreadable or not UTF-8) or "Unable to
// deserialize" (not JSON; EventTooDeep when nested too deeply).
std::optional<nlohmann::json> read_event();

// The event's "hook_event_name" when it is a string.
std::optional<std::string> hook_event_name(const nlohmann::json& payload);

// Whether the payload is an object with "tool_input", "tool_name", "tool_use_id"
// or "toolName".
bool is_tool_use(const nlohmann::json& payload);

// Whether the event reports a tool that has already run (Claude Code's
// PostToolUse, Gemini CLI's AfterTool, OpenClaw's after_tool_call, Copilot CLI's
// postToolUse and the like): it is sent as a notification, not as a question.
bool is_post_tool_event(const nlohmann::json& payload);

// A tool use about to happen: the events that wait for the cloud's verdict.
bool needs_verdict(const nlohmann::json& payload);

// The cloud's verdict on a tool use. Throws the cloud's failure (the hook's
// failure policy decides what it answers).
HookDecision authorize_tool_use(const cloud::query::HookClient& client, const nlohmann::json& payload);

// For a stop event without "assistant_response", adds the assistant's last answer
// taken from the transcript named by "transcript_path", when there is one.
nlohmann::json enrich_stop_event(nlohmann::json payload);

// The text of the last assistant turn of a JSON Lines transcript, if any. Only a
// regular file is read, and of a large one only its last few megabytes.
std::optional<std::string> last_assistant_text(const std::string& path);
// The same for transcript text already in memory.
std::optional<std::string> last_assistant_text_in(std::string_view content);

// Diagnostic log lines describing the payload.
void log_payload_capture(const nlohmann::json& payload);

// The first `max_chars` characters (code points) of UTF-8 text, never cutting a
// sequence, and the text's length in characters.
std::string_view first_chars(std::string_view text, std::size_t max_chars);
std::size_t char_count(std::string_view text);

}  // namespace stelvane::assistants
