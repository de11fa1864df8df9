/*
 * Tests the cloud hook client: splitting and redacting webhook URLs, turning the authorization
 * server's answer into allow or block, and the request documents sent for authorizations and
 * notifications. A local HookServer records each request and plays back the Reply set on it, so a
 * test sets the reply first and reads server.requests() afterwards. failure_chain runs a callable
 * and returns the text of any thrown error chain, or an empty string when nothing was thrown. The
 * tests use that text to compare message prefixes. The deadline tests use a TLS server and stalled
 * or trickling proxies to show that one deadline bounds the whole request, and that authorize then
 * fails while notify stays silent.
 */
#include "cloud/query.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/build_info.hpp"
#include "common/error.hpp"
#include "support/connect_proxy.hpp"
#include "support/failures.hpp"
#include "support/hook_server.hpp"
#include "support/slow_server.hpp"
#include "support/testutil.hpp"

namespace stelvane::cloud::query {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using stelvane::test::failure_chain;
using stelvane::test::HookServer;
using stelvane::test::Reply;

// The last path segment becomes the secret. A query and fragment stay on the endpoint, percent
// escapes are kept as written, and an empty segment before the secret leaves a trailing slash on
// the endpoint.
TEST(HookUrl, SplitsEndpointAndSecret) {
  struct Case {
    std::string url, endpoint, secret;
  } cases[] = {
      {"https://hooks.example.com/o/n/s", "https://hooks.example.com/o/n", "s"},
      {"https://h/a/b/c/d", "https://h/a/b/c", "d"},
      {"http://127.0.0.1:8080/o1/stelvane/se%2Fcret?x=1#frag", "http://127.0.0.1:8080/o1/stelvane?x=1#frag",
       "se%2Fcret"},
      {"https://h/o%20x//s", "https://h/o%20x/", "s"},
  };
  for (const auto& c : cases) {
    // In the third case "se%2Fcret" is not decoded, and "?x=1#frag" moves onto the endpoint after
    // "/o1/stelvane".
    HookUrl parts = split_hook_url(c.url);
    EXPECT_EQ(parts.endpoint, c.endpoint) << c.url;
    EXPECT_EQ(parts.secret, c.secret) << c.url;
  }
}

// Every message starts "Unable to get secret from <shown>: <cause>". In the shown form the secret
// becomes "…", userinfo and query are dropped, and a control byte is printed as an escape such as
// \x1b.
TEST(HookUrl, RejectsMalformedUrlsWithoutShowingTheSecret) {
  // `shown`: the URL as the message names it, its last segment (the secret) cut.
  struct Case {
    std::string url, shown, cause;
  } cases[] = {
      {"https://h/o/n", "https://h/o/…", "Invalid webhook URL format. Expected: https://hooks.domain/oid/name/secret"},
      {"https://h", "https://h", "Invalid webhook URL format. Expected: https://hooks.domain/oid/name/secret"},
      {"https://h/o/n/", "https://h/o/n/…", "Secret segment in webhook URL cannot be empty"},
      {"not a url", "…", "Invalid webhook URL format"},
      {"mailto:someone@example.com", "…", "Webhook URL has no path segments"},
      {"https://u:pw@h/o/n /sec?k=v", "https://h/o/n /…", "Invalid webhook URL format"},
      {"https://h/o\x1b[2J/n s/sec", "https://h/o\\x1b[2J/n s/…", "Invalid webhook URL format"},
      {"https://h:x/o/n/sec", "https://h:x/o/n/…", "Invalid webhook URL format: invalid port"},
  };
  for (const auto& c : cases) {
    std::string chain = failure_chain([&] { split_hook_url(c.url); });
    // rfind(..., 0) == 0 is a prefix test, because the chain may go on with further causes.
    EXPECT_EQ(chain.rfind("Unable to get secret from " + c.shown + ": " + c.cause, 0), 0u) << chain;
  }
}

// A "://" inside the path is no scheme: the last segment is still the secret.
TEST(HookUrl, RedactionFindsTheSecretWhateverThePathHolds) {
  // Only the text after the last '/' is replaced, here ":h", whatever slashes and colons come
  // before it.
  EXPECT_EQ(redact_hook_url("httpshttps:/d=//hle://:h"), "httpshttps:/d=//hle://…");
  EXPECT_EQ(redact_hook_url("https://h/o/n/x://y/secret"), "https://h/o/n/x://y/…");
}

// The client prints nothing: the front end turns NotLoggedIn into the notice.
TEST(HookClientCreation, NoOrganizationFailsAsNotLoggedInWithoutPrinting) {
  // An organization id without a url is enough to count as not logged in.
  config::Config cfg;
  cfg.org.oid = "o1";  // url missing
  // Both streams are captured to prove that creating the client writes to neither.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool not_logged_in = false;
  std::string chain = failure_chain([&] {
    try {
      create_hook_client(cfg, ProviderKind::Cursor);
    } catch (const NotLoggedIn&) {
      not_logged_in = true;
      // The rethrow lets failure_chain still record the message, while the flag records that the
      // type was NotLoggedIn.
      throw;
    }
  });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(not_logged_in);
  EXPECT_EQ(chain, "Not yet authorized");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

// Reason, Rule and Error are appended in that fixed order whatever the member order in the JSON. A
// null reason counts as absent, and unknown members such as "rejected" and "other" are ignored.
TEST(CloudAnswer, BlockMessages) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"success": false})", "Command blocked by policy."},
      {R"({"success": false, "reason": "r", "rule": "x"})", "Command blocked by policy. Reason: r Rule: x"},
      {R"({"error": "e", "rule": "x", "success": false, "reason": "r", "rejected": true, "other": 1})",
       "Command blocked by policy. Reason: r Rule: x Error: e"},
      {R"({"success": false, "error": "e", "reason": null})", "Command blocked by policy. Error: e"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_message(parse_cloud_response(c.body)), c.message) << c.body;
}

