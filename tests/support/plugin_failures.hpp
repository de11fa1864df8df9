#pragma once
// The generated OpenCode and OpenClaw plugins when the program cannot answer:
// every way it can fail, under every state of config.json, and what the plugin
// must then do. Both plugins decide like the program: they block unless
// fail_open is on, reading config.json at the moment of the call.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/provider_fixture.hpp"

namespace stelvane::test::plugin_failures {

using nlohmann::json;

// A fake installed executable that records each call in calls.log beside it and
// behaves as the file "mode" there says: it never answers ("sleep"), crashes,
// prints something that is not an answer, fails, or blocks with exit status 1.
inline constexpr const char* kFakeProgram = R"(#!/bin/sh
here=$(dirname "$0")
cat > /dev/null
echo '{}' >> "$here/calls.log"
case $(cat "$here/mode") in
  sleep) exec sleep 60 ;;
  crash) kill -SEGV $$ ;;
  garbage) printf 'not json' ;;
  fail) echo boom >&2; exit 3 ;;
  block-fail) printf '%s' '{"decision":"block","reason":"no"}'; exit 1 ;;
esac
)";

// A fake installed executable run by Node.js (the plugins' own runtime), written
// as `bin`/stelvane: it records each call (arguments and standard input) in
// calls.log beside it and answers as the file "mode" there says: a block
// ("block"), a block with an empty reason in blank lines ("block-empty"), a block
// with exit status 1 ("block-fail"), something that is not an answer
// ("garbage"), a failure with exit status 3 ("fail"); anything else allows.
inline void write_node_program(const fs::path& bin, const std::string& node) {
  fs::create_directories(bin);
  write_file(bin / "stelvane", "#!" + node + R"(
const fs = require("fs");
const path = require("path");
const here = path.dirname(process.argv[1]);
const input = fs.readFileSync(0, "utf8");
fs.appendFileSync(path.join(here, "calls.log"), JSON.stringify({ args: process.argv.slice(2), stdin: input }) + "\n");
const mode = fs.readFileSync(path.join(here, "mode"), "utf8");
if (mode === "block") process.stdout.write('{"decision":"block","reason":"rm is not allowed"}');
if (mode === "block-empty") process.stdout.write('\n {"decision":"block","reason":""}\n');
if (mode === "block-fail") { process.stdout.write('{"decision":"block","reason":"no"}'); process.exit(1); }
if (mode === "garbage") process.stdout.write("not json");
if (mode === "fail") { process.stderr.write("boom"); process.exit(3); }
)");
  fs::permissions(bin / "stelvane", fs::perms::owner_all);
}

// The module's time limit in the tests: the sleeping program is cut off after it.
inline constexpr int kTimeLimitMs = 1500;

// A way the program fails and a piece of the line the plugin writes about it.
struct Failure {
  const char* mode;
  const char* said;
};
inline const Failure kFailures[] = {
    {"missing", "ENOENT"},
    {"noexec", "EACCES"},
    {"sleep", "ETIMEDOUT"},
    {"crash", "Process killed by signal SIGSEGV"},
    {"garbage", "Unexpected answer: not json"},
    {"fail", "Process exited with code 3: boom"},
};

inline std::string config_text(bool fail_open) {
  return json{{"user",
               {{"fail_open", fail_open},
                {"audit_tool_use", true},
                {"audit_prompts", true},
                {"debug", false},
                {"auto_upgrade", true}}},
              {"install_id", "i-1"},
              {"org", {{"oid", "o1"}, {"name", "Acme"}, {"url", "https://127.0.0.1:1/o1/stelvane/s"}}}}
      .dump(2);
}

// One call of the before-tool hook and what it must do.
struct Expected {
  std::string what;
  bool blocks;
  std::string said;          // part of the one error line; "" = no line
  std::string block_reason;  // the exact reason when it is not the failure's
};

