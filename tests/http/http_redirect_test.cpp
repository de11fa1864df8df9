// Redirects never carry credentials or a body to another origin: each case
// redirects from one local server to a second one (another port, another host
// name, or from https down to http), which records everything it receives.

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "http/client.hpp"
#include "support/hook_server.hpp"
#include "support/testutil.hpp"

namespace stelvane::http {
namespace {

using stelvane::test::HookServer;
using stelvane::test::Reply;
using stelvane::test::ScopedEnv;
using stelvane::test::TempDir;
using stelvane::test::TestCa;
using namespace std::chrono_literals;

TEST(HttpRedirect, CredentialsAndBodiesStayWithTheirOrigin) {
  TempDir dir;
  TestCa ca(dir.path() / "ca");
  ScopedEnv cert_file("SSL_CERT_FILE", ca.ca_file.string());
  ScopedEnv cert_dir("SSL_CERT_DIR", "");
  ScopedEnv data("STELVANE_DATA_DIR", (dir.path() / "data").string());
  ScopedEnv no_proxy("no_proxy", "*");

  enum class From { Http, Https };
  enum class To { OtherPort, OtherHostName, PlainFromHttps };
  struct Case {
    const char* name;
    From from;
    To to;
    int status;
    const char* method;
    const char* body;
    const char* refused;  // nullptr: followed; else the reason in the error
    const char* method_seen;
  } cases[] = {
      {"302 GET to another port", From::Http, To::OtherPort, 302, "GET", "", nullptr, "GET"},
      {"307 GET to another host name", From::Http, To::OtherHostName, 307, "GET", "", nullptr, "GET"},
      {"308 GET from https to another https port", From::Https, To::OtherPort, 308, "GET", "", nullptr, "GET"},
      {"302 POST continues as GET without its body", From::Http, To::OtherPort, 302, "POST", R"({"secret":1})", nullptr,
       "GET"},
      {"303 PUT continues as GET", From::Http, To::OtherHostName, 303, "PUT", "x", nullptr, "GET"},
      {"307 POST with a body", From::Http, To::OtherPort, 307, "POST", R"({"secret":1})",
       "a POST request is not sent again to another origin", nullptr},
      {"308 POST to another host name", From::Http, To::OtherHostName, 308, "POST", R"({"secret":1})",
       "a POST request is not sent again to another origin", nullptr},
      {"307 POST without a body", From::Http, To::OtherPort, 307, "POST", "",
       "a POST request is not sent again to another origin", nullptr},
      {"307 DELETE", From::Http, To::OtherPort, 307, "DELETE", "",
       "a DELETE request is not sent again to another origin", nullptr},
      {"https to plain http", From::Https, To::PlainFromHttps, 302, "GET", "",
       "an https request does not continue over plain http", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookServer first(HookServer::Options{HookServer::Mode::Reply, c.from == From::Https ? &ca : nullptr});
    HookServer second(
        HookServer::Options{HookServer::Mode::Reply, c.to == To::OtherPort && c.from == From::Https ? &ca : nullptr});
    std::string target;
    switch (c.to) {
      case To::OtherPort: target = second.base_url() + "/landing"; break;
      case To::OtherHostName: target = second.base_url("localhost") + "/landing"; break;
      case To::PlainFromHttps: target = second.base_url() + "/landing"; break;
    }
    second.set_reply("/landing", Reply{200, "landed", "text/plain", {}});
    first.set_reply("/start", Reply{c.status, "", "text/plain", {{"Location", target}}});

    Request req;
    req.method = c.method;
    req.url = first.base_url() + "/start";
    req.timeout = 5s;
    req.follow_redirects = true;
    if (*c.body != '\0') req.json(c.body);
    req.header("Authorization", "Bearer user-jwt")
        .header("Cookie", "session=s3")
        .header("nx-secret", "hook-secret")
        .header("X-Kept", "yes");

    if (c.refused != nullptr) {
      try {
        request(req);
        ADD_FAILURE() << "the redirect was followed";
      } catch (const Error& e) {
        EXPECT_NE(e.chain().find("Refused to follow the redirect from " + req.url + " to " + target + ": " + c.refused),
                  std::string::npos)
            << e.chain();
      }
      EXPECT_EQ(second.request_count(), 0u) << "nothing reaches the other origin";
      continue;
    }
    Response res = request(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "landed");
    EXPECT_EQ(res.url, target);
    ASSERT_EQ(second.request_count(), 1u);
    auto seen = second.requests().front();
    EXPECT_EQ(seen.method, c.method_seen);
    EXPECT_EQ(seen.body, "");
    for (const char* name : {"Authorization", "Cookie", "nx-secret", "Content-Type"}) {
      EXPECT_EQ(seen.header(name), "") << name << " reached the other origin";
    }
    EXPECT_EQ(seen.header("X-Kept"), "yes");
    // The first origin did get the credentials.
    ASSERT_EQ(first.request_count(), 1u);
    EXPECT_EQ(first.requests().front().header("Authorization"), "Bearer user-jwt");
  }
}

// Once dropped on the way to another origin, credentials do not come back when a
// later redirect returns to the first one.
TEST(HttpRedirect, DroppedCredentialsStayDropped) {
  HookServer first;
  HookServer second;
  first.set_reply("/start", Reply{302, "", "text/plain", {{"Location", second.base_url() + "/bounce"}}});
  second.set_reply("/bounce", Reply{302, "", "text/plain", {{"Location", first.base_url() + "/end"}}});
  first.set_reply("/end", Reply{200, "end", "text/plain", {}});
  Request req;
  req.url = first.base_url() + "/start";
  req.timeout = 5s;
  req.follow_redirects = true;
  req.header("Authorization", "Bearer user-jwt");
  EXPECT_EQ(request(req).body, "end");
  auto seen = first.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer user-jwt");
  EXPECT_EQ(seen[1].header("Authorization"), "");
}

}  // namespace
}  // namespace stelvane::http
