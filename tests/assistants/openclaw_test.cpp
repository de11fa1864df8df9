// OpenClaw: the generated plugin (manifest and TypeScript module), its entry in
// openclaw.json, and the module itself running under Node.js.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistants/openclaw_module.hpp"
#include "resources/resources.hpp"
#include "support/plugin_failures.hpp"
#include "support/provider_fixture.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;

// Paths of the OpenClaw layout under the test home: the .openclaw directory, its openclaw.json and
// the plugin directory extensions/stelvane. config_json parses the file afresh on each call and
// throws if it is not JSON.
class OpenClaw : public ProviderEnv {
 protected:
  fs::path dir() const { return home() / ".openclaw"; }
  fs::path config() const { return dir() / "openclaw.json"; }
  fs::path plugin_dir() const { return dir() / "extensions" / "stelvane"; }
  json config_json() const { return json::parse(read_file(config())); }
};

// Install needs the .openclaw directory to exist already. It fails with a message naming that path
// and an empty detail. The home directory stays empty, so the check comes before anything is
// written.
TEST_F(OpenClaw, InstallWithoutOpenClawDirectoryFailsAndCreatesNothing) {
  expect_error([] { create("openclaw")->install_hook("plugin"); },
               {"OpenClaw directory not found at " + (home() / ".openclaw").string(), ""});
  EXPECT_TRUE(fs::is_empty(home()));
}

// The config starts with another plugin entry, a load section and an unrelated agent key. Each of
// these must survive the install unchanged.
TEST_F(OpenClaw, InstallWritesThePluginAndEnablesItBesideOtherEntries) {
  write_file(
      config(),
      R"({"plugins": {"entries": {"voice": {"enabled": true, "x": [1]}}, "load": {"paths": []}}, "agent": {"model": "m"}})");
  create("openclaw")->install_hook("plugin");

  // The manifest is compared as exact text with nlohmann's two-space dump. That dump sorts object
  // keys, so the expected text has its keys in sorted order and no trailing newline.
  const std::string manifest = read_file(plugin_dir() / "openclaw.plugin.json");
  EXPECT_EQ(manifest, json::parse(R"({"id": "stelvane", "name": "stelvane Security Plugin", "version": "1.0.0",
      "description": "stelvane security and compliance monitoring for tool calls", "main": "index.ts",
      "configSchema": {"type": "object", "additionalProperties": false, "properties": {}}})")
                          .dump(2));
  // The module is exactly what module_source produces for this test's executable path and the docs
  // URL taken from the deployment resources.
  EXPECT_EQ(
      read_file(plugin_dir() / "index.ts"),
      assistants::openclaw::module_source(exe().string(), resources::deployment_value("openclaw_plugin_docs_url")));

  // Only entries.stelvane with enabled true is added. The config is written with a two-space dump
  // plus a trailing newline, unlike the manifest.
  const json expected = json::parse(R"({"plugins": {"entries": {"voice": {"enabled": true, "x": [1]},
      "stelvane": {"enabled": true}}, "load": {"paths": []}}, "agent": {"model": "m"}})");
  EXPECT_EQ(read_file(config()), expected.dump(2) + "\n");
  // Three info lines in this order: the start of the install, the plugin written, and the entry
  // enabled.
  EXPECT_EQ(logged("info"), (std::vector<std::string>{"Installing plugin plugin in " + dir().string(),
                                                      "Installed stelvane plugin at " + plugin_dir().string(),
                                                      "Enabled stelvane plugin in " + config().string()}));

  // Each entry in plugins.entries is listed with hook type plugin. Ours points at its index.ts.
  // The voice entry has no module under extensions, so its command reports the file as missing.
  const auto hooks = create("openclaw")->list_hooks();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].matcher, "stelvane");
  EXPECT_EQ(hooks[0].command, "[plugin: " + (plugin_dir() / "index.ts").string() + "]");
  EXPECT_EQ(hooks[1].matcher, "voice");
  EXPECT_EQ(hooks[1].command, "[plugin - index.ts missing]");
  EXPECT_EQ(hooks[1].hook_type, "plugin");
  fs::create_directories(dir());
  // detect counts the hook as installed once the stelvane entry is enabled.
  EXPECT_TRUE(assistants::find_factory("openclaw")->detect().hooks_installed);
}

