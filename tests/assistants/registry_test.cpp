// The registry: one entry per assistant row, detection, the installed-hook test and
// picker labels.

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/assistant.hpp"
#include "resources/resources.hpp"
#include "support/hook_server.hpp"
#include "support/provider_fixture.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using assistants::HookDecision;
using assistants::HookEntry;
using assistants::ProviderInfo;

// Inherits home(), root() and the environment handling of ProviderEnv, so detect() and discover()
// below look only at what each test writes under home().
class Registry : public ProviderEnv {};

// The registry, the provider objects and the kinds follow the assistants' rows.
TEST_F(Registry, OneEntryPerAssistantRowInTheRowsOrder) {
  const auto& registry = assistants::registry();
  const auto rows = assistant_rows();
  // Checked with ASSERT so the loop's registry[i] never indexes past the end when the two counts
  // differ; entry i is expected to serve row i.
  ASSERT_EQ(registry.size(), rows.size());
  // One set per field that must be unique across rows; insert().second is false on a repeated
  // value, which is how a duplicate fails the expectation.
  std::set<std::string_view> ids, callbacks, sources, targets;
  std::set<int> ranks;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Assistant& row = rows[i];
    const auto& factory = *registry[i];
    SCOPED_TRACE(std::string(row.id));
    // Lookups by kind and by id must hand back the very row object, compared by address, not an
    // equal copy.
    EXPECT_EQ(&assistant(row.kind), &row);
    EXPECT_EQ(find_assistant(row.id), &row);
    EXPECT_EQ(factory.id(), row.id);
    EXPECT_EQ(factory.display_name(), row.display_name);
    EXPECT_EQ(assistants::find_factory(row.id), &factory);
    EXPECT_FALSE(factory.hook_types().empty());
    // A provider from the factory and one from create_for_kind must both report the row's kind, so
    // either path serves the same assistant.
    const auto provider = factory.create();
    EXPECT_EQ(provider->kind(), row.kind);
    EXPECT_EQ(provider->type_name(), row.type_name);
    EXPECT_EQ(assistants::create_for_kind(row.kind)->kind(), row.kind);
    // create_system() may return null, which the if skips; when it does return a provider, that
    // provider must be of the row's kind too.
    if (const auto system = factory.create_system()) {
      EXPECT_EQ(system->kind(), row.kind);
    }

    // In the fixture's empty home nothing is installed, so discover() must report the row as
    // undetected with no config_dir; the hint must still be a finished sentence, starting "Install
    // " and with no unfilled "{}" left in it.
    const ProviderInfo info = factory.discover();
    EXPECT_EQ(info.id, row.id);
    EXPECT_EQ(info.display_name, row.display_name);
    ASSERT_TRUE(info.install_hint.has_value());
    EXPECT_TRUE(info.install_hint->starts_with("Install ")) << *info.install_hint;
    EXPECT_EQ(info.install_hint->find("{}"), std::string::npos) << *info.install_hint;
    EXPECT_FALSE(info.detected);
    EXPECT_FALSE(info.config_dir.has_value());

    // What tells the assistants apart must not be shared by two rows.
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_TRUE(callbacks.insert(row.callback).second);
    EXPECT_TRUE(sources.insert(row.source_name).second);
    EXPECT_TRUE(targets.insert(row.log_target).second);
    // Each row needs at least one session key; the callback test below puts the session under
    // session_keys.front().
    EXPECT_FALSE(row.session_keys.empty());

    // The baseline rules test the row's tool fields: each names its tool where the
    // row's layout puts tool names and its argument inside the layout's arguments
    // (only the working directory lies outside), and every assistant's shell
    // commands are covered.
    EXPECT_TRUE(ranks.insert(row.rule_rank).second);
    // Set when any tool field is a shell field; each row must have at least one by the end of its
    // loop.
    bool shell = false;
    for (const ToolField& field : row.tool_fields) {
      SCOPED_TRACE(std::string(field.tool) + " " + std::string(field.arg_path));
      shell |= field.use == ToolUse::Shell;
      // A working-directory field names no tool and is exempt from the layout checks that follow.
      if (field.use == ToolUse::WorkingDirectory) {
        EXPECT_TRUE(field.tool.empty());
        continue;
      }
      EXPECT_FALSE(field.tool.empty());
      EXPECT_EQ(field.tool_path, row.tool_layout.tool_path);
      // The appended "/" makes the argument lie strictly under the arguments path: with arguments
      // "/args", "/args/command" passes, while "/args" itself or "/argsx/command" fail.
      EXPECT_TRUE(field.arg_path.starts_with(std::string(row.tool_layout.arguments) + "/"));
    }
    EXPECT_TRUE(shell);
  }
  // A shortened id that no row uses finds neither a factory nor a row, so lookup does not match a
  // prefix of an id such as "claude-code".
  EXPECT_EQ(assistants::find_factory("claude"), nullptr);
  EXPECT_EQ(find_assistant("claude"), nullptr);
}

