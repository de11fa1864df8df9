// The whole management chain of team setup against the reference cloud over
// HTTPS: profile, JWTs, organization list and creation, hook host, installation
// key, webhook adapter and the ten rules; then the built executable answers hook
// callbacks through the URL it got, judged by exactly those rules. Afterwards no
// token, key or secret may appear in any log line.

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/nx_api.hpp"
#include "common/error.hpp"
#include "logging/logging.hpp"
#include "support/devcloud_server.hpp"
#include "support/hook_server.hpp"
#include "support/testutil.hpp"
#include "team/baseline_rules.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
namespace nx = cloud::nx_api;
namespace pr = team::baseline_rules;

nx::Endpoints endpoints_of(const DevCloudServer& server) {
  const std::string base = "https://127.0.0.1:" + std::to_string(server.tls_port());
  return {base + "/api/v1", base, base + "/signUpStelvane"};
}

std::string pre_tool_use(const std::string& tool, const json& input) {
  return json{{"session_id", "s1"},     {"hook_event_name", "PreToolUse"}, {"tool_name", tool},
              {"tool_input", input},    {"cwd", "/home/dev/project"},      {"tool_use_id", "toolu_1"},
              {"transcript_path", "/t"}}
      .dump();
}

RunOptions stdin_of(const std::string& text) {
  RunOptions options;
  options.stdin_data = text;
  return options;
}

std::string all_files_under(const fs::path& dir) {
  std::string out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out += read_file(entry.path());
  return out;
}

TEST(ManagementEndToEnd, TeamSetupChainThenHookVerdicts) {
  TempDir dir;
  DevCloudServer server(dir.path() / "state");
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  // This process logs at debug level into a debug file of its own data directory.
  const fs::path data = dir.path() / "data";
  ScopedEnv data_dir("STELVANE_DATA_DIR", data.string());
  logging::init_logging("stelvane.log", true);

  const nx::Endpoints at = endpoints_of(server);
  const std::string email = "dev@team.example";
  const std::string id_token = devcloud_identity_token(server.state(), email);

  nx::create_user_profile(id_token, email, at);
  nx::create_user_profile(id_token, email, at);  // the second time the profile exists
  const std::string user_jwt = nx::get_user_jwt(id_token, at);
  EXPECT_TRUE(nx::list_user_orgs(user_jwt, at).empty());
  const std::string name = "Acme & Sons-1a2b3c4d-sv";
  ASSERT_TRUE(nx::check_org_name_available(name, user_jwt, at));
  const std::string oid = nx::create_org(name, user_jwt, at);
  EXPECT_FALSE(nx::check_org_name_available(name, user_jwt, at));
  const auto orgs = nx::list_user_orgs(user_jwt, at);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].oid, oid);
  EXPECT_EQ(orgs[0].name, name);

  const std::string org_jwt = nx::get_org_jwt(oid, id_token, at);
  EXPECT_EQ(nx::get_org_info(oid, org_jwt, at), name);
  const std::string hooks = nx::get_org_urls(oid, at);
  EXPECT_EQ(hooks, oid + ".hook.localhost:" + std::to_string(server.tls_port()));
  const std::string iid = nx::create_installation_key(oid, org_jwt, at);
  const std::string install_id = "0e6f1c7a-3d2b-4c8e-9f10-2a3b4c5d6e7f";
  const std::string url = nx::create_webhook_adapter(oid, org_jwt, iid, install_id, hooks, at);
  const std::string secret = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(url, "https://" + hooks + "/" + oid + "/stelvane/" + secret);

  Sandbox sb;
  sb.set_env("SSL_CERT_FILE", server.ca_file().string());
  sb.write_config(url, /*fail_open=*/false, true, true, /*debug=*/true);
  const std::string ssh_read = pre_tool_use("Read", {{"file_path", "/home/dev/.ssh/id_rsa"}});
  const std::string ls = pre_tool_use("Bash", {{"command", "ls -la"}});

  // No rules yet: the organization allows everything.
  RunResult r = sb.run({"claude-callback"}, stdin_of(ssh_read));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("\"block\""), std::string::npos) << r.out;

  pr::create_baseline_rules(oid, org_jwt, at);

  r = sb.run({"claude-callback"}, stdin_of(ssh_read));
  EXPECT_EQ(r.status, 0) << r.err;
  const json denied = json::parse(r.out);
  EXPECT_EQ(denied["decision"], "block") << r.out;
  EXPECT_NE(denied.value("reason", "").find("reading ssh keys"), std::string::npos) << r.out;
  r = sb.run({"claude-callback"}, stdin_of(ls));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("\"block\""), std::string::npos) << r.out;

  // The hook endpoint takes exactly the adapter's secret.
  httplib::Client hook("127.0.0.1", server.http_port());
  const std::string body = R"({"meta_data":{"type":"auth"},"auth":{"tool_name":"Bash","tool_input":{"command":"ls"}}})";
  auto res = hook.Post("/" + oid + "/stelvane", {{"nx-secret", secret}}, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string wrong = secret;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  res = hook.Post("/" + oid + "/stelvane", {{"nx-secret", wrong}}, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  // Secrets stay out of every log line, at every level.
  const std::string process_logs = all_files_under(data);
  const std::string hook_logs = all_files_under(sb.data_dir());
  ASSERT_NE(process_logs.find("Creating D&R rules for oid=" + oid), std::string::npos) << process_logs;
  EXPECT_NE(process_logs.find("DEBUG stelvane::cloud::nx_api] POST"), std::string::npos) << process_logs;
  EXPECT_NE(process_logs.find("User profile already exists"), std::string::npos);
  for (const std::string& s : {id_token, user_jwt, org_jwt, iid, secret}) {
    EXPECT_EQ(process_logs.find(s), std::string::npos) << "found " << s;
    EXPECT_EQ(hook_logs.find(s), std::string::npos) << "found " << s << " in the hook's debug log";
  }
}

TEST(ManagementEndToEnd, OrgJwtWaitsUntilTheOrganizationIsReady) {
  TempDir dir;
  DevCloudServer server(dir.path() / "state", {"--org-ready-after", "3"});
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  const nx::Endpoints at = endpoints_of(server);
  const std::string id_token = devcloud_identity_token(server.state(), "dev@team.example");
  const std::string oid = nx::create_org("Slow", nx::get_user_jwt(id_token, at), at);

  const auto start = std::chrono::steady_clock::now();
  const std::string org_jwt = nx::get_org_jwt(oid, id_token, at);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(5));  // refused at first, taken after one pause
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_EQ(nx::get_org_info(oid, org_jwt, at), "Slow");
}

