/*
 * Handles one hook event from start to finish. read_event reads all of standard input, checks that
 * it is UTF-8 and parses it as JSON, and log_payload_capture then writes diagnostic lines.
 * needs_verdict separates tool uses that have not yet run from every other event. Those tool uses
 * go to the cloud through authorize_tool_use, or run_callback_without_cloud blocks them outright.
 * Other events may be reported with notify, after enrich_stop_event adds the assistant's last
 * answer from its transcript. Both entry points end by passing one HookDecision to the provider's
 * write_response and logging the elapsed time.
 */
#include "providers/events.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"

namespace stelvane::providers {

namespace {

using nlohmann::json;

// Every log line in this file goes to this one named logger, fetched again on each call.
spdlog::logger& log() { return logging::get("stelvane::providers"); }

// A payload counts as a tool use when any of these keys is present, whatever its value, even null;
// both spellings of the tool name are accepted.
constexpr const char* kToolKeys[] = {"tool_input", "tool_name", "tool_use_id", "toolName"};
// Keys whose string values log_payload_capture prints as prompt text, in this order; a key holding
// a non-string value is skipped.
constexpr const char* kPromptKeys[] = {"content", "prompt", "message", "text", "user_prompt", "input", "query"};
// Values of "hook_event_name" that enrich_stop_event treats as a stop; the match is exact and
// case-sensitive, so "stop" does not match.
constexpr const char* kStopEvents[] = {"Stop", "afterAgentResponse", "AfterAgent", "session.idle"};
// Events sent after a tool has already run: they carry the tool's name but are
// reports, since there is nothing left to allow or deny.
constexpr const char* kPostToolEvents[] = {
    "PostToolUse",     "PostToolUseFailure",  "postToolUse",       "postToolUseFailure", "AfterTool",
    "after_tool_call", "afterShellExecution", "afterMCPExecution", "afterFileEdit",      "tool.execute.after"};
// Members in which the assistants name the event.
constexpr const char* kEventNameKeys[] = {"hook_event_name", "hookEventName", "eventType"};
// Limits on how much tool input and prompt text the debug log shows before a truncation marker is
// added, counted in code points rather than bytes.
constexpr std::size_t kToolInputChars = 500;
constexpr std::size_t kPromptChars = 200;

// Returns a pointer into payload rather than a copy, so it is valid only while payload is not
// modified. A non-object payload yields nullptr, so callers can probe any JSON value without
// checking its type first.
const json* member(const json& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

// ["a", "b"]
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // out holds just "[" until the first item is appended, so size() > 1 means a separator is due.
    // Each item is JSON-escaped by dump, so {a, b"c} becomes ["a", "b\"c"].
    if (out.size() > 1) out += ", ";
    out += json(item).dump();
  }
  return out + "]";
}

// Reads until end of file in 64 KiB chunks. An empty stream returns an empty string, which
// read_event treats as no event.
std::string read_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried; any other read error throws, wrapping the errno
      // detail.
      if (errno == EINTR) continue;
      throw Error::wrap("Unable to read from stdin", Error::from_errno("Read failed", errno));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Validation runs once on the whole buffer, so a multibyte character split across two reads is
  // not rejected. The error reports how many leading bytes were valid.
  if (!common::is_valid_utf8(data)) {
    throw Error("Unable to read from stdin", {fmt::format("stream did not contain valid UTF-8 (valid up to byte {})",
                                                          common::valid_utf8_prefix(data))});
  }
  return data;
}

// Uses the monotonic clock, so changes to the wall clock do not distort the reported duration.
long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx). For
// "héllo" (6 bytes), the second byte of é is skipped, giving 5.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Walks to the lead byte of character max_chars + 1 and cuts just before it, so the continuation
// bytes of the last kept character stay. For "hé" followed by "llo" with max_chars 2, the cut
// falls at the 'l' at byte 3 and returns "hé". Text with max_chars characters or fewer is returned
// whole. max_chars 0 returns an empty view for non-empty text. The view points into text.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == max_chars) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

