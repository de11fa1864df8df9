// The callbacks of the assistants other than Claude Code, run end to end against
// a hook endpoint on 127.0.0.1: each answers in its assistant's own format and
// reports itself under its own source name.

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistants/registry.hpp"
#include "support/hook_server.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps insertion order, so the dump puts "decision" before "reason"; the tests
// compare callback output byte for byte, so order matters.
std::string decision_block(const std::string& reason) {
  ordered_json answer;
  answer["decision"] = "block";
  answer["reason"] = reason;
  return answer.dump();
}

// Cursor reads "permission" and the two messages on preToolUse.
std::string cursor_deny(const std::string& reason) {
  // Same key order rule as decision_block; the reason is repeated in all three message members.
  ordered_json answer;
  answer["decision"] = "block";
  answer["reason"] = reason;
  answer["permission"] = "deny";
  answer["user_message"] = reason;
  answer["agent_message"] = reason;
  return answer.dump();
}

// Claude Code's format, which Codex's PreToolUse hook reads too.
std::string pre_tool_deny(const std::string& reason) {
  // The inner object is built first, keys in the order the callback writes them, then nested under
  // hookSpecificOutput after decision and reason.
  ordered_json specific;
  specific["hookEventName"] = "PreToolUse";
  specific["permissionDecision"] = "deny";
  specific["permissionDecisionReason"] = reason;
  ordered_json answer;
  answer["decision"] = "block";
  answer["reason"] = reason;
  answer["hookSpecificOutput"] = specific;
  return answer.dump();
}

// Only the two permission members, with no decision or reason.
std::string copilot_deny(const std::string& reason) {
  ordered_json answer;
  answer["permissionDecision"] = "deny";
  answer["permissionDecisionReason"] = reason;
  return answer.dump();
}

// The first string in `value` that ends with `suffix` (hook commands are nested
// differently in every assistant's file).
std::optional<std::string> find_command(const json& value, const std::string& suffix) {
  // Strings are tested by suffix; arrays and objects are walked in order, depth first, with object
  // values visited and keys skipped; numbers, booleans and null never match.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.ends_with(suffix)) return text;
    return std::nullopt;
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (auto found = find_command(item, suffix)) return found;
    }
  }
  return std::nullopt;
}

// One assistant's case: how its callback is invoked, what it reports, and the answer expected for
// a denied tool event.
struct ProviderCase {
  const char* id;
  const char* subcommand;
  const char* source;      // in the request's meta_data
  const char* diagnostic;  // in the start log line
  const char* hook_file;   // under HOME, read back after installing; nullptr: run the subcommand
  const char* hook_type;
  // The tool event must be judged (an auth request); the prompt event is only reported (a notify
  // request).
  std::string tool_event;
  std::string prompt_event;
  std::function<std::string(const std::string&)> deny_answer;
};

// Printed (in test listings and failure reports) as its name, not as raw bytes.
std::ostream& operator<<(std::ostream& out, const ProviderCase& c) { return out << c.id; }

// The codex subcommand carries its trailing " -", so a read-back command must end with that exact
// text; rows without a hook file run bin/stelvane plus the subcommand directly.
std::vector<ProviderCase> provider_cases() {
  return {
      {"cursor", "cursor-callback", "cursor", "Cursor", ".cursor/hooks.json", "preToolUse",
       R"({"hook_event_name":"preToolUse","conversation_id":"c1","tool_name":"Shell","tool_input":{"command":"rm -rf /"}})",
       R"({"hook_event_name":"beforeSubmitPrompt","conversation_id":"c1","prompt":"hi"})", cursor_deny},
      {"gemini-cli", "gemini-callback", "geminicli", "GeminiCli", ".gemini/settings.json", "BeforeTool",
       R"({"hook_event_name":"BeforeTool","session_id":"g1","tool_name":"run_shell_command","tool_input":{"command":"rm -rf /"}})",
       R"({"hook_event_name":"SessionStart","session_id":"g1","source":"startup"})", decision_block},
      {"codex", "codex-callback -", "codex", "Codex", ".codex/hooks.json", "PreToolUse",
       R"({"session_id":"x1","turn_id":"t1","cwd":"/p","hook_event_name":"PreToolUse","model":"m","permission_mode":"default","tool_name":"Bash","tool_input":{"command":"rm -rf /"},"tool_use_id":"call_1","transcript_path":null})",
       R"({"session_id":"x1","hook_event_name":"UserPromptSubmit","prompt":"hi"})", pre_tool_deny},
      {"opencode", "opencode-callback", "opencode", "OpenCode", nullptr, nullptr,
       R"({"session_id":"o1","tool_name":"bash","tool_input":{"command":"rm -rf /"}})",
       R"({"hook_event_name":"session.idle","session_id":"o1"})", decision_block},
      {"openclaw", "openclaw-callback", "openclaw", "OpenClaw", nullptr, nullptr,
       R"({"eventType":"before_tool_call","toolName":"exec","params":{"command":"rm -rf /"},"sessionKey":"k"})",
       R"({"eventType":"message_received","content":"hi","sessionKey":"k"})", decision_block},
      {"copilot", "copilot-callback", "copilot", "Copilot", nullptr, nullptr,
       R"({"timestamp":1704614600000,"cwd":"/p","toolName":"bash","toolArgs":"{\"command\":\"rm -rf /\"}"})",
       R"({"timestamp":1704614600000,"cwd":"/p","prompt":"hi"})", copilot_deny},
  };
}

