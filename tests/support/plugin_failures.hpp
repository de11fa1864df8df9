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

#include "providers/fixture.hpp"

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