// The bodies are: success missing, not JSON, not an object, success not a boolean, reason not a
// string, and empty input. All of them give the same message prefix.
TEST(CloudAnswer, InvalidAnswers) {
  for (const char* body : {R"({"reason": "x"})", "not json", "[true]", R"({"success": "yes"})",
                           R"({"success": false, "reason": 5})", ""}) {
    std::string chain = failure_chain([&] { parse_cloud_response(body); });
    EXPECT_EQ(chain.rfind("Authorization server returned invalid JSON response: ", 0), 0u) << body << " -> " << chain;
  }
}

class HookClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order before this body runs, so the server is already
  // listening when base_url builds the hook URL.
  HookClientTest() {
    cfg.install_id = "0e6f1c7a-3d2b-4c8e-9f10-2a3b4c5d6e7f";
    cfg.org.oid = "o1";
    // "sekret" must leave the path and travel as the nx-secret header, so the request path is only
    // "/o1/stelvane".
    cfg.org.url = server.base_url("o1.hook.localhost") + "/o1/stelvane/sekret";
    client = create_hook_client(cfg, ProviderKind::GeminiCli);
  }
  HookServer server;
  config::Config cfg;
  HookClient client;
};

TEST_F(HookClientTest, AuthorizeSendsTheDocumentWithSecretAndHeaders) {
  json payload = json::parse(R"({"tool_name": "Bash", "session_id": "s-1", "tool_input": {"z": 1, "a": [true]}})");
  EXPECT_TRUE(authorize(client, payload).allowed);
  ASSERT_EQ(server.request_count(), 1u);
  auto req = server.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/o1/stelvane");
  EXPECT_EQ(req.header("nx-secret"), "sekret");
  EXPECT_EQ(req.header("Content-Type"), "application/json; charset=UTF-8");
  // The User-Agent must begin with "stelvane/", the build version and " (".
  EXPECT_EQ(req.header("User-Agent").rfind(std::string("stelvane/") + build::kVersion + " (", 0), 0u);
  auto doc = json::parse(req.body);
  EXPECT_EQ(doc["meta_data"]["type"], "auth");
  // The payload is sent unchanged under a member named after the request type.
  EXPECT_EQ(doc["meta_data"]["source"], "geminicli");
  EXPECT_EQ(doc["auth"], payload);
}