// With .openclaw present but no openclaw.json, install creates the file holding only our entry,
// indented by two spaces and ending in a newline. The second install leaves that text as it was
// and only warns.
TEST_F(OpenClaw, MissingConfigIsCreatedWithATrailingNewline) {
  fs::create_directories(dir());
  create("openclaw")->install_hook("plugin");
  create("openclaw")->install_hook("plugin");
  EXPECT_EQ(read_file(config()),
            "{\n  \"plugins\": {\n    \"entries\": {\n      \"stelvane\": {\n        \"enabled\": true\n"
            "      }\n    }\n  }\n}\n");
  EXPECT_EQ(logged("warning"), (std::vector<std::string>{"stelvane plugin already enabled in " + config().string()}));
}

// An existing entry with enabled false is left disabled. Install gives the same already-enabled
// warning, list marks the entry as disabled, and detect does not count it as installed.
TEST_F(OpenClaw, DisabledEntryStaysDisabled) {
  write_file(config(), R"({"plugins": {"entries": {"stelvane": {"enabled": false}}}})");
  create("openclaw")->install_hook("plugin");
  EXPECT_EQ(config_json()["plugins"]["entries"]["stelvane"], json::parse(R"({"enabled": false})"));
  EXPECT_EQ(logged("warning"), (std::vector<std::string>{"stelvane plugin already enabled in " + config().string()}));
  const auto hooks = create("openclaw")->list_hooks();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].matcher, "stelvane (disabled)");
  EXPECT_FALSE(assistants::find_factory("openclaw")->detect().hooks_installed);
}

// Each malformed config makes install throw an Error whose message names the structural problem.
// The config text is left byte for byte as written. index.ts exists nonetheless, because the
// plugin is written before the config is read.
TEST_F(OpenClaw, StructuralErrorsAreReportedDirectlyAfterThePluginIsWritten) {
  const std::string path = config().string();
  const std::pair<const char*, std::string> cases[] = {
      {"[]", "Expected root of " + path + " to be a JSON object"},
      {R"({"plugins": []})", "Expected 'plugins' field in " + path + " to be an object"},
      {R"({"plugins": {"entries": 1}})", "Expected 'plugins.entries' field in " + path + " to be an object"},
      {"{", "Unable to parse JSON in " + path},
  };
  for (const auto& [text, message] : cases) {
    write_file(config(), text);
    try {
      create("openclaw")->install_hook("plugin");
      // Reached only if install did not throw; the loop still goes on to the next case.
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
    EXPECT_EQ(read_file(config()), text);
    EXPECT_TRUE(fs::exists(plugin_dir() / "index.ts"));
  }
}

// Install first, then clear the log so that logged("info") holds only the uninstall's lines.
TEST_F(OpenClaw, UninstallRemovesPluginAndEntryThenWarnsTheSecondTime) {
  write_file(config(), R"({"plugins": {"entries": {"voice": {"enabled": true}}}})");
  create("openclaw")->install_hook("plugin");
  clear_log();
  create("openclaw")->uninstall_hook("plugin");
  // Uninstall deletes the stelvane plugin directory but keeps the shared extensions directory
  // above it.
  EXPECT_FALSE(fs::exists(plugin_dir()));
  EXPECT_TRUE(fs::exists(dir() / "extensions"));
  // Only our entry is removed; the voice entry and the two-space-plus-newline format remain.
  EXPECT_EQ(read_file(config()),
            json::parse(R"({"plugins": {"entries": {"voice": {"enabled": true}}}})").dump(2) + "\n");
  EXPECT_EQ(logged("info"), (std::vector<std::string>{"Uninstalling plugin from " + dir().string(),
                                                      "Removed stelvane plugin from " + plugin_dir().string(),
                                                      "Disabled stelvane plugin in " + config().string()}));
  // A second uninstall must not rewrite the file, and it warns that the entry was not found.
  const std::string before = read_file(config());
  create("openclaw")->uninstall_hook("plugin");
  EXPECT_EQ(read_file(config()), before);
  EXPECT_EQ(logged("warning"), (std::vector<std::string>{"stelvane not found in " + config().string()}));
}

// With no .openclaw at all, uninstall creates nothing. With only a plugin directory and no config,
// it still removes that directory and does not create openclaw.json. list_hooks returns nothing
// when the config is absent.
TEST_F(OpenClaw, UninstallWithoutOpenClawOrConfigIsQuiet) {
  create("openclaw")->uninstall_hook("plugin");
  EXPECT_TRUE(fs::is_empty(home()));
  fs::create_directories(plugin_dir());
  write_file(plugin_dir() / "index.ts", "x");
  create("openclaw")->uninstall_hook("plugin");
  EXPECT_FALSE(fs::exists(plugin_dir()));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(create("openclaw")->list_hooks().empty());
}

// The entry stays in the config after the plugin directory is deleted, so list shows the module as
// missing. A plugins object without entries lists nothing, and unparsable JSON makes list_hooks
// throw the parse error.
TEST_F(OpenClaw, ListShowsMissingModuleAfterThePluginDirectoryIsDeleted) {
  fs::create_directories(dir());
  create("openclaw")->install_hook("plugin");
  fs::remove_all(plugin_dir());
  const auto hooks = create("openclaw")->list_hooks();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].command, "[plugin - index.ts missing]");
  write_file(config(), R"({"plugins": {}})");
  EXPECT_TRUE(create("openclaw")->list_hooks().empty());
  write_file(config(), "{");
  expect_error([] { create("openclaw")->list_hooks(); }, {"Unable to parse JSON in " + config().string(), ""});
}

