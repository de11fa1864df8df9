// OpenCode: the generated plugin module, its file URL in the "plugin" list of
// opencode.json, and the module itself running under Node.js.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistants/opencode_module.hpp"
#include "support/plugin_failures.hpp"
#include "support/provider_file_cases.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
using S = Step;

// Install creates the file and directory when absent and appends the module's file URL to the
// plugin array, after any string or array entries already there. An existing copy of our URL stays
// in place and only warns. A stelvane-plugin.js URL from another directory is replaced. The older
// plugins object loses its stelvane entry and disappears when nothing else is left in it.
// Uninstall removes only our URL and the older entry, and warns when neither is found.
const FileCase kCases[] = {
    {.name = "MissingDirectoryIsCreated",
     .before = std::nullopt,
     .directory = false,
     .steps = {{S::Install, "plugin"}},
     .after = R"({"plugin": ["@URL@"]})"},
    {.name = "OtherPluginsStayFirst",
     .before =
         R"({"$schema": "https://opencode.ai/config.json", "plugin": ["opencode-wakatime", ["x-plugin", {"a": 1}]]})",
     .steps = {{S::Install, "plugin"}},
     .after =
         R"({"$schema": "https://opencode.ai/config.json", "plugin": ["opencode-wakatime", ["x-plugin", {"a": 1}], "@URL@"]})"},
    {.name = "SecondInstallKeepsOneEntry",
     .before = R"({"plugin": ["@URL@", "a"]})",
     .steps = {{S::Install, "plugin"}},
     .after = R"({"plugin": ["@URL@", "a"]})",
     .warnings = {"stelvane plugin already exists in @FILE@"}},
    {.name = "ModuleOfAnotherConfigDirectoryIsReplaced",
     .before = R"({"plugin": ["file:///old/opencode/stelvane/stelvane-plugin.js", "a"]})",
     .steps = {{S::Install, "plugin"}},
     .after = R"({"plugin": ["a", "@URL@"]})"},
    {.name = "OldPluginsEntryIsRemovedAndOthersKept",
     .before = R"({"plugins": {"stelvane": {"command": "/old/stelvane opencode-callback", "enabled": true}}, "x": 1})",
     .steps = {{S::Install, "plugin"}},
     .after = R"({"plugin": ["@URL@"], "x": 1})"},
    {.name = "OldPluginsObjectWithOtherEntriesStays",
     .before = R"({"plugins": {"fmt": {"command": "/opt/fmt"}, "stelvane": {"command": "/s opencode-callback"}}})",
     .steps = {{S::Install, "plugin"}},
     .after = R"({"plugin": ["@URL@"], "plugins": {"fmt": {"command": "/opt/fmt"}}})"},
    {.name = "PluginNotAnArray",
     .before = R"({"plugin": "a"})",
     .steps = {{S::Install, "plugin"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected 'plugin' field in @FILE@ to be an array"}},
    {.name = "RootNotAnObject",
     .before = "null",
     .steps = {{S::Install, "plugin"}},
     .error = ExpectedError{"Unable to update @FILE@", "Expected root of @FILE@ to be a JSON object"}},
    {.name = "InvalidJsonHasItsOwnWording",
     .before = "{",
     .steps = {{S::Install, "plugin"}},
     .error = ExpectedError{"Unable to parse JSON in @FILE@", ""}},
    {.name = "UninstallRemovesOnlyOurEntryThenWarns",
     .before = R"({"plugin": ["a"]})",
     .steps = {{S::Install, "plugin"}, {S::Uninstall, "plugin"}, {S::Uninstall, "plugin"}},
     .after = R"({"plugin": ["a"]})",
     .warnings = {"stelvane plugin not found in @FILE@"}},
    {.name = "UninstallRemovesTheOldPluginsEntry",
     .before = R"({"plugins": {"stelvane": {"command": "/s opencode-callback"}}, "plugin": []})",
     .steps = {{S::Uninstall, "plugin"}},
     .after = R"({"plugin": []})"},
    {.name = "UninstallWithPluginNotAnArrayRewrites",
     .before = R"({"plugin": {},  "z": 1, "a": 0})",
     .steps = {{S::Uninstall, "plugin"}},
     .after = R"({"a": 0, "plugin": {}, "z": 1})",
     .warnings = {"stelvane plugin not found in @FILE@"}},
};

class OpenCodeFile : public ProviderEnv, public ::testing::WithParamInterface<FileCase> {};

TEST_P(OpenCodeFile, Case) {
  const fs::path dir = root() / "xdg-config" / "opencode";
  run_file_case(*this, {"opencode", dir / "opencode.json"}, GetParam(),
                {{"URL", "file://" + (dir / "stelvane" / "stelvane-plugin.js").string()}});
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenCodeFile, ::testing::ValuesIn(kCases), [](const auto& p) { return p.param.name; });

// dir and module give the expected config directory and module path. listed formats each listed
// hook as type|matcher|command, with a fresh provider on each call so the file is read again every
// time.
class OpenCode : public ProviderEnv {
 protected:
  fs::path dir() const { return root() / "xdg-config" / "opencode"; }
  fs::path module() const { return dir() / "stelvane" / "stelvane-plugin.js"; }
  std::vector<std::string> listed() const {
    std::vector<std::string> seen;
    for (const auto& h : create("opencode")->list_hooks())
      seen.push_back(h.hook_type + "|" + h.matcher + "|" + h.command);
    return seen;
  }
};

// Install writes exactly module_source for this executable and logs two lines. Once the module
// file is deleted, list reports it missing. Reinstalling and then uninstalling removes the whole
// stelvane directory that held the module.
TEST_F(OpenCode, InstallWritesTheModuleListUninstallRemovesIt) {
  fs::create_directories(dir());
  create("opencode")->install_hook("plugin");
  EXPECT_EQ(read_file(module()), assistants::opencode::module_source(exe().string()));
  EXPECT_EQ(logged("info"), (std::vector<std::string>{"Installing plugin in " + (dir() / "opencode.json").string(),
                                                      "Installed stelvane plugin at " + module().string()}));
  EXPECT_EQ(listed(), std::vector<std::string>{"plugin|stelvane|[plugin: " + module().string() + "]"});
  EXPECT_TRUE(assistants::find_factory("opencode")->detect().hooks_installed);

  fs::remove(module());
  EXPECT_EQ(listed(), std::vector<std::string>{"plugin|stelvane|[plugin - stelvane-plugin.js missing]"});

  create("opencode")->install_hook("plugin");
  create("opencode")->uninstall_hook("plugin");
  EXPECT_FALSE(fs::exists(module().parent_path()));
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(assistants::find_factory("opencode")->detect().hooks_installed);
}

// A string entry is listed with itself as matcher and command, and an array entry with its first
// element. The number entry is skipped. The older plugins object is neither listed nor counted as
// installed.
TEST_F(OpenCode, ListShowsOtherModulesButNotTheOldPluginsObject) {
  write_file(
      dir() / "opencode.json",
      R"({"plugin": ["opencode-wakatime", ["x-plugin", {"a": 1}], 7], "plugins": {"stelvane": {"command": "/s opencode-callback"}}})");
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"plugin|opencode-wakatime|opencode-wakatime", "plugin|x-plugin|x-plugin"}));
  EXPECT_FALSE(assistants::find_factory("opencode")->detect().hooks_installed);
}

// OPENCODE_CONFIG supplies only the directory: the config is still written as opencode.json there,
// the named file is never created, and the default directory stays absent.
TEST_F(OpenCode, OpencodeConfigVariableChoosesTheDirectoryNotTheName) {
  const fs::path elsewhere = root() / "else where";
  set_env("OPENCODE_CONFIG", (elsewhere / "custom-name.json").string());
  create("opencode")->install_hook("plugin");
  EXPECT_FALSE(fs::exists(elsewhere / "custom-name.json"));
  EXPECT_FALSE(fs::exists(dir()));
  // The space of the directory is percent-encoded in the module's URL.
  const json config = json::parse(read_file(elsewhere / "opencode.json"));
  EXPECT_EQ(config, json::parse(R"({"plugin": ["file://)" + root().string() +
                                R"(/else%20where/stelvane/stelvane-plugin.js"]})"));
  EXPECT_TRUE(fs::exists(elsewhere / "stelvane" / "stelvane-plugin.js"));
}