// The exact bytes: member order of meta_data, absent optional members, sorted
// payload keys at every depth.
TEST_F(HookClientTest, RequestDocumentByteForByte) {
  // A nested object, an array of objects and a non-ASCII "ü" show that keys are sorted at every
  // depth and that UTF-8 is written as is.
  json payload = json::parse(R"({"zeta": {"y": 2, "b": [{"d": 1, "c": null}]}, "alpha": "ü", "tool_name": "Bash"})");
  std::string body = build_request(client, "notify", payload);

  // ordered_json keeps members in the order they were received, so the key list reflects the bytes
  // sent; plain json would sort them.
  auto doc = ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["meta_data"].items()) keys.push_back(k);
  std::vector<std::string> expected_keys = {"ts", "installation_id", "request_id", "hostname", "source", "type"};
  // username is optional, so it is expected only when the document has it, between type and ppid.
  if (doc["meta_data"].contains("username")) expected_keys.push_back("username");
  expected_keys.insert(expected_keys.end(), {"ppid", "version"});
  EXPECT_EQ(keys, expected_keys) << "no session_id in the payload, so none in meta_data";

  const auto& meta = doc["meta_data"];
  // A version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(meta["request_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The zeroed buffer and size minus one keep the name NUL-terminated even if it is truncated.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(meta["hostname"], host);
  EXPECT_EQ(meta["ppid"], getppid());
  if (passwd* pw = getpwuid(geteuid())) {
    EXPECT_EQ(meta["username"], pw->pw_name);
  }

  // ts and request_id change on each run, so they are taken from the parsed document; the rest is
  // fixed. That includes payload keys sorted as alpha, tool_name, zeta, with b before y and c
  // before d inside.
  std::string expected =
      R"({"meta_data":{"ts":)" + std::to_string(meta["ts"].get<long long>()) +
      R"(,"installation_id":"0e6f1c7a-3d2b-4c8e-9f10-2a3b4c5d6e7f","request_id":")" +
      meta["request_id"].get<std::string>() + R"(","hostname":)" + json(host).dump() +
      R"(,"source":"geminicli","type":"notify",)" +
      (meta.contains("username") ? R"("username":)" + meta["username"].dump() + "," : std::string()) + R"("ppid":)" +
      std::to_string(getppid()) + R"(,"version":{"version":")" + build::kVersion + R"(","hash":")" + build::kBuildId +
      R"("}},"notify":{"alpha":"ü","tool_name":"Bash","zeta":{"b":[{"c":null,"d":1}],"y":2}}})";
  EXPECT_EQ(body, expected);
  // The build id must be "g" followed by seven lowercase hex digits.
  EXPECT_TRUE(std::regex_match(std::string(build::kBuildId), std::regex("g[0-9a-f]{7}")));
}

// There are three outcomes: allowed with no error; a deny, returned as a result carrying
// block_message; and failures, thrown and seen only in the chain.
TEST_F(HookClientTest, AuthorizationAnswers) {
  struct Case {
    Reply reply;
    bool allowed;
    std::string message_or_error;
  } cases[] = {
      {HookServer::allow(), true, ""},
      {HookServer::deny("no rm", "danger", "e1"), false,
       "Command blocked by policy. Reason: no rm Rule: danger Error: e1"},
      {HookServer::status(403, "forbidden"), false, "Authorization request failed with status 403: forbidden"},
      {HookServer::status(500, std::string("\xff\xfe", 2)), false,
       "Authorization request failed with status 500: Unknown error"},
      {HookServer::garbage(), false, "Authorization server returned invalid JSON response: "},
      {HookServer::no_success(), false, "Authorization server returned invalid JSON response: missing field `success`"},
  };
  json payload = {{"tool_name", "Bash"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_or_error);
    server.set_reply(c.reply);
    // result is declared outside the lambda so it can be read after failure_chain returns.
    AuthResult result;
    std::string chain = failure_chain([&] { result = authorize(client, payload); });
    if (c.allowed) {
      EXPECT_EQ(chain, "");
      EXPECT_TRUE(result.allowed);
    } else if (chain.empty()) {
      EXPECT_FALSE(result.allowed);
      EXPECT_EQ(result.block_message, c.message_or_error);
    } else {
      EXPECT_EQ(chain.rfind(c.message_or_error, 0), 0u) << chain;
    }
  }
}

