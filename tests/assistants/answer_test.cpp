// The answers written to an assistant on standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "support/provider_fixture.hpp"

namespace stelvane::test {
namespace {

using assistants::HookDecision;

// Standard output redirected to a file for the duration of `f`.
template <class F>
std::string capture_stdout(F&& f, const fs::path& file) {
  // The flush before the swap keeps text already buffered for the real stdout out of the capture
  // file. The dup keeps a descriptor so stdout can be restored afterwards.
  std::fflush(stdout);
  const int saved = ::dup(1);
  // O_TRUNC empties the file on each call, so reusing one path across loop iterations captures
  // only that call's output.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  // If f throws, stdout is flushed and restored before the exception is rethrown, so the test's
  // later output does not stay redirected into the file.
  try {
    f();
  } catch (...) {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    throw;
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // The file is read only after the final flush, so everything f wrote through stdio has reached
  // it.
  return read_file(file);
}

class Answers : public ProviderEnv {};

// The provider's answer for `decision`, written as a callback writes it.
void answer(assistants::Provider& provider, const HookDecision& decision) {
  // When the provider returns no text, as for an approval, nothing is written. That is why approve
  // cases expect an empty capture.
  if (const auto text = provider.response(decision)) cli::write_answer(*text);
}

// Each case gives a provider id, a decision and the exact bytes expected on stdout. The info log
// must then hold exactly one line: the echoed JSON for a block, or the approve message otherwise.
TEST_F(Answers, BlockJsonOrNothing) {
  const std::tuple<std::string, HookDecision, std::string> cases[] = {
      {"claude-code", HookDecision::approve(), ""},
      {"claude-code", HookDecision::block("Command blocked by policy. \"rm\"\nno"),
       R"({"decision":"block","reason":"Command blocked by policy. \"rm\"\nno","hookSpecificOutput":)"
       R"({"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"Command blocked by policy. \"rm\"\nno"}})"},
      // Claude Code and Codex refuse a deny without a reason in hookSpecificOutput.
      {"claude-code", HookDecision::block(std::nullopt),
       R"({"decision":"block","hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"Blocked by stelvane policy"}})"},
      {"gemini-cli", HookDecision::block(std::nullopt), R"({"decision":"block"})"},
      // A reason cut inside a UTF-8 sequence (from an error message) still blocks.
      {"claude-code", HookDecision::block("cut \xC3"),
       "{\"decision\":\"block\",\"reason\":\"cut \xEF\xBF\xBD\",\"hookSpecificOutput\":{\"hookEventName\":"
       "\"PreToolUse\",\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"cut \xEF\xBF\xBD\"}}"},
      {"gemini-cli", HookDecision::block("x"), R"({"decision":"block","reason":"x"})"},
      {"opencode", HookDecision::block("ü"), R"({"decision":"block","reason":"ü"})"},
      {"openclaw", HookDecision::block(""), R"({"decision":"block","reason":""})"},
      {"codex", HookDecision::block("y"),
       R"({"decision":"block","reason":"y","hookSpecificOutput":{"hookEventName":"PreToolUse",)"
       R"("permissionDecision":"deny","permissionDecisionReason":"y"}})"},
  };
  for (const auto& [id, decision, expected] : cases) {
    // The log is cleared on each iteration so logged("info") holds only this case's line.
    clear_log();
    auto provider = create(id);
    EXPECT_EQ(capture_stdout([&] { answer(*provider, decision); }, root() / "out"), expected) << id;
    const std::string line =
        decision.blocked() ? "decision json: " + expected : "decision: approve (no output, exit 0)";
    EXPECT_EQ(logged("info"), std::vector<std::string>{line}) << id;
  }
}

