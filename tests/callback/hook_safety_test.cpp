// Hostile input on the hook path, run the way Claude Code runs the hook (`sh -c`
// of the installed command): events and transcripts a steered model can produce,
// cloud answers that are ambiguous or absurd, a resolver that never answers in
// time, an assistant that has gone away. Whatever happens, the answer must be the
// one the user's fail_open setting asks for, and it must come in time: an
// assistant reads a crash or a hang as "go ahead".

#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/claude_hook.hpp"
#include "support/hook_server.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

std::string tool_use_with_input(const std::string& input_json) {
  return R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_name":"Bash","tool_input":)" + input_json + "}";
}

const std::string kToolUse = tool_use_with_input(R"({"command":"ls"})");
const std::string kTooDeep = "stelvane hook failure (Unable to deserialize: JSON nested deeper than 512 levels)";
const std::string kInvalidAnswer = "stelvane cloud failure (Authorization server returned invalid JSON response)";

struct Outcome {
  int status;
  std::string out;
  std::string err_start;  // standard error starts with this
};

struct Row {
  const char* name;
  const char* hook_type;
  // The event; it may create files in the sandbox first.
  std::function<std::string(const Sandbox&)> event;
  Reply reply;
  Outcome open;    // fail_open true
  Outcome closed;  // fail_open false
  // How the notification (if one is expected) must read "assistant_response":
  // nullopt = no notification checked, "" = member absent.
  std::optional<std::string> notified_response = std::nullopt;
};

// Printed (in test listings and failure reports) as its name, not as raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& r) { return out << r.name; }

std::string stop_event(const std::string& transcript) {
  return json{{"hook_event_name", "Stop"}, {"session_id", "s1"}, {"transcript_path", transcript}}.dump();
}

const std::string kAssistantLine = R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})";

std::vector<Row> rows() {
  const Outcome silent{0, "", ""};
  const Outcome too_deep{0, block_answer(kTooDeep), ""};
  const Outcome invalid_answer{0, block_answer(kInvalidAnswer), ""};
  const Outcome denied{0, block_answer("Command blocked by policy. Reason: r"), ""};
  return {
      {"DeepArraysInToolInput", "PreToolUse",
       [](const Sandbox&) { return tool_use_with_input(nested(80000, "[", "]")); }, HookServer::allow(), silent,
       too_deep},
      {"DeepObjectsInToolInput", "PreToolUse",
       [](const Sandbox&) { return tool_use_with_input(nested(80000, R"({"a":)", "}")); }, HookServer::allow(), silent,
       too_deep},
      {"DeepPrompt", "UserPromptSubmit",
       [](const Sandbox&) {
         return R"({"hook_event_name":"UserPromptSubmit","prompt":)" + nested(80000, "[", "]") + "}";
       },
       HookServer::allow(), silent, too_deep},
      {"NestingAtTheLimitIsJudged", "PreToolUse",
       [](const Sandbox&) { return tool_use_with_input(nested(511, "[", "]")); }, HookServer::deny("r"), denied,
       denied},
      {"DeepTranscriptLine", "Stop",
       [](const Sandbox& sb) {
         fs::path path = sb.root() / "deep.jsonl";
         write_file(path, kAssistantLine + "\n" + nested(200000, "[", "]") + "\n");
         return stop_event(path.string());
       },
       HookServer::allow(), silent, silent, "done"},
      {"TenMegabyteEvent", "PreToolUse",
       [](const Sandbox&) {
         return tool_use_with_input(json{{"content", std::string(10 << 20, 'x')}}.dump());
       },
       HookServer::deny("r"), denied, denied},
      {"InvalidUtf8",
       "PreToolUse",
       [](const Sandbox&) { return std::string("{\"prompt\":\"\xff\"}"); },
       HookServer::allow(),
       {1, "", "Error: Unable to read from stdin\n"},
       {0,
        block_answer("stelvane hook failure (Unable to read from stdin: stream did not contain valid UTF-8 (valid up "
                     "to byte 11))"),
        ""}},
      {"NotJson",
       "PreToolUse",
       [](const Sandbox&) { return std::string("{nope"); },
       HookServer::allow(),
       {1, "", "Error: Unable to deserialize\n"},
       {0,
        block_answer("stelvane hook failure (Unable to deserialize: [json.exception.parse_error.101] parse error at "
                     "line 1, column 3: syntax error while parsing object key - invalid literal; last read: '{no'; "
                     "expected string literal)"),
        ""}},
      {"RepeatedSuccessInAnswer", "PreToolUse", [](const Sandbox&) { return kToolUse; },
       Reply(200, R"({"success": false, "success": true})"), silent, invalid_answer},
      {"DeepAnswer", "PreToolUse", [](const Sandbox&) { return kToolUse; },
       Reply(200, R"({"success": true, "x": )" + nested(100000, "[", "]") + "}"), silent, invalid_answer},
      {"DevZeroTranscript", "Stop", [](const Sandbox&) { return stop_event("/dev/zero"); }, HookServer::allow(), silent,
       silent, ""},
      {"FifoTranscript", "Stop",
       [](const Sandbox& sb) {
         fs::path fifo = sb.root() / "transcript.fifo";
         if (!fs::exists(fifo)) {
           EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         }
         return stop_event(fifo.string());
       },
       HookServer::allow(), silent, silent, ""},
      {"DirectoryTranscript", "Stop", [](const Sandbox& sb) { return stop_event(sb.root().string()); },
       HookServer::allow(), silent, silent, ""},
  };
}

