#pragma once
// The callbacks' pipeline: from an assistant's call of a callback subcommand to
// the end of the run. One path for every assistant: read the event, get a
// verdict from a verdict source (the organization's cloud, or a cloud that is
// unavailable and fails open or closed), write the answer.

#include <functional>
#include <string>
#include <string_view>

#include "common/assistant.hpp"
#include "config/loader.hpp"

namespace stelvane::callback {

// Delivers an answer to the assistant (the front end writes it to standard
// output). Throws Error when it cannot: no second answer is tried then.
using AnswerWriter = std::function<void(std::string_view)>;

// Every callback except Codex's notification: the event comes on standard input
// and the answer, when there is one, goes to `write`. `config` is the run's
// loading of config.json; its error ends the run. Throws Error for the runs that
// must end with status 1.
void run_hook(ProviderKind kind, const config::LoadedConfig& config, const AnswerWriter& write);

// A hook that passes the event as an argument (Codex's notification) expects no
// answer: the same path, with the event only reported to the cloud.
void run_argument_hook(ProviderKind kind, const std::string& payload, const config::LoadedConfig& config);

}  // namespace stelvane::callback
