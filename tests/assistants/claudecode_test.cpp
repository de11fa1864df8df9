// Claude Code's settings file: hook type -> matcher groups -> hook objects.

#include <gtest/gtest.h>

#include "support/provider_file_cases.hpp"

namespace stelvane::test {
namespace {

using S = Step;

// The hook object the program installs. @EXE@ stands for the executable path here, as @FILE@
// stands for the settings file in messages.
const char* const kOurs = R"({"type": "command", "command": "@EXE@ claude-callback"})";

// Returns a std::string so the raw literal can be joined with + into the expected texts below.
std::string ours() { return kOurs; }

// Each case gives the settings text before (nullopt means no file, and directory false also leaves
// ~/.claude absent), the install and uninstall steps in order, then either the text after or the
// expected error with its first cause, plus the warnings. Together the cases pin the merge rules:
// our hook goes first in the wildcard group; a wildcard group is added at the front when none
// exists; entries of other shapes such as "junk" or a numeric matcher are kept untouched; a
// repeated install only warns; and an uninstall that finds "hooks" as an array still rewrites the
// file.
const FileCase kCases[] = {
    {.name = "MissingDirectoryIsCreated",
     .before = std::nullopt,
     .directory = false,
     .steps = {{S::Install, "PreToolUse"}},
     .after = R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [)" + ours() + "]}]}}"},
    {.name = "MissingFileIsCreated",
     .before = std::nullopt,
     .steps = {{S::Install, "PreToolUse"}, {S::Install, "UserPromptSubmit"}, {S::Install, "Stop"}},
     .after = R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [)" + ours() +
              R"(]}], "Stop": [{"matcher": "*", "hooks": [)" + ours() +
              R"(]}], "UserPromptSubmit": [{"matcher": "*", "hooks": [)" + ours() + "]}]}}"},
    {.name = "OtherToolsHooksStayAfterOurs",
     .before = R"({"hooks": {"PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "/opt/guard check"}]},
        {"matcher": "*", "hooks": [{"type": "command", "command": "/opt/audit log", "timeout": 5}]}]}})",
     .steps = {{S::Install, "PreToolUse"}},
     .after = R"({"hooks": {"PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "/opt/guard check"}]},
        {"matcher": "*", "hooks": [)" +
              ours() + R"(, {"type": "command", "command": "/opt/audit log", "timeout": 5}]}]}})"},
    {.name = "WildcardGroupComesFirstWhenMissing",
     .before = R"({"hooks": {"Stop": [{"matcher": "Bash", "hooks": []}, "junk", {"matcher": 3}]}})",
     .steps = {{S::Install, "Stop"}},
     .after = R"({"hooks": {"Stop": [{"matcher": "*", "hooks": [)" + ours() +
              R"(]}, {"matcher": "Bash", "hooks": []}, "junk", {"matcher": 3}]}})"},
    {.name = "SecondInstallLeavesOneHook",
     .before = "{}\n",
     .steps = {{S::Install, "PreToolUse"}, {S::Install, "PreToolUse"}},
     .after = R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [)" + ours() + "]}]}}",
     .warnings = {"PreToolUse already exist in @FILE@"}},
    {.name = "ForeignMembersSurviveInstallAndUninstall",
     .before = R"({"permissions": {"allow": ["Bash:ls"], "deny": []}, "model": "opus",
        "hooks": {"Stop": [{"matcher": "*", "hooks": [{"type": "command", "command": "/opt/audit", "x": {"b": 1, "a": 2}}], "note": "keep"}]}})",
     .steps = {{S::Install, "Stop"}, {S::Uninstall, "Stop"}},
     .after = R"({"model": "opus", "permissions": {"allow": ["Bash:ls"], "deny": []
}
, "hooks" : {
  "Stop" : [ {
    "matcher" : "*",
    "hooks" : [ {"type" : "command", "command" : "/opt/audit", "x" : {"a" : 2, "b" : 1}} ],
    "note" : "keep"
  } ]
}
})"},
    {.name = "RootNotAnObject",
     .before = "[1, 2]",
     .steps = {{S::Install, "PreToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected root of @FILE@ to be a JSON object"}},
    {.name = "HooksNotAnObject",
     .before = R"({"hooks": []})",
     .steps = {{S::Install, "PreToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected 'hooks' field in @FILE@ to be an object"}},
    {.name = "HookTypeNotAnArray",
     .before = R"({"hooks": {"PreToolUse": {"matcher": "*"}}})",
     .steps = {{S::Install, "PreToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected 'hooks.PreToolUse' field in @FILE@ to be an array"}},
    {.name = "WildcardHooksNotAnArray",
     .before = R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": "none"}]}})",
     .steps = {{S::Install, "PreToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@",
                            "Expected 'hooks' array in wildcard matcher for PreToolUse in @FILE@"}},
    {.name = "InvalidJson",
     .before = R"({"hooks": )",
     .steps = {{S::Install, "PreToolUse"}},
     .error = ExpectedError{"Unable to parse JSON data in @FILE@", ""}},
    {.name = "UninstallRemovesOnlyTheProgramsHooks",
     .before = R"({"hooks": {"PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "@EXE@ claude-callback"}]},
        {"matcher": "*", "hooks": [
          {"type": "command", "command": "/opt/audit log"},
          {"type": "command", "command": "@EXE@ claude-callback"},
          {"type": "command", "command": "/old/bin/stelvane claude-callback"},
          {"type": "command", "command": "/usr/bin/stelvane-old claude-callback"},
          {"type": "command", "command": "   "},
          {"type": "command"}]},
        {"matcher": "*", "hooks": [{"type": "command", "command": "@EXE@ claude-callback"}]}]}})",
     .steps = {{S::Uninstall, "PreToolUse"}},
     .after = R"({"hooks": {"PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "@EXE@ claude-callback"}]},
        {"matcher": "*", "hooks": [
          {"type": "command", "command": "/opt/audit log"},
          {"type": "command", "command": "/usr/bin/stelvane-old claude-callback"},
          {"type": "command", "command": "   "},
          {"type": "command"}]},
        {"matcher": "*", "hooks": [{"type": "command", "command": "@EXE@ claude-callback"}]}]}})"},
    {.name = "UninstallKeepsEmptiedGroupAndArray",
     .before = std::nullopt,
     .steps = {{S::Install, "Stop"}, {S::Uninstall, "Stop"}},
     .after = R"({"hooks": {"Stop": [{"matcher": "*", "hooks": []}]}})"},
    {.name = "UninstallWithHooksAsArrayRewritesFile",
     .before = R"({"b": 1,   "hooks": [], "a": 2})",
     .steps = {{S::Uninstall, "Stop"}},
     .after = R"({"a": 2, "b": 1, "hooks": []})",
     .warnings = {"No hooks found in @FILE@"}},
    {.name = "UninstallWarnings",
     .before = R"({"hooks": {"Stop": [{"matcher": "Bash", "hooks": []}], "PreToolUse": [{"matcher": "*"}],
        "UserPromptSubmit": [{"matcher": "*", "hooks": [{"type": "command", "command": "/opt/x"}]}]}})",
     .steps = {{S::Uninstall, "Stop"},
               {S::Uninstall, "PreToolUse"},
               {S::Uninstall, "UserPromptSubmit"},
               {S::Uninstall, "Notification"}},
     .after = R"({"hooks": {"Stop": [{"matcher": "Bash", "hooks": []}], "PreToolUse": [{"matcher": "*"}],
        "UserPromptSubmit": [{"matcher": "*", "hooks": [{"type": "command", "command": "/opt/x"}]}]}})",
     .warnings = {"No wildcard matcher found for Stop in @FILE@",
                  "No hooks array found in wildcard matcher for PreToolUse in @FILE@",
                  "UserPromptSubmit hook not found in @FILE@", "No Notification hooks found in @FILE@"}},
    {.name = "UninstallOfMissingFileFails",
     .before = std::nullopt,
     .steps = {{S::Uninstall, "Stop"}},
     .error = ExpectedError{"Unable to read @FILE@", "No such file or directory (os error 2)"}},
};

