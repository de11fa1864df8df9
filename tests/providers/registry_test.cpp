// The registry: identities, detection, the installed-hook test and picker labels.

#include <gtest/gtest.h>

#include "resources/resources.hpp"
#include "support/provider_fixture.hpp"

namespace stelvane::test {
namespace {

using providers::HookEntry;
using providers::ProviderInfo;

// Expected identity of one registry entry: the factory's id and display name, the type name of the
// provider object it creates, and its hook types in their order. It also holds an install hint
// whose "{}" is filled with the deployment value named by hint_key.
struct Identity {
  std::string id;
  std::string display_name;
  std::string type_name;
  std::vector<std::string> hook_types;
  std::string hint_format;  // "{}" = the deployment value below
  std::string hint_key;
};

// Rows are compared with providers::registry() by index, so their order is the registry's order; a
// new or moved factory needs its row at the same position here.
const Identity kIdentities[] = {
    {"claude-code",
     "Claude Code",
     "ClaudeCode",
     {"PreToolUse", "UserPromptSubmit", "Stop"},
     "Install Claude Code from {} or run: npm install -g @anthropic-ai/claude-code",
     "claude_code_download_url"},
    {"cursor",
     "Cursor",
     "Cursor",
     {"preToolUse", "beforeSubmitPrompt", "afterAgentResponse"},
     "Install Cursor from {}",
     "cursor_download_url"},
    {"gemini-cli",
     "Gemini CLI",
     "Gemini",
     {"BeforeTool", "SessionStart", "AfterAgent"},
     "Install Gemini CLI from {}",
     "gemini_cli_url"},
    {"codex", "OpenAI Codex CLI", "Codex", {"notify", "PreToolUse"}, "Install Codex CLI from {}", "codex_cli_url"},
    {"opencode", "OpenCode", "OpenCode", {"plugin"}, "Install OpenCode from {}", "opencode_docs_url"},
    {"openclaw",
     "OpenClaw",
     "OpenClaw",
     {"plugin"},
     "Install OpenClaw: npm install -g openclaw or visit {}",
     "openclaw_home_url"},
    {"copilot",
     "GitHub Copilot CLI",
     "Copilot",
     {"preToolUse", "userPromptSubmitted", "postToolUse"},
     "Install GitHub Copilot CLI from {}",
     "copilot_cli_docs_url"},
};

class Registry : public ProviderEnv {};

// Each factory must match its row and be the very object find_factory returns, not an equal one.
// In a home with no assistant files it must report itself undetected with no config directory. The
// size check runs first, so a missing or extra factory stops the test before it indexes past the
// table.
TEST_F(Registry, SevenAssistantsInTheirFixedOrder) {
  const auto& registry = providers::registry();
  ASSERT_EQ(registry.size(), std::size(kIdentities));
  for (size_t i = 0; i < registry.size(); ++i) {
    const auto& factory = *registry[i];
    const auto& expected = kIdentities[i];
    SCOPED_TRACE(expected.id);
    EXPECT_EQ(factory.id(), expected.id);
    EXPECT_EQ(factory.display_name(), expected.display_name);
    const auto hook_types = factory.hook_types();
    std::vector<std::string> types(hook_types.begin(), hook_types.end());
    EXPECT_EQ(types, expected.hook_types);
    EXPECT_EQ(factory.create()->type_name(), expected.type_name);
    EXPECT_EQ(providers::find_factory(expected.id), &factory);

    const ProviderInfo info = factory.discover();
    EXPECT_EQ(info.id, expected.id);
    EXPECT_EQ(info.display_name, expected.display_name);
    std::string hint = expected.hint_format;
    // find locates the row's single "{}" and replace swaps those two characters for the deployment
    // value, so "Install X from {}" becomes "Install X from " followed by that value; a row
    // without "{}" would make replace throw std::out_of_range.
    hint.replace(hint.find("{}"), 2, resources::deployment_value(expected.hint_key));
    EXPECT_EQ(info.install_hint, hint);
    EXPECT_FALSE(info.detected);
    EXPECT_FALSE(info.config_dir.has_value());
  }
  EXPECT_EQ(providers::find_factory("claude"), nullptr);
}

TEST_F(Registry, KindsNameThemselvesForDiagnosticsAndTheCloud) {
  using K = providers::ProviderKind;
  // Each kind carries two names, checked in pairs: the diagnostic name spelled like the enumerator
  // and the lower-case source name. Neither is the provider's type name, as the GeminiCli kind,
  // whose object reports "Gemini", shows below.
  const std::tuple<K, const char*, const char*> kinds[] = {
      {K::ClaudeCode, "ClaudeCode", "claudecode"}, {K::Cursor, "Cursor", "cursor"},
      {K::GeminiCli, "GeminiCli", "geminicli"},    {K::Codex, "Codex", "codex"},
      {K::OpenCode, "OpenCode", "opencode"},       {K::OpenClaw, "OpenClaw", "openclaw"},
      {K::Copilot, "Copilot", "copilot"}};
  for (const auto& [kind, diagnostic, source] : kinds) {
    EXPECT_EQ(providers::diagnostic_name(kind), diagnostic);
    EXPECT_EQ(providers::source_name(kind), source);
  }
  EXPECT_EQ(providers::create_for_kind(K::GeminiCli)->type_name(), "Gemini");
  EXPECT_EQ(providers::create_for_kind(K::Copilot)->type_name(), "Copilot");
  // Codex's PreToolUse hook answers through the provider object too.
  EXPECT_EQ(providers::create_for_kind(K::Codex)->type_name(), "Codex");
}

// One detection scenario: paths to create and variables to set before asking a factory, and what
// detected and config_dir must then be. Paths and values may hold @HOME@ and @ROOT@, which the
// test expands to the fixture's directories.
struct DetectionCase {
  std::string name;
  std::vector<std::string> dirs;   // relative to HOME, or absolute after expansion
  std::vector<std::string> files;  // same
  std::map<std::string, std::string> env;
  std::string id;
  bool detected;
  std::optional<std::string> config_dir;  // expected config_dir (after expansion)
};

std::ostream& operator<<(std::ostream& out, const DetectionCase& c) { return out << c.name; }

// A plain file at a marker path is an install for one assistant but not for another, which still
// reports the path as config_dir. A set CODEX_HOME replaces .codex even when .codex exists, so a
// missing target leaves the assistant undetected, while an empty value counts as unset.
// OPENCODE_CONFIG names a file whose parent becomes config_dir, e.g. @HOME@/oc/custom.json gives
// @HOME@/oc. A bare file name has no parent and falls back to the default under @ROOT@/xdg-config.
const DetectionCase kDetection[] = {
    {"ClaudeDirectory", {".claude"}, {}, {}, "claude-code", true, "@HOME@/.claude"},
    {"CursorFileIsNotAnInstall", {}, {".cursor"}, {}, "cursor", false, "@HOME@/.cursor"},
    {"CursorMissing", {}, {}, {}, "cursor", false, std::nullopt},
    {"GeminiDirectory", {".gemini"}, {}, {}, "gemini-cli", true, "@HOME@/.gemini"},
    {"OpenClawFileCounts", {}, {".openclaw"}, {}, "openclaw", true, "@HOME@/.openclaw"},
    {"CopilotDirectory", {".copilot"}, {}, {}, "copilot", true, "@HOME@/.copilot"},
    {"CodexDefault", {".codex"}, {}, {}, "codex", true, "@HOME@/.codex"},
    {"CodexHomeWithoutDotCodex",
     {"elsewhere"},
     {},
     {{"CODEX_HOME", "@HOME@/elsewhere"}},
     "codex",
     true,
     "@HOME@/elsewhere"},
    {"CodexHomeMissingHidesDotCodex", {".codex"}, {}, {{"CODEX_HOME", "@HOME@/missing"}}, "codex", false, std::nullopt},
    {"CodexHomeEmptyCountsAsUnset", {".codex"}, {}, {{"CODEX_HOME", ""}}, "codex", true, "@HOME@/.codex"},
    {"OpenCodeDefault", {"@ROOT@/xdg-config/opencode"}, {}, {}, "opencode", true, "@ROOT@/xdg-config/opencode"},
    {"OpenCodeConfigFileNamesItsDirectory",
     {"oc"},
     {},
     {{"OPENCODE_CONFIG", "@HOME@/oc/custom.json"}},
     "opencode",
     true,
     "@HOME@/oc"},
    {"OpenCodeConfigDirectoryMissing",
     {"@ROOT@/xdg-config/opencode"},
     {},
     {{"OPENCODE_CONFIG", "@HOME@/none/opencode.json"}},
     "opencode",
     false,
     std::nullopt},
    {"OpenCodeConfigWithoutParentFallsBack",
     {"@ROOT@/xdg-config/opencode"},
     {},
     {{"OPENCODE_CONFIG", "oc.json"}},
     "opencode",
     true,
     "@ROOT@/xdg-config/opencode"},
};

class Detection : public ProviderEnv, public ::testing::WithParamInterface<DetectionCase> {};

TEST_P(Detection, Case) {
  const auto& c = GetParam();
  const std::map<std::string, std::string> values = {{"HOME", home().string()}, {"ROOT", root().string()}};
  // Expands the placeholders, then keeps absolute results as they are and puts relative ones under
  // home: ".claude" becomes <home>/.claude, while "@ROOT@/xdg-config/opencode" stays under root.
  auto place = [&](const std::string& p) {
    const std::string expanded = expand(p, values);
    return expanded.starts_with("/") ? fs::path(expanded) : home() / expanded;
  };
  for (const auto& d : c.dirs) fs::create_directories(place(d));
  for (const auto& f : c.files) write_file(place(f), "x");
  for (const auto& [name, value] : c.env) set_env(name.c_str(), expand(value, values));

  const auto* factory = providers::find_factory(c.id);
  ASSERT_NE(factory, nullptr);
  // discover() and detect() must agree on detection and config directory; neither may report hooks
  // installed, since no case writes a hook.
  for (const ProviderInfo& info : {factory->discover(), factory->detect()}) {
    EXPECT_EQ(info.detected, c.detected);
    EXPECT_FALSE(info.hooks_installed);
    if (c.config_dir) {
      ASSERT_TRUE(info.config_dir.has_value());
      EXPECT_EQ(info.config_dir->string(), expand(*c.config_dir, values));
    } else {
      EXPECT_FALSE(info.config_dir.has_value());
    }
  }
}

// The name generator makes each case's name its test name, so the table's names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Detection, ::testing::ValuesIn(kDetection), [](const auto& p) { return p.param.name; });

// detect() also reads the assistant's own settings for hooks: a file that fails to parse still
// leaves the assistant detected, just with no hooks.
TEST_F(Registry, DetectFindsTheProgramsHooksAndForgivesBrokenFiles) {
  const auto* claude = providers::find_factory("claude-code");
  fs::create_directories(home() / ".claude");
  write_file(home() / ".claude" / "settings.json", "{ broken");
  auto info = claude->detect();
  EXPECT_TRUE(info.detected);
  EXPECT_FALSE(info.hooks_installed);

  // The broken file is removed first, so install_hook writes fresh settings; afterwards detect()
  // sees the hook while discover() never reports hooks.
  fs::remove(home() / ".claude" / "settings.json");
  claude->create()->install_hook("Stop");
  EXPECT_TRUE(claude->detect().hooks_installed);
  EXPECT_FALSE(claude->discover().hooks_installed);

  // An undetected assistant is never asked: hooks in a file without its directory
  // marker do not count.
  write_file(home() / ".codex-elsewhere" / "config.toml", "notify = [\"/x/stelvane\", \"codex-callback\"]\n");
  // With CODEX_HOME on a missing directory the assistant is undetected, so the config file holding
  // the program's notify command goes unread. Pointing CODEX_HOME at that directory detects it,
  // and the command's first word makes the hook the program's own.
  set_env("CODEX_HOME", (home() / ".codex-missing").string());
  EXPECT_FALSE(providers::find_factory("codex")->detect().hooks_installed);
  set_env("CODEX_HOME", (home() / ".codex-elsewhere").string());
  EXPECT_TRUE(providers::find_factory("codex")->detect().hooks_installed);
}

// is_own_command reads the first word as a shell would, honouring quotes and backslash escapes, so
// "'/a b/stelvane'" is one word. That word's last path part must be exactly stelvane, which
// rejects stelvane-old and stelvane-tools/guard.
TEST(OwnHook, RecognisesTheProgramsCommands) {
  // The program is the command's first word (as the shell reads it, or up to the
  // first white space); mentioning the name elsewhere does not make a hook ours.
  const std::tuple<const char*, bool> cases[] = {
      {"/Users/a/.local/bin/stelvane", true},
      {"/Users/a/.local/bin/stelvane claude-callback", true},
      {"stelvane cursor-callback", true},
      {"/opt/stelvane run", true},
      {"stelvane", true},
      {"  /x/stelvane\tclaude-callback", true},
      {"'/a b/stelvane' claude-callback", true},
      {"\"/a b/stelvane\" claude-callback", true},
      {"/a\\ b/stelvane claude-callback", true},
      {"/opt/bin/stelvane-old --check", false},
      {"/usr/bin/stelvane-old claude-callback", false},
      {"/opt/stelvane-tools/guard claude-callback", false},
      {"/usr/bin/other-callback", false},
      {"echo /usr/bin/stelvane", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [command, own] : cases) EXPECT_EQ(providers::is_own_command(command), own) << command;
  // is_own_program takes a path with no shell reading, so the space belongs to the path.
  EXPECT_TRUE(providers::is_own_program("/a b/stelvane"));
  EXPECT_FALSE(providers::is_own_program("/a b/stelvane-old"));
}

// list_hooks() returns every plugin entry, two here, and is_own_hook accepts none of them: the
// program's entry is disabled and the other is not the program's. Enabling the program's entry is
// what makes detect() report hooks installed.
TEST_F(Registry, PluginEntriesAreOursByTheirOwnMark) {
  // OpenClaw lists every plugin entry; only the program's enabled one counts.
  fs::create_directories(home() / ".openclaw");
  write_file(home() / ".openclaw" / "openclaw.json",
             R"({"plugins":{"entries":{"stelvane":{"enabled":false},"other":{"enabled":true}}}})");
  auto hooks = providers::find_factory("openclaw")->create()->list_hooks();
  ASSERT_EQ(hooks.size(), 2u);
  for (const auto& hook : hooks) EXPECT_FALSE(providers::is_own_hook(hook)) << hook.matcher;
  EXPECT_FALSE(providers::find_factory("openclaw")->detect().hooks_installed);
  write_file(home() / ".openclaw" / "openclaw.json", R"({"plugins":{"entries":{"stelvane":{"enabled":true}}}})");
  EXPECT_TRUE(providers::find_factory("openclaw")->detect().hooks_installed);
}

// Rows are (flag, detected, installed, label). With flag false only detection shows and installed
// is ignored. With flag true an install shows even when undetected, a detected assistant without
// the hook is available but not installed, and neither gives not found.
TEST(StatusLabel, FollowsDetectionAndInstallState) {
  const std::tuple<bool, bool, bool, const char*> cases[] = {
      {false, true, false, "Cursor [detected]"},   {false, true, true, "Cursor [detected]"},
      {false, false, false, "Cursor [not found]"}, {true, true, true, "Cursor [installed]"},
      {true, false, true, "Cursor [installed]"},   {true, true, false, "Cursor [available but not installed]"},
      {true, false, false, "Cursor [not found]"},
  };
  for (const auto& [flag, detected, installed, label] : cases) {
    ProviderInfo info;
    info.display_name = "Cursor";
    info.detected = detected;
    info.hooks_installed = installed;
    EXPECT_EQ(providers::status_label(info, flag), label);
  }
}

}  // namespace
}  // namespace stelvane::test
