/*
 * Reads one hook event from standard input as UTF-8 JSON, sorts it, and adds the assistant's last
 * answer to stop events. A payload that has any tool key is a tool use. An event name that some
 * assistant row lists among its post-tool events, or a "toolResult" member, marks it as a report
 * instead, so needs_verdict holds only for a tool use that is still waiting. For stop events,
 * enrich_stop_event reads a bounded tail of the transcript and joins the text items of the last
 * assistant turn. log_payload_capture writes diagnostics and shortens long text by code point
 * using first_chars and char_count.
 */
#include "assistants/events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/json_input.hpp"
#include "common/utf8.hpp"
#include "logging/capped.hpp"
#include "logging/log.hpp"

namespace stelvane::assistants {

namespace {

using nlohmann::json;

spdlog::logger& log() { return logging::get("stelvane::providers"); }

// Both is_tool_use and log_payload_capture use these keys, so editing the list changes the
// classification and the logged matched keys together.
constexpr const char* kToolKeys[] = {"tool_input", "tool_name", "tool_use_id", "toolName"};
constexpr const char* kPromptKeys[] = {"content", "prompt", "message", "text", "user_prompt", "input", "query"};
// Members in which the assistants name the event.
constexpr const char* kEventNameKeys[] = {"hook_event_name", "hookEventName", "eventType"};
// These limits count characters (code points), not bytes.
constexpr std::size_t kToolInputChars = 500;
constexpr std::size_t kPromptChars = 200;
// A transcript is read from its end (where the last answer is), at most this much.
constexpr std::size_t kTranscriptTail = 8 * 1024 * 1024;

// Whether `name` is one of the events that some assistant's row lists under
// `events`: the turn's end, or a report of a tool that already ran (such events
// carry the tool's name but are reports: nothing is left to allow or deny).
bool listed_event(std::string_view name, std::span<const std::string_view> Assistant::*events) {
  // Linear search over every row and every list in it, stopping at the first exact match.
  for (const Assistant& row : assistant_rows()) {
    for (std::string_view candidate : row.*events) {
      if (candidate == name) return true;
    }
  }
  return false;
}

// A non-object payload gives null for every name, so callers accept arrays, strings and null
// without a check. The pointer aims into `payload` and stays valid only while `payload` is
// unchanged.
const json* member(const json& payload, const char* name) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

// ["a", "b"]
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // A size above 1 means an item has already been written after "["; dump() quotes and escapes,
    // so {a, b} becomes ["a", "b"].
    if (out.size() > 1) out += ", ";
    out += json(item).dump();
  }
  return out + "]";
}

