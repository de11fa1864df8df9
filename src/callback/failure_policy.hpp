#pragma once
// The one decision about a failure on the hook path: what the assistant is
// answered and how the run ends. The user's fail_open switch decides it. An
// assistant reads a crash or any exit status other than its own blocking code
// as "go ahead", so failing closed means answering with a block and exiting 0.

#include <optional>
#include <string>

#include "common/assistant.hpp"
#include "common/error.hpp"
#include "config/loader.hpp"

namespace stelvane::callback {

// What failed.
enum class Failure {
  // The hook client could not be created: nothing has been read yet.
  CloudSetup,
  // The cloud gave no verdict on a tool use (unreachable, refused, unreadable
  // answer, or not set up).
  Cloud,
  // An event or report could not be sent to the cloud; nothing waits for it.
  Report,
  // The event could be read but nests too deeply to be looked at.
  Unjudgeable,
  // Anything else once the configuration was read: the event could not be
  // read, the provider object could not be built, ...
  Hook,
  // The answer itself could not be written: nothing more can be.
  AnswerNotWritten,
};

// How a run goes on after a failure.
struct FailureOutcome {
  enum class Then {
    // Answer `decision` (for Cloud, as the verdict the event goes on with).
    Answer,
    // Go on as if nothing had failed (the cloud counting as unavailable).
    Continue,
    // End successfully without writing anything.
    EndQuietly,
    // End with the error: exit status 1.
    EndWithError,
  };
  Then then = Then::Continue;
  HookDecision decision;
  ProviderKind kind = ProviderKind::ClaudeCode;

  // The process exit status the outcome leads to.
  int exit_status() const { return then == Then::EndWithError ? 1 : 0; }
  // The text written to the assistant (its row's format); nothing for an
  // approval or an outcome that answers nothing.
  std::optional<std::string> answer_text() const;
};

// The outcome of `failure` (described by `error`) in a callback of `kind`;
// `answers` tells a callback that answers on standard output from Codex's
// notification, which is only reported. Logs the fail_open choice it made.
FailureOutcome failure_outcome(const config::Config& config, ProviderKind kind, bool answers, Failure failure,
                               const Error& error);

// The reason of a block that a failure caused: "{program} cloud failure
// ({message})" or "{program} hook failure ({chain})".
std::string failure_reason(Failure failure, const Error& error);

}  // namespace stelvane::callback
