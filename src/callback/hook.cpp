#include "callback/hook.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "assistants/events.hpp"
#include "assistants/registry.hpp"
#include "callback/failure_policy.hpp"
#include "cloud/query.hpp"
#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/json_input.hpp"
#include "logging/capped.hpp"
#include "logging/log.hpp"
#include "platform/memory.hpp"

namespace stelvane::callback {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

spdlog::logger& log() { return logging::get("stelvane::hooks::hook"); }
// The handling of one event logs on the target it has always used.
spdlog::logger& event_log() { return logging::get("stelvane::providers"); }

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The answer could not be written; nothing more can be written either.
class AnswerNotWritten : public Error {
 public:
  explicit AnswerNotWritten(Error error) : Error(std::move(error)) {}
};

// Any failure as the program's error.
Error as_error(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error != nullptr ? *error : Error(e.what());
}

// How a run's event arrives: on standard input, answered on standard output; or
// as Codex's argument, only reported.
struct Source {
  ProviderKind kind;
  const std::string* argument = nullptr;  // set for Codex's notification
  const AnswerWriter* write = nullptr;    // set when the event is answered

  bool answers() const { return argument == nullptr; }
};

// The failure policy's outcome for this run.
FailureOutcome outcome_of(const Source& source, const config::Config& config, Failure failure, const Error& error) {
  return failure_outcome(config, source.kind, source.answers(), failure, error);
}

// Where verdicts come from: the organization's cloud through the hook client or,
// when that client could not be created, an unavailable cloud, which meets the
// fail_open rule exactly as a cloud that failed.
class VerdictSource {
 public:
  VerdictSource(const Source& source, const config::Config& config, std::optional<cloud::query::HookClient> client,
                std::string unavailable)
      : source_(source), config_(config), client_(std::move(client)), unavailable_(std::move(unavailable)) {}

  bool available() const { return client_.has_value(); }

  // The verdict on a tool use; a cloud that failed gets the failure policy's
  // answer. Never throws.
  HookDecision authorize(const json& payload) const {
    std::optional<Error> failure;
    try {
      if (client_) return assistants::authorize_tool_use(*client_, payload);
      failure = Error(unavailable_);
    } catch (const std::exception& e) {
      failure = as_error(e);
    }
    event_log().error("cloud failed ({})", logging::capped_text(failure->message()));
    return outcome_of(source_, config_, Failure::Cloud, *failure).decision;
  }

  // Reports an event. Throws Error when it could not be sent.
  void notify(json payload) const {
    if (!client_) throw Error(unavailable_);
    cloud::query::notify(*client_, std::move(payload));
  }

