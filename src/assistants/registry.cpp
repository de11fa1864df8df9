/*
 * Builds, once per process, the registry of ProviderFactory objects, one per assistant row, stored
 * at the index of its ProviderKind. Each AssistantFactory wraps an AssistantEntry of function
 * pointers. discover tests a path, create builds the user-level provider, and create_system wraps
 * the managed-layer provider in SystemLayer so that its listed hooks report Layer::System. detect
 * chains discover, create and list_hooks. The file also holds shell quoting for hook command lines
 * and answer rendering: answer_text picks a format from the row, and response_for_kind logs the
 * result.
 */
#include "assistants/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistants/assistants.hpp"
#include "common/error.hpp"
#include "common/paths.hpp"
#include "logging/capped.hpp"
#include "logging/log.hpp"
#include "resources/resources.hpp"

namespace stelvane::assistants {

namespace {

// How one assistant is found on the machine and how its provider object is built:
// the code that tells the assistants apart beyond their rows' data.
struct AssistantEntry {
  // Selects both the row and the registry slot. Two entries with the same kind would overwrite one
  // slot and leave another empty, and build_registry would then throw.
  ProviderKind kind;
  // The path whose presence tells that the assistant is installed.
  std::optional<fs::path> (*tested_path)();
  // Whether a file at the tested path counts (otherwise only a directory does).
  bool file_counts;
  // Called on every create(); providers are not cached.
  std::unique_ptr<Provider> (*create)();
  // The managed layer's provider object; null when the assistant has none.
  std::unique_ptr<Provider> (*create_system)();
  // The assistant's own switch of its hooks, and its own trust in them; null
  // when it has none.
  std::optional<fs::path> (*hooks_switched_off)() = nullptr;
  // The last two pointers default to null, so entries in the initializer list can omit them and
  // the factory then answers nullopt.
  std::optional<TrustGap> (*trust_gap)(const ProviderInfo&, const std::vector<HookEntry>&,
                                       const std::vector<HookEntry>&) = nullptr;
};

// Returns nullopt when no home directory is known, so discover reports the assistant as not
// detected instead of failing.
std::optional<fs::path> under_home(const char* name) {
  auto home = common::home_dir();
  if (!home) return std::nullopt;
  return *home / name;
}

// A managed layer's provider object whose listed hooks are marked as such.
class SystemLayer final : public Provider {
 public:
  explicit SystemLayer(std::unique_ptr<Provider> inner) : inner_(std::move(inner)) {}
  ProviderKind kind() const override { return inner_->kind(); }
  void install_hook(std::string_view hook_type) override { inner_->install_hook(hook_type); }
  void uninstall_hook(std::string_view hook_type) override { inner_->uninstall_hook(hook_type); }
  // Overwrites every entry's layer, whatever the inner provider set.
  std::vector<HookEntry> list_hooks() override {
    auto entries = inner_->list_hooks();
    for (auto& entry : entries) entry.layer = Layer::System;
    return entries;
  }
  bool supports_fail_closed() const override { return inner_->supports_fail_closed(); }
  void set_fail_closed(bool closed) override { inner_->set_fail_closed(closed); }
  void remove_generated_files() override { inner_->remove_generated_files(); }

 private:
  std::unique_ptr<Provider> inner_;
};

class AssistantFactory final : public ProviderFactory {
 public:
  // Copies the entry, so the factory does not depend on build_registry's local vector outliving
  // it.
  explicit AssistantFactory(const AssistantEntry& entry) : entry_(entry) {}

  const Assistant& row() const override { return assistant(entry_.kind); }
  // Builds a new vector of views into the row's hook types on each call.
  std::vector<std::string_view> hook_types() const override {
    return {row().hook_types.begin(), row().hook_types.end()};
  }
  std::unique_ptr<Provider> create() const override { return entry_.create(); }
  // Returns null for assistants without a managed layer; otherwise it wraps the inner provider so
  // its hooks are listed as System.
  std::unique_ptr<Provider> create_system() const override {
    if (entry_.create_system == nullptr) return nullptr;
    return std::make_unique<SystemLayer>(entry_.create_system());
  }