// The module under Node.js, with a fake installed executable that records what it
// receives and answers as told.
TEST_F(OpenCode, ModuleAsksTheProgramAndThrowsOnABlock) {
  // Skipped when node is not on PATH; the module is loaded directly, without the typescript check.
  const std::string node = find_on_path("node").string();
  if (node.empty()) GTEST_SKIP() << kNoNode;

  // A bin directory whose name needs every escape of the generated module.
  const fs::path bin = root() / "b \"q\" $HOME `id` \\x\\";
  set_env("STELVANE_BIN_DIR", bin.string());
  plugin_failures::write_node_program(bin, node);
  create("opencode")->install_hook("plugin");

  // A tool.execute.before call with session and call IDs in the input and the tool arguments in
  // the output. with_mode copies it with the fake program's answer mode set.
  const json before = {{"hook", "tool.execute.before"},
                       {"input", {{"tool", "bash"}, {"sessionID", "ses_1"}, {"callID", "call_1"}}},
                       {"output", {{"args", {{"command", "rm -rf /"}}}}}};
  auto with_mode = [](json call, const char* mode) {
    call["mode"] = mode;
    return call;
  };
  // directory is the project directory the harness gives the plugin; it comes back as cwd in every
  // payload.
  const json scenario = {
      {"bin", bin.string()},
      {"directory", "/work/project"},
      {"calls",
       {
           with_mode(before, "block"),
           with_mode(before, "block-empty"),
           with_mode(before, "block-fail"),
           with_mode(before, "allow"),
           with_mode(before, "garbage"),
           with_mode(before, "fail"),
           with_mode(before, "missing"),
           {{"hook", "tool.execute.after"},
            {"input", {{"tool", "read"}, {"sessionID", "ses_1"}, {"callID", "c2"}, {"args", {{"filePath", "/a"}}}}},
            {"output", {{"output", "text"}}},
            {"mode", "block"}},
           {{"hook", "event"},
            {"input", {{"event", {{"type", "session.idle"}, {"properties", {{"sessionID", "ses_1"}}}}}}},
            {"mode", "allow"}},
           {{"hook", "event"}, {"input", {{"event", {{"type", "message.updated"}}}}}, {"mode", "allow"}},
       }},
  };
  write_file(root() / "scenario.json", scenario.dump());
  const RunResult run = run_process({node, (source_dir() / "tests" / "assistants" / "opencode_harness.mjs").string(),
                                     module().string(), (root() / "scenario.json").string()},
                                    {{"PATH", std::getenv("PATH")}});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  EXPECT_EQ(report["exports"], json::parse(R"(["StelvanePlugin"])"));
  // Only StelvanePlugin is exported, and it registers exactly these three hooks.
  EXPECT_EQ(report["hooks"], json::parse(R"(["event", "tool.execute.after", "tool.execute.before"])"));

  const auto& results = report["results"];
  ASSERT_EQ(results.size(), 10u);
  // The payload takes toolName, sessionID and callID from the input, params from the output's
  // args, and cwd from the project directory.
  const json tool_payload = {{"eventType", "tool.execute.before"},
                             {"toolName", "bash"},
                             {"params", {{"command", "rm -rf /"}}},
                             {"sessionID", "ses_1"},
                             {"callID", "call_1"},
                             {"cwd", "/work/project"}};
  // The first six modes each spawn the program once with the opencode-callback argument and the
  // same payload. The seventh has no program to run.
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i]["received"].size(), 1u);
    EXPECT_EQ(results[i]["received"][0]["args"], json::parse(R"(["opencode-callback"])"));
    EXPECT_EQ(json::parse(results[i]["received"][0]["stdin"].get<std::string>()), tool_payload);
  }
  // A block answer throws its reason, or the default policy text when the reason is empty.
  EXPECT_EQ(results[0]["thrown"], "rm is not allowed");
  EXPECT_EQ(results[1]["thrown"], "Blocked by stelvane policy");
  // A block answer stops the call even when the exit status is not 0.
  EXPECT_EQ(results[2]["thrown"], "no");
  // Allow, unparsable output, a non-zero exit and a failed spawn throw nothing. The last three log
  // an error instead.
  for (size_t i : {3u, 4u, 5u, 6u}) EXPECT_EQ(results[i]["thrown"], nullptr) << i;
  EXPECT_EQ(results[4]["errors"], json::parse(R"(["[stelvane] Unexpected answer: not json"])"));
  EXPECT_EQ(results[5]["errors"], json::parse(R"(["[stelvane] Process exited with code 3: boom"])"));
  EXPECT_EQ(results[6]["received"], json::array());
  ASSERT_EQ(results[6]["errors"].size(), 1u);
  EXPECT_TRUE(results[6]["errors"][0].get<std::string>().starts_with("[stelvane] Spawn error: ")) << results[6];
  // Reports ignore the answer.
  EXPECT_EQ(results[7]["thrown"], nullptr);
  // For tool.execute.after, params come from the input's args and the output's text is not sent.
  ASSERT_EQ(results[7]["received"].size(), 1u);
  EXPECT_EQ(json::parse(results[7]["received"][0]["stdin"].get<std::string>()),
            json::parse(R"({"eventType": "tool.execute.after", "toolName": "read", "params": {"filePath": "/a"},
                            "sessionID": "ses_1", "callID": "c2", "cwd": "/work/project"})"));
  // A session.idle event is sent with hook_event_name, the sessionID from its properties and cwd.
  ASSERT_EQ(results[8]["received"].size(), 1u);
  EXPECT_EQ(json::parse(results[8]["received"][0]["stdin"].get<std::string>()),
            json::parse(R"({"hook_event_name": "session.idle", "sessionID": "ses_1", "cwd": "/work/project"})"));
  // A message.updated event is not sent to the program at all.
  EXPECT_EQ(results[9]["received"], json::array());
}