bool is_tool_use(const json& payload) {
  for (const char* key : kToolKeys) {
    if (member(payload, key) != nullptr) return true;
  }
  return false;
}

// Checks each event-name key in order, comparing only string values against kPostToolEvents. A
// name that is present but not listed still falls through to the "toolResult" test.
bool is_post_tool_event(const json& payload) {
  for (const char* key : kEventNameKeys) {
    const json* name = member(payload, key);
    if (name == nullptr || !name->is_string()) continue;
    for (const char* candidate : kPostToolEvents) {
      if (*name == candidate) return true;
    }
  }
  // Copilot CLI names no event; only its post-tool event carries the tool's result.
  return member(payload, "toolResult") != nullptr;
}

// Post-tool reports match is_tool_use but are excluded here, so run_callback sends them down the
// notification path instead.
bool needs_verdict(const json& payload) { return is_tool_use(payload) && !is_post_tool_event(payload); }

std::string cloud_failure_reason(std::string_view error_message) {
  return fmt::format("{} cloud failure ({})", build::kProgramName, error_message);
}

HookDecision authorize_tool_use(const cloud::query::HookClient& client, const config::Config& config,
                                const json& payload) {
  try {
    cloud::query::AuthResult result = cloud::query::authorize(client, payload);
    if (result.allowed) return HookDecision::approve();
    // The cloud's block message is logged at warn level and passed unchanged to
    // HookDecision::block.
    log().warn("Deny reason: {}", result.block_message);
    return HookDecision::block(result.block_message);
  } catch (const std::exception& e) {
    // Any std::exception thrown by authorize lands here, whatever its cause.
    log().error("cloud failed ({})", e.what());
    if (config.user.fail_open) return HookDecision::approve();
    return HookDecision::block(cloud_failure_reason(e.what()));
  }
}

// Scans the whole file and keeps the content array of the last line whose "type" is "assistant"
// and whose "message" is an object with an array "content"; later matches overwrite earlier ones.
// Lines that are not JSON objects, or that lack these fields, are skipped. The first line that is
// not valid UTF-8 ends the scan and keeps what was found so far. A file that cannot be opened
// gives nullopt.
std::optional<std::string> last_assistant_text(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::optional<json> turn;  // the "content" array of the last assistant turn
  char* line = nullptr;
  std::size_t capacity = 0;
  for (;;) {
    errno = 0;
    // getline grows one heap buffer across iterations, so the buffer is released with free only
    // once, after the loop.
    ssize_t n = ::getline(&line, &capacity, file);
    if (n < 0) break;  // end of file or a read error: keep what was found
    std::string_view text(line, static_cast<std::size_t>(n));
    // Strips a trailing LF and then a CR, so both Unix and CRLF line endings parse.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!common::is_valid_utf8(text)) break;
    // The non-throwing parse returns a discarded value for malformed input, so a half-written
    // final line is simply skipped.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    const json* type = member(value, "type");
    const json* message = member(value, "message");
    if (type == nullptr || *type != "assistant" || message == nullptr || !message->is_object()) continue;
    const json* content = member(*message, "content");
    if (content == nullptr || !content->is_array()) continue;
    turn = *content;
  }
  std::free(line);
  std::fclose(file);
  if (!turn) return std::nullopt;
  std::string joined;
  bool any = false;
  // Joins the text of each block whose "type" is "text" with newlines; blocks text "A", then
  // another type, then text "B" give "A\nB".
  for (const auto& item : *turn) {
    const json* type = member(item, "type");
    const json* text = member(item, "text");
    if (type == nullptr || *type != "text" || text == nullptr || !text->is_string()) continue;
    if (any) joined += "\n";
    joined += text->get<std::string>();
    any = true;
  }
  // If the last assistant turn has no text blocks, the result is nullopt even when an earlier turn
  // had text, because only the last turn is kept.
  if (!any) return std::nullopt;
  return joined;
}

