// Cursor's hooks file: flat arrays of hook objects and a "version" member.

#include <gtest/gtest.h>

#include "support/provider_file_cases.hpp"

namespace stelvane::test {
namespace {

using S = Step;

// Unlike Copilot's entry, Cursor's uses the "command" key and always carries matcher "*".
const std::string kOurs = R"({"type": "command", "command": "@EXE@ cursor-callback", "matcher": "*"})";

// Install writes version 1 only when it is missing and never changes an existing one. Uninstall
// removes every entry whose command runs cursor-callback, whatever the program path, and keeps
// entries with no command and other hook types. Uninstall sorts its warnings three ways: no entry
// of ours in an array, a hook type that is not an array, and a hooks value that is not an object.
// A missing file or broken JSON is an error, not a warning.
const FileCase kCases[] = {
    {.name = "MissingDirectoryIsCreated",
     .before = std::nullopt,
     .directory = false,
     .steps = {{S::Install, "preToolUse"}},
     .after = R"({"version": 1, "hooks": {"preToolUse": [)" + kOurs + "]}}"},
    {.name = "VersionIsAddedButNeverChanged",
     .before = R"({"version": 2, "hooks": {}})",
     .steps = {{S::Install, "beforeSubmitPrompt"}},
     .after = R"({"version": 2, "hooks": {"beforeSubmitPrompt": [)" + kOurs + "]}}"},
    {.name = "MissingVersionIsWritten",
     .before = R"({"extra": [1]})",
     .steps = {{S::Install, "afterAgentResponse"}},
     .after = R"({"extra": [1], "version": 1, "hooks": {"afterAgentResponse": [)" + kOurs + "]}}"},
    {.name = "OursGoesFirst",
     .before = R"({"version": 1, "hooks": {"preToolUse": [{"command": "/opt/guard", "timeout": 3}]}})",
     .steps = {{S::Install, "preToolUse"}},
     .after =
         R"({"version": 1, "hooks": {"preToolUse": [)" + kOurs + R"(, {"command": "/opt/guard", "timeout": 3}]}})"},
    {.name = "SecondInstallLeavesOneHook",
     .before = std::nullopt,
     .steps = {{S::Install, "preToolUse"}, {S::Install, "preToolUse"}},
     .after = R"({"version": 1, "hooks": {"preToolUse": [)" + kOurs + "]}}",
     .warnings = {"preToolUse already exists in @FILE@"}},
    {.name = "RootNotAnObject",
     .before = "3",
     .steps = {{S::Install, "preToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected root of @FILE@ to be a JSON object"}},
    {.name = "HooksNotAnObject",
     .before = R"({"hooks": "x"})",
     .steps = {{S::Install, "preToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected 'hooks' field in @FILE@ to be an object"}},
    {.name = "HookTypeNotAnArray",
     .before = R"({"hooks": {"preToolUse": null}})",
     .steps = {{S::Install, "preToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected 'hooks.preToolUse' field in @FILE@ to be an array"}},
    {.name = "UninstallRemovesOnlyTheProgramsHooks",
     .before = R"({"version": 1, "hooks": {"preToolUse": [
        {"command": "/opt/guard"}, {"command": "@EXE@ cursor-callback", "matcher": "*"},
        {"command": "/old/stelvane cursor-callback"}, {"command": "stelvane-helper stelvane"}, {"matcher": "*"}],
        "beforeSubmitPrompt": [{"command": "@EXE@ cursor-callback"}]}})",
     .steps = {{S::Uninstall, "preToolUse"}},
     .after = R"({"version": 1, "hooks": {"preToolUse": [
        {"command": "/opt/guard"}, {"command": "stelvane-helper stelvane"}, {"matcher": "*"}],
        "beforeSubmitPrompt": [{"command": "@EXE@ cursor-callback"}]}})"},
    {.name = "UninstallKeepsEmptiedArray",
     .before = std::nullopt,
     .steps = {{S::Install, "afterAgentResponse"}, {S::Uninstall, "afterAgentResponse"}},
     .after = R"({"version": 1, "hooks": {"afterAgentResponse": []}})"},
    {.name = "UninstallWarnings",
     .before = R"({"hooks": {"preToolUse": [{"command": "/x"}], "beforeSubmitPrompt": {}}})",
     .steps = {{S::Uninstall, "preToolUse"}, {S::Uninstall, "beforeSubmitPrompt"}},
     .after = R"({"hooks": {"preToolUse": [{"command": "/x"}], "beforeSubmitPrompt": {}}})",
     .warnings = {"preToolUse hook not found in @FILE@", "No beforeSubmitPrompt hooks found in @FILE@"}},
    {.name = "UninstallWithoutHooksObject",
     .before = R"({"hooks": [1]})",
     .steps = {{S::Uninstall, "preToolUse"}},
     .after = R"({"hooks": [1]})",
     .warnings = {"No hooks found in @FILE@"}},
    {.name = "UninstallOfMissingFileFails",
     .before = std::nullopt,
     .steps = {{S::Uninstall, "preToolUse"}},
     .error = ExpectedError{"Unable to read @FILE@", "No such file or directory (os error 2)"}},
    {.name = "InvalidJson",
     .before = "{,}",
     .steps = {{S::Uninstall, "preToolUse"}},
     .error = ExpectedError{"Unable to parse JSON data in @FILE@", ""}},
};

// Parameterized over kCases; each run gets its own provider environment.
class CursorFile : public ProviderEnv, public ::testing::WithParamInterface<FileCase> {};

// All cases act on the user-level ~/.cursor/hooks.json.
TEST_P(CursorFile, Case) { run_file_case(*this, {"cursor", home() / ".cursor" / "hooks.json"}, GetParam()); }

// Instances are named after each case, so a failing row is easy to find.
INSTANTIATE_TEST_SUITE_P(Cases, CursorFile, ::testing::ValuesIn(kCases), [](const auto& p) { return p.param.name; });

class Cursor : public ProviderEnv {};

TEST_F(Cursor, ListUsesTheHooksMatcherOrWildcard) {
  // The file mixes a plain entry, one with a matcher, one without a command, a bare number, and a
  // hook type whose value is an object instead of an array.
  write_file(
      home() / ".cursor" / "hooks.json",
      R"({"hooks": {"preToolUse": [{"command": "/a"}, {"command": "/b", "matcher": "Shell"}, {"matcher": "x"}, 7],
                 "stop": {"command": "/c"}}})");
  std::vector<std::string> seen;
  for (const auto& h : create("cursor")->list_hooks()) seen.push_back(h.hook_type + "|" + h.matcher + "|" + h.command);
  // Only object entries that have a command are listed. The entry's matcher is used if it has one,
  // else "*". The object under "stop" adds nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"preToolUse|*|/a", "preToolUse|Shell|/b"}));
}

}  // namespace
}  // namespace stelvane::test