// Cursor reads "permission" and the two messages on preToolUse and "continue" on
// beforeSubmitPrompt; a block of an event that could not be read carries both.
TEST_F(Answers, CursorAnswersWithPermissionAndMessages) {
  // One provider is reused across all cases. Each case also checks that answer_text for the Cursor
  // kind gives the same text as the written answer, with an approval's nullopt mapped to "" by
  // value_or.
  auto provider = create("cursor");
  // Copies the decision and sets the hook event it answers, because Cursor's answer depends on it.
  // Both beforeSubmitPrompt and an unknown (nullopt) event add "continue":false.
  auto on = [](HookDecision d, std::optional<std::string> event) {
    d.hook_event = std::move(event);
    return d;
  };
  const std::pair<HookDecision, std::string> cases[] = {
      {on(HookDecision::approve(), "preToolUse"), ""},
      {on(HookDecision::block("no rm"), "preToolUse"),
       R"({"decision":"block","reason":"no rm","permission":"deny","user_message":"no rm","agent_message":"no rm"})"},
      {on(HookDecision::block(std::nullopt), "preToolUse"), R"({"decision":"block","permission":"deny"})"},
      {on(HookDecision::block("x"), "beforeSubmitPrompt"),
       R"({"decision":"block","reason":"x","permission":"deny","user_message":"x","agent_message":"x",)"
       R"("continue":false})"},
      {on(HookDecision::block("x"), std::nullopt),
       R"({"decision":"block","reason":"x","permission":"deny","user_message":"x","agent_message":"x",)"
       R"("continue":false})"},
  };
  for (const auto& [decision, expected] : cases) {
    clear_log();
    EXPECT_EQ(capture_stdout([&] { answer(*provider, decision); }, root() / "out"), expected);
    EXPECT_EQ(assistants::answer_text(assistants::ProviderKind::Cursor, decision).value_or(""), expected);
  }
}

// Copilot's answer carries only permissionDecision and its reason. A block without a reason gets
// the same default text that claude-code uses.
TEST_F(Answers, CopilotAnswersWithAPermissionDecision) {
  auto provider = create("copilot");
  const std::pair<HookDecision, std::string> cases[] = {
      {HookDecision::approve(), ""},
      {HookDecision::block("no rm"), R"({"permissionDecision":"deny","permissionDecisionReason":"no rm"})"},
      {HookDecision::block(std::nullopt),
       R"({"permissionDecision":"deny","permissionDecisionReason":"Blocked by stelvane policy"})"},
  };
  for (const auto& [decision, expected] : cases) {
    clear_log();
    EXPECT_EQ(capture_stdout([&] { answer(*provider, decision); }, root() / "out"), expected);
    const std::string line =
        decision.blocked() ? "decision json: " + expected : "decision: approve (no output, exit 0)";
    EXPECT_EQ(logged("info"), std::vector<std::string>{line});
  }
}

TEST_F(Answers, AnUnwritableStandardOutputIsAnError) {
  // /dev/full fails every write, so the answer fails either while writing or while flushing.
  // Either message is accepted, because where stdio buffers the bytes decides which step reports
  // the failure.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* id : {"claude-code", "copilot"}) {
    auto provider = create(id);
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open("/dev/full", O_WRONLY);
    ::dup2(fd, 1);
    ::close(fd);
    std::optional<Error> failure;
    try {
      answer(*provider, HookDecision::block("r"));
    } catch (const Error& e) {
      failure = e;
    }
    // The error flag is cleared both before and after the flush that discards the leftover bytes,
    // so stdout is usable again once descriptor 1 is restored.
    std::clearerr(stdout);
    std::fflush(stdout);  // drops what is left in the buffer
    std::clearerr(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // The assertion comes only after stdout is restored, so a failure report goes to the real
    // standard output and not to /dev/full.
    ASSERT_TRUE(failure.has_value()) << id;
    EXPECT_TRUE(failure->message() == "Failed to flush hook response" ||
                failure->message() == "Failed to write hook response to stdout")
        << failure->chain();
  }
}

}  // namespace
}  // namespace stelvane::test