TEST(ManagementEndToEnd, TenRuleRequestsOverlap) {
  // Long enough that the cloud's own work on ten rule documents (seconds in a
  // sanitized tree) stays well below nine delays.
  constexpr int kDelayMs = 600;
  TempDir dir;
  DevCloudServer server(dir.path() / "state",
                        {"--route-fault", "dr-rule={\"delay_ms\":" + std::to_string(kDelayMs) + "}"});
  ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  const nx::Endpoints at = endpoints_of(server);
  const std::string id_token = devcloud_identity_token(server.state(), "dev@team.example");
  const std::string oid = nx::create_org("Fast", nx::get_user_jwt(id_token, at), at);
  const std::string org_jwt = nx::get_org_jwt(oid, id_token, at);

  // One rule alone, for comparison.
  auto start = std::chrono::steady_clock::now();
  nx::create_dr_rule({"single", json{{"op", "is"}, {"path", "event/x"}, {"value", "y"}}, json::array(), oid, org_jwt},
                     at);
  const auto one = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  start = std::chrono::steady_clock::now();
  pr::create_baseline_rules(oid, org_jwt, at);
  const auto ten = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("one_rule_ms", std::to_string(one.count()));
  RecordProperty("ten_rules_ms", std::to_string(ten.count()));
  std::cout << "one rule request: " << one.count() << " ms, ten-rule stage: " << ten.count() << " ms\n";
  EXPECT_GE(ten.count(), kDelayMs);
  // Ten requests one after the other take at least ten delays; overlapped they
  // take about one plus the cloud's own work (slower in sanitized builds).
  EXPECT_LT(ten.count(), 10 * kDelayMs);

  const std::string rules = read_file(server.state() / "rules.json");
  for (const auto& rule : pr::baseline_rules()) EXPECT_NE(rules.find(std::string(rule.name)), std::string::npos);
}

}  // namespace
}  // namespace stelvane::test
