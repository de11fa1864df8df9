// The management API client against a recording server on 127.0.0.1: the bytes
// of every request, the status and body rules with their messages, the sign-up
// answers and the organization-JWT retries.

#include "cloud/nx_api.hpp"

#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "common/error.hpp"
#include "resources/resources.hpp"
#include "support/hook_server.hpp"
#include "support/log_capture.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
namespace nx = cloud::nx_api;

// Maps one server base to the three endpoint roots the client uses: the API under /v1, the JWT
// service at /jwt and the sign-up function, so every recorded path can be compared with a literal.
nx::Endpoints endpoints_of(const std::string& base) { return {base + "/v1", base + "/jwt", base + "/signUpStelvane"}; }

// Decodes %XX escapes; fails the test on a byte that a form body must not carry
// unescaped or on lower-case hex digits.
std::string percent_decode(const std::string& text) {
  // Example: "a%2Bb" becomes "a+b"; "a+b" fails the test, because a raw '+' in a form body would
  // read as a space.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Needs two characters after the '%'. The loop stops at an empty text, so size() - 1 never
      // underflows here.
      EXPECT_LE(i + 2, text.size() - 1) << text;
      const std::string hex = text.substr(i + 1, 2);
      // Only upper-case hex passes, so an encoder that writes "%2b" fails even though it decodes
      // to the same byte.
      EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9A-F]{2}"))) << "escape %" << hex << " in " << text;
      // The escape is consumed whole; the skip below moves past its two hex digits.
      out += static_cast<char>(std::stoi(hex, nullptr, 16));
      i += 2;
    } else {
      // Outside escapes only the unreserved characters (letters, digits, '-', '.', '_', '~') may
      // appear raw.
      EXPECT_TRUE(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
          << "unescaped '" << text[i] << "' in " << text;
      out += static_cast<char>(c);
    }
  }
  return out;
}

// name=value pairs of a form body, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  // Example: "a=1&b=x%20y" gives {("a","1"), ("b","x y")}. Only the values are decoded, never the
  // names.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // Uses <= so the last pair, which has no '&' after it, is still read. A body ending in '&'
  // yields an empty pair, and that pair fails the '=' check.
  while (start <= body.size()) {
    // find returns npos when no '&' is left, and min clamps it to the body end.
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    EXPECT_NE(eq, std::string::npos) << body;
    out.emplace_back(pair.substr(0, eq), percent_decode(pair.substr(eq + 1)));
    // Steps past the '&'. After the last pair this lands on size() + 1 and ends the loop.
    start = end + 1;
  }
  return out;
}

// What one operation must put on the wire.
struct WireCase {
  // Shown through SCOPED_TRACE so a failing expectation names its operation.
  const char* label;
  // Runs the operation against the recording server. Its result is ignored unless the lambda
  // captures it.
  std::function<void(const nx::Endpoints&)> call;
  std::string method;
  std::string path;           // with the query, as sent
  std::string authorization;  // empty: no Authorization header at all
  std::string content_type;   // empty: no body
  std::string body;           // exact bytes (unless checked by `check_body`)
  // When set, it replaces the exact body comparison. It is used for bodies that carry a random
  // secret or need field-by-field decoding.
  std::function<void(const std::string& body)> check_body = nullptr;
};