// Every row's callback, run as the assistant runs it: it names its kind in the
// start line, reports under its source name with the session taken from the
// row's member, answers a block in the row's format and logs that answer under
// the row's answer target.
TEST(RegistryCallbacks, EveryRowsCallbackAnswersAndLogsAsItsRowSays) {
  // One server serves every row; each request gets a deny with reason "no rm" and rule "r".
  HookServer server;
  server.set_reply(HookServer::deny("no rm", "r"));
  for (const Assistant& row : assistant_rows()) {
    SCOPED_TRACE(row.callback);
    // A fresh sandbox per row, so the log read below holds only this row's run.
    Sandbox sb;
    sb.write_config(server.base_url() + "/o1/stelvane/sekret", /*fail_open=*/false);
    // The session value goes under the row's own first session key; the request must still carry
    // it as meta_data.session_id.
    nlohmann::json event = {{"hook_event_name", "PreToolUse"},
                            {std::string(row.session_keys.front()), "session-1"},
                            {"tool_name", "Bash"},
                            {"tool_input", {{"command", "rm -rf /"}}}};
    std::vector<std::string> args = {row.callback};
    // Rows that take an event argument get "-" as an extra word; in both cases the event text is
    // the run's first RunOptions member, with a 60 second limit.
    if (row.event_argument) args.emplace_back("-");
    // The server is shared, so requests pile up across rows; counting first lets the check below
    // demand exactly one new request.
    const std::size_t before = server.requests().size();
    const RunResult r = sb.run(args, RunOptions{event.dump(), std::nullopt, 60});
    // A block is still exit status 0; the verdict travels in the output, not the status.
    EXPECT_EQ(r.status, 0) << r.err;

    // The expected block joins the server's reason and rule into "Command blocked by policy.
    // Reason: no rm Rule: r"; the event name is set so answer_text formats it as the callback does
    // for a PreToolUse event.
    HookDecision expected = HookDecision::block("Command blocked by policy. Reason: no rm Rule: r");
    expected.hook_event = "PreToolUse";
    const std::optional<std::string> answer = assistants::answer_text(row.kind, expected);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(r.out, *answer);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto doc = nlohmann::json::parse(requests.back().body);
    EXPECT_EQ(doc["meta_data"]["source"], row.source_name);
    EXPECT_EQ(doc["meta_data"]["session_id"], "session-1");

    // The log must hold the start line naming the row's diagnostic name, and the answer logged
    // verbatim under the row's answer target, with two spaces after INFO.
    const std::string log = read_file(sb.data_dir() / "stelvane.log");
    EXPECT_NE(log.find("stelvane hook starting for provider: " + std::string(row.diagnostic_name) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO  " + std::string(row.answer_log_target) + "] decision json: " + *answer + "\n"),
              std::string::npos)
        << log;
  }
}

// One detection scenario: markers to create, variables to set, and what discover() and detect()
// must report; "@HOME@" and "@ROOT@" in any string are replaced by the fixture's paths.
struct DetectionCase {
  std::string name;
  std::vector<std::string> dirs;   // relative to HOME, or absolute after expansion
  std::vector<std::string> files;  // same
  std::map<std::string, std::string> env;
  std::string id;
  bool detected;
  std::optional<std::string> config_dir;  // expected config_dir (after expansion)
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const DetectionCase& c) { return out << c.name; }

// A plain file named like a directory does not count for "cursor" yet is still reported as
// config_dir, while for "openclaw" a file counts; a CODEX_HOME naming a missing directory hides
// .codex, an empty one is treated as unset; OPENCODE_CONFIG selects its file's parent directory,
// fails if that is missing, and falls back to the default when the name has no parent.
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
  // The keys fill the @HOME@ and @ROOT@ markers through expand().
  const std::map<std::string, std::string> values = {{"HOME", home().string()}, {"ROOT", root().string()}};
  // A path that is absolute after expansion is used as is, anything else is placed under home():
  // ".claude" becomes home()/.claude, "@ROOT@/xdg-config/opencode" becomes a path under root().
  auto place = [&](const std::string& p) {
    const std::string expanded = expand(p, values);
    return expanded.starts_with("/") ? fs::path(expanded) : home() / expanded;
  };
  for (const auto& d : c.dirs) fs::create_directories(place(d));
  // Only the file's existence matters, so its content is a single "x".
  for (const auto& f : c.files) write_file(place(f), "x");
  // Values are expanded too; an empty value is set as empty, which the CodexHomeEmptyCountsAsUnset
  // case relies on.
  for (const auto& [name, value] : c.env) set_env(name.c_str(), expand(value, values));

  const auto* factory = assistants::find_factory(c.id);
  ASSERT_NE(factory, nullptr);
  // discover() and detect() must agree on detection and config_dir; no case writes hooks, so
  // neither may report them installed.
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

