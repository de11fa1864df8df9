#include "common/assistant.hpp"

namespace stelvane {

std::string_view diagnostic_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::ClaudeCode: return "ClaudeCode";
    case ProviderKind::Cursor: return "Cursor";
    case ProviderKind::GeminiCli: return "GeminiCli";
    case ProviderKind::Codex: return "Codex";
    case ProviderKind::OpenCode: return "OpenCode";
    case ProviderKind::OpenClaw: return "OpenClaw";
    case ProviderKind::Copilot: return "Copilot";
  }
  return "Unknown";
}

std::string_view source_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::ClaudeCode: return "claudecode";
    case ProviderKind::Cursor: return "cursor";
    case ProviderKind::GeminiCli: return "geminicli";
    case ProviderKind::Codex: return "codex";
    case ProviderKind::OpenCode: return "opencode";
    case ProviderKind::OpenClaw: return "openclaw";
    case ProviderKind::Copilot: return "copilot";
  }
  return "unknown";
}

std::string_view decision_name(const HookDecision& decision) { return decision.blocked() ? "block" : "approve"; }

}  // namespace stelvane