TEST_F(HookClientTest, TransportFailureNamesTheEndpoint) {
  config::Config gone_cfg = cfg;
  {
    // The server is destroyed when this scope ends, after its base URL was taken, so nothing
    // listens when the client connects.
    HookServer gone;
    gone_cfg.org.url = gone.base_url() + "/o1/stelvane/sekret";
  }
  HookClient gone_client = create_hook_client(gone_cfg, ProviderKind::ClaudeCode);
  std::string chain = failure_chain([&] { authorize(gone_client, json::object()); });
  // The message names client.endpoint, the URL without its secret.
  EXPECT_EQ(chain.rfind("Failed to connect to hook server at " + gone_client.endpoint + ": ", 0), 0u) << chain;
  // A notification never fails on the network.
  EXPECT_EQ(failure_chain([&] { notify(gone_client, json::object()); }), "");
}

TEST_F(HookClientTest, NotificationIgnoresTheAnswer) {
  // An error status, an unparsable body and an empty 404 must all leave notify without an error.
  for (Reply reply : {HookServer::status(500, "boom"), HookServer::garbage(), HookServer::status(404, "")}) {
    server.set_reply(reply);
    EXPECT_EQ(failure_chain([&] { notify(client, json{{"prompt", "hi"}, {"session_id", "s"}}); }), "");
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto doc = json::parse(reqs.back().body);
  EXPECT_EQ(doc["meta_data"]["type"], "notify");
  // A session_id in the payload is copied into meta_data, and the payload itself keeps it too.
  EXPECT_EQ(doc["meta_data"]["session_id"], "s");
  EXPECT_EQ(doc["notify"], (json{{"prompt", "hi"}, {"session_id", "s"}}));
}

// A cloud that never answers, and one that keeps the connection alive with a
// byte now and then: the client's deadline covers the whole request, over TLS as
// the hook URL is. (The built executable's real 10 seconds are held by the
// cloud fault matrix.)
TEST(HookClientDeadline, SilentAndTricklingCloudsEndAtTheDeadline) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  stelvane::test::TempDir dir;
  const stelvane::test::TestCa ca(dir.path() / "ca");
  // SSL_CERT_FILE points at the test CA so the client accepts the server's certificate over TLS.
  const stelvane::test::ScopedEnv trust("SSL_CERT_FILE", ca.ca_file.string());
  config::Config cfg;
  cfg.install_id = "0e6f1c7a-3d2b-4c8e-9f10-2a3b4c5d6e7f";
  cfg.org.oid = "o1";
  const struct {
    HookServer::Mode mode;
    const char* name;
  } cases[] = {{HookServer::Mode::Silent, "silent"}, {HookServer::Mode::Trickle, "trickle"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookServer server(HookServer::Options{c.mode, &ca, 50ms});
    cfg.org.url = server.base_url("o1.hook.localhost") + "/o1/stelvane/sekret";
    HookClient client = create_hook_client(cfg, ProviderKind::ClaudeCode);
    // The deadline is cut to 300 ms. The bounds of 280 ms and 1500 ms leave room for timer slack
    // below and for slow machines above.
    client.deadline = 300ms;

    auto start = Clock::now();
    const std::string chain = failure_chain([&] { authorize(client, json{{"tool_name", "Bash"}}); });
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(chain.rfind("Failed to connect to hook server at " + client.endpoint + ": ", 0), 0u) << chain;
    // Besides the endpoint prefix, the cause must say the request timed out.
    EXPECT_NE(chain.find("timed out"), std::string::npos) << chain;
    EXPECT_GE(elapsed, 280ms);
    EXPECT_LT(elapsed, 1500ms);

    // A notification gives up at the same deadline, without failing.
    start = Clock::now();
    EXPECT_EQ(failure_chain([&] { notify(client, json{{"prompt", "hi"}}); }), "");
    elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 280ms);
    EXPECT_LT(elapsed, 1500ms);

    const auto requests = server.requests();
    // Both requests reached the server with path, header and body intact, so the deadline ended
    // the wait for an answer, not the sending.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/o1/stelvane");
    EXPECT_EQ(requests[0].header("nx-secret"), "sekret");
    EXPECT_EQ(json::parse(requests[0].body)["meta_data"]["type"], "auth");
    EXPECT_EQ(json::parse(requests[1].body)["meta_data"]["type"], "notify");
  }
}