class OtherAssistants : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(OtherAssistants, AnswerInTheAssistantsFormat) {
  const ProviderCase& c = GetParam();
  Sandbox sb;
  // A link to the program under test at bin/stelvane, so commands naming that path run this build.
  fs::create_directories(sb.bin_dir());
  fs::create_symlink(exe_path(), sb.bin_dir() / "stelvane");
  std::string command = (sb.bin_dir() / "stelvane").string() + " " + c.subcommand;
  if (c.hook_file != nullptr) {
    {
      ScopedEnv home("HOME", sb.home().string());
      ScopedEnv bin("STELVANE_BIN_DIR", sb.bin_dir().string());
      assistants::find_factory(c.id)->create()->install_hook(c.hook_type);
    }
    // The test runs exactly the command install wrote, found by its subcommand suffix; the file is
    // printed if none matches.
    auto found = find_command(json::parse(read_file(sb.home() / c.hook_file)), c.subcommand);
    ASSERT_TRUE(found) << read_file(sb.home() / c.hook_file);
    command = *found;
  }

  HookServer server;
  sb.write_config(server.base_url() + "/o1/stelvane/sekret", /*fail_open=*/false);
  // Each call runs the command through the shell with the event as its input and a 60 second
  // limit.
  auto hook = [&](const std::string& event) { return sb.run_shell(command, RunOptions{event, std::nullopt, 60}); };

  server.set_reply(HookServer::deny("no rm", "dangerous-rm"));
  RunResult denied = hook(c.tool_event);
  EXPECT_EQ(denied.status, 0) << denied.err;
  // The server's reason and rule are folded into one message, written in the case's own format.
  EXPECT_EQ(denied.out, c.deny_answer("Command blocked by policy. Reason: no rm Rule: dangerous-rm"));

  server.set_reply(HookServer::allow());
  RunResult allowed = hook(c.tool_event);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  // An allowed tool produces no output at all.
  EXPECT_EQ(allowed.out, "");

  // The cloud failing with fail_open off blocks in the same format.
  server.set_reply(HookServer::status(503, "unavailable"));
  RunResult failed = hook(c.tool_event);
  // The cloud's status and body appear in the block's message, in the same format as a policy
  // deny.
  EXPECT_EQ(failed.out,
            c.deny_answer("stelvane cloud failure (Authorization request failed with status 503: unavailable)"));

  RunResult prompt = hook(c.prompt_event);
  EXPECT_EQ(prompt.status, 0) << prompt.err;
  // The server still answers 503 here; a prompt is a report, so its failure changes nothing and
  // the output stays empty.
  EXPECT_EQ(prompt.out, "") << "prompts are approved";

  auto requests = server.requests();
  // Three auth requests for the tool event, then one notify for the prompt, in that order.
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    json doc = json::parse(requests[i].body);
    EXPECT_EQ(doc["meta_data"]["source"], c.source);
    EXPECT_EQ(doc["meta_data"]["type"], "auth");
    // The event is forwarded unchanged, compared as parsed JSON so member order does not matter.
    EXPECT_EQ(doc["auth"], json::parse(c.tool_event));
  }
  json notify = json::parse(requests[3].body);
  EXPECT_EQ(notify["meta_data"]["source"], c.source);
  EXPECT_EQ(notify["meta_data"]["type"], "notify");
  EXPECT_EQ(notify["notify"], json::parse(c.prompt_event));

  std::string log = read_file(sb.data_dir() / "stelvane.log");
  EXPECT_NE(log.find(std::string("stelvane hook starting for provider: ") + c.diagnostic + "\n"), std::string::npos)
      << log;
}