// The cases share one server, so each case checks only the newest request.
TEST(NxApiWire, EveryOperationSendsItsExactRequest) {
  HookServer server;
  // One reply carries every field that any operation reads (jwt, orgs, name, url.hooks,
  // is_available, data.oid, iid), so every call in the table parses it successfully.
  server.set_reply(HookServer::status(200, R"({"jwt":"j","orgs":[],"name":"n","url":{"hooks":"h"},)"
                                           R"("is_available":true,"data":{"oid":"o9"},"iid":"k"})"));
  const nx::Endpoints at = endpoints_of(server.base_url());
  // Holds a space, '&', '/', '+' and a non-ASCII letter, which exercises every escaping rule in a
  // path query and in a form body.
  const std::string name = "Acme & Co/x+y é";
  // A space is sent as %20, never '+', and é is sent as its two UTF-8 bytes C3 A9 in upper-case
  // hex.
  const std::string name_encoded = "Acme%20%26%20Co%2Fx%2By%20%C3%A9";
  // Filled by the adapter call and read by that case's body check. This works because the call
  // runs before the check in the loop below.
  std::string webhook_url;

  const std::vector<WireCase> cases = {
      {"get_user_jwt", [](auto& a) { nx::get_user_jwt("id.tok+en/=~", a); }, "POST", "/jwt", "",
       "application/x-www-form-urlencoded", "oid=-&fb_auth=id.tok%2Ben%2F%3D~"},
      {"get_org_jwt", [](auto& a) { nx::get_org_jwt("o 1", "id-token", a); }, "POST", "/jwt", "",
       "application/x-www-form-urlencoded", "oid=o%201&fb_auth=id-token"},
      {"create_user_profile", [](auto& a) { nx::create_user_profile("id-token", "dev@team.example", a); }, "POST",
       "/signUpStelvane", "Bearer id-token", "application/json; charset=UTF-8",
       R"({"data":{"email":"dev@team.example","metadata":{"is_custom_domain":false,)"
       R"("is_custom_domain_client":false,"is_internal_user":false}}})"},
      {"list_user_orgs", [](auto& a) { nx::list_user_orgs("user-jwt", a); }, "GET",
       "/v1/user/orgs?with_names=true&limit=1000", "Bearer user-jwt", "", ""},
      {"get_org_info", [](auto& a) { nx::get_org_info("o1", "org-jwt", a); }, "GET", "/v1/orgs/o1", "Bearer org-jwt",
       "", ""},
      {"get_org_urls", [](auto& a) { nx::get_org_urls("o1", a); }, "GET", "/v1/orgs/o1/url", "", "", ""},
      {"check_org_name_available", [&](auto& a) { nx::check_org_name_available(name, "user-jwt", a); }, "GET",
       "/v1/orgs/new?name=" + name_encoded, "Bearer user-jwt", "", ""},
      {"create_org", [&](auto& a) { nx::create_org(name, "user-jwt", a); }, "POST", "/v1/orgs/new", "Bearer user-jwt",
       "application/x-www-form-urlencoded", "loc=auto&name=" + name_encoded + "&template="},
      {"create_installation_key", [](auto& a) { nx::create_installation_key("o1", "org-jwt", a); }, "POST",
       "/v1/installationkeys/o1", "Bearer org-jwt", "application/x-www-form-urlencoded",
       "tags=stelvane&desc=stelvane%20webhook%20adapter%20installation%20key"},
      {"create_webhook_adapter",
       [&](auto& a) {
         // The oid holds a space. It is escaped in the request path (o%201) but appears raw in the
         // returned URL and in the JSON identity.
         webhook_url = nx::create_webhook_adapter("o 1", "org-jwt", "iid-1", "install-1", "h.example", a);
       },
       "POST", "/v1/hive/cloud_sensor/o%201/stelvane/data", "Bearer org-jwt", "application/x-www-form-urlencoded", "",
       [&](const std::string& body) {
         const auto fields = form_fields(body);
         ASSERT_EQ(fields.size(), 2u);
         EXPECT_EQ(fields[0].first, "data");
         EXPECT_EQ(fields[1].first, "usr_mtd");
         // The secret is the last segment of the returned URL, and the same value must travel in
         // the adapter's data.
         const std::string secret = webhook_url.substr(webhook_url.rfind('/') + 1);
         EXPECT_EQ(
             fields[0].second,
             R"({"sensor_type":"webhook","webhook":{"secret":")" + secret +
                 R"(","client_options":{"hostname":"stelvane","identity":{"oid":"o 1","installation_key":"iid-1"},)"
                 R"("platform":"json","sensor_seed_key":"install-1","mapping":{"event_type_path":"meta_data/type",)"
                 R"("sensor_key_path":"{{.meta_data.installation_id}}{{.meta_data.source}}",)"
                 R"("sensor_hostname_path":"{{.meta_data.username}}@{{.meta_data.hostname}} - {{.meta_data.source}}"}},)"
                 R"("dr_rules":{"enabled":true}}})");
         // The adapter's metadata carries an extra "nx:system" tag that D&R rules do not get.
         EXPECT_EQ(fields[1].second, R"({"enabled":true,"tags":["stelvane","nx:system"]})");
       }},
      {"create_dr_rule",
       [](auto& a) {
         // The rule name holds '&' and a space, which the path escapes as %26 and %20.
         nx::create_dr_rule({"sv-a&b c", json{{"op", "or"}, {"rules", json::array()}, {"target", "webhook"}},
                             json::array({json{{"name", "n"}, {"action", "report"}}}), "o 1", "org-jwt"},
                            a);
       },
       "POST", "/v1/hive/dr-general/o%201/sv-a%26b%20c/data", "Bearer org-jwt", "application/x-www-form-urlencoded", "",
       [](const std::string& body) {
         const auto fields = form_fields(body);
         ASSERT_EQ(fields.size(), 2u);
         EXPECT_EQ(fields[0].first, "data");
         EXPECT_EQ(
             fields[0].second,
             R"({"detect":{"op":"or","rules":[],"target":"webhook"},"respond":[{"action":"report","name":"n"}]})");
         EXPECT_EQ(fields[1].first, "usr_mtd");
         EXPECT_EQ(fields[1].second, R"({"enabled":true,"tags":["stelvane"]})");
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The count is taken before the call so the next assertion proves the operation sent exactly
    // one request: no retries and no extra calls.
    const std::size_t before = server.request_count();
    // If any operation throws, the whole test stops, because later cases can't be told apart from
    // this one's leftovers.
    ASSERT_NO_THROW(c.call(at));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("User-Agent"), resources::user_agent());
    // Checks that the header is absent, not just empty, when no authorization is expected.
    EXPECT_EQ(r.headers.count("Authorization"), c.authorization.empty() ? 0u : 1u);
    EXPECT_EQ(r.header("Authorization"), c.authorization);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    if (c.check_body) {
      c.check_body(r.body);
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The secret must be a lower-case version-4 UUID: '4' as the version digit and one of 8, 9, a, b
  // as the variant digit.
  EXPECT_TRUE(
      std::regex_match(webhook_url, std::regex("https://h\\.example/o 1/stelvane/"
                                               "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << webhook_url;
}

// The two calls have identical arguments, so any difference between the URLs can only come from
// the generated secret.
TEST(NxApiWire, EachAdapterGetsAFreshSecret) {
  HookServer server;
  server.set_reply(HookServer::status(200, "{}"));
  const nx::Endpoints at = endpoints_of(server.base_url());
  const std::string a = nx::create_webhook_adapter("o1", "t", "k", "i", "h1", at);
  const std::string b = nx::create_webhook_adapter("o1", "t", "k", "i", "h1", at);
  EXPECT_NE(a, b);
  // The prefix is the scheme, the hook host, the oid and "stelvane". Only the secret after it
  // varies.
  EXPECT_EQ(a.substr(0, std::string("https://h1/o1/stelvane/").size()), "https://h1/o1/stelvane/");
}

// The 307 reply points to a second route. Two recorded requests prove the client followed the
// redirect itself instead of failing on the status.
TEST(NxApiWire, RedirectsAreFollowed) {
  HookServer server;
  server.set_reply("/v1/orgs/o1/url", Reply(307, "", "text/plain", {{"Location", "/v1/moved/url"}}));
  server.set_reply("/v1/moved/url", HookServer::status(200, R"({"url":{"hooks":"moved.example"}})"));
  EXPECT_EQ(nx::get_org_urls("o1", endpoints_of(server.base_url())), "moved.example");
  EXPECT_EQ(server.request_count(), 2u);
}

// One answer and what the operation makes of it.
struct StatusCase {
  const char* label;
  // Every operation's result is turned into text so one table can hold operations with different
  // return types.
  std::function<std::string(const nx::Endpoints&)> call;  // the result as text
  Reply reply;
  // Compared with e.message() when the case fails, and with the returned text when it succeeds.
  std::string expected;  // the result, or the error message
  bool fails;
};

// Example: orgs a (null name), b (no name) and c ("C") give "a=(none);b=(none);c=C;".
std::string names(const std::vector<nx::UserOrg>& orgs) {
  std::string out;
  for (const auto& o : orgs) out += o.oid + "=" + o.name.value_or("(none)") + ";";
  return out;
}

TEST(NxApiAnswers, StatusAndBodyRules) {
  const auto orgs = [](auto& a) { return names(nx::list_user_orgs("t", a)); };
  const auto info = [](auto& a) { return nx::get_org_info("o1", "t", a); };
  const auto urls = [](auto& a) { return nx::get_org_urls("o1", a); };
  const auto available = [](auto& a) { return std::string(nx::check_org_name_available("n", "t", a) ? "yes" : "no"); };
  const auto create = [](auto& a) { return nx::create_org("n", "t", a); };
  const auto user_jwt = [](auto& a) { return nx::get_user_jwt("id", a); };
  const auto key = [](auto& a) { return nx::create_installation_key("o1", "t", a); };
  const auto adapter = [](auto& a) { return nx::create_webhook_adapter("o1", "t", "k", "i", "h", a).substr(0, 22); };
  const auto rule = [](auto& a) {
    nx::create_dr_rule({"r", json::object(), json::array(), "o1", "t"}, a);
    return std::string("done");
  };
  // Used both as an error body and as a success body. It shows that bad bytes become "Unknown
  // error" in status messages and a deserialization failure in parsing.
  const std::string not_utf8 = "\xff\xfe\x80";

  // Status 399 counts as success for the org list and the installation key, but the availability
  // check rejects it. A 204 with an empty body fails the org list but satisfies rule creation.
  const std::vector<StatusCase> cases = {
      {"orgs 204 empty", orgs, Reply(204, ""), "Unable to deserialize user orgs response", true},
      {"orgs 404", orgs, Reply(404, "no such user"), "Get user orgs failed with status 404: no such user", true},
      {"orgs 500 not utf8", orgs, Reply(500, not_utf8), "Get user orgs failed with status 500: Unknown error", true},
      {"orgs 200 not utf8", orgs, Reply(200, not_utf8), "Unable to deserialize user orgs response", true},
      {"orgs missing oid", orgs, Reply(200, R"({"orgs":[{"name":"x"}]})"), "Unable to deserialize user orgs response",
       true},
      {"orgs missing list", orgs, Reply(200, R"({"list":[]})"), "Unable to deserialize user orgs response", true},
      {"orgs names null/missing, extras", orgs,
       Reply(200, R"({"orgs":[{"oid":"a","name":null,"x":1},{"oid":"b"},{"oid":"c","name":"C"}],"total":3})"),
       "a=(none);b=(none);c=C;", false},
      {"orgs 399 passes", orgs, Reply(399, R"({"orgs":[]})"), "", false},
      {"info 404", info, Reply(404, "gone"), "Get org info failed with status 404: gone", true},
      {"info missing name", info, Reply(200, R"({"oid":"o1"})"), "Unable to deserialize org info response", true},
      {"info name not text", info, Reply(200, R"({"name":7})"), "Unable to deserialize org info response", true},
      {"info extras ignored", info, Reply(200, R"({"name":"Acme","oid":"o1","x":[1]})"), "Acme", false},
      {"urls hooks null", urls, Reply(200, R"({"url":{"hooks":null}})"), "Hook URL not available for this organization",
       true},
      {"urls hooks missing", urls, Reply(200, R"({"url":{"api":"a"}})"), "Hook URL not available for this organization",
       true},
      {"urls no url", urls, Reply(200, R"({"hooks":"h"})"), "Unable to deserialize org URLs response", true},
      {"urls extras", urls, Reply(200, R"({"url":{"hooks":"h.example","api":"x"},"more":true})"), "h.example", false},
      {"urls 503", urls, Reply(503, "down"), "Get org URLs failed with status 503: down", true},
      {"available 404", available, Reply(404, "nope"), "Org availability check failed with status 404: nope", true},
      {"available 399 fails", available, Reply(399, R"({"is_available":true})"),
       "Org availability check failed with status 399: {\"is_available\":true}", true},
      {"available not bool", available, Reply(200, R"({"is_available":"yes"})"),
       "Unable to deserialize org availability response", true},
      {"available false", available, Reply(200, R"({"is_available":false})"), "no", false},
      {"create 409", create, Reply(409, "taken"), "Org creation failed with status 409: taken", true},
      // A hostile body: a terminal title change and 100 KB; shown escaped and cut.
      {"create 500 hostile body", create, Reply(500, "\x1b]0;owned\x07" + std::string(100 * 1024, 'x')),
       "Org creation failed with status 500: \\x1b]0;owned\\x07" + std::string(496, 'x') + "…", true},
      {"create no oid", create, Reply(200, R"({"data":{}})"), "Unable to deserialize org creation response", true},
      {"create 201", create, Reply(201, R"({"data":{"oid":"o9","x":1}})"), "o9", false},
      {"jwt 401", user_jwt, Reply(401, "bad token"), "JWT request failed with status 401: bad token", true},
      {"jwt not json", user_jwt, Reply(200, "<html>"), "Jwt endpoint returned invalid JSON response", true},
      {"jwt not utf8", user_jwt, Reply(200, not_utf8), "Jwt endpoint returned invalid JSON response", true},
      {"jwt extras", user_jwt, Reply(200, R"({"jwt":"t1","expires_in":3600})"), "t1", false},
      {"key 500", key, Reply(500, "full"), "Installation key creation failed with status 500: full", true},
      {"key missing iid", key, Reply(200, "{}"), "Unable to deserialize installation key response", true},
      {"key 399", key, Reply(399, R"({"iid":"k1"})"), "k1", false},
      {"adapter 404", adapter, Reply(404, "no org"), "Webhook adapter creation failed with status 404: no org", true},
      {"adapter body unread", adapter, Reply(200, "not json at all"), "https://h/o1/stelvane/", false},
      {"rule 403", rule, Reply(403, "denied"), "D&R rule creation failed with status 403: denied", true},
      {"rule 204", rule, Reply(204, ""), "done", false},
  };

  // One server serves all cases, and set_reply swaps its answer before each call.
  HookServer server;
  const nx::Endpoints at = endpoints_of(server.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.set_reply(c.reply);
    if (c.fails) {
      try {
        const std::string got = c.call(at);
        // Reports the value that came back, so a case that should have failed shows what was
        // accepted.
        ADD_FAILURE() << "succeeded with " << got;
      } catch (const Error& e) {
        // e.chain() is printed on mismatch to show the wrapped causes as well.
        EXPECT_EQ(e.message(), c.expected) << e.chain();
        // Status failures stand alone; deserialization failures say why.
        if (c.expected.starts_with("Unable to deserialize") || c.expected.starts_with("Jwt endpoint")) {
          // Deserialization and JWT parse errors carry the parser's reason as a cause. Status
          // errors carry none, since the status and body already form the message.
          EXPECT_FALSE(e.causes().empty());
        } else {
          EXPECT_TRUE(e.causes().empty()) << e.chain();
        }
      }
    } else {
      EXPECT_EQ(c.call(at), c.expected);
    }
  }
}

// A loopback port with nothing listening.
int closed_port() {
  // Binding to port 0 lets the kernel choose a free loopback port. After close nothing listens
  // there, so connecting to it is refused at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order and is converted for use in the URL.
  return ntohs(addr.sin_port);
}

TEST(NxApiAnswers, TransportFailuresNameTheRequest) {
  // Plain http on a closed port makes every operation fail while connecting, before any status or
  // body exists.
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  const nx::Endpoints at = endpoints_of(base);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { nx::get_user_jwt("id", at); }, "Failed to connect to authorization server at " + base + "/jwt"},
      {[&] { nx::create_user_profile("id", "a@b.example", at); }, "Failed to call signUp Cloud Function"},
      {[&] { nx::list_user_orgs("t", at); },
       "Failed to get user orgs from " + base + "/v1/user/orgs?with_names=true&limit=1000"},
      {[&] { nx::get_org_info("o1", "t", at); }, "Failed to get org info from " + base + "/v1/orgs/o1"},
      {[&] { nx::get_org_urls("o1", at); }, "Failed to get org URLs from " + base + "/v1/orgs/o1/url"},
      {[&] { nx::check_org_name_available("A b", "t", at); },
       "Failed to query A b availability " + base + "/v1/orgs/new?name=A%20b"},
      {[&] { nx::create_org("A", "t", at); }, "Failed to create org at " + base + "/v1/orgs/new"},
      {[&] { nx::create_installation_key("o1", "t", at); },
       "Failed to create installation key at " + base + "/v1/installationkeys/o1"},
      {[&] { nx::create_webhook_adapter("o1", "t", "k", "i", "h", at); },
       "Failed to create webhook adapter at " + base + "/v1/hive/cloud_sensor/o1/stelvane/data"},
      {[&] {
         nx::create_dr_rule({"r1", json::object(), json::array(), "o1", "t"}, at);
       },
       "Failed to create D&R rule at " + base + "/v1/hive/dr-general/o1/r1/data"},
  };
  // Each message names the failing request. Most show the full URL with its query, while the
  // sign-up message names no URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      ASSERT_FALSE(e.causes().empty());
      // The low-level connection error is kept as the last cause beneath the request-level
      // message.
      EXPECT_NE(e.causes().back().find("Unable to connect"), std::string::npos) << e.chain();
    }
  }
}

// The server is fresh, so a count of zero at the end shows that none of the three calls reached
// the network.
TEST(NxApiAnswers, InvalidTextFailsBeforeSending) {
  HookServer server;
  const nx::Endpoints at = endpoints_of(server.base_url());
  try {
    // A 0xFF byte is not valid UTF-8, so JSON serialization of the sign-up body fails before any
    // request is built.
    nx::create_user_profile("id", "bad\xff@team.example", at);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to serialize sign-up request");
  }
  try {
    nx::create_webhook_adapter("o1", "t", "k\xff", "i", "h", at);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to serialize webhook adapter data");
  }
  try {
    nx::create_dr_rule({"r", json{{"value", "\xff"}}, json::array(), "o1", "t"}, at);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to serialize D&R rule data");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The profile call never throws on a status, so one case can cover success, "already exists" and
// errors alike.
TEST(NxApiProfile, EveryAnswerIsAcceptedAndLogged) {
  struct Case {
    Reply reply;
    // The opening "Creating ... user profile" line is checked separately below.
    std::vector<std::string> lines;  // after the opening line
  };
  const std::vector<Case> cases = {
      {Reply(200, "{}"), {"info stelvane::cloud::nx_api User profile created successfully"}},
      {Reply(409, R"({"error":"User profile already exists"})"),
       {"info stelvane::cloud::nx_api User profile already exists"}},
      {Reply(400, "user already signed up"), {"info stelvane::cloud::nx_api User profile already exists"}},
      {Reply(500, "boom"), {"error stelvane::cloud::nx_api signUp returned unexpected status 500: boom"}},
      {Reply(403, "\xff\xfe"),
       {"error stelvane::cloud::nx_api signUp returned unexpected status 403: (non-utf8 response)"}},
      {Reply(201, "created"), {}},
      {Reply(302, "moved"), {}},
  };
  HookServer server;
  const nx::Endpoints at = endpoints_of(server.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    server.set_reply(c.reply);
    // A new capture for each case, limited to the client's log target, so lines from earlier cases
    // don't leak in.
    LogCapture capture({nx::kLogTarget});
    ASSERT_NO_THROW(nx::create_user_profile("id", "dev@team.example", at));
    std::vector<std::string> lines;
    // Debug lines carry request detail whose exact text this test doesn't pin, so only the info
    // and error lines are compared.
    for (const auto& line : capture.lines())
      if (!line.starts_with("debug")) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "info stelvane::cloud::nx_api Creating Nexmoor user profile for dev@team.example");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines);
  }
}

TEST(NxApiProfile, InternalUsersByMailDomain) {
  // The two domains come from the deployment resources, so the cases follow whatever values the
  // build carries.
  const std::string d1(resources::deployment_value("internal_mail_domain_1"));
  const std::string d2(resources::deployment_value("internal_mail_domain_2"));
  struct Case {
    std::string email;
    bool internal;
  };
  // Only an exact match of the whole part after '@' counts. Subdomains, suffixes, a domain in the
  // local part, an extra leading character and a change of letter case all give false.
  const std::vector<Case> cases = {
      {"dev@" + d1, true},
      {"dev@" + d2, true},
      {"dev@team.example", false},
      {"dev@sub." + d1, false},
      {"dev@" + d1 + ".evil.example", false},
      {d1 + "@team.example", false},
      {"dev@x" + d2, false},
      {"dev@" + d1.substr(0, 1) + std::string(1, static_cast<char>(std::toupper(d1[1]))) + d1.substr(2), false},
  };
  HookServer server;
  const nx::Endpoints at = endpoints_of(server.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(nx::is_internal_user(c.email), c.internal);
    // Each email is also sent through sign-up, to check that the metadata flag equals what
    // is_internal_user returns.
    nx::create_user_profile("id", c.email, at);
    const json sent = json::parse(server.requests().back().body);
    EXPECT_EQ(sent["data"]["metadata"]["is_internal_user"], c.internal);
  }
}

// A clock that only moves when the client sleeps: each pause advances it by
// `step` (the pause plus the next attempt's own time).
struct FakeTime {
  // step is what each sleep adds to the clock, whatever pause the client asked for.
  explicit FakeTime(std::chrono::milliseconds pause_and_attempt) : step(pause_and_attempt) {}
  std::chrono::milliseconds step;
  // Starts at the clock's epoch. Only differences between readings matter to the retry logic.
  std::chrono::steady_clock::time_point now{};
  // Records each requested pause, so tests can check both how many pauses there were and how long
  // each was.
  std::vector<std::chrono::seconds> sleeps;

  // The client is given a now() reader and a sleep function. Real time never passes, so two
  // minutes of retries run instantly.
  nx::RetryClock clock() {
    return {[this] { return now; },
            [this](std::chrono::seconds s) {
              sleeps.push_back(s);
              now += step;
            }};
  }
};

// The cases show where the retries stop: a failure at 119 s or 119.999 s is retried, and the first
// failure at 120 s or later ends the loop.
TEST(NxApiOrgJwt, GivesUpAfterTheFirstFailureEndingPast119Seconds) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds step;
    std::size_t attempts;
  };
  // Attempts at 0, 5, ..., 120 s; at 0, 7, ..., 119, 126 s; at 0, 119.999, 239.998 s.
  const std::vector<Case> cases = {{5000ms, 25}, {7000ms, 19}, {119999ms, 3}, {120000ms, 2}};
  HookServer server;
  server.set_reply(HookServer::status(503, "org not ready"));
  const nx::Endpoints at = endpoints_of(server.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.count());
    FakeTime time(c.step);
    const std::size_t before = server.request_count();
    // The "waiting" message goes to the login target, not to the client's own target, so it is
    // captured there.
    LogCapture capture({nx::kLoginLogTarget});
    try {
      nx::get_org_jwt("o1", "id", at, time.clock());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The final error wraps the last attempt's failure under a message about the two-minute
      // limit.
      EXPECT_EQ(
          e.chain(),
          "Unable to get JWT TOKEN (timed out after 2 minutes): JWT request failed with status 503: org not ready");
    }
    EXPECT_EQ(server.request_count() - before, c.attempts);
    // The pause requested is always 5 s, one before each retry, however long the fake attempts
    // take.
    EXPECT_EQ(time.sleeps, std::vector<std::chrono::seconds>(c.attempts - 1, 5s));
    const std::vector<std::string> expected(
        c.attempts - 1, "info stelvane::oauth::login Waiting for org to be ready... retrying in 5 seconds");
    EXPECT_EQ(capture.lines(), expected);
  }
}

TEST(NxApiOrgJwt, AnyKindOfFailureIsRetried) {
  using namespace std::chrono_literals;
  HookServer server;
  const nx::Endpoints at = endpoints_of(server.base_url());
  // Invalid JSON, a reply without "jwt" and a 404 are all treated as "not ready yet" and retried.
  for (const Reply& reply : {Reply(200, "not json"), Reply(200, R"({"token":"x"})"), Reply(404, "no org")}) {
    server.set_reply(reply);
    FakeTime time(60s);
    const std::size_t before = server.request_count();
    EXPECT_THROW(nx::get_org_jwt("o1", "id", at, time.clock()), Error);
    // With 60 s per step, attempts happen at 0, 60 and 120 s, and the failure at 120 s ends the
    // loop.
    EXPECT_EQ(server.request_count() - before, 3u);  // at 0, 60 and 120 s
  }
  server.set_reply(Reply(200, R"({"jwt":"org-token"})"));
  FakeTime time(5s);
  EXPECT_EQ(nx::get_org_jwt("o1", "id", at, time.clock()), "org-token");
  // A first attempt that succeeds returns right away, without any pause.
  EXPECT_TRUE(time.sleeps.empty());
}

}  // namespace
}  // namespace stelvane::test