// A proxy that takes the connection and never answers, and one that answers
// CONNECT a byte at a time (each byte well inside any single socket wait): the
// client's deadline still ends the request, and a notification gives up at the
// same deadline without failing.
TEST(HookClientDeadline, StalledAndTricklingProxiesEndAtTheDeadline) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  config::Config cfg;
  cfg.install_id = "0e6f1c7a-3d2b-4c8e-9f10-2a3b4c5d6e7f";
  cfg.org.oid = "o1";
  cfg.org.url = "https://hooks.test/o1/stelvane/sekret";
  // All other proxy variables are emptied, so only the lower-case https_proxy set in each case
  // chooses the proxy.
  const stelvane::test::ScopedEnv no_proxy("no_proxy", "");
  const stelvane::test::ScopedEnv no_proxy_upper("NO_PROXY", "");
  const stelvane::test::ScopedEnv https_upper("HTTPS_PROXY", "");
  stelvane::test::ConnectProxy stalled(stelvane::test::ConnectProxy::Mode::Stall);
  // Each byte comes within 100 ms, so no single socket wait expires; only the client's overall
  // deadline can end the exchange.
  stelvane::test::SlowServer trickling(stelvane::test::SlowServer::unfinished_head(100), 100ms);  // 10 s of answer
  const struct {
    const char* name;
    std::string proxy;
  } cases[] = {{"stalled", stalled.url()}, {"trickling", trickling.url()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stelvane::test::ScopedEnv https_proxy("https_proxy", c.proxy);
    HookClient client = create_hook_client(cfg, ProviderKind::ClaudeCode);
    client.deadline = 400ms;
    // Each proxy is tried with authorize and then notify, which gives the two connections per
    // proxy checked at the end.
    for (const bool authorization : {true, false}) {
      SCOPED_TRACE(authorization ? "authorization" : "notification");
      const auto start = Clock::now();
      const std::string chain = failure_chain([&] {
        if (authorization) {
          authorize(client, json{{"tool_name", "Bash"}});
        } else {
          notify(client, json{{"prompt", "hi"}});
        }
      });
      const auto elapsed = Clock::now() - start;
      if (authorization) {
        EXPECT_EQ(chain.rfind("Failed to connect to hook server at " + client.endpoint + ": ", 0), 0u) << chain;
        EXPECT_NE(chain.find("timed out"), std::string::npos) << chain;
      } else {
        EXPECT_EQ(chain, "");
      }
      EXPECT_GE(elapsed, 380ms);
      EXPECT_LT(elapsed, 1500ms);
    }
  }
  // The stalled proxy saw both attempts, and the trickling one received a CONNECT for hooks.test
  // on port 443 as its first request head.
  EXPECT_EQ(stalled.seen().size(), 2u);
  EXPECT_EQ(trickling.connections(), 2) << trickling.heads();
  EXPECT_EQ(trickling.heads().rfind("CONNECT hooks.test:443 HTTP/1.1", 0), 0u) << trickling.heads();
}

}  // namespace
}  // namespace stelvane::cloud::query
