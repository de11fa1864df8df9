// Proxies: which requests go through one (the no_proxy rules), and hooks answered
// through a real proxy on 127.0.0.1 as an assistant runs them. A proxy that stalls
// or trickles is held to the hook client's deadline in cloud/query_test.

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "http/client.hpp"
#include "support/claude_hook.hpp"
#include "support/connect_proxy.hpp"

namespace stelvane::http {
namespace {

TEST(HttpProxy, NoProxyRules) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool exempt;
  } cases[] = {
      {"", "example.com", 443, false},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.b.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {"EXAMPLE.com.", "Api.Example.COM.", 443, true},
      {"*", "anything.at.all", 80, true},
      {" * ", "anything.at.all", 80, true},
      {"a.com,*", "anything.at.all", 80, false},  // "*" only counts as the whole list
      {"*.example.com", "api.example.com", 443, false},
      {"a.org, example.com", "x.example.com", 443, true},
      {"a.org example.com", "x.example.com", 443, true},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      {"10.0.0.0/8", "10.200.0.1", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"10.1.2.3:443", "10.1.2.3", 443, true},
      {"10.1.2.3:443", "10.1.2.3", 80, false},
      {"::1", "[::1]", 443, true},
      {"fd00::/8", "fd12::5", 443, true},
      {"[fd00::1]:443", "fd00::1", 443, true},
      {"[fd00::1]:443", "fd00::1", 80, false},
      {"1.2.3.4", "example.com", 443, false},  // names are never resolved to decide
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.exempt)
        << "no_proxy='" << c.list << "' host=" << c.host << ":" << c.port;
  }
}

