// An assistant's event as it arrives on standard input, through everything the
// hook does with it short of the network: the UTF-8 check, reading the JSON,
// the payload log records, classification, stop-event handling, the cloud
// request body, and every provider's block answer. Either the input is refused
// with a clean error or each step yields well-formed output.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "assistants/events.hpp"
#include "assistants/registry.hpp"
#include "cloud/query.hpp"
#include "common/error.hpp"
#include "common/json_input.hpp"
#include "common/utf8.hpp"
#include "config/loader.hpp"
#include "fuzz_support.hpp"

using namespace stelvane;
using nlohmann::json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::debug_logging({"stelvane::providers", "stelvane::cloud::query"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!common::is_valid_utf8(text)) return 0;  // "Unable to read from stdin"
  json payload;
  try {
    payload = common::json_input::parse(text);
  } catch (const Error&) {
    return 0;  // "Unable to deserialize" (too deep included)
  }
  assistants::log_payload_capture(payload);
  const bool tool_use = assistants::is_tool_use(payload);
  // The transcript is another target's input; this one stays off the disk.
  if (payload.is_object()) payload.erase("transcript_path");
  if (!tool_use) payload = assistants::enrich_stop_event(std::move(payload));

  config::Config config;
  config.install_id = "0e6f1c7a-3d2b-4c8e-9f10-2a3b4c5d6e7f";
  cloud::query::HookClient client{"https://hooks.example/o1/stelvane", "secret", &config,
                                  assistants::ProviderKind::ClaudeCode};
  const char* type = tool_use ? "auth" : "notify";
  std::string body = cloud::query::build_request(client, type, payload);
  // The body carries the payload unchanged under its type.
  json sent = json::parse(body);
  fuzz::require(
      sent.size() == 2 && sent.contains("meta_data") && sent.contains(type) && sent[type].dump() == payload.dump(),
      "request body");

  // The reason of a block can be anything the cloud or an error says.
  // (A cut through a UTF-8 sequence included: error messages can quote one.)
  std::string reason = payload.is_object() && payload.contains("tool_name") && payload["tool_name"].is_string()
                           ? payload["tool_name"].get<std::string>()
                           : std::string(text.substr(0, 300));
  for (auto kind :
       {assistants::ProviderKind::ClaudeCode, assistants::ProviderKind::Cursor, assistants::ProviderKind::GeminiCli,
        assistants::ProviderKind::OpenCode, assistants::ProviderKind::OpenClaw, assistants::ProviderKind::Copilot}) {
    assistants::HookDecision decision = assistants::HookDecision::block(reason);
    if (payload.is_object() && payload.contains("hook_event_name") && payload["hook_event_name"].is_string()) {
      decision.hook_event = payload["hook_event_name"].get<std::string>();
    }
    std::optional<std::string> answer = assistants::answer_text(kind, decision);
    fuzz::require(answer.has_value(), "a block has an answer");
    json parsed = json::parse(*answer);
    fuzz::require(parsed.is_object() && (parsed.contains("decision") || parsed.contains("permissionDecision")),
                  "answer shape");
    fuzz::require(!assistants::answer_text(kind, assistants::HookDecision::approve()).has_value(),
                  "approval is silent");
  }
  return 0;
}
