// The hook path's one failure policy: for each failure, with fail_open on and
// off, what the assistant is answered and the exit status the run ends with.

#include "callback/failure_policy.hpp"

#include <gtest/gtest.h>

#include "config/loader.hpp"

namespace stelvane::test {
namespace {

using callback::Failure;
using Then = callback::FailureOutcome::Then;

struct PolicyCase {
  Failure failure;
  bool fail_open;
  bool answers;  // false: Codex's notification, which is only reported
  Then then;
  const char* answer;  // the text written (Claude Code's format), "" for none
};

const std::string kHookBlock =
    R"x({"decision":"block","reason":"stelvane hook failure (top: cause)","hookSpecificOutput":{"hookEventName":)x"
    R"x("PreToolUse","permissionDecision":"deny","permissionDecisionReason":"stelvane hook failure (top: cause)"}})x";
const std::string kCloudBlock =
    R"x({"decision":"block","reason":"stelvane cloud failure (top)","hookSpecificOutput":{"hookEventName":)x"
    R"x("PreToolUse","permissionDecision":"deny","permissionDecisionReason":"stelvane cloud failure (top)"}})x";

TEST(FailurePolicy, FailOpenDecidesEveryFailureOnTheHookPath) {
  const PolicyCase cases[] = {
      // The client cannot be created: fail_open ends quietly; otherwise a callback
      // that answers meets an unavailable cloud event by event, Codex's
      // notification ends with the error.
      {Failure::CloudSetup, true, true, Then::EndQuietly, ""},
      {Failure::CloudSetup, true, false, Then::EndQuietly, ""},
      {Failure::CloudSetup, false, true, Then::Continue, ""},
      {Failure::CloudSetup, false, false, Then::EndWithError, ""},
      // The cloud gives no verdict: approve, or block naming the cloud's message.
      {Failure::Cloud, true, true, Then::Answer, ""},
      {Failure::Cloud, false, true, Then::Answer, kCloudBlock.c_str()},
      // A report that could not be sent changes nothing.
      {Failure::Report, true, true, Then::Continue, ""},
      {Failure::Report, false, false, Then::Continue, ""},
      // An event too deep to judge: approved, or blocked with the whole chain.
      {Failure::Unjudgeable, true, true, Then::Answer, ""},
      {Failure::Unjudgeable, false, true, Then::Answer, kHookBlock.c_str()},
      // Any other failure: exit 1 (the assistant goes ahead), or a block.
      {Failure::Hook, true, true, Then::EndWithError, ""},
      {Failure::Hook, false, true, Then::Answer, kHookBlock.c_str()},
      // No answer can follow an answer that could not be written.
      {Failure::AnswerNotWritten, true, true, Then::EndWithError, ""},
      {Failure::AnswerNotWritten, false, true, Then::EndWithError, ""},
  };
  const Error error("top", {"cause"});
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.failure) << " fail_open=" << c.fail_open
                                    << " answers=" << c.answers);
    config::Config config;
    config.user.fail_open = c.fail_open;
    const callback::FailureOutcome outcome =
        callback::failure_outcome(config, ProviderKind::ClaudeCode, c.answers, c.failure, error);
    EXPECT_EQ(outcome.then, c.then);
    EXPECT_EQ(outcome.exit_status(), c.then == Then::EndWithError ? 1 : 0);
    EXPECT_EQ(outcome.answer_text().value_or(""), c.answer);
  }
}

// The answer comes in the format of the assistant the callback serves.
TEST(FailurePolicy, TheBlockIsWrittenInTheAssistantsFormat) {
  config::Config config;
  config.user.fail_open = false;
  const auto outcome = callback::failure_outcome(config, ProviderKind::Copilot, true, Failure::Hook, Error("broken"));
  EXPECT_EQ(outcome.answer_text().value_or(""),
            R"x({"permissionDecision":"deny","permissionDecisionReason":"stelvane hook failure (broken)"})x");
}

}  // namespace
}  // namespace stelvane::test
