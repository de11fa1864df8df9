// `stelvane doctor` as an administrator's script runs it: text and JSON, exit
// status, and a fix named for every failed check.

#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "support/claude_hook.hpp"
#include "support/devcloud_server.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;

size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A machine set up as `install` and `join-team` leave it: Claude Code's hooks
// naming the installed executable, and a team on the reference cloud.
class Doctor : public ClaudeHook {
 protected:
  void SetUp() override {
    ClaudeHook::SetUp();
    cloud = std::make_unique<DevCloudServer>(sb.root() / "cloud");
    team = devcloud_create_org(cloud->state(), "Acme", cloud->tls_port());
    sb.set_env("SSL_CERT_FILE", cloud->ca_file().string());
    sb.set_env("STELVANE_BIN_DIR", sb.bin_dir().string());
    sb.write_config(team.url);
  }

  // Runs doctor (text, then JSON) with the installed executable.
  std::pair<RunResult, RunResult> doctor() {
    std::string exe = (sb.bin_dir() / "stelvane").string();
    if (!fs::exists(exe)) exe = exe_path().string();
    return {sb.run_program({exe, "doctor"}), sb.run_program({exe, "doctor", "--json"})};
  }

  std::unique_ptr<DevCloudServer> cloud;
  TeamUrl team;
};

TEST_F(Doctor, HealthyMachine) {
  size_t events = line_count(cloud->events_file());
  auto [text, js] = doctor();
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("✓ cloud"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Claude Code: 3 hook(s) installed"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("All checks passed."), std::string::npos);

  EXPECT_EQ(js.status, 0);
  json doc = json::parse(js.out);
  EXPECT_EQ(doc["healthy"], true);
  EXPECT_EQ(doc["version"], "1.0.8");
  EXPECT_EQ(doc["build_id"].get<std::string>().size(), 8u);
  std::vector<std::string> ids;
  for (const auto& check : doc["checks"]) {
    ids.push_back(check["id"]);
    EXPECT_NE(check["status"], "fail") << check.dump();
    EXPECT_TRUE(check["fix"].is_null() || check["status"] == "warn") << check.dump();
  }
  const std::vector<std::string> expected = {"version",
                                             "config.file",
                                             "config.mode",
                                             "config.team",
                                             "executable",
                                             "assistant.claude-code",
                                             "assistant.cursor",
                                             "assistant.gemini-cli",
                                             "assistant.codex",
                                             "assistant.opencode",
                                             "assistant.openclaw",
                                             "assistant.copilot",
                                             "trust",
                                             "proxy",
                                             "cloud"};
  EXPECT_EQ(ids, expected);
  EXPECT_TRUE(doc["checks"].back()["latency_ms"].is_number_integer());
  EXPECT_NE(doc["checks"][12]["summary"].get<std::string>().find(cloud->ca_file().string()), std::string::npos);
  EXPECT_EQ(doc["checks"][13]["summary"], "Hook requests go direct");
  // Two round trips answered, neither recorded as an event.
  EXPECT_EQ(line_count(cloud->events_file()), events);
}

TEST_F(Doctor, BrokenMachines) {
  struct Case {
    const char* name;
    std::function<void()> breakage;
    std::set<std::string> failed;  // the ids of the checks that fail
    std::string fix;               // one fix that must be named
  } cases[] = {
      {"no team", [this] { fs::remove(sb.config_file()); }, {"config.file", "cloud"}, "stelvane join-team"},
      {"broken settings",
       [this] {
         write_file(sb.config_file(), "{\"user\": ");
         fs::permissions(sb.config_file(), fs::perms(0600));
       },
       {"config.file", "cloud"},
       "move " + sb.config_file().string() + " aside"},
      {"settings readable by others",
       [this] { fs::permissions(sb.config_file(), fs::perms(0644)); },
       {"config.mode"},
       "chmod 600 " + sb.config_file().string()},
      {"hook at a missing executable",
       [this] { fs::remove(sb.bin_dir() / "stelvane"); },
       {"executable", "assistant.claude-code"},
       "stelvane install --providers claude-code"},
      {"unreachable cloud",
       [this] {
         // Port 1 of the loopback: nothing listens there.
         sb.write_config("https://" + team.oid + ".hook.localhost:1/" + team.oid + "/" + team.adapter + "/" +
                         team.secret);
       },
       {"cloud"},
       "fail_open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the healthy machine, then one thing broken.
    if (!fs::exists(sb.bin_dir() / "stelvane")) fs::copy_file(exe_path(), sb.bin_dir() / "stelvane");
    sb.write_config(team.url);
    c.breakage();
    auto [text, js] = doctor();
    EXPECT_EQ(text.status, 1) << text.out;
    EXPECT_NE(text.out.find("Some checks failed."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("fix: "), std::string::npos) << text.out;
    EXPECT_EQ(js.status, 1);
    json doc = json::parse(js.out);
    EXPECT_EQ(doc["healthy"], false);
    std::set<std::string> failed;
    bool fix_named = false;
    for (const auto& check : doc["checks"]) {
      if (check["status"] != "fail") continue;
      failed.insert(check["id"].get<std::string>());
      EXPECT_TRUE(check["fix"].is_string()) << check.dump();
      if (check["fix"].is_string() && check["fix"].get<std::string>().find(c.fix) != std::string::npos) {
        fix_named = true;
      }
      EXPECT_NE(text.out.find("✗ " + check["id"].get<std::string>()), std::string::npos) << text.out;
    }
    EXPECT_EQ(failed, c.failed) << js.out;
    EXPECT_TRUE(fix_named) << c.fix << " not in " << js.out;
  }
}

// The hook URL holds the team's secret: doctor names a URL it cannot use without
// it, and text from a proxy reaches the terminal escaped.
TEST_F(Doctor, NoSecretAndNoEscapeSequenceOnTheScreen) {
  struct Case {
    const char* name;
    std::string url;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"space in the secret", "https://o1.hook.example/o1/stelvane/sec ret-XYZZY", "XYZZY"},
      {"too few segments", "https://o1.hook.example/PLUGH-secret", "PLUGH"},
      {"no scheme", "o1.hook.example o1 stelvane FROBOZZ", "FROBOZZ"},
      {"credentials and query", "https://user:GRUE@o1.hook.example/o1/x y/s?k=ZORK", "GRUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb.write_config(c.url);
    auto [text, js] = doctor();
    EXPECT_EQ(text.status, 1) << text.out;
    for (const std::string& out : {text.out, text.err, js.out}) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
      EXPECT_EQ(out.find("ZORK"), std::string::npos) << out;
    }
    EXPECT_NE(text.out.find("Unable to get secret from"), std::string::npos) << text.out;
  }
  // A proxy whose answer carries escape sequences in its reason phrase.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread proxy([listener] {
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string answer = "HTTP/1.1 502 \x1b]0;owned\x07\x1b[2JBad\r\nContent-Length: 0\r\n\r\n";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  // A name outside the loopback, so that the request goes through the proxy.
  sb.write_config("https://hooks.test/" + team.oid + "/" + team.adapter + "/" + team.secret);
  sb.set_env("https_proxy", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  sb.set_env("no_proxy", "");
  sb.set_env("NO_PROXY", "");
  auto [text, js] = doctor();
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  proxy.join();
  EXPECT_EQ(text.status, 1) << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\\x1b]0;owned\\x07\\x1b[2JBad"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace stelvane::test