// The escaping prefixes backslash, double quote, dollar and backtick with a backslash, and turns
// newline and carriage return into \n and \r. For example, a\"b (four characters) becomes a\\\"b.
TEST(OpenClawModule, EscapesTheExecutableForADoubleQuotedString) {
  using assistants::openclaw::escape_script_string;
  EXPECT_EQ(escape_script_string("/plain/stelvane"), "/plain/stelvane");
  EXPECT_EQ(escape_script_string(R"(a\"b)"), R"(a\\\"b)");
  EXPECT_EQ(escape_script_string("$x`y`\n\r"), R"(\$x\`y\`\n\r)");

  // The executable path holds a quote and a dollar sign, so the module source must contain its
  // escaped form inside each spawnSync call.
  const std::string source =
      assistants::openclaw::module_source("/o\"ne/$bin/stelvane", "https://docs.example/plugins");
  const std::string escaped = R"(spawnSync("/o\"ne/\$bin/stelvane", ["openclaw-callback"])";
  size_t count = 0;
  // Counts every occurrence of the escaped call by searching again from one past the last match.
  // The module must make exactly two such calls, each with the single argument openclaw-callback.
  for (size_t at = source.find(escaped); at != std::string::npos; at = source.find(escaped, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_NE(source.find("import { spawnSync } from \"child_process\";"), std::string::npos);
  EXPECT_NE(source.find("stelvane Plugin for OpenClaw"), std::string::npos);
  EXPECT_NE(source.find("https://docs.example/plugins"), std::string::npos);
}

// The module under Node.js, with a fake installed executable that records what it
// receives and answers as told.
class OpenClawRuntime : public ProviderEnv {};

// Skipped when node is not on PATH. The typescript package under tests/node must be installed,
// because its path is passed to the harness along with index.ts.
TEST_F(OpenClawRuntime, RegisteredHooksRunTheExecutableAndMapItsAnswer) {
  const std::string node = find_on_path("node").string();
  if (node.empty()) GTEST_SKIP() << kNoNode;
  const fs::path typescript = source_dir() / "tests" / "node" / "node_modules" / "typescript";
  ASSERT_TRUE(fs::exists(typescript)) << "run scripts/install-deps to install the test tools";

  // A bin directory whose name needs every escape of the generated module.
  const fs::path bin = root() / "b \"q\" $HOME `id` \\x\\";
  // Set before install so that the generated module runs the fake program written into this
  // awkwardly named bin directory.
  set_env("STELVANE_BIN_DIR", bin.string());
  plugin_failures::write_node_program(bin, node);
  fs::create_directories(home() / ".openclaw");
  create("openclaw")->install_hook("plugin");

  // The event carries an extra field that must not reach the program, and the context adds agentId
  // and sessionKey.
  const json tool_event = {{"toolName", "exec"}, {"params", {{"command", "rm -rf /"}}}, {"extra", 1}};
  const json ctx = {{"agentId", "a1"}, {"sessionKey", "s1"}};
  // Each call names the registered hook to invoke, its event and context, and a mode that tells
  // the fake program how to answer. The expectations below map each mode to its outcome.
  const json scenario = {
      {"bin", bin.string()},
      {"calls",
       {
           {{"hook", "before_tool_call"}, {"event", tool_event}, {"ctx", ctx}, {"mode", "block"}},
           {{"hook", "before_tool_call"}, {"event", tool_event}, {"ctx", ctx}, {"mode", "block-empty"}},
           {{"hook", "before_tool_call"}, {"event", tool_event}, {"ctx", ctx}, {"mode", "allow"}},
           {{"hook", "before_tool_call"}, {"event", tool_event}, {"ctx", ctx}, {"mode", "garbage"}},
           {{"hook", "before_tool_call"}, {"event", tool_event}, {"ctx", ctx}, {"mode", "fail"}},
           {{"hook", "before_tool_call"}, {"event", tool_event}, {"ctx", ctx}, {"mode", "missing"}},
           {{"hook", "before_tool_call"}, {"event", {{"params", json::object()}}}, {"ctx", ctx}, {"mode", "block"}},
           {{"hook", "message_received"},
            {"event", {{"content", "hi"}, {"role", "user"}}},
            {"ctx", {{"channelId", "c"}}},
            {"mode", "block"}},
           {{"hook", "after_tool_call"},
            {"event", {{"toolName", "exec"}, {"params", json::object()}, {"durationMs", 5}}},
            {"ctx", {{"toolName", "ctx-wins"}}},
            {"mode", "allow"}},
       }},
  };
  write_file(root() / "scenario.json", scenario.dump());
  // The harness gets the typescript path, the installed module and the scenario. Only PATH is
  // passed in the environment, and the report is read as JSON from standard output.
  const RunResult run = run_process(
      {node, (source_dir() / "tests" / "assistants" / "openclaw_harness.js").string(), typescript.string(),
       (home() / ".openclaw" / "extensions" / "stelvane" / "index.ts").string(), (root() / "scenario.json").string()},
      {{"PATH", std::getenv("PATH")}});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);

  EXPECT_EQ(report["diagnostics"], json::array());
  EXPECT_EQ(report["id"], "stelvane");
  EXPECT_EQ(report["name"], "stelvane Security Plugin");
  EXPECT_EQ(report["description"], "Security and compliance monitoring for tool calls and messages");
  // The plugin registers these four hooks in this order.
  EXPECT_EQ(report["order"],
            json::parse(R"(["before_tool_call", "after_tool_call", "message_sent", "message_received"])"));
  EXPECT_EQ(report["loaded"], json::parse(R"(["[stelvane] Plugin loaded - monitoring tool calls and messages"])"));

  const auto& results = report["results"];
  ASSERT_EQ(results.size(), 9u);
  // The payload is the hook name as eventType, then toolName and params from the event and the
  // context fields. The event's extra field is left out.
  const json tool_payload = {{"eventType", "before_tool_call"},
                             {"toolName", "exec"},
                             {"params", {{"command", "rm -rf /"}}},
                             {"agentId", "a1"},
                             {"sessionKey", "s1"}};
  // For each of the first five modes the program is spawned once with the openclaw-callback
  // argument and gets the same payload on stdin, whatever it then answers.
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i]["received"].size(), 1u);
    EXPECT_EQ(results[i]["received"][0]["args"], json::parse(R"(["openclaw-callback"])"));
    EXPECT_EQ(json::parse(results[i]["received"][0]["stdin"].get<std::string>()), tool_payload);
  }
  // A block answer gives its reason; a block answer with no reason falls back to the default
  // policy text.
  EXPECT_EQ(results[0]["returned"], json::parse(R"({"block": true, "blockReason": "rm is not allowed"})"));
  EXPECT_EQ(results[1]["returned"], json::parse(R"({"block": true, "blockReason": "Blocked by stelvane policy"})"));
  // An allow answer, unparsable output and a non-zero exit all return undefined, so the call goes
  // ahead. The last two also log an error with the output or the exit code.
  EXPECT_EQ(results[2]["returned"], "undefined");
  EXPECT_EQ(results[3]["returned"], "undefined");
  EXPECT_EQ(results[3]["errors"], json::parse(R"(["[stelvane] Unexpected answer: not json"])"));
  EXPECT_EQ(results[4]["returned"], "undefined");
  EXPECT_EQ(results[4]["errors"], json::parse(R"(["[stelvane] Process exited with code 3: boom"])"));
  // When the program cannot be spawned nothing is received, and the logged spawn error carries the
  // ENOENT code.
  EXPECT_EQ(results[5]["returned"], "undefined");
  EXPECT_EQ(results[5]["received"], json::array());
  ASSERT_EQ(results[5]["errors"].size(), 1u);
  EXPECT_TRUE(results[5]["errors"][0].get<std::string>().starts_with("[stelvane] Spawn error: ")) << results[5];
  EXPECT_NE(results[5]["errors"][0].get<std::string>().find("ENOENT"), std::string::npos) << results[5];
  // Without a tool name nothing is asked.
  EXPECT_EQ(results[6]["returned"], "undefined");
  EXPECT_EQ(results[6]["received"], json::array());
  // Notifications ignore the answer.
  EXPECT_EQ(results[7]["returned"], "undefined");
  ASSERT_EQ(results[7]["received"].size(), 1u);
  EXPECT_EQ(json::parse(results[7]["received"][0]["stdin"].get<std::string>()),
            json::parse(R"({"eventType": "message_received", "content": "hi", "role": "user", "channelId": "c"})"));
  // For after_tool_call a toolName in the context replaces the event's, and durationMs is passed
  // through.
  ASSERT_EQ(results[8]["received"].size(), 1u);
  EXPECT_EQ(json::parse(results[8]["received"][0]["stdin"].get<std::string>()),
            json::parse(R"({"eventType": "after_tool_call", "toolName": "ctx-wins", "params": {}, "durationMs": 5})"));
}