// Each case name becomes the test's suffix, so names must be unique and usable as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, Detection, ::testing::ValuesIn(kDetection), [](const auto& p) { return p.param.name; });

TEST_F(Registry, DetectFindsTheProgramsHooksAndForgivesBrokenFiles) {
  const auto* claude = assistants::find_factory("claude-code");
  fs::create_directories(home() / ".claude");
  // An unparsable settings file must not hide the installed directory; it only means no hooks are
  // found.
  write_file(home() / ".claude" / "settings.json", "{ broken");
  auto info = claude->detect();
  EXPECT_TRUE(info.detected);
  EXPECT_FALSE(info.hooks_installed);

  fs::remove(home() / ".claude" / "settings.json");
  // With the broken file gone, a real Stop hook is installed; detect() reads hooks and finds it,
  // while discover() never reports hooks.
  claude->create()->install_hook("Stop");
  EXPECT_TRUE(claude->detect().hooks_installed);
  EXPECT_FALSE(claude->discover().hooks_installed);

  // An undetected assistant is never asked: hooks in a file without its directory
  // marker do not count.
  write_file(home() / ".codex-elsewhere" / "config.toml", "notify = [\"/x/stelvane\", \"codex-callback\"]\n");
  set_env("CODEX_HOME", (home() / ".codex-missing").string());
  // CODEX_HOME names a missing directory: undetected, so the file's hook is never looked at.
  EXPECT_FALSE(assistants::find_factory("codex")->detect().hooks_installed);
  set_env("CODEX_HOME", (home() / ".codex-elsewhere").string());
  // Once CODEX_HOME names that directory the assistant is detected and its notify command counts
  // as the program's hook.
  EXPECT_TRUE(assistants::find_factory("codex")->detect().hooks_installed);
}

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
  // Each case reads as command text and whether the program would claim it.
  for (const auto& [command, own] : cases) EXPECT_EQ(assistants::is_own_command(command), own) << command;
  // is_own_program takes a bare program path, with no shell quoting: a space in the directory is
  // fine, but the last component must be exactly "stelvane".
  EXPECT_TRUE(assistants::is_own_program("/a b/stelvane"));
  EXPECT_FALSE(assistants::is_own_program("/a b/stelvane-old"));
}

TEST_F(Registry, PluginEntriesAreOursByTheirOwnMark) {
  // OpenClaw lists every plugin entry; only the program's enabled one counts.
  fs::create_directories(home() / ".openclaw");
  // Two plugin entries: the program's own but disabled, and a foreign one enabled; both are
  // listed, neither is ours.
  write_file(home() / ".openclaw" / "openclaw.json",
             R"({"plugins":{"entries":{"stelvane":{"enabled":false},"other":{"enabled":true}}}})");
  auto hooks = assistants::find_factory("openclaw")->create()->list_hooks();
  ASSERT_EQ(hooks.size(), 2u);
  for (const auto& hook : hooks) EXPECT_FALSE(assistants::is_own_hook(hook)) << hook.matcher;
  EXPECT_FALSE(assistants::find_factory("openclaw")->detect().hooks_installed);
  // Rewriting the file with only the program's enabled entry is enough for detect() to report it
  // installed.
  write_file(home() / ".openclaw" / "openclaw.json", R"({"plugins":{"entries":{"stelvane":{"enabled":true}}}})");
  EXPECT_TRUE(assistants::find_factory("openclaw")->detect().hooks_installed);
}

TEST(StatusLabel, FollowsDetectionAndInstallState) {
  // Each tuple is (flag, detected, installed, label). With the flag off only detection matters;
  // with it on an install wins even when undetected, a detected assistant without hooks is
  // "available but not installed", and neither is "not found".
  const std::tuple<bool, bool, bool, const char*> cases[] = {
      {false, true, false, "Cursor [detected]"},   {false, true, true, "Cursor [detected]"},
      {false, false, false, "Cursor [not found]"}, {true, true, true, "Cursor [installed]"},
      {true, false, true, "Cursor [installed]"},   {true, true, false, "Cursor [available but not installed]"},
      {true, false, false, "Cursor [not found]"},
  };
  for (const auto& [flag, detected, installed, label] : cases) {
    // A default ProviderInfo; only the name and the two states feed the label.
    ProviderInfo info;
    info.display_name = "Cursor";
    info.detected = detected;
    info.hooks_installed = installed;
    EXPECT_EQ(assistants::status_label(info, flag), label);
  }
}

}  // namespace
}  // namespace stelvane::test
