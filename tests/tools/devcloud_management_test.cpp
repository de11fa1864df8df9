// The reference cloud's management side, driven through the program's own client:
// token checks (signature, expiry, scope), its refusals of bad records, per-route
// faults and `org create` as a shortcut for the same steps.

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/nx_api.hpp"
#include "common/error.hpp"
#include "support/devcloud_server.hpp"
#include "support/failures.hpp"
#include "support/hook_server.hpp"
#include "support/testutil.hpp"
#include "team/baseline_rules.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
namespace nx = cloud::nx_api;
namespace pr = team::baseline_rules;

// A clock under which the first failed organization-JWT attempt is the last.
nx::RetryClock no_retries() {
  // The shared counter makes every copy of the clock advance together, reading 0, 3, 6 minutes and
  // so on. The reading after the first attempt is therefore already past a two-minute limit, and
  // the sleep function does nothing.
  auto calls = std::make_shared<int>(0);
  return {[calls] { return std::chrono::steady_clock::time_point{} + std::chrono::minutes(3) * (*calls)++; },
          [](std::chrono::seconds) {}};
}

// Members are built in their declared order (dir_, server_, trust_, at_), and the constructor
// depends on it. The server lives under dir_, trust_ points SSL_CERT_FILE at the server's CA, and
// at_ reads the server's port.
class DevCloudManagementTest : public ::testing::Test {
 protected:
  // Subclasses pass extra arguments to the reference cloud. The API lives under /api/v1, while the
  // JWT endpoint is the bare base URL.
  explicit DevCloudManagementTest(std::vector<std::string> extra = {})
      : server_(dir_.path() / "state", std::move(extra)),
        trust_("SSL_CERT_FILE", server_.ca_file().string()),
        at_{base() + "/api/v1", base(), base() + "/signUpStelvane"} {}

  // This is HTTPS on the loopback TLS port. It is trusted only while trust_ keeps SSL_CERT_FILE
  // set.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.tls_port()); }

  // A user with an organization of their own: its oid and both JWTs.
  struct Member {
    std::string id_token, user_jwt, oid, org_jwt;
  };
  // Each step feeds the next. The identity token yields the user JWT, which creates the org, and
  // the org's oid plus the identity token yield the org JWT.
  Member member(const std::string& email, const std::string& org) {
    Member m;
    m.id_token = devcloud_identity_token(server_.state(), email);
    m.user_jwt = nx::get_user_jwt(m.id_token, at_);
    m.oid = nx::create_org(org, m.user_jwt, at_);
    m.org_jwt = nx::get_org_jwt(m.oid, m.id_token, at_);
    return m;
  }