// The after texts vary in spacing and key order, while the exact byte layout of a written file is
// pinned by NewFileIsWrittenInTheProgramsLayout.
class ClaudeCodeFile : public ProviderEnv, public ::testing::WithParamInterface<FileCase> {};

// The uninstall cases show that only the first wildcard group is edited. Our command under Bash
// and in a later wildcard group stays. A command is taken as ours by its executable path, so
// /old/bin/stelvane is removed while stelvane-old stays. A group and array emptied by uninstall
// are kept, not deleted.
TEST_P(ClaudeCodeFile, Case) {
  // Every case runs against claude-code with settings.json under the fixture's home directory.
  run_file_case(*this, {"claude-code", home() / ".claude" / "settings.json"}, GetParam());
}

// The case name doubles as the gtest test name, so each name must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ClaudeCodeFile, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return p.param.name; });

class ClaudeCode : public ProviderEnv {};

// A file created from nothing is written with sorted keys ("hooks" before "matcher", "command"
// before "type"), two-space indentation and no trailing newline. Installing logs one info line
// naming the hook type and the file.
TEST_F(ClaudeCode, NewFileIsWrittenInTheProgramsLayout) {
  auto provider = create("claude-code");
  provider->install_hook("PreToolUse");
  const std::string expected =
      "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"command\": \"" +
      exe().string() +
      " claude-callback\",\n"
      "            \"type\": \"command\"\n          }\n        ],\n"
      "        \"matcher\": \"*\"\n      }\n    ]\n  }\n}";
  EXPECT_EQ(read_file(home() / ".claude" / "settings.json"), expected);
  EXPECT_EQ(logged("info"),
            (std::vector<std::string>{"Installing PreToolUse in " + (home() / ".claude" / "settings.json").string()}));
}

