// Copilot CLI: the user-level ~/.copilot/hooks/stelvane.json (every project of the
// user), what older versions left in a project's .github/hooks/hooks.json, and
// the permission answer.

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/provider_file_cases.hpp"

namespace stelvane::test {
namespace {

using S = Step;

// The entry that install writes: it names the program by its "bash" key with the copilot-callback
// argument and carries the "stelvane security hook" comment.
const std::string kOurs =
    R"({"type": "command", "bash": "@EXE@ copilot-callback", "comment": "stelvane security hook"})";

// Each case starts from `before` (nullopt means no file), runs its steps in order, then checks the
// file, the warnings and any error. Together they show these rules: a new file gets version 1
// while an existing version is kept; our entry is put before other tools' entries; a repeated
// install warns instead of adding a second copy; a field of the wrong type fails the update;
// uninstall picks entries by the exact "bash" value only; an emptied array stays in the file.
const FileCase kCases[] = {
    {.name = "MissingDirectoryIsCreated",
     .before = std::nullopt,
     .directory = false,
     .steps = {{S::Install, "preToolUse"}, {S::Install, "userPromptSubmitted"}, {S::Install, "postToolUse"}},
     .after = R"({"version": 1, "hooks": {"preToolUse": [)" + kOurs + R"(], "userPromptSubmitted": [)" + kOurs +
              R"(], "postToolUse": [)" + kOurs + "]}}"},
    {.name = "OursGoesFirstAndVersionStays",
     .before = R"({"version": 3, "hooks": {"preToolUse": [{"type": "command", "bash": "/opt/scan"}]}})",
     .steps = {{S::Install, "preToolUse"}},
     .after =
         R"({"version": 3, "hooks": {"preToolUse": [)" + kOurs + R"(, {"type": "command", "bash": "/opt/scan"}]}})"},
    {.name = "SecondInstallLeavesOneHook",
     .before = std::nullopt,
     .steps = {{S::Install, "postToolUse"}, {S::Install, "postToolUse"}},
     .after = R"({"version": 1, "hooks": {"postToolUse": [)" + kOurs + "]}}",
     .warnings = {"postToolUse already exists in @FILE@"}},
    {.name = "WrongTypes",
     .before = R"({"hooks": {"preToolUse": "x"}})",
     .steps = {{S::Install, "preToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected 'hooks.preToolUse' field in @FILE@ to be an array"}},
    {.name = "HooksNotAnObject",
     .before = R"({"hooks": 1})",
     .steps = {{S::Install, "preToolUse"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected 'hooks' field in @FILE@ to be an object"}},
    {.name = "UninstallGoesByBashNotComment",
     .before = R"({"version": 1, "hooks": {"preToolUse": [
        {"type": "command", "bash": "@EXE@ copilot-callback", "comment": "edited"},
        {"type": "command", "bash": "/opt/other", "comment": "stelvane security hook"},
        {"type": "command", "command": "@EXE@ copilot-callback"}]}})",
     .steps = {{S::Uninstall, "preToolUse"}},
     .after = R"({"version": 1, "hooks": {"preToolUse": [
        {"type": "command", "bash": "/opt/other", "comment": "stelvane security hook"},
        {"type": "command", "command": "@EXE@ copilot-callback"}]}})"},
    {.name = "UninstallKeepsEmptiedArray",
     .before = std::nullopt,
     .steps = {{S::Install, "preToolUse"}, {S::Uninstall, "preToolUse"}, {S::Uninstall, "postToolUse"}},
     .after = R"({"version": 1, "hooks": {"preToolUse": []}})",
     .warnings = {"No postToolUse hooks found in @FILE@"}},
    {.name = "UninstallWithoutHooks",
     .before = R"({"version": 1})",
     .steps = {{S::Uninstall, "preToolUse"}},
     .after = R"({"version": 1})",
     .warnings = {"No hooks found in @FILE@"}},
};

// Combines the provider environment with one FileCase, so every row of kCases runs against a fresh
// home folder.
class CopilotFile : public ProviderEnv, public ::testing::WithParamInterface<FileCase> {};

TEST_P(CopilotFile, Case) {
  // Every case targets the user-level file under home, not a project file, because install writes
  // only there.
  run_file_case(*this, {"copilot", home() / ".copilot" / "hooks" / "stelvane.json"}, GetParam());
}

// The suite names each instance after its case name, so a failure shows up as
// Cases/CopilotFile.Case/<name>.
INSTANTIATE_TEST_SUITE_P(Cases, CopilotFile, ::testing::ValuesIn(kCases), [](const auto& p) { return p.param.name; });

class Copilot : public ProviderEnv {};

