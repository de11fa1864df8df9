// Creating the ten baseline rules: every request is made even when some fail, the
// reported failure is the first in table order, a job that dies is reported, and
// the requests run at the same time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "support/hook_server.hpp"
#include "support/log_capture.hpp"
#include "team/baseline_rules.hpp"

namespace stelvane::test {
namespace {

namespace pr = team::baseline_rules;
namespace nx = cloud::nx_api;
using nlohmann::json;

// Each rule is posted to its own path under org o1. The test maps a path back to its rule name by
// stripping this prefix and the five characters of "/data".
std::string rule_path(std::string_view name) { return "/v1/hive/dr-general/o1/" + std::string(name) + "/data"; }

// All three endpoints point at the one HookServer, so every request the code makes lands there and
// is counted.
nx::Endpoints endpoints_of(const HookServer& server) {
  return {server.base_url() + "/v1", server.base_url() + "/jwt", server.base_url() + "/signUpStelvane"};
}

TEST(RuleCreation, SendsAllTenRuleDocuments) {
  HookServer server;
  server.set_reply(Reply(200, "{}"));
  LogCapture capture({pr::kLogTarget});
  ASSERT_NO_THROW(pr::create_baseline_rules("o1", "org-jwt", endpoints_of(server)));

  std::set<std::string> paths;
  for (const auto& r : server.requests()) {
    paths.insert(r.path);
    EXPECT_EQ(r.header("Authorization"), "Bearer org-jwt");
    const std::string name = r.path.substr(std::string("/v1/hive/dr-general/o1/").size());
    const pr::BaselineRule* rule = pr::find_rule(name.substr(0, name.size() - 5));
    ASSERT_NE(rule, nullptr) << r.path;
    // The data field carries the rule's document byte for byte.
    const std::string data_field = r.body.substr(0, r.body.find('&'));
    std::string decoded;
    for (std::size_t i = 5; i < data_field.size(); ++i) {
      if (data_field[i] == '%') {
        decoded += static_cast<char>(std::stoi(data_field.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += data_field[i];
      }
    }
    EXPECT_EQ(decoded, pr::data_document(*rule));
  }
  std::set<std::string> expected;
  for (const auto& rule : pr::baseline_rules()) expected.insert(rule_path(rule.name));
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(server.request_count(), 10u);

  const auto lines = capture.lines();
  // There are twelve lines: one opening, one start line per rule and one closing. The middle ten
  // are compared as a multiset, because the rules are created concurrently and may log in any
  // order.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "info stelvane::oauth::primer_rules Creating D&R rules for oid=o1");
  EXPECT_EQ(lines.back(), "info stelvane::oauth::primer_rules D&R rules created successfully");
  std::multiset<std::string> starts(lines.begin() + 1, lines.end() - 1);
  std::multiset<std::string> expected_starts;
  for (const auto& rule : pr::baseline_rules())
    expected_starts.insert("info stelvane::oauth::primer_rules " + std::string(rule.start_log));
  EXPECT_EQ(starts, expected_starts);
}

// All ten requests are made even when some fail. The error reported is the failing rule that comes
// first in the table, not the first to answer.
TEST(RuleCreation, ReportsTheFirstFailureInTableOrderAfterAllRequests) {
  struct Case {
    std::vector<std::pair<std::string, Reply>> failures;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {{{"sv-persistence-modification", Reply(400, "bad tree")}},
       "Failed to create persistence modification D&R rule: D&R rule creation failed with status 400: bad tree"},
      // Rule 9 answers first (its reply is immediate as well), rule 2 still wins.
      {{{"sv-suspicious-tlds", Reply(500, "nine")}, {"sv-hook-config-tamper", Reply(403, "two")}},
       "Failed to create hook config tampering D&R rule: D&R rule creation failed with status 403: two"},
      {{{"sv-file-encryption", Reply(404, "ten")}},
       "Failed to create file encryption D&R rule: D&R rule creation failed with status 404: ten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    HookServer server;
    server.set_reply(Reply(200, "{}"));
    // Per-path replies override the default 200 for the named rules only.
    for (const auto& [name, reply] : c.failures) server.set_reply(rule_path(name), reply);
    LogCapture capture({pr::kLogTarget});
    try {
      pr::create_baseline_rules("o1", "org-jwt", endpoints_of(server));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), c.chain);
    }
    EXPECT_EQ(server.request_count(), 10u);
    EXPECT_EQ(capture.text().find("D&R rules created successfully"), std::string::npos);
  }
}

TEST(RuleCreation, UnreachableCloudFailsTheFirstRule) {
  HookServer server;
  nx::Endpoints at = endpoints_of(server);
  // Only the API URL is moved, to a loopback port, so every rule request fails. The first rule in
  // table order, SSH key access, is the one reported, with its full rule URL as the cause.
  at.api_url = "http://127.0.0.1:1/v1";
  try {
    pr::create_baseline_rules("o1", "t", at);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to create SSH key access D&R rule");
    ASSERT_FALSE(e.causes().empty());
    EXPECT_EQ(e.causes()[0],
              "Failed to create D&R rule at http://127.0.0.1:1/v1/hive/dr-general/o1/sv-ssh-key-access/data");
  }
}

// run_rule_jobs runs the given jobs directly. A job that throws something other than Error is
// reported as "Rule creation thread panicked". The earlier job in the list wins, so {ok, fails,
// dies, ok} reports fails, whose message ends "with 3" because "jwt" has three characters.
TEST(RuleCreation, AJobThatDiesIsReportedInItsPlace) {
  std::atomic<int> ran{0};
  auto ok = [&](const std::string&, const std::string&) { ++ran; };
  auto dies = [&](const std::string&, const std::string&) {
    ++ran;
    throw 42;
  };
  auto fails = [&](const std::string& oid, const std::string& jwt) {
    ++ran;
    throw Error("Failed to create rule", {"for " + oid + " with " + std::to_string(jwt.size())});
  };
  struct Case {
    std::vector<pr::RuleJob> jobs;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {{ok, dies, fails, ok}, "Rule creation thread panicked"},
      {{ok, fails, dies, ok}, "Failed to create rule: for o1 with 3"},
      {{ok, ok, ok}, ""},
  };
  for (const auto& c : cases) {
    ran = 0;
    try {
      pr::run_rule_jobs(c.jobs, "o1", "jwt");
      EXPECT_EQ(c.chain, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), c.chain);
    }
    // Every job runs, even after another one has thrown.
    EXPECT_EQ(ran.load(), static_cast<int>(c.jobs.size()));
  }
}

TEST(RuleCreation, AllJobsAreInFlightTogether) {
  // Every job waits until all ten have started; run one after the other they
  // would never get there.
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  bool all_met = true;
  // The ten copies of one lambda share the mutex, the counter and the flag by reference. The
  // 20-second bound means a run that never reaches ten started jobs ends with all_met false
  // instead of hanging.
  std::vector<pr::RuleJob> jobs(10, [&](const std::string&, const std::string&) {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    // Calling notify_all before waiting wakes the jobs already parked, so each can recheck the
    // count.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 10; })) all_met = false;
  });
  pr::run_rule_jobs(jobs, "o1", "t");
  EXPECT_TRUE(all_met);
  EXPECT_EQ(started, 10);
}

}  // namespace
}  // namespace stelvane::test