// Takes the payload by value and returns it, so callers can move it in. A missing or non-string
// event name becomes empty and matches no stop event.
json enrich_stop_event(json payload) {
  const json* event = member(payload, "hook_event_name");
  std::string name = event != nullptr && event->is_string() ? event->get<std::string>() : std::string();
  bool stop = false;
  for (const char* candidate : kStopEvents) stop = stop || name == candidate;
  if (!stop) return payload;
  log().info("Detected stop event: {}", name);
  // A response already supplied by the assistant is never overwritten or re-read from the
  // transcript.
  if (member(payload, "assistant_response") != nullptr) {
    log().info("Response already present in payload");
    return payload;
  }
  const json* transcript = member(payload, "transcript_path");
  if (transcript != nullptr && transcript->is_string()) {
    if (auto text = last_assistant_text(transcript->get<std::string>())) {
      // size() here counts bytes, not characters.
      log().info("Extracted response from transcript ({} chars)", text->size());
      if (payload.is_object()) payload["assistant_response"] = *text;
    }
  }
  return payload;
}

void log_payload_capture(const json& payload) {
  auto& logger = log();
  // The indented full dump is built only when debug logging is enabled. The key list and payload
  // type below are logged at info level.
  if (logger.should_log(spdlog::level::debug)) logger.debug("PAYLOAD_CAPTURE (full JSON):\n{}", payload.dump(2));
  if (payload.is_object()) {
    std::vector<std::string> keys;
    // Keys come from the JSON object's own iteration order, not necessarily the order in which
    // they were sent.
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    logger.info("PAYLOAD_KEYS: {}", list_text(keys));
  }
  std::vector<std::string> matched;
  // Uses the same keys as is_tool_use, so post-tool reports are also labelled tool_use here even
  // though run_callback treats them as notifications.
  for (const char* key : kToolKeys) {
    if (member(payload, key) != nullptr) matched.emplace_back(key);
  }
  if (!matched.empty()) {
    logger.info("PAYLOAD_TYPE: tool_use (matched keys: {})", list_text(matched));
    const json* name = member(payload, "tool_name");
    if (name == nullptr) name = member(payload, "toolName");
    if (name != nullptr) logger.debug("TOOL_NAME: {}", name->dump());
    const json* input = member(payload, "tool_input");
    // Falls back to "params" when "tool_input" is absent.
    if (input == nullptr) input = member(payload, "params");
    if (input != nullptr && logger.should_log(spdlog::level::debug)) {
      std::string text = input->dump();
      // The dumped JSON is measured in characters: an input of 600 characters logs its first 500
      // followed by "... [truncated]".
      if (char_count(text) > kToolInputChars) {
        logger.debug("TOOL_INPUT: {}... [truncated]", first_chars(text, kToolInputChars));
      } else {
        logger.debug("TOOL_INPUT: {}", text);
      }
    }
  } else {
    logger.info("PAYLOAD_TYPE: prompt_use");
  }
  for (const char* key : kPromptKeys) {
    const json* value = member(payload, key);
    if (value == nullptr || !value->is_string()) continue;
    const auto& text = value->get_ref<const std::string&>();
    std::size_t total = char_count(text);
    // A 250-character prompt logs its first 200 characters and "total 250 chars".
    if (total > kPromptChars) {
      logger.debug("PAYLOAD_PROMPT_FIELD: {} = \"{}... [truncated, total {} chars]\"", key,
                   first_chars(text, kPromptChars), total);
    } else {
      logger.debug("PAYLOAD_PROMPT_FIELD: {} = \"{}\"", key, text);
    }
  }
  // The session id is dumped as JSON, so a string value appears in quotes.
  if (const json* session = member(payload, "session_id")) logger.debug("SESSION_ID: {}", session->dump());
}