  // Faults are set over the server's plain HTTP port. A later PUT for the same route replaces the
  // earlier fault, and FaultsPerRoute depends on this.
  void set_route_fault(const std::string& route, const json& fault) {
    httplib::Client c("127.0.0.1", server_.http_port());
    const auto res = c.Put("/_devcloud/routes/" + route, fault.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  TempDir dir_;
  DevCloudServer server_;
  ScopedEnv trust_;
  nx::Endpoints at_;
};

TEST_F(DevCloudManagementTest, TokensAreCheckedForSignatureExpiryAndScope) {
  const Member a = member("a@team.example", "Org A");
  const Member b = member("b@team.example", "Org B");
  TempDir other;
  // The other TempDir holds a separate state, so this token is signed with a key the running cloud
  // does not know.
  const std::string foreign = devcloud_identity_token(other.path(), "a@team.example");  // signed with another key
  // A lifetime of 0 gives a token that has already expired when it is used.
  const std::string expired = devcloud_identity_token(server_.state(), "a@team.example", 0);

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string starts;
  };
  // Each case is checked by prefix only, because the response body after the status is not fixed.
  // The two org-JWT cases use no_retries, so a 403 or 404 ends the retry loop at once but still
  // carries the two-minute timeout wording.
  const std::vector<Case> cases = {
      {"expired identity token", [&] { nx::get_user_jwt(expired, at_); }, "JWT request failed with status 401: "},
      {"identity token of another cloud", [&] { nx::get_user_jwt(foreign, at_); },
       "JWT request failed with status 401: "},
      {"a JWT is no identity token", [&] { nx::get_user_jwt(a.user_jwt, at_); },
       "JWT request failed with status 401: "},
      {"organization of another user", [&] { nx::get_org_jwt(b.oid, a.id_token, at_, no_retries()); },
       "Unable to get JWT TOKEN (timed out after 2 minutes): JWT request failed with status 403: "},
      {"unknown organization", [&] { nx::get_org_jwt("nope", a.id_token, at_, no_retries()); },
       "Unable to get JWT TOKEN (timed out after 2 minutes): JWT request failed with status 404: "},
      {"identity token as bearer", [&] { nx::list_user_orgs(a.id_token, at_); },
       "Get user orgs failed with status 401: "},
      {"org JWT for user calls", [&] { nx::list_user_orgs(a.org_jwt, at_); }, "Get user orgs failed with status 403: "},
      {"org JWT for org creation", [&] { nx::create_org("X", a.org_jwt, at_); },
       "Org creation failed with status 403: "},
      {"user JWT for org calls", [&] { nx::get_org_info(a.oid, a.user_jwt, at_); },
       "Get org info failed with status 403: "},
      {"JWT of another org", [&] { nx::get_org_info(b.oid, a.org_jwt, at_); }, "Get org info failed with status 403: "},
      {"JWT of another org for a key", [&] { nx::create_installation_key(b.oid, a.org_jwt, at_); },
       "Installation key creation failed with status 403: "},
      {"JWT of another org for a rule",
       [&] {
         nx::create_dr_rule(
             {"r", json{{"op", "is"}, {"path", "event/a"}, {"value", "b"}}, json::array(), b.oid, a.org_jwt}, at_);
       },
       "D&R rule creation failed with status 403: "},
      {"tampered JWT", [&] { nx::get_org_info(a.oid, a.org_jwt + "x", at_); }, "Get org info failed with status 401: "},
      {"name already taken", [&] { nx::create_org("Org B", a.user_jwt, at_); },
       "Org creation failed with status 409: "},
      {"malformed rule",
       [&] {
         nx::create_dr_rule({"r", json{{"op", "nope"}}, json::array(), a.oid, a.org_jwt}, at_);
       },
       "D&R rule creation failed with status 400: "},
      {"unknown installation key", [&] { nx::create_webhook_adapter(a.oid, a.org_jwt, "not-a-key", "i", "h", at_); },
       "Webhook adapter creation failed with status 400: "},
      {"hook host of an unknown org", [&] { nx::get_org_urls("nope", at_); }, "Get org URLs failed with status 404: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string chain = failure_chain(c.call);
    EXPECT_TRUE(chain.starts_with(c.starts)) << chain;
  }
  // Each user sees only their own organization.
  const auto orgs = nx::list_user_orgs(b.user_jwt, at_);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].oid, b.oid);
}

// Only one profile is kept per address. A repeat sign-up is refused with "already exists", a body
// whose email differs from the token's gets 403, and a request with no bearer gets 401.
// profiles.json ends up with one user.
TEST_F(DevCloudManagementTest, SignUpStoresOneProfilePerAddress) {
  const std::string token = devcloud_identity_token(server_.state(), "new@team.example");
  httplib::Client c("127.0.0.1", server_.http_port());
  const std::string body = R"({"data":{"email":"new@team.example","metadata":{}}})";
  auto first = c.Post("/signUpStelvane", {{"Authorization", "Bearer " + token}}, body, "application/json");
  auto second = c.Post("/signUpStelvane", {{"Authorization", "Bearer " + token}}, body, "application/json");
  auto other = c.Post("/signUpStelvane", {{"Authorization", "Bearer " + token}},
                      R"({"data":{"email":"someone@else.example"}})", "application/json");
  auto anonymous = c.Post("/signUpStelvane", body, "application/json");
  ASSERT_TRUE(first && second && other && anonymous);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(second->status, 200);
  EXPECT_NE(second->body.find("already exists"), std::string::npos);
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(anonymous->status, 401);
  const json profiles = json::parse(read_file(server_.state() / "profiles.json"));
  EXPECT_EQ(profiles["users"].size(), 1u);
}

// The reference cloud starts with a JWT lifetime of 1. The 2.1 s sleep outlasts it, so the JWT
// that worked at first is then refused with 401.
class ShortJwtTest : public DevCloudManagementTest {
 protected:
  ShortJwtTest() : DevCloudManagementTest({"--jwt-lifetime", "1"}) {}
};

TEST_F(ShortJwtTest, ExpiredJwtIsRefused) {
  const std::string token = devcloud_identity_token(server_.state(), "a@team.example");
  const std::string jwt = nx::get_user_jwt(token, at_);
  EXPECT_NO_THROW(nx::list_user_orgs(jwt, at_));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(
      failure_chain([&] { nx::list_user_orgs(jwt, at_); }).starts_with("Get user orgs failed with status 401: "));
}