std::string read_stdin() {
  std::string data;
  char buf[65536];
  // Reads until EOF and retries on EINTR; any other error throws.
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::wrap("Unable to read from stdin", Error::from_errno("Read failed", errno));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  // The whole input is checked at once, and the error gives the length of the longest valid
  // prefix.
  if (!common::is_valid_utf8(data)) {
    throw Error("Unable to read from stdin", {fmt::format("stream did not contain valid UTF-8 (valid up to byte {})",
                                                          common::valid_utf8_prefix(data))});
  }
  return data;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Counts every byte that is not a continuation byte (10xxxxxx); "é" (C3 A9) counts as 1.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Example: "aéb" with max_chars 2 has lead bytes at 0, 1 and 3. At i=3 seen is 2, so the
    // result is substr(0,3), "aé". Text with at most max_chars characters comes back whole.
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

bool is_post_tool_event(const json& payload) {
  // Each of the three name keys is tried; a missing name or one that is not a string is skipped.
  for (const char* key : kEventNameKeys) {
    const json* name = member(payload, key);
    if (name == nullptr || !name->is_string()) continue;
    if (listed_event(name->get_ref<const std::string&>(), &Assistant::post_tool_events)) return true;
  }
  // Copilot CLI names no event; only its post-tool event carries the tool's result.
  return member(payload, "toolResult") != nullptr;
}

bool needs_verdict(const json& payload) { return is_tool_use(payload) && !is_post_tool_event(payload); }

HookDecision authorize_tool_use(const cloud::query::HookClient& client, const json& payload) {
  cloud::query::AuthResult result = cloud::query::authorize(client, payload);
  // Only `allowed` is checked; the block message is logged capped and passed on unchanged.
  if (result.allowed) return HookDecision::approve();
  log().warn("Deny reason: {}", logging::capped_text(result.block_message));
  return HookDecision::block(result.block_message);
}

namespace {

// The last kTranscriptTail bytes of a regular file, starting at a line boundary
// when the file is longer. Anything else (a device, a FIFO, a directory) gives
// nothing: opening does not wait for a writer, and the read is bounded whatever
// the file claims its size is. A read error ends the text where it occurred.
std::optional<std::string> transcript_tail(const std::string& path) {
  // O_NONBLOCK lets a FIFO open without a writer; fstat then rejects anything that is not a
  // regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the tail, so that a cut falling exactly on a line start
  // keeps that line.
  bool cut = static_cast<std::uintmax_t>(st.st_size) > kTranscriptTail;
  std::size_t limit = kTranscriptTail + (cut ? 1 : 0);
  if (cut && ::lseek(fd, st.st_size - static_cast<off_t>(limit), SEEK_SET) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  // A short read leaves `got` below the size, and resize(got) trims the buffer to what was
  // actually read.
  data.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size)));
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  if (cut) {
    std::size_t first_line_end = data.find('\n');
    // A tail with no newline at all is dropped completely, which gives an empty string, not
    // nullopt.
    data.erase(0, first_line_end == std::string::npos ? data.size() : first_line_end + 1);
  }
  return data;
}

}  // namespace