namespace {

// The event on standard input, or nothing when the input is empty.
std::optional<json> read_event() {
  auto& logger = log();
  logger.debug("Hook waiting for input on stdin");
  std::string input = read_stdin();
  logger.debug("Received {} bytes from stdin", input.size());
  // Empty input is not an error: the caller returns without writing any response.
  if (input.empty()) {
    logger.warn("EOF received, exiting hook");
    return std::nullopt;
  }
  // The throwing parse is used, so malformed JSON becomes Error "Unable to deserialize" wrapping
  // the parser's exception. Errors from read_stdin pass through unwrapped.
  try {
    return json::parse(input);
  } catch (const std::exception& e) {
    throw Error::wrap("Unable to deserialize", e);
  }
}

}  // namespace

// Follows run_callback's shape but sends nothing to the cloud. A tool use that has not yet run is
// always blocked, and fail_open is only logged. Every other event, post-tool reports included,
// gets a default-constructed HookDecision and is not reported anywhere.
void run_callback_without_cloud(Provider& provider, const config::Config& config, std::string_view error_message) {
  auto& logger = log();
  std::optional<json> payload = read_event();
  if (!payload) return;
  log_payload_capture(*payload);
  // Timing starts after reading and logging, so the reported duration covers the decision and the
  // write but not the wait on stdin.
  auto start = std::chrono::steady_clock::now();
  HookDecision decision;
  if (needs_verdict(*payload)) {
    logger.debug("Processing as TOOL_USE event");
    logger.debug("Config: audit_tool_use={}, fail_open={}", config.user.audit_tool_use, config.user.fail_open);
    decision = HookDecision::block(cloud_failure_reason(error_message));
    logger.info("Decision={}", decision_name(decision));
  } else {
    logger.debug("Processing as PROMPT_USE event (notification only)");
    logger.debug("Writing approve response to stdout (prompts always approved)");
  }
  provider.write_response(decision);
  logger.info("Hook completed in {}ms", elapsed_ms(start));
}

void run_callback(Provider& provider, const cloud::query::HookClient& client, const config::Config& config) {
  auto& logger = log();
  std::optional<json> event = read_event();
  if (!event) return;
  // The payload is moved out of the optional so it can later be moved again into
  // enrich_stop_event; payload must not be used after that second move.
  json payload = std::move(*event);
  log_payload_capture(payload);
  auto start = std::chrono::steady_clock::now();

  HookDecision decision;
  if (needs_verdict(payload)) {
    logger.debug("Processing as TOOL_USE event");
    logger.debug("Config: audit_tool_use={}, fail_open={}", config.user.audit_tool_use, config.user.fail_open);
    // With audit_tool_use off, the tool is approved locally and the cloud is never contacted.
    if (config.user.audit_tool_use) {
      logger.debug("Sending tool_use to cloud for authorization");
      decision = authorize_tool_use(client, config, payload);
    } else {
      logger.info("audit_tool_use disabled, approving locally");
      decision = HookDecision::approve();
    }
    logger.info("Decision={}", decision_name(decision));
    logger.debug("Writing response to stdout");
  } else {
    logger.debug("Processing as PROMPT_USE event (notification only)");
    logger.debug("Config: audit_prompts={}", config.user.audit_prompts);
    if (config.user.audit_prompts) {
      logger.debug("Sending prompt to cloud for audit logging");
      // A failed notification is logged and swallowed, so the event is approved whether or not the
      // report reached the cloud.
      try {
        cloud::query::notify(client, enrich_stop_event(std::move(payload)));
        logger.debug("Cloud notification sent successfully");
      } catch (const std::exception& e) {
        logger.error("Unable to notify cloud ({})", e.what());
      }
    } else {
      logger.info("audit_prompts disabled, skipping cloud notification");
    }
    logger.debug("Writing approve response to stdout (prompts always approved)");
    decision = HookDecision::approve();
  }
  // write_response errors are not caught here and propagate to the caller.
  provider.write_response(decision);
  logger.info("Hook completed in {}ms", elapsed_ms(start));
}

}  // namespace stelvane::providers