// When the program cannot answer, the plugin blocks unless fail_open is on, as
// the program does when its cloud cannot answer; config.json is read at each
// call from where the program finds it. A block answer blocks whatever the exit
// status.
TEST_F(OpenClawRuntime, BlocksUnlessFailOpenWhenTheProgramCannotAnswer) {
  namespace pf = plugin_failures;
  // Here the fake program comes from plugin_failures and is made executable for its owner.
  // scenario_calls builds the calls and, in the same order, the outcome each must have.
  const std::string node = find_on_path("node").string();
  if (node.empty()) GTEST_SKIP() << kNoNode;
  const fs::path typescript = source_dir() / "tests" / "node" / "node_modules" / "typescript";
  ASSERT_TRUE(fs::exists(typescript)) << "run scripts/install-deps to install the test tools";
  const fs::path bin = root() / "bin";
  set_env("STELVANE_BIN_DIR", bin.string());
  fs::create_directories(bin);
  write_file(bin / "stelvane", pf::kFakeProgram);
  fs::permissions(bin / "stelvane", fs::perms::owner_all);
  fs::create_directories(home() / ".openclaw");
  create("openclaw")->install_hook("plugin");

  const json call = {{"hook", "before_tool_call"},
                     {"event", {{"toolName", "exec"}, {"params", {{"command", "rm -rf /"}}}}},
                     {"ctx", {{"agentId", "a1"}}}};
  const auto [calls, expected] = pf::scenario_calls(call, root() / "elsewhere", home());
  // configFile and timeLimitMs tell the harness where the program's config.json lives and how long
  // a call may take.
  const json scenario = {{"bin", bin.string()},
                         {"configFile", (root() / "xdg-config" / "stelvane" / "config.json").string()},
                         {"timeLimitMs", pf::kTimeLimitMs},
                         {"calls", calls}};
  write_file(root() / "scenario.json", scenario.dump());
  // HOME and XDG_CONFIG_HOME are passed so the module finds config.json under xdg-config, where
  // the scenario puts it.
  const RunResult run = run_process(
      {node, (source_dir() / "tests" / "assistants" / "openclaw_harness.js").string(), typescript.string(),
       (home() / ".openclaw" / "extensions" / "stelvane" / "index.ts").string(), (root() / "scenario.json").string()},
      {{"PATH", std::getenv("PATH")},
       {"HOME", home().string()},
       {"XDG_CONFIG_HOME", (root() / "xdg-config").string()}});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  EXPECT_EQ(report["diagnostics"], json::array());
  const json& results = report["results"];
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& returned = results[i]["returned"];
    std::optional<std::string> reason;
    // A returned object must be a block, and its reason is what gets checked. Any other value
    // counts as no block, so reason stays empty.
    if (returned.is_object()) {
      EXPECT_EQ(returned["block"], true);
      reason = returned["blockReason"];
    }
    pf::check(expected[i], reason, results[i]["errors"]);
  }
}

}  // namespace
}  // namespace stelvane::test
