#include "hooks/hook.hpp"

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <optional>

#include <nlohmann/json.hpp>

#include "cloud/query.hpp"
#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/json_input.hpp"
#include "config/loader.hpp"
#include "logging/capped.hpp"
#include "logging/log.hpp"
#include "providers/events.hpp"

namespace stelvane::hooks {

namespace {

spdlog::logger& log() { return logging::get("stelvane::hooks::hook"); }

// The hook client, or nothing when it cannot be created (the error is logged and,
// with fail_open off, returned through `failure`).
std::optional<cloud::query::HookClient> create_client(const config::Config& config, providers::ProviderKind kind,
                                                      std::optional<Error>& failure) {
  try {
    try {
      return cloud::query::create_hook_client(config, kind);
    } catch (const std::exception& e) {
      throw Error::wrap("Unable to initialize Cloud API", e);
    }
  } catch (const Error& e) {
    log().error("Unable to init cloud {}", e.message());
    if (config.user.fail_open) {
      log().debug("fail_open=true, allowing despite cloud init failure");
    } else {
      failure = e;
    }
    return std::nullopt;
  }
}

// The hook answers on a pipe the assistant may have closed: writing must fail
// with an error (reported, exit status 1) rather than kill the process.
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

// Large blocks (the event, its parsed text, the request body) are mapped and
// returned to the system as soon as they are freed; by default the allocator
// raises that threshold after the first free and keeps such blocks, which
// makes the hook's peak memory several times the event's size.
void map_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

// The block answer for a run that failed after the settings were read, with
// fail_open off.
void fail_closed(providers::ProviderKind kind, const Error& error) {
  log().debug("fail_open=false, blocking");
  providers::write_response_for_kind(
      kind, providers::HookDecision::block(fmt::format("{} hook failure ({})", build::kProgramName, error.chain())));
}

void require_organization(const config::Config& config, const char* debug_line) {
  if (config.org.oid.empty() || config.org.url.empty()) {
    log().debug(fmt::runtime(debug_line), config.org.oid, config.org.url);
    throw Error("not authorized");
  }
}

}  // namespace

void run_hook(providers::ProviderKind kind) {
  ignore_sigpipe();
  map_large_blocks();
  log().info("{} hook starting for provider: {}", build::kProgramName, providers::diagnostic_name(kind));
  config::Config config = config::load_config();
  log().debug("Config loaded: audit_tool_use={}, audit_prompts={}, fail_open={}, debug={}", config.user.audit_tool_use,
              config.user.audit_prompts, config.user.fail_open, config.user.debug);
  require_organization(config, "Organization not authorized (oid={}, url={})");
  log().debug("Organization authorized: oid={}", config.org.oid);

  // From here on the user's fail_open choice is known, and it decides every
  // outcome: an assistant reads a crash or any non-zero exit status other than
  // its own blocking code as "go ahead", so failing closed means answering with a
  // block and exiting 0.
  try {
    std::optional<Error> failure;
    std::optional<cloud::query::HookClient> client = create_client(config, kind, failure);
    if (!client && !failure) return;  // fail_open: nothing read, nothing written
    if (client) {
      log().debug("Cloud API initialized successfully");
      log().debug("Delegating to provider-specific IO handler");
    }
    std::unique_ptr<providers::Provider> provider = providers::create_for_kind(kind);
    providers::run_callback(*provider, client ? &*client : nullptr, config,
                            failure ? failure->message() : std::string());
  } catch (const providers::AnswerNotWritten&) {
    throw;  // the assistant is gone or its end is broken: no second answer
  } catch (const providers::EventTooDeep& e) {
    log().error("Unable to judge the event ({})", e.chain());
    if (config.user.fail_open) {
      log().debug("fail_open=true, allowing the event that could not be judged");
      providers::write_response_for_kind(kind, providers::HookDecision::approve());
      return;
    }
    fail_closed(kind, e);
  } catch (const std::exception& e) {
    if (config.user.fail_open) throw;
    const auto* error = dynamic_cast<const Error*>(&e);
    const Error failure = error != nullptr ? *error : Error(e.what());
    log().error("Hook failed ({})", logging::capped_text(failure.chain()));
    fail_closed(kind, failure);
  }
}

void run_codex_hook(const std::string& payload) {
  ignore_sigpipe();
  log().info("{} codex hook starting", build::kProgramName);
  log().debug("Codex receives payload via CLI argument (not stdin)");
  config::Config config = config::load_config();
  log().debug("Config loaded: audit_prompts={}, fail_open={}", config.user.audit_prompts, config.user.fail_open);
  if (config.org.oid.empty() || config.org.url.empty()) {
    log().debug("Organization not authorized, failing");
    throw Error("not authorized");
  }
  std::optional<Error> failure;
  std::optional<cloud::query::HookClient> client = create_client(config, providers::ProviderKind::Codex, failure);
  if (!client) {
    if (failure) throw *failure;
    return;
  }
  log().debug("Cloud API initialized successfully");
  log().info("Received JSON payload (length={})", payload.size());
  nlohmann::json event;
  try {
    event = common::json_input::parse(payload);
  } catch (const std::exception& e) {
    throw Error::wrap("Unable to deserialize JSON payload", e);
  }
  providers::log_payload_capture(event);
  auto start = std::chrono::steady_clock::now();
  if (config.user.audit_prompts) {
    log().debug("Sending Codex notification to cloud");
    try {
      cloud::query::notify(*client, std::move(event));
      log().debug("Cloud notification sent successfully");
    } catch (const std::exception& e) {
      log().error("Unable to notify cloud ({})", e.what());
    }
  } else {
    log().info("audit_prompts disabled, skipping cloud notification");
  }
  log().info("Codex hook completed in {}ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace stelvane::hooks