 private:
  const Source& source_;
  const config::Config& config_;
  std::optional<cloud::query::HookClient> client_;
  std::string unavailable_;
};

// The hook answers on a pipe the assistant may have closed: writing must fail
// with an error (reported, exit status 1) rather than kill the process.
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// Large blocks (the event, its parsed text, the request body) are mapped and
// returned to the system as soon as they are freed; by default the allocator
// raises that threshold after the first free and keeps such blocks, which
// makes the hook's peak memory several times the event's size.
void map_large_blocks() { platform::return_large_blocks_on_free(); }

void log_start(const Source& source) {
  if (source.answers()) {
    log().info("{} hook starting for provider: {}", build::kProgramName, diagnostic_name(source.kind));
  } else {
    log().info("{} codex hook starting", build::kProgramName);
    log().debug("Codex receives payload via CLI argument (not stdin)");
  }
}

void log_config(const Source& source, const config::Config& config) {
  if (source.answers()) {
    log().debug("Config loaded: audit_tool_use={}, audit_prompts={}, fail_open={}, debug={}",
                config.user.audit_tool_use, config.user.audit_prompts, config.user.fail_open, config.user.debug);
  } else {
    log().debug("Config loaded: audit_prompts={}, fail_open={}", config.user.audit_prompts, config.user.fail_open);
  }
}

// Every callback needs the team's hook URL.
void require_organization(const Source& source, const config::Config& config) {
  if (!config.org.oid.empty() && !config.org.url.empty()) {
    if (source.answers()) log().debug("Organization authorized: oid={}", config.org.oid);
    return;
  }
  if (source.answers()) {
    log().debug("Organization not authorized (oid={}, url={})", config.org.oid,
                cloud::query::redact_hook_url(config.org.url));
  } else {
    log().debug("Organization not authorized, failing");
  }
  throw Error("not authorized");
}

// The verdict source of the run. The client that cannot be created is logged;
// with fail_open on the run ends there (nothing read, nothing written: nullopt),
// with it off the cloud counts as unavailable.
std::optional<VerdictSource> verdict_source(const Source& source, const config::Config& config) {
  std::optional<Error> failure;
  try {
    return VerdictSource(source, config, cloud::query::create_hook_client(config, source.kind), {});
  } catch (const std::exception& e) {
    failure = Error::wrap("Unable to initialize Cloud API", e);
  }
  log().error("Unable to init cloud {}", failure->message());
  switch (outcome_of(source, config, Failure::CloudSetup, *failure).then) {
    case FailureOutcome::Then::EndQuietly: return std::nullopt;
    case FailureOutcome::Then::EndWithError: throw *failure;
    default: return VerdictSource(source, config, std::nullopt, failure->message());
  }
}

// The event: Codex's argument, or standard input (nothing when it is empty).
std::optional<json> read_event(const Source& source) {
  if (source.answers()) return assistants::read_event();
  log().info("Received JSON payload (length={})", source.argument->size());
  try {
    return common::json_input::parse(*source.argument);
  } catch (const std::exception& e) {
    throw Error::wrap("Unable to deserialize JSON payload", e);
  }
}

// Codex's notification: reported when audit_prompts is on, never answered.
void report_codex_event(const Source& source, const VerdictSource& verdicts, const config::Config& config,
                        json payload) {
  assistants::log_payload_capture(payload);
  const auto start = Clock::now();
  if (config.user.audit_prompts) {
    log().debug("Sending Codex notification to cloud");
    try {
      verdicts.notify(std::move(payload));
      log().debug("Cloud notification sent successfully");
    } catch (const std::exception& e) {
      log().error("Unable to notify cloud ({})", e.what());
      outcome_of(source, config, Failure::Report, as_error(e));  // nothing waits for it: go on
    }
  } else {
    log().info("audit_prompts disabled, skipping cloud notification");
  }
  log().info("Codex hook completed in {}ms", elapsed_ms(start));
}

// An event read from standard input: a tool use about to happen waits for the
// verdict; anything else is reported and approved. The provider writes the
// answer in its assistant's format.
void answer_event(const Source& source, assistants::Provider& provider, const VerdictSource& verdicts,
                  const config::Config& config, json payload) {
  auto& logger = event_log();
  assistants::log_payload_capture(payload);
  const auto start = Clock::now();

  HookDecision decision;
  std::optional<std::string> event_name = assistants::hook_event_name(payload);
  if (assistants::needs_verdict(payload)) {
    logger.debug("Processing as TOOL_USE event");
    logger.debug("Config: audit_tool_use={}, fail_open={}", config.user.audit_tool_use, config.user.fail_open);
    if (config.user.audit_tool_use) {
      logger.debug("Sending tool_use to cloud for authorization");
      decision = verdicts.authorize(payload);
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
      try {
        // An unavailable cloud needs no transcript read.
        verdicts.notify(verdicts.available() ? assistants::enrich_stop_event(std::move(payload)) : json());
        logger.debug("Cloud notification sent successfully");
      } catch (const std::exception& e) {
        logger.error("Unable to notify cloud ({})", logging::capped_text(e.what()));
        outcome_of(source, config, Failure::Report, as_error(e));  // prompts are always approved
      }
    } else {
      logger.info("audit_prompts disabled, skipping cloud notification");
    }
    logger.debug("Writing approve response to stdout (prompts always approved)");
    decision = HookDecision::approve();
  }
  decision.hook_event = std::move(event_name);
  try {
    if (const auto text = provider.response(decision)) (*source.write)(*text);
  } catch (const Error& e) {
    throw AnswerNotWritten(e);
  }
  logger.info("Hook completed in {}ms", elapsed_ms(start));
}

// Ends a run that failed after the settings were read as the failure policy
// says: an answer written (exit status 0), or the error (exit status 1).
void fail(const Source& source, const config::Config& config, Failure failure, const Error& error) {
  const FailureOutcome outcome = outcome_of(source, config, failure, error);
  if (outcome.then == FailureOutcome::Then::EndWithError) throw error;
  if (outcome.then == FailureOutcome::Then::Answer) {
    if (const auto text = assistants::response_for_kind(source.kind, outcome.decision)) (*source.write)(*text);
  }
}

// The event of a callback that answers, from reading to answering. From here on
// the user's fail_open choice is known, and the failure policy decides every
// outcome.
void answer(const Source& source, const VerdictSource& verdicts, const config::Config& config) {
  try {
    if (verdicts.available()) {
      log().debug("Cloud API initialized successfully");
      log().debug("Delegating to provider-specific IO handler");
    }
    std::unique_ptr<assistants::Provider> provider = assistants::create_for_kind(source.kind);
    std::optional<json> event = read_event(source);
    if (!event) return;
    answer_event(source, *provider, verdicts, config, std::move(*event));
  } catch (const AnswerNotWritten& e) {
    // The assistant is gone or its end is broken: no second answer.
    fail(source, config, Failure::AnswerNotWritten, e);
  } catch (const assistants::EventTooDeep& e) {
    log().error("Unable to judge the event ({})", e.chain());
    fail(source, config, Failure::Unjudgeable, e);
  } catch (const std::exception& e) {
    const Error failure = as_error(e);
    if (!config.user.fail_open) log().error("Hook failed ({})", logging::capped_text(failure.chain()));
    fail(source, config, Failure::Hook, failure);
  }
}

// The one path of every callback.
void run(const Source& source, const config::LoadedConfig& loaded) {
  ignore_sigpipe();
  if (source.answers()) map_large_blocks();
  log_start(source);
  const config::Config& config = loaded.get();
  log_config(source, config);
  require_organization(source, config);

  std::optional<VerdictSource> verdicts = verdict_source(source, config);
  if (!verdicts) return;  // fail_open: nothing read, nothing written
  if (source.answers()) {
    answer(source, *verdicts, config);
    return;
  }
  log().debug("Cloud API initialized successfully");
  std::optional<json> event = read_event(source);
  report_codex_event(source, *verdicts, config, std::move(*event));
}

}  // namespace

void run_hook(ProviderKind kind, const config::LoadedConfig& config, const AnswerWriter& write) {
  run(Source{kind, nullptr, &write}, config);
}

void run_argument_hook(ProviderKind kind, const std::string& payload, const config::LoadedConfig& config) {
  run(Source{kind, &payload}, config);
}

}  // namespace stelvane::callback