  std::optional<fs::path> hooks_switched_off() const override {
    return entry_.hooks_switched_off == nullptr ? std::nullopt : entry_.hooks_switched_off();
  }
  std::optional<TrustGap> trust_gap(const ProviderInfo& info, const std::vector<HookEntry>& user,
                                    const std::vector<HookEntry>& managed) const override {
    return entry_.trust_gap == nullptr ? std::nullopt : entry_.trust_gap(info, user, managed);
  }

  // The install hint is the row's runtime format string with the deployment value for the row's
  // URL key substituted in. The error_code overload of fs::status keeps an unreadable path from
  // throwing; it simply counts as absent. Example: ~/.openclaw existing as a regular file is
  // detected because file_counts is true, whereas ~/.claude as a regular file sets config_dir but
  // leaves detected false.
  ProviderInfo discover() const override {
    ProviderInfo info;
    info.id = id();
    info.display_name = display_name();
    info.install_hint =
        fmt::format(fmt::runtime(row().install_hint), resources::deployment_value(row().install_url_key));
    if (auto path = entry_.tested_path()) {
      std::error_code ec;
      const auto status = fs::status(*path, ec);
      if (fs::exists(status)) {
        info.config_dir = *path;
        info.detected = entry_.file_counts || fs::is_directory(status);
      }
    }
    return info;
  }