// Listing walks each array-valued hook type and each object group in it. Every hook whose command
// is a string is reported with the group's matcher, or with an empty matcher when that is missing
// or not a string. Hooks without a string command, non-object groups and a hook type given as an
// object are skipped. Types come out in key order, so PreToolUse comes before Stop although the
// file lists Stop first.
TEST_F(ClaudeCode, ListShowsEveryCommandUnderItsGroupMatcher) {
  write_file(home() / ".claude" / "settings.json", R"({"hooks": {
      "Stop": [{"matcher": "*", "hooks": [{"command": "/a"}, {"type": "command"}, {"command": 5}]},
               {"hooks": [{"command": "/b"}]}, "junk", {"matcher": 1, "hooks": [{"command": "/c"}]}],
      "PreToolUse": [{"matcher": "Bash", "hooks": [{"command": "/d"}]}],
      "Other": {"matcher": "*"}}})");
  const auto hooks = create("claude-code")->list_hooks();
  std::vector<std::string> seen;
  for (const auto& h : hooks) seen.push_back(h.hook_type + "|" + h.matcher + "|" + h.command);
  EXPECT_EQ(seen, (std::vector<std::string>{"PreToolUse|Bash|/d", "Stop|*|/a", "Stop||/b", "Stop||/c"}));
}

// A missing file and invalid JSON are errors. A root that is not an object, however, lists as
// empty, whereas install refuses it in the RootNotAnObject case.
TEST_F(ClaudeCode, ListOfMissingOrBrokenFileFails) {
  const auto file = (home() / ".claude" / "settings.json").string();
  expect_error([&] { create("claude-code")->list_hooks(); }, {"Unable to read " + file, ""});
  write_file(file, "not json");
  expect_error([&] { create("claude-code")->list_hooks(); }, {"Unable to parse JSON data in " + file, ""});
  write_file(file, "[]");
  EXPECT_TRUE(create("claude-code")->list_hooks().empty());
}

}  // namespace
}  // namespace stelvane::test