// gtest names allow no '-', so it is removed: "gemini-cli" becomes "geminicli".
INSTANTIATE_TEST_SUITE_P(Hook, OtherAssistants, ::testing::ValuesIn(provider_cases()), [](const auto& param_info) {
  std::string name = param_info.param.id;
  std::erase(name, '-');
  return name;
});

// Events that report a tool which has already run carry the tool's name, but are
// notifications: nothing to decide, so no authorization request and no answer.
// Every assistant's own session member reaches meta_data.session_id.
TEST(AssistantEvents, PostToolEventsAreReportsAndSessionsAreNamed) {
  struct Case {
    const char* subcommand;
    std::string event;
    const char* type;  // "auth" or "notify"
    const char* session;
  };
  // Session members differ per assistant (session_id, sessionId, sessionID); each must reach
  // meta_data.session_id, and the before/after pairs show that the event name alone turns an auth
  // into a notify.
  const Case cases[] = {
      {"claude-callback",
       R"({"session_id":"c1","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /"},"tool_response":{}})",
       "notify", "c1"},
      {"gemini-callback",
       R"({"session_id":"g1","hook_event_name":"AfterTool","tool_name":"run_shell_command","tool_input":{"command":"rm -rf /"}})",
       "notify", "g1"},
      {"cursor-callback",
       R"({"conversation_id":"u1","session_id":"u1","hook_event_name":"postToolUse","tool_name":"Shell","tool_input":{"command":"rm -rf /"}})",
       "notify", "u1"},
      {"openclaw-callback",
       R"({"eventType":"after_tool_call","toolName":"exec","params":{"command":"rm -rf /"},"sessionId":"k1","durationMs":3})",
       "notify", "k1"},
      {"openclaw-callback",
       R"({"eventType":"before_tool_call","toolName":"exec","params":{"command":"rm -rf /"},"sessionId":"k1"})", "auth",
       "k1"},
      {"copilot-callback",
       R"({"sessionId":"p1","timestamp":1,"cwd":"/p","toolName":"bash","toolArgs":{"command":"rm -rf /"},"toolResult":{"resultType":"success"}})",
       "notify", "p1"},
      {"copilot-callback",
       R"({"sessionId":"p1","timestamp":1,"cwd":"/p","toolName":"bash","toolArgs":{"command":"rm -rf /"}})", "auth",
       "p1"},
      {"opencode-callback",
       R"({"eventType":"tool.execute.after","toolName":"bash","params":{"command":"rm -rf /"},"sessionID":"o1"})",
       "notify", "o1"},
      {"opencode-callback",
       R"({"eventType":"tool.execute.before","toolName":"bash","params":{"command":"rm -rf /"},"sessionID":"o1"})",
       "auth", "o1"},
  };
  // One sandbox and one server for all cases; the server denies everything, so any non-empty
  // output means a decision was made.
  Sandbox sb;
  fs::create_directories(sb.bin_dir());
  fs::create_symlink(exe_path(), sb.bin_dir() / "stelvane");
  HookServer server;
  server.set_reply(HookServer::deny("no rm"));
  sb.write_config(server.base_url() + "/o1/stelvane/sekret", /*fail_open=*/false);
  // Every case must send exactly one request, so the running count checks both that one was sent
  // and that it is the last.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::string command = (sb.bin_dir() / "stelvane").string() + " " + c.subcommand;
    const RunResult r = sb.run_shell(command, RunOptions{c.event, std::nullopt, 60});
    EXPECT_EQ(r.status, 0) << r.err;
    if (std::string(c.type) == "notify") {
      // Empty even though the server denies: a notify yields no answer.
      EXPECT_EQ(r.out, "") << "a report is never blocked";
    } else {
      EXPECT_NE(r.out, "") << "a tool about to run is denied";
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++seen);
    const json doc = json::parse(requests.back().body);
    EXPECT_EQ(doc["meta_data"]["type"], c.type);
    EXPECT_EQ(doc["meta_data"]["session_id"], c.session);
    // The event is stored under a member named after its type, "auth" or "notify".
    EXPECT_EQ(doc[c.type], json::parse(c.event));
  }
  // The notify program's turn report names its thread.
  const std::string turn = R"({"type":"agent-turn-complete","thread-id":"th-1","turn-id":"t1"})";
  // This report is passed as a command-line argument, not as input, and its session comes from
  // "thread-id".
  const RunResult r = sb.run({"codex-callback", turn});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), seen + 1);
  EXPECT_EQ(json::parse(requests.back().body)["meta_data"]["session_id"], "th-1");
}

}  // namespace
}  // namespace stelvane::test