// Copilot reads ~/.copilot/hooks/*.json for every project, so one install covers
// them all; a project's own file is left alone by install.
TEST_F(Copilot, UserLevelFileCoversEveryProject) {
  // The repository needs only a .git folder to count as one; work starts in its src subfolder to
  // show that install ignores the project it runs in.
  const fs::path repo = root() / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "src");
  fs::current_path(repo / "src");
  create("copilot")->install_hook("preToolUse");
  EXPECT_TRUE(fs::exists(home() / ".copilot" / "hooks" / "stelvane.json"));
  // No .github folder may appear, because install never touches the project.
  EXPECT_FALSE(fs::exists(repo / ".github"));
  fs::create_directories(home() / ".copilot");
  // Detection reports the hook as installed from the user-level file alone.
  EXPECT_TRUE(assistants::find_factory("copilot")->detect().hooks_installed);

  // Another project sees the same hook.
  fs::current_path(work());
  // The working folder is now outside the repository, and the hook from the first install is still
  // listed once, at the user layer.
  const auto hooks = create("copilot")->list_hooks();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].layer, assistants::Layer::User);
  EXPECT_TRUE(assistants::find_factory("copilot")->detect().hooks_installed);
}

TEST_F(Copilot, CopilotHomeMovesTheUserFolder) {
  const fs::path elsewhere = root() / "copilot-home";
  // With COPILOT_HOME set, the user folder is that path itself (hooks/stelvane.json directly under
  // it), not a .copilot folder under home.
  set_env("COPILOT_HOME", elsewhere.string());
  fs::create_directories(elsewhere);
  // Discovery already detects the assistant once the folder exists, before any hook is written.
  EXPECT_TRUE(assistants::find_factory("copilot")->discover().detected);
  create("copilot")->install_hook("postToolUse");
  EXPECT_TRUE(fs::exists(elsewhere / "hooks" / "stelvane.json"));
  // Nothing may be written to the default location while the variable points elsewhere.
  EXPECT_FALSE(fs::exists(home() / ".copilot"));
  unset_env("COPILOT_HOME");  // the fixture does not restore it
}

// Older versions wrote the repository's .github/hooks/hooks.json: list shows those
// entries as the project's, and uninstall removes them, leaving other tools'.
TEST_F(Copilot, ProjectEntriesOfOlderVersionsAreListedAndRemoved) {
  const fs::path repo = root() / "repo";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "lib");
  // The old project file holds an older install's entry with a different program path, next to
  // another tool's entry.
  const fs::path old_file = repo / ".github" / "hooks" / "hooks.json";
  write_file(old_file, R"({"version": 1, "hooks": {"preToolUse": [
      {"type": "command", "bash": "/old/bin/stelvane copilot-callback", "comment": "stelvane security hook"},
      {"type": "command", "bash": "/opt/scan"}]}})");
  fs::current_path(repo / "lib");
  // The install runs from the lib subfolder, so the project is found by walking up to the folder
  // with .git.
  create("copilot")->install_hook("preToolUse");

  // Each hook is flattened to layer|command|own, so the whole listing, including its order, is
  // checked in one comparison.
  std::vector<std::string> seen;
  for (const auto& h : create("copilot")->list_hooks()) {
    seen.push_back(std::string(assistants::layer_name(h.layer)) + "|" + h.command + "|" + (h.own ? "own" : "other"));
  }
  // The user entry comes first. The older entry counts as own even though its path is not this
  // executable's, since ownership is judged by the copilot-callback command and not by the path.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"user|" + exe().string() + " copilot-callback|own",
                                      "project|/old/bin/stelvane copilot-callback|own", "project|/opt/scan|other"}));

  // One uninstall clears both layers: the project file keeps only /opt/scan, and the loop below
  // shows no own entry is left anywhere.
  create("copilot")->uninstall_hook("preToolUse");
  EXPECT_EQ(
      nlohmann::json::parse(read_file(old_file)),
      nlohmann::json::parse(R"({"version": 1, "hooks": {"preToolUse": [{"type": "command", "bash": "/opt/scan"}]}})"));
  for (const auto& h : create("copilot")->list_hooks()) EXPECT_FALSE(h.own) << h.command;
}

TEST_F(Copilot, ListShowsEveryBashCommandWithWildcardMatcher) {
  // The file has entries under both "bash" and "command" keys, and one entry with its own matcher,
  // to show what listing keeps.
  write_file(
      home() / ".copilot" / "hooks" / "stelvane.json",
      R"({"hooks": {"preToolUse": [{"bash": "/a", "matcher": "x"}, {"command": "/b"}], "postToolUse": [{"bash": "/c"}]}})");
  std::vector<std::string> seen;
  for (const auto& h : create("copilot")->list_hooks()) seen.push_back(h.hook_type + "|" + h.matcher + "|" + h.command);
  // Only "bash" entries are listed, so /b is dropped. The matcher is always "*" even where the
  // file says "x". postToolUse is listed before preToolUse although it comes second in the file.
  EXPECT_EQ(seen, (std::vector<std::string>{"postToolUse|*|/c", "preToolUse|*|/a"}));
}

}  // namespace
}  // namespace stelvane::test