std::optional<std::string> last_assistant_text_in(std::string_view content) {
  std::optional<json> turn;  // the "content" array of the last assistant turn
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    std::string_view text = content.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? content.size() : end + 1;
    if (text.ends_with('\r')) text.remove_suffix(1);
    // A line that is not valid UTF-8 ends the scan, so no turn after it is seen. Lines that are
    // not JSON objects are only skipped.
    if (!common::is_valid_utf8(text)) break;
    std::optional<json> value = common::json_input::try_parse(text);
    if (!value || !value->is_object()) continue;
    const json* type = member(*value, "type");
    const json* message = member(*value, "message");
    if (type == nullptr || *type != "assistant" || message == nullptr || !message->is_object()) continue;
    const json* items = member(*message, "content");
    if (items == nullptr || !items->is_array()) continue;
    // Each matching assistant line replaces the previous one, so the last one in the text wins.
    turn = *items;
  }
  if (!turn) return std::nullopt;
  std::string joined;
  bool any = false;
  // Example: [{"type":"text","text":"A"},{"type":"tool_use"},{"type":"text","text":"B"}] joins to
  // "A\nB". If the last turn has no text item, the result is nullopt even when earlier turns had
  // text.
  for (const auto& item : *turn) {
    const json* type = member(item, "type");
    const json* text = member(item, "text");
    if (type == nullptr || *type != "text" || text == nullptr || !text->is_string()) continue;
    if (any) joined += "\n";
    joined += text->get_ref<const std::string&>();
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

std::optional<std::string> last_assistant_text(const std::string& path) {
  std::optional<std::string> content = transcript_tail(path);
  if (!content) return std::nullopt;
  return last_assistant_text_in(*content);
}

json enrich_stop_event(json payload) {
  // Only "hook_event_name" is checked here, while is_post_tool_event also tries the other name
  // keys.
  const json* event = member(payload, "hook_event_name");
  std::string name = event != nullptr && event->is_string() ? event->get<std::string>() : std::string();
  if (!listed_event(name, &Assistant::stop_events)) return payload;
  log().info("Detected stop event: {}", name);
  // An answer the assistant already sent is kept, and the transcript is not read.
  if (member(payload, "assistant_response") != nullptr) {
    log().info("Response already present in payload");
    return payload;
  }
  const json* transcript = member(payload, "transcript_path");
  if (transcript != nullptr && transcript->is_string()) {
    if (auto text = last_assistant_text(transcript->get<std::string>())) {
      // The count logged is the string's size in bytes.
      log().info("Extracted response from transcript ({} chars)", text->size());
      if (payload.is_object()) payload["assistant_response"] = *text;
    }
  }
  return payload;
}

void log_payload_capture(const json& payload) {
  auto& logger = log();
  // The should_log checks avoid building capped dumps when debug logging is off.
  if (logger.should_log(spdlog::level::debug)) {
    logger.debug("PAYLOAD_CAPTURE (full JSON):\n{}", logging::capped_dump(payload, 2));
  }
  if (payload.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    logger.info("PAYLOAD_KEYS: {}", logging::capped_text(list_text(keys)));
  }
  std::vector<std::string> matched;
  for (const char* key : kToolKeys) {
    if (member(payload, key) != nullptr) matched.emplace_back(key);
  }
  if (!matched.empty()) {
    logger.info("PAYLOAD_TYPE: tool_use (matched keys: {})", list_text(matched));
    const json* name = member(payload, "tool_name");
    // "toolName" is the fallback when "tool_name" is missing.
    if (name == nullptr) name = member(payload, "toolName");
    if (name != nullptr && logger.should_log(spdlog::level::debug)) {
      logger.debug("TOOL_NAME: {}", logging::capped_dump(*name, -1));
    }
    const json* input = member(payload, "tool_input");
    // "params" is accepted as tool input for logging, although it is not one of kToolKeys and does
    // not make a payload a tool use.
    if (input == nullptr) input = member(payload, "params");
    if (input != nullptr && logger.should_log(spdlog::level::debug)) {
      // Only the start is shown, so only a little more than that is written out.
      std::string text = logging::capped_dump(*input, -1, 4 * kToolInputChars);
      if (char_count(text) > kToolInputChars) {
        logger.debug("TOOL_INPUT: {}... [truncated]", first_chars(text, kToolInputChars));
      } else {
        logger.debug("TOOL_INPUT: {}", text);
      }
    }
  } else {
    logger.info("PAYLOAD_TYPE: prompt_use");
  }
  // Prompt fields are logged for every payload, whether or not it is a tool use.
  for (const char* key : kPromptKeys) {
    const json* value = member(payload, key);
    if (value == nullptr || !value->is_string()) continue;
    const auto& text = value->get_ref<const std::string&>();
    std::size_t total = char_count(text);
    if (total > kPromptChars) {
      logger.debug("PAYLOAD_PROMPT_FIELD: {} = \"{}... [truncated, total {} chars]\"", key,
                   first_chars(text, kPromptChars), total);
    } else {
      logger.debug("PAYLOAD_PROMPT_FIELD: {} = \"{}\"", key, text);
    }
  }
  if (const json* session = member(payload, "session_id");
      session != nullptr && logger.should_log(spdlog::level::debug)) {
    logger.debug("SESSION_ID: {}", logging::capped_dump(*session, -1));
  }
}

std::optional<json> read_event() {
  auto& logger = log();
  logger.debug("Hook waiting for input on stdin");
  std::string input = read_stdin();
  logger.debug("Received {} bytes from stdin", input.size());
  // Empty input means no event: a warning is logged and nullopt is returned, not an error.
  if (input.empty()) {
    logger.warn("EOF received, exiting hook");
    return std::nullopt;
  }
  try {
    return common::json_input::parse(input);
  } catch (const common::json_input::DepthError& e) {
    throw EventTooDeep(Error::wrap("Unable to deserialize", e));
  } catch (const std::exception& e) {
    throw Error::wrap("Unable to deserialize", e);
  }
}

std::optional<std::string> hook_event_name(const json& payload) {
  // Only this key is read; "hookEventName" and "eventType" are ignored here.
  const json* name = member(payload, "hook_event_name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

}  // namespace stelvane::assistants