// The calls (each `call` with its mode, configuration and environment) and
// their expectations, given a directory `elsewhere` for STELVANE_CONFIG_DIR and
// the home directory the plugin runs with.
inline std::pair<json, std::vector<Expected>> scenario_calls(const json& call, const fs::path& elsewhere,
                                                             const fs::path& home) {
  json calls = json::array();
  std::vector<Expected> expected;
  auto add = [&](json c, Expected e) {
    calls.push_back(std::move(c));
    expected.push_back(std::move(e));
  };
  struct State {
    const char* name;
    std::optional<std::string> text;
    bool fail_open;
  };
  const State states[] = {
      {"fail_open on", config_text(true), true},
      {"fail_open off", config_text(false), false},
      {"unreadable configuration", "{ \"user\": ", false},
      {"no configuration (the default fails open)", std::nullopt, true},
  };
  for (const State& state : states) {
    for (const Failure& failure : kFailures) {
      json c = call;
      c["mode"] = failure.mode;
      c["config"] = state.text ? json(*state.text) : json(nullptr);
      add(c, {std::string(state.name) + ", " + failure.mode, !state.fail_open, failure.said, ""});
    }
    // A block answer blocks whatever the exit status; a clean run allows.
    json blocked = call;
    blocked["mode"] = "block-fail";
    add(blocked, {std::string(state.name) + ", block answer with status 1", true, "", "no"});
    json allowed = call;
    allowed["mode"] = "allow";
    add(allowed, {std::string(state.name) + ", allow", false, "", ""});
  }
  // config.json is looked for where the program looks: STELVANE_CONFIG_DIR
  // first (an unusable value is an unreadable configuration), else
  // XDG_CONFIG_HOME, else ~/.config.
  fs::create_directories(elsewhere);
  write_file(elsewhere / "config.json", config_text(false));
  fs::create_directories(home / ".config" / "stelvane");
  write_file(home / ".config" / "stelvane" / "config.json", config_text(false));
  const std::pair<json, Expected> located[] = {
      {{{"STELVANE_CONFIG_DIR", elsewhere.string()}}, {"STELVANE_CONFIG_DIR with fail_open off", true, "ENOENT", ""}},
      {{{"STELVANE_CONFIG_DIR", "relative/dir"}}, {"relative STELVANE_CONFIG_DIR", true, "ENOENT", ""}},
      {{{"STELVANE_CONFIG_DIR", elsewhere.string() + "/../x"}}, {"STELVANE_CONFIG_DIR with ..", true, "ENOENT", ""}},
      {{{"STELVANE_CONFIG_DIR", (elsewhere / "none").string()}},
       {"STELVANE_CONFIG_DIR without a file", false, "ENOENT", ""}},
      {{{"STELVANE_CONFIG_DIR", nullptr}, {"XDG_CONFIG_HOME", nullptr}},
       {"~/.config with fail_open off", true, "ENOENT", ""}},
  };
  for (const auto& [env, e] : located) {
    json c = call;
    c["mode"] = "missing";
    c["config"] = config_text(true);
    c["env"] = env;
    add(c, e);
  }
  return {calls, expected};
}

// Checks one result: `reason` is the reason the plugin blocked with (nothing
// when it allowed), `errors` what it wrote to the error console.
inline void check(const Expected& e, const std::optional<std::string>& reason, const json& errors) {
  SCOPED_TRACE(e.what);
  EXPECT_EQ(reason.has_value(), e.blocks) << errors;
  if (e.said.empty()) {
    EXPECT_EQ(errors, json::array());
  } else {
    ASSERT_EQ(errors.size(), 1u) << errors;
    const std::string line = errors[0];
    EXPECT_TRUE(line.starts_with("[stelvane] ")) << line;
    EXPECT_NE(line.find(e.said), std::string::npos) << line;
    if (reason && e.block_reason.empty()) {
      EXPECT_EQ(*reason, "stelvane hook failure (" + line.substr(11) + ")");
    }
  }
  if (reason && !e.block_reason.empty()) {
    EXPECT_EQ(*reason, e.block_reason);
  }
}

}  // namespace stelvane::test::plugin_failures
