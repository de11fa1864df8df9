#include "callback/failure_policy.hpp"

#include <fmt/format.h>

#include "assistants/registry.hpp"
#include "common/build_info.hpp"
#include "logging/log.hpp"

namespace stelvane::callback {

namespace {

spdlog::logger& log() { return logging::get("stelvane::hooks::hook"); }

FailureOutcome outcome(FailureOutcome::Then then, ProviderKind kind, HookDecision decision = {}) {
  return {then, std::move(decision), kind};
}

}  // namespace

std::string failure_reason(Failure failure, const Error& error) {
  // The cloud's own failures name only their top-level message; the chain of a
  // hook failure tells what went wrong where.
  if (failure == Failure::Cloud) return fmt::format("{} cloud failure ({})", build::kProgramName, error.message());
  return fmt::format("{} hook failure ({})", build::kProgramName, error.chain());
}

std::optional<std::string> FailureOutcome::answer_text() const {
  if (then != Then::Answer) return std::nullopt;
  return assistants::answer_text(kind, decision);
}

FailureOutcome failure_outcome(const config::Config& config, ProviderKind kind, bool answers, Failure failure,
                               const Error& error) {
  using Then = FailureOutcome::Then;
  const bool open = config.user.fail_open;
  switch (failure) {
    case Failure::CloudSetup:
      if (open) {
        log().debug("fail_open=true, allowing despite cloud init failure");
        return outcome(Then::EndQuietly, kind);
      }
      // A callback that answers meets the unavailable cloud event by event:
      // tool uses are blocked, reports approved.
      return outcome(answers ? Then::Continue : Then::EndWithError, kind);
    case Failure::Cloud:
      if (open) return outcome(Then::Answer, kind, HookDecision::approve());
      return outcome(Then::Answer, kind, HookDecision::block(failure_reason(failure, error)));
    case Failure::Report: return outcome(Then::Continue, kind);
    case Failure::Unjudgeable:
      if (open) {
        log().debug("fail_open=true, allowing the event that could not be judged");
        return outcome(Then::Answer, kind, HookDecision::approve());
      }
      break;
    case Failure::Hook:
      if (open) return outcome(Then::EndWithError, kind);
      break;
    case Failure::AnswerNotWritten: return outcome(Then::EndWithError, kind);
  }
  log().debug("fail_open=false, blocking");
  return outcome(Then::Answer, kind, HookDecision::block(failure_reason(failure, error)));
}

}  // namespace stelvane::callback