TEST(HttpProxy, WhichProxyARequestTakes) {
  ProxyEnvironment env{"http://u:p%40ss@proxy.corp:3128", "proxy.corp", "intranet.corp"};
  struct Case {
    bool tls;
    const char* host;
    const char* expected;  // Proxy::display(), "" for direct
  } cases[] = {
      {true, "api.example.com", "http://u:***@proxy.corp:3128"},
      {false, "api.example.com", "http://proxy.corp:1080"},
      {true, "wiki.intranet.corp", ""},
      {true, "localhost", ""},
      {true, "o1.hook.localhost", ""},
      {true, "127.0.0.1", ""},
      {true, "127.9.9.9", ""},
      {true, "[::1]", ""},
  };
  for (const auto& c : cases) {
    auto proxy = proxy_for(c.tls, c.host, 443, env);
    EXPECT_EQ(proxy ? proxy->display() : "", c.expected) << c.host;
  }
  Proxy p = parse_proxy("http://u:p%40ss@proxy.corp:3128");
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.password, "p@ss");
  EXPECT_FALSE(proxy_for(true, "example.com", 443, ProxyEnvironment{"", "proxy:1", ""}));

  for (const char* bad : {"socks5://proxy:1080", "https://proxy:443", "http://proxy:99999", "http://"}) {
    try {
      parse_proxy(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace stelvane::http

namespace stelvane::test {
namespace {

const std::string kToolUse =
    R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"}})";

// A Claude Code hook whose endpoint is reached (or not) through a proxy. Names
// other than the loopback ones reach the test server either through the proxy
// (which connects every name to 127.0.0.1) or through the resolver shim, which
// answers 127.0.0.1 at once for "slow-resolver.test"; no outside resolver is asked.
class HookThroughProxy : public ClaudeHook {
 protected:
  void SetUp() override {
    ClaudeHook::SetUp();
    sb.set_env("LD_PRELOAD", STELVANE_SLOW_RESOLVER);
    sb.set_env("SLOW_RESOLVER_SECONDS", "0");
    sb.set_env("ASAN_OPTIONS", "verify_asan_link_order=0");
  }
};

TEST_F(HookThroughProxy, VariablesAndExemptions) {
  enum class Dest { HttpsName, HttpName, HttpsLoopback };
  struct Case {
    const char* name;
    Dest dest;
    std::vector<std::pair<std::string, std::string>> env;  // "PROXY" stands for the proxy's URL
    const char* proxied;  // the method the proxy saw, or "" when the request went direct
  } cases[] = {
      {"https_proxy tunnels https", Dest::HttpsName, {{"https_proxy", "PROXY"}}, "CONNECT"},
      {"HTTPS_PROXY works too", Dest::HttpsName, {{"HTTPS_PROXY", "PROXY"}}, "CONNECT"},
      {"lower case wins",
       Dest::HttpsName,
       {{"https_proxy", "PROXY"}, {"HTTPS_PROXY", "http://127.0.0.1:1"}},
       "CONNECT"},
      {"proxy without scheme", Dest::HttpsName, {{"https_proxy", "PROXY-NO-SCHEME"}}, "CONNECT"},
      {"http_proxy forwards http", Dest::HttpName, {{"http_proxy", "PROXY"}}, "POST"},
      {"HTTP_PROXY works too", Dest::HttpName, {{"HTTP_PROXY", "PROXY"}}, "POST"},
      {"https_proxy is not for http", Dest::HttpName, {{"https_proxy", "http://127.0.0.1:1"}}, ""},
      {"no_proxy suffix", Dest::HttpName, {{"http_proxy", "http://127.0.0.1:1"}, {"no_proxy", ".test"}}, ""},
      {"NO_PROXY name", Dest::HttpName, {{"http_proxy", "http://127.0.0.1:1"}, {"NO_PROXY", "slow-resolver.test"}}, ""},
      {"NO_PROXY star", Dest::HttpName, {{"http_proxy", "http://127.0.0.1:1"}, {"NO_PROXY", "*"}}, ""},
      {"no_proxy other port", Dest::HttpName, {{"http_proxy", "PROXY"}, {"no_proxy", "slow-resolver.test:1"}}, "POST"},
      {"no_proxy other name",
       Dest::HttpsName,
       {{"https_proxy", "PROXY"}, {"no_proxy", "test.hooks,example.com"}},
       "CONNECT"},
      {"loopback is never proxied", Dest::HttpsLoopback, {{"https_proxy", "http://127.0.0.1:1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy;
    HookServer server(HookServer::Options{HookServer::Mode::Reply, &ca});
    HookServer plain;
    std::string url;
    switch (c.dest) {
      case Dest::HttpsName: url = "https://hooks.test:" + std::to_string(server.port()); break;
      case Dest::HttpName: url = "http://slow-resolver.test:" + std::to_string(plain.port()); break;
      case Dest::HttpsLoopback: url = server.base_url("o1.hook.localhost"); break;
    }
    Sandbox& s = sb;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      s.unset_env(name);
    }
    for (const auto& [name, value] : c.env) {
      s.set_env(name, value == "PROXY"             ? proxy.url()
                      : value == "PROXY-NO-SCHEME" ? "127.0.0.1:" + std::to_string(proxy.port())
                                                   : value);
    }
    sb.write_config(url + "/o1/stelvane/sekret", false);
    RunResult r = hook("PreToolUse", kToolUse);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the tool use must be allowed by the server";
    EXPECT_EQ(server.request_count() + plain.request_count(), 1u);
    auto seen = proxy.seen();
    if (*c.proxied == '\0') {
      EXPECT_TRUE(seen.empty()) << seen.front().target;
    } else {
      // One connection to the proxy per request: the tunnel is asked for once.
      bool tunnel = std::string(c.proxied) == "CONNECT";
      ASSERT_EQ(seen.size(), 1u);
      std::string host = tunnel ? "hooks.test:" + std::to_string(server.port())
                                : "http://slow-resolver.test:" + std::to_string(plain.port()) + "/o1/stelvane";
      for (const auto& one : seen) {
        EXPECT_EQ(one.method, c.proxied);
        EXPECT_EQ(one.target, host);
        EXPECT_EQ(one.proxy_authorization, "");
      }
    }
  }
}

// Credentials, refusals, an unreachable proxy and a certificate that does not name
// the destination: the hook fails closed (fail_open off) and nothing reaches the
// server unless the proxy let the request through with valid TLS.
TEST_F(HookThroughProxy, CredentialsRefusalsAndVerification) {
  int closed_port;
  {
    ConnectProxy gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    ConnectProxy::Mode mode;
    std::string proxy;  // "{port}" is replaced by the proxy's port
    std::string host;   // the destination name
    bool allowed;
    const char* authorization;  // what the proxy received
  } cases[] = {
      {"credentials from the URL", ConnectProxy::Mode::RequireCredentials, "http://al%20ice:s%3Acret@127.0.0.1:{port}",
       "hooks.test", true, "Basic YWwgaWNlOnM6Y3JldA=="},
      {"wrong credentials", ConnectProxy::Mode::RequireCredentials, "http://alice:wrong@127.0.0.1:{port}", "hooks.test",
       false, "Basic YWxpY2U6d3Jvbmc="},
      {"credentials missing", ConnectProxy::Mode::RequireCredentials, "http://127.0.0.1:{port}", "hooks.test", false,
       ""},
      {"refused", ConnectProxy::Mode::Refuse, "http://127.0.0.1:{port}", "hooks.test", false, ""},
      {"unreachable proxy", ConnectProxy::Mode::Forward, "http://127.0.0.1:" + std::to_string(closed_port),
       "hooks.test", false, nullptr},
      {"certificate of another name", ConnectProxy::Mode::Forward, "http://127.0.0.1:{port}", "other.test", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.mode, "al ice", "s:cret");
    HookServer server(HookServer::Options{HookServer::Mode::Reply, &ca});
    std::string proxy_url = c.proxy;
    if (auto at = proxy_url.find("{port}"); at != std::string::npos) {
      proxy_url.replace(at, 6, std::to_string(proxy.port()));
    }
    sb.set_env("https_proxy", proxy_url);
    sb.write_config("https://" + c.host + ":" + std::to_string(server.port()) + "/o1/stelvane/sekret", false);
    RunResult r = hook("PreToolUse", kToolUse);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.allowed) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(server.request_count(), 1u);
    } else {
      EXPECT_NE(r.out.find("\"decision\":\"block\""), std::string::npos) << r.out;
      EXPECT_EQ(server.request_count(), 0u);
    }
    auto seen = proxy.seen();
    if (c.authorization == nullptr) {
      EXPECT_TRUE(seen.empty());
    } else {
      // The tunnel is asked for once, granted or not.
      ASSERT_EQ(seen.size(), 1u);
      for (const auto& one : seen) {
        EXPECT_EQ(one.method, "CONNECT");
        EXPECT_EQ(one.proxy_authorization, c.authorization);
      }
    }
  }
}

}  // namespace
}  // namespace stelvane::test