class HostileInput : public ClaudeHook, public ::testing::WithParamInterface<Row> {};

TEST_P(HostileInput, AnswersAsFailOpenSaysWithinTheDeadline) {
  const Row& row = GetParam();
  HookServer server(HookServer::Options{HookServer::Mode::Reply, &ca});
  server.set_reply(row.reply);
  for (bool fail_open : {true, false}) {
    SCOPED_TRACE(fail_open ? "fail_open=true" : "fail_open=false");
    sb.write_config(hook_url(server), fail_open);
    const std::string event = row.event(sb);
    const std::size_t before = server.request_count();
    auto start = Clock::now();
    RunResult r =
        sb.run_shell("env --default-signal=PIPE " + commands.at(row.hook_type), RunOptions{event, std::nullopt, 60});
    auto elapsed = Clock::now() - start;
    const Outcome& want = fail_open ? row.open : row.closed;
    EXPECT_EQ(r.status, want.status) << r.err;
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err.substr(0, want.err_start.size()), want.err_start);
    if (want.err_start.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_LT(elapsed, kHookAnswerBound);
    if (row.notified_response) {
      ASSERT_EQ(server.request_count(), before + 1);
      json sent = json::parse(server.requests().back().body)["notify"];
      if (row.notified_response->empty()) {
        EXPECT_FALSE(sent.contains("assistant_response"));
      } else {
        EXPECT_EQ(sent["assistant_response"], *row.notified_response);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hook, HostileInput, ::testing::ValuesIn(rows()),
                         [](const auto& p) { return std::string(p.param.name); });

// The assistant has closed its end of standard output: writing the answer fails
// with a report instead of killing the process with SIGPIPE.
TEST_F(ClaudeHook, ClosedStandardOutputIsReportedNotFatal) {
  HookServer server(HookServer::Options{HookServer::Mode::Reply, &ca});
  server.set_reply(HookServer::deny("r"));
  // fd 5 is a pipe whose only reader has been closed.
  const std::string closed_pipe =
      "mkfifo \"$TMPDIR/out.fifo\" && exec 4<>\"$TMPDIR/out.fifo\" 5>\"$TMPDIR/out.fifo\" "
      "4<&- && rm \"$TMPDIR/out.fifo\" && env --default-signal=PIPE ";
  for (bool fail_open : {true, false}) {
    SCOPED_TRACE(fail_open ? "fail_open=true" : "fail_open=false");
    sb.write_config(hook_url(server), fail_open);
    auto start = Clock::now();
    RunResult r =
        sb.run_shell(closed_pipe + commands.at("PreToolUse") + " >&5 5>&-", RunOptions{kToolUse, std::nullopt, 60});
    EXPECT_LT(Clock::now() - start, kHookAnswerBound);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: Failed to write hook response to stdout\n\nCaused by:\n    Broken pipe (os error 32)\n");
  }
}

// Failures after the settings are read: fail_open=false answers with a block and
// exit 0 (the assistant would run the tool on exit 1); fail_open=true keeps exit 1.
TEST_F(ClaudeHook, FailuresAfterTheSettingsAreReadFailClosed) {
  HookServer server(HookServer::Options{HookServer::Mode::Reply, &ca});
  server.set_reply(HookServer::deny("never"));
  struct Case {
    const char* name;
    std::string url;
    std::string bin_dir;  // STELVANE_BIN_DIR; empty = the sandbox's
    bool audit_tool_use;
    std::string closed_out;
    std::string open_err;  // fail_open=true: standard error starts with this ("" = exit 0, nothing)
  } cases[] = {
      {"unusable bin directory", hook_url(server), "relative/bin", true,
       block_answer("stelvane hook failure (STELVANE_BIN_DIR must be an absolute path: relative/bin)"),
       "Error: STELVANE_BIN_DIR must be an absolute path"},
      {"hook URL does not parse", "not a url", "", true,
       block_answer("stelvane cloud failure (Unable to initialize Cloud API)"), ""},
      // The tool use is approved locally without the cloud, so a missing client
      // does not matter.
      {"audit_tool_use off without a client", "not a url", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox& env = sb;
    if (!c.bin_dir.empty()) env.set_env("STELVANE_BIN_DIR", c.bin_dir);
    for (bool fail_open : {true, false}) {
      SCOPED_TRACE(fail_open ? "fail_open=true" : "fail_open=false");
      env.write_config(c.url, fail_open, c.audit_tool_use);
      RunResult r = hook("PreToolUse", kToolUse);
      if (fail_open) {
        EXPECT_EQ(r.status, c.open_err.empty() ? 0 : 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, c.open_err.size()), c.open_err);
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.closed_out);
        EXPECT_EQ(r.err, "");
      }
    }
    env.set_env("STELVANE_BIN_DIR", sb.bin_dir().string());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// With debug on, one record holds at most a bounded part of a payload, however
// the payload is shaped: pretty-printing nested arrays grows with the square of
// their depth.
TEST_F(ClaudeHook, DebugLogOfANestedEventStaysSmall) {
  HookServer server(HookServer::Options{HookServer::Mode::Reply, &ca});
  server.set_reply(HookServer::deny("r"));
  sb.write_config(hook_url(server), false, true, true, /*debug=*/true);
  // 2,000 chains of 500 nested arrays: 2 MB of event, about 1 GB pretty-printed.
  std::string chains = "[";
  for (int i = 0; i < 2000; ++i) chains += (i ? "," : "") + nested(500, "[", "]");
  chains += "]";
  auto start = Clock::now();
  RunResult r = hook("PreToolUse", tool_use_with_input(chains));
  EXPECT_LT(Clock::now() - start, kHookAnswerBound);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, block_answer("Command blocked by policy. Reason: r"));
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(sb.data_dir() / "debug")) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_LT(fs::file_size(logs[0]), 2u << 20);
  std::string log = read_file(logs[0]);
  EXPECT_NE(log.find("PAYLOAD_CAPTURE (full JSON):"), std::string::npos);
  EXPECT_NE(log.find(" bytes more)"), std::string::npos);
  EXPECT_NE(log.find("CLOUD_REQUEST (auth):"), std::string::npos);
}

}  // namespace
}  // namespace stelvane::test