 private:
  AssistantEntry entry_;
};

// Only OpenClaw has no create_system here, and only OpenClaw counts a file as its tested path. The
// vector has one slot per row, and at() throws if a kind indexes past the rows. Any slot still
// empty after the loop raises an Error, so every caller can index the registry by kind without
// checking for null.
std::vector<std::unique_ptr<ProviderFactory>> build_registry() {
  std::vector<AssistantEntry> entries = {
      {ProviderKind::ClaudeCode, [] { return under_home(".claude"); }, false, claudecode::create,
       claudecode::create_system, claudecode::hooks_switched_off},
      {ProviderKind::Cursor, [] { return under_home(".cursor"); }, false, cursor::create, cursor::create_system},
      {ProviderKind::GeminiCli, [] { return under_home(".gemini"); }, false, gemini::create, gemini::create_system,
       gemini::hooks_switched_off, gemini::trust_gap},
      {ProviderKind::Codex, codex::codex_dir, false, codex::create, codex::create_system, codex::hooks_switched_off,
       codex::trust_gap},
      {ProviderKind::OpenCode, opencode::opencode_dir, false, opencode::create, opencode::create_system},
      {ProviderKind::OpenClaw, [] { return under_home(".openclaw"); }, true, openclaw::create, nullptr},
      {ProviderKind::Copilot, copilot::copilot_dir, false, copilot::create, copilot::create_system,
       copilot::hooks_switched_off},
  };
  // Indexed by kind, like the rows.
  std::vector<std::unique_ptr<ProviderFactory>> factories(assistant_rows().size());
  for (const auto& entry : entries) {
    auto& slot = factories.at(static_cast<std::size_t>(entry.kind));
    slot = std::make_unique<AssistantFactory>(entry);
  }
  for (const auto& factory : factories) {
    if (!factory) throw Error("An assistant has no registry entry");
  }
  return factories;
}

}  // namespace

fs::path require_home() {
  auto home = common::home_dir();
  if (!home) throw Error("Unable to determine home directory. Ensure HOME environment variable is set");
  return *home;
}

// Words made only of letters, digits and _@%+=:,./- are returned unchanged. Anything else is
// wrapped in single quotes, with each embedded quote written as '\''. For example, /opt/my
// app/stelvane becomes '/opt/my app/stelvane', and it's becomes 'it'\''s'. An empty word becomes
// '' so it stays a word.
std::string shell_quote(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Names the user-installed executable; system_hook_command below names the root-owned one used by
// the managed layer.
std::string hook_command(std::string_view subcommand) {
  return fmt::format("{} {}", shell_quote(common::installed_executable_path().string()), subcommand);
}

std::string system_hook_command(std::string_view subcommand) {
  return fmt::format("{} {}", shell_quote(common::system_executable_path().string()), subcommand);
}

std::string_view layer_name(Layer layer) {
  switch (layer) {
    case Layer::User: return "user";
    case Layer::Project: return "project";
    case Layer::System: return "system";
  }
  // Reached only for a value outside the three enumerators.
  return "user";
}

// Produces compact output (indent -1) with ensure_ascii off. The replace handler substitutes
// U+FFFD for invalid UTF-8 instead of throwing; any other JSON exception is rethrown wrapped with
// the caller's failure message.
std::string answer_json(const nlohmann::ordered_json& answer, const char* failure) {
  try {
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    throw Error::wrap(failure, e);
  }
}

// An approval yields nothing. A block yields {"decision":"block","reason":...}, which is the shape
// judge checks in the generated scripts; the reason key is omitted when unset. ordered_json keeps
// decision as the first key.
std::optional<std::string> shared_answer(const HookDecision& decision) {
  if (!decision.blocked()) return std::nullopt;
  nlohmann::ordered_json answer;
  answer["decision"] = "block";
  if (decision.reason) answer["reason"] = *decision.reason;
  return answer_json(answer, "Failed to serialize hook response");
}

// Logs the outcome and passes the answer through unchanged; long answers are logged capped.
std::optional<std::string> logged_answer(const char* log_target, std::optional<std::string> answer) {
  auto& log = logging::get(log_target);
  if (!answer) {
    log.info("decision: approve (no output, exit 0)");
  } else {
    log.info("decision json: {}", logging::capped_text(*answer));
  }
  return answer;
}

std::optional<std::string> Provider::response(const HookDecision& decision) const {
  return response_for_kind(kind(), decision);
}

std::optional<std::string> answer_text(ProviderKind kind, const HookDecision& decision) {
  switch (assistant(kind).answer) {
    case AnswerFormat::Shared: return shared_answer(decision);
    case AnswerFormat::PreToolUse: return claudecode::answer(decision);
    case AnswerFormat::Cursor: return cursor::answer(decision);
    case AnswerFormat::Copilot: return copilot::answer(decision);
  }
  // Reached only for a format value outside the enumerators.
  return shared_answer(decision);
}

std::optional<std::string> response_for_kind(ProviderKind kind, const HookDecision& decision) {
  return logged_answer(assistant(kind).answer_log_target, answer_text(kind, decision));
}

// Stops at the first own hook. Any std::exception from building or listing the provider is
// swallowed, so the call never fails and reports the assistant as not hooked.
ProviderInfo ProviderFactory::detect() const {
  ProviderInfo info = discover();
  if (!info.detected) return info;
  try {
    const auto provider = create();
    for (const auto& entry : provider->list_hooks()) {
      if (is_own_hook(entry)) {
        info.hooks_installed = true;
        break;
      }
    }
  } catch (const std::exception&) {
    // A provider that cannot be built or read counts as not hooked.
  }
  return info;
}

// A function-local static, built on first use with thread-safe initialization. If build_registry
// throws, the next call tries again.
const std::vector<std::unique_ptr<ProviderFactory>>& registry() {
  static const auto factories = build_registry();
  return factories;
}

// Scans linearly and returns the first match.
const ProviderFactory* find_factory(std::string_view id) {
  for (const auto& factory : registry()) {
    if (factory->id() == id) return factory.get();
  }
  return nullptr;
}

// Relies on the slot-by-kind layout from build_registry; at() throws for a kind past the end.
std::unique_ptr<Provider> create_for_kind(ProviderKind kind) {
  return registry().at(static_cast<std::size_t>(kind))->create();
}

// hooks_installed is tested before detected. For example, with show_install_state true, a detected
// assistant without hooks is labelled "Name [available but not installed]". With
// show_install_state false, a detected assistant is labelled "[detected]" whatever its hooks.
std::string status_label(const ProviderInfo& info, bool show_install_state) {
  std::string_view state;
  if (show_install_state && info.hooks_installed) {
    state = "installed";
  } else if (!info.detected) {
    state = "not found";
  } else {
    state = show_install_state ? "available but not installed" : "detected";
  }
  return fmt::format("{} [{}]", info.display_name, state);
}

}  // namespace stelvane::assistants
