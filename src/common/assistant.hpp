#pragma once
// The records the hook runtime and the cloud client share about an assistant:
// which assistant a callback serves and what the callback answers it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace stelvane {

// The assistants as the hook runtime numbers them.
enum class ProviderKind { ClaudeCode, Cursor, GeminiCli, Codex, OpenCode, OpenClaw, Copilot };

// "ClaudeCode", "GeminiCli", ...
std::string_view diagnostic_name(ProviderKind kind);
// "claudecode", "geminicli", ... as sent in cloud requests.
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