// When the program cannot answer, the module blocks unless fail_open is on, as
// the program does when its cloud cannot answer; config.json is read at each
// call from where the program finds it.
TEST_F(OpenCode, ModuleBlocksUnlessFailOpenWhenTheProgramCannotAnswer) {
  namespace pf = plugin_failures;
  // Same failure scenarios as the OpenClaw runtime test, but a block shows as a thrown string;
  // anything else thrown counts as no block.
  const std::string node = find_on_path("node").string();
  if (node.empty()) GTEST_SKIP() << kNoNode;
  const fs::path bin = root() / "bin";
  set_env("STELVANE_BIN_DIR", bin.string());
  fs::create_directories(bin);
  write_file(bin / "stelvane", pf::kFakeProgram);
  fs::permissions(bin / "stelvane", fs::perms::owner_all);
  create("opencode")->install_hook("plugin");

  const json call = {{"hook", "tool.execute.before"},
                     {"input", {{"tool", "bash"}, {"sessionID", "ses_1"}, {"callID", "call_1"}}},
                     {"output", {{"args", {{"command", "rm -rf /"}}}}}};
  const auto [calls, expected] = pf::scenario_calls(call, root() / "elsewhere", home());
  const json scenario = {{"bin", bin.string()},
                         {"directory", "/work/project"},
                         {"configFile", (root() / "xdg-config" / "stelvane" / "config.json").string()},
                         {"timeLimitMs", pf::kTimeLimitMs},
                         {"calls", calls}};
  write_file(root() / "scenario.json", scenario.dump());
  // HOME and XDG_CONFIG_HOME point the module at the config.json that the scenario names.
  const RunResult run = run_process({node, (source_dir() / "tests" / "assistants" / "opencode_harness.mjs").string(),
                                     module().string(), (root() / "scenario.json").string()},
                                    {{"PATH", std::getenv("PATH")},
                                     {"HOME", home().string()},
                                     {"XDG_CONFIG_HOME", (root() / "xdg-config").string()}});
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = json::parse(run.out)["results"];
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& thrown = results[i]["thrown"];
    pf::check(expected[i], thrown.is_string() ? std::optional<std::string>(thrown) : std::nullopt,
              results[i]["errors"]);
  }
}

}  // namespace
}  // namespace stelvane::test