// Each org-urls fault replaces the one before. The last, a 300 ms delay, must still succeed, but
// no sooner than the delay.
TEST_F(DevCloudManagementTest, FaultsPerRoute) {
  const Member a = member("a@team.example", "Org A");
  struct Case {
    json fault;
    std::string chain_start;
  };
  const std::string url = at_.api_url + "/orgs/" + a.oid + "/url";
  const std::vector<Case> cases = {
      {{{"status", 503}, {"body", "maintenance"}}, "Get org URLs failed with status 503: maintenance"},
      {{{"garbage", true}}, "Unable to deserialize org URLs response: "},
      {{{"close", true}}, "Failed to get org URLs from " + url + ": "},
      {{{"status", 200}, {"body", R"({"url":{"hooks":null}})"}}, "Hook URL not available for this organization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    set_route_fault("org-urls", c.fault);
    const std::string chain = failure_chain([&] { nx::get_org_urls(a.oid, at_); });
    EXPECT_TRUE(chain.starts_with(c.chain_start)) << chain;
  }
  set_route_fault("org-urls", {{"delay_ms", 300}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(nx::get_org_urls(a.oid, at_));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // A fault limited to two rule names fails just those; rule 2 is reported.
  set_route_fault(
      "dr-rule",
      {{"status", 500}, {"body", "rule store down"}, {"paths", {"sv-suspicious-tlds", "sv-hook-config-tamper"}}});
  // Both listed rules fail, but hook config tampering comes earlier in the table and is the one
  // reported. The other eight rules are stored, as rules.json shows.
  EXPECT_EQ(
      failure_chain([&] { pr::create_baseline_rules(a.oid, a.org_jwt, at_); }),
      "Failed to create hook config tampering D&R rule: D&R rule creation failed with status 500: rule store down");
  const json rules = json::parse(read_file(server_.state() / "rules.json"))[a.oid];
  EXPECT_EQ(rules.size(), 8u);

  httplib::Client c("127.0.0.1", server_.http_port());
  // An unknown route name is refused with 400. DELETE on the collection clears every fault and
  // answers "{}", after which the full rule set is created again without error.
  auto res = c.Put("/_devcloud/routes/no-such-route", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  res = c.Delete("/_devcloud/routes");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{}");
  EXPECT_NO_THROW(pr::create_baseline_rules(a.oid, a.org_jwt, at_));
}

TEST_F(DevCloudManagementTest, OrgCreateIsAShortcutForTheApiSteps) {
  const RunResult r =
      run_process({devcloud_exe().string(), "--state", server_.state().string(), "org", "create", "Shortcut", "--owner",
                   "a@team.example", "--tls-port", std::to_string(server_.tls_port())},
                  {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string token = devcloud_identity_token(server_.state(), "a@team.example");
  const auto orgs = nx::list_user_orgs(nx::get_user_jwt(token, at_), at_);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].name, "Shortcut");
  const std::string oid = orgs[0].oid;
  EXPECT_EQ(
      r.out,
      "https://" + nx::get_org_urls(oid, at_) + "/" + oid + "/stelvane/" +
          json::parse(read_file(server_.state() / "orgs.json"))["orgs"][0]["adapters"][0]["secret"].get<std::string>() +
          "\n");
  const std::string org_jwt = nx::get_org_jwt(oid, token, at_);
  EXPECT_EQ(nx::get_org_info(oid, org_jwt, at_), "Shortcut");
  EXPECT_EQ(json::parse(read_file(server_.state() / "rules.json"))[oid].size(), 10u);
}

// The tab-separated list shows the name unchanged, but the team page HTML-escapes it, so "A <&> B"
// becomes "A &lt;&amp;&gt; B". An unknown oid gets 404.
TEST_F(DevCloudManagementTest, OrgListAndTeamPageCoverOrganizationsMadeThroughTheApi) {
  const std::string token = devcloud_identity_token(server_.state(), "a@team.example");
  const std::string oid = nx::create_org("A <&> B", nx::get_user_jwt(token, at_), at_);
  const RunResult r = run_process({devcloud_exe().string(), "--state", server_.state().string(), "org", "list"},
                                  {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, oid + "\tA <&> B\t-\n");

  httplib::Client c("127.0.0.1", server_.http_port());
  auto page = c.Get("/app/stelvane/teams/" + oid);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("A &lt;&amp;&gt; B"), std::string::npos) << page->body;
  page = c.Get("/app/stelvane/teams/nope");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
}

}  // namespace
}  // namespace stelvane::test
