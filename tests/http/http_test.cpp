#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/build_info.hpp"
#include "common/error.hpp"
#include "http/client.hpp"
#include "support/failures.hpp"
#include "support/hook_server.hpp"
#include "support/slow_server.hpp"
#include "support/testutil.hpp"

namespace stelvane::http {
namespace {

using stelvane::test::failure_of;
using stelvane::test::HookServer;
using stelvane::test::Reply;
using stelvane::test::ScopedEnv;
using stelvane::test::SlowServer;
using stelvane::test::TempDir;
using stelvane::test::TestCa;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Request post(const std::string& url) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.timeout = 5s;
  return req;
}

TEST(Http, SendsMethodTargetHeadersAndBody) {
  HookServer server;
  server.set_reply(Reply{201, "made", "text/plain", {{"X-Answer", "42"}}});
  Request req = post(server.base_url() + "/a/b%20c?x=1&y=%2F");
  req.json(R"({"k":"v"})", "application/json; charset=UTF-8").header("nx-secret", "s3");

  Response res = request(req);

  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "made");
  EXPECT_EQ(res.header("x-answer").value_or(""), "42");
  ASSERT_EQ(server.request_count(), 1u);
  auto got = server.requests().front();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/a/b%20c?x=1&y=%2F");
  EXPECT_EQ(got.body, R"({"k":"v"})");
  EXPECT_EQ(got.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(got.header("nx-secret"), "s3");
  EXPECT_EQ(got.header("User-Agent"), std::string(build::kProgramName) + "/" + build::kVersion + " (" + build::kOsName +
                                          "; " + build::kArchName + ")");
}

TEST(Http, FormBodyIsPercentEncoded) {
  HookServer server;
  Request req = post(server.base_url() + "/token");
  req.form({{"grant type", "a&b=c"}, {"name", "Zoë ~x"}});
  request(req);
  auto got = server.requests().front();
  EXPECT_EQ(got.body, "grant%20type=a%26b%3Dc&name=Zo%C3%AB%20~x");
  EXPECT_EQ(got.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(Http, ErrorStatusesAreAnswersNotFailures) {
  HookServer server;
  server.set_reply(HookServer::status(500, "boom"));
  Response res = request(post(server.base_url() + "/x"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "boom");
  EXPECT_FALSE(res.ok());
}

TEST(Http, LocalhostNamesReachTheLoopbackWithTheirOwnHostHeader) {
  HookServer server;
  for (std::string host : {"localhost", "o1.hook.localhost", "O1.Hook.LOCALHOST"}) {
    SCOPED_TRACE(host);
    Response res = request(post(server.base_url(host) + "/x"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(server.requests().back().header("Host"), host + ":" + std::to_string(server.port()));
  }
}

TEST(Http, ConnectAddress) {
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"localhost", "127.0.0.1"},       {"LocalHost", "127.0.0.1"},
      {"a.b.localhost", "127.0.0.1"},   {"localhost.", "127.0.0.1"},
      {"notlocalhost", "notlocalhost"}, {"localhost.example.com", "localhost.example.com"},
      {".localhost", ".localhost"},     {"example.com", "example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_address(c.host), c.expected) << c.host;
}

TEST(Http, TransportFailuresThrowWithTheUrl) {
  int refused_port;
  {
    HookServer gone;
    refused_port = gone.port();
  }
  HookServer closer(HookServer::Options{HookServer::Mode::Close});
  struct Case {
    std::string url;
    std::string cause;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused_port) + "/x", "Unable to connect to 127.0.0.1:"},
      {closer.base_url() + "/x", "Unable to read the answer from 127.0.0.1:"},
      {"not a url", "Invalid URL not a url"},
      {"ftp://127.0.0.1/x", "Unsupported URL scheme 'ftp'"},
      {"/relative/path", "Invalid URL /relative/path"},
      {"http://127.0.0.1:99999/x", "Invalid port '99999'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string chain = failure_of(post(c.url));
    EXPECT_EQ(chain.rfind("Failed to send POST request to " + c.url + ": ", 0), 0u) << chain;
    EXPECT_NE(chain.find(c.cause), std::string::npos) << chain;
  }
}

// A server that never answers, and one that keeps the connection alive with a byte
// now and then: both must end at the request's deadline, not at a per-read limit.
TEST(Http, DeadlineCoversTheWholeRequest) {
  struct Case {
    HookServer::Mode mode;
    const char* name;
  } cases[] = {{HookServer::Mode::Silent, "silent"}, {HookServer::Mode::Trickle, "trickle"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookServer server(HookServer::Options{c.mode, nullptr, 200ms});
    Request req = post(server.base_url() + "/x");
    req.timeout = 1500ms;
    auto start = Clock::now();
    std::string chain = failure_of(req);
    auto elapsed = Clock::now() - start;
    EXPECT_NE(chain.find("Request timed out after 1500ms"), std::string::npos) << chain;
    EXPECT_GE(elapsed, 1400ms);
    EXPECT_LT(elapsed, 2500ms);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// The signals this thread blocks, as a string of 0s and 1s.
std::string blocked_signals() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::string out;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) out += sigismember(&mask, sig) == 1 ? '1' : '0';
  return out;
}

// A peer that sends its status line and headers a byte at a time keeps every
// single socket wait short; the request still ends at its deadline: directly,
// through an http proxy, and through a CONNECT tunnel whichever of the two
// CONNECT answers (the check's own, or the client's after the check) is slow.
TEST(Http, DeadlineHoldsAgainstATricklingHead) {
  struct Case {
    const char* name;
    const char* proxy_variable;  // "": no proxy
    int granted;                 // CONNECTs the proxy grants at once before dripping
    const char* url;             // nullptr: the drip server itself
    int connections;
  } cases[] = {
      {"direct", "", 0, nullptr, 1},
      {"http proxy", "http_proxy", 0, "http://hooks.test/x", 1},
      {"CONNECT answer", "https_proxy", 0, "https://hooks.test/x", 1},
      {"TLS in a granted tunnel", "https_proxy", 1, "https://hooks.test/x", 1},
  };
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  ScopedEnv https_upper("HTTPS_PROXY", "");
  ScopedEnv http_upper("HTTP_PROXY", "");
  const std::string mask_before = blocked_signals();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 4 s of answer, were it read to the end.
    SlowServer drip(SlowServer::unfinished_head(40), 100ms, c.granted);
    ScopedEnv https_proxy("https_proxy", std::string_view(c.proxy_variable) == "https_proxy" ? drip.url() : "");
    ScopedEnv http_proxy("http_proxy", std::string_view(c.proxy_variable) == "http_proxy" ? drip.url() : "");
    Request req = post(c.url ? c.url : drip.url() + "/x");
    req.timeout = 500ms;
    auto start = Clock::now();
    std::string chain = failure_of(req);
    auto elapsed = Clock::now() - start;
    EXPECT_NE(chain.find("Request timed out after 500ms"), std::string::npos) << chain;
    EXPECT_GE(elapsed, 490ms);
    EXPECT_LT(elapsed, 800ms);
    EXPECT_EQ(drip.connections(), c.connections) << drip.heads();
    if (c.granted > 0) {
      EXPECT_EQ(drip.heads().rfind("CONNECT hooks.test:443 HTTP/1.1", 0), 0u) << drip.heads();
    }
  }
  EXPECT_EQ(blocked_signals(), mask_before) << "a request leaves the thread's signal mask as it found it";
}

// Requests on several threads at once each lose only their own socket at their
// own deadline: the short ones against endless heads end one after another while
// a longer one, answered slowly but in time, gets its whole answer. Requests
// after them reuse the descriptor numbers and are not cut by anything left over.
TEST(Http, ConcurrentDeadlinesCutOnlyTheirOwnSockets) {
  SlowServer slow("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 12ms);
  const std::chrono::milliseconds deadlines[] = {150ms, 250ms, 350ms, 450ms, 550ms};
  std::vector<std::unique_ptr<SlowServer>> endless;
  for (std::size_t i = 0; i < std::size(deadlines); ++i) {
    endless.push_back(std::make_unique<SlowServer>(SlowServer::unfinished_head(100), 20ms));
  }
  Response answer;
  std::string slow_failure;
  std::vector<std::string> chains(std::size(deadlines));
  std::vector<Clock::duration> took(std::size(deadlines));
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    try {
      answer = request(post(slow.url() + "/ok"));
    } catch (const Error& e) {
      slow_failure = e.chain();
    }
  });
  for (std::size_t i = 0; i < std::size(deadlines); ++i) {
    threads.emplace_back([&, i] {
      Request req = post(endless[i]->url() + "/x");
      req.timeout = deadlines[i];
      auto start = Clock::now();
      chains[i] = failure_of(req);
      took[i] = Clock::now() - start;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(slow_failure, "");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  for (std::size_t i = 0; i < std::size(deadlines); ++i) {
    SCOPED_TRACE(deadlines[i].count());
    EXPECT_NE(chains[i].find("Request timed out after " + std::to_string(deadlines[i].count()) + "ms"),
              std::string::npos)
        << chains[i];
    EXPECT_GE(took[i], deadlines[i] - 10ms);
    // Uncut, an endless head runs for seconds; the margin leaves room for a
    // loaded machine and the sanitizers' slower threads.
    EXPECT_LT(took[i], deadlines[i] + 1000ms);
  }

  HookServer server;
  for (int i = 0; i < 20; ++i) {
    Request req = post(server.base_url() + "/again");
    req.timeout = 1ms * (20 + i);
    try {
      EXPECT_EQ(request(req).status, 200);
    } catch (const Error& e) {
      // A request this short may honestly run out of time, never fail otherwise.
      EXPECT_NE(e.chain().find("Request timed out"), std::string::npos) << e.chain();
    }
  }
}

// Following redirects on one origin: 301/302 after a POST continue as a GET
// without a body, 307 keeps the method, the body and the credentials; a loop ends.
// (Redirects to other origins: http_redirect_test.cpp.)
TEST(Http, Redirects) {
  HookServer server;
  server.set_reply("/found", Reply{302, "", "text/plain", {{"Location", "/target?q=1"}}});
  server.set_reply("/temp", Reply{307, "", "text/plain", {{"Location", server.base_url() + "/target"}}});
  server.set_reply("/loop", Reply{302, "", "text/plain", {{"Location", "/loop"}}});
  server.set_reply("/target", Reply{200, "here", "text/plain", {}});

  Request not_followed = post(server.base_url() + "/found");
  EXPECT_EQ(request(not_followed).status, 302);

  Request found = post(server.base_url() + "/found");
  found.follow_redirects = true;
  found.json("{}");
  Response res = request(found);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "here");
  EXPECT_EQ(res.url, server.base_url() + "/target?q=1");
  auto after_302 = server.requests().back();
  EXPECT_EQ(after_302.method, "GET");
  EXPECT_EQ(after_302.body, "");

  Request temp = post(server.base_url() + "/temp");
  temp.follow_redirects = true;
  temp.json(R"({"keep":1})").header("Authorization", "Bearer t");
  EXPECT_EQ(request(temp).status, 200);
  auto after_307 = server.requests().back();
  EXPECT_EQ(after_307.method, "POST");
  EXPECT_EQ(after_307.body, R"({"keep":1})");
  EXPECT_EQ(after_307.header("Authorization"), "Bearer t") << "the same origin keeps its credentials";

  Request loop = post(server.base_url() + "/loop");
  loop.follow_redirects = true;
  EXPECT_NE(failure_of(loop).find("Too many redirects"), std::string::npos);
}

class HttpsTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestCa ca{dir.path() / "ca"};
  TestCa other{dir.path() / "other"};
  HookServer server{HookServer::Options{HookServer::Mode::Reply, &ca}};
  ScopedEnv no_dir{"SSL_CERT_DIR", ""};
  ScopedEnv data{"STELVANE_DATA_DIR", (dir.path() / "data").string()};  // bundle indexes stay here
};

TEST_F(HttpsTest, TrustedThroughCertFile) {
  ScopedEnv file("SSL_CERT_FILE", ca.ca_file.string());
  for (std::string host : {"127.0.0.1", "localhost", "o1.hook.localhost"}) {
    SCOPED_TRACE(host);
    Response res = request(post(server.base_url(host) + "/x"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"success":true})");
  }
}

TEST_F(HttpsTest, TrustedThroughHashedCertDir) {
  ScopedEnv file("SSL_CERT_FILE", "");
  fs::path hashed = dir.path() / "hashed";
  fs::create_directories(hashed);
  const char* path = std::getenv("PATH");
  auto hash = stelvane::test::run_process({"openssl", "x509", "-hash", "-noout", "-in", ca.ca_file.string()},
                                          {{"PATH", path ? path : "/usr/bin"}});
  ASSERT_EQ(hash.status, 0);
  fs::copy_file(ca.ca_file, hashed / (hash.out.substr(0, hash.out.find('\n')) + ".0"));
  ScopedEnv cert_dir("SSL_CERT_DIR", hashed.string());
  EXPECT_EQ(request(post(server.base_url("localhost") + "/x")).status, 200);
}

TEST_F(HttpsTest, UntrustedOrMismatchedCertificatesFail) {
  struct Case {
    std::string trust;
    std::string host;
    std::string cause;
  } cases[] = {
      {other.ca_file.string(), "localhost", "Certificate of localhost not trusted"},
      {ca.ca_file.string(), "other.localhost", "does not match the host name other.localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScopedEnv file("SSL_CERT_FILE", c.trust);
    std::string chain = failure_of(post(server.base_url(c.host) + "/x"));
    EXPECT_NE(chain.find(c.cause), std::string::npos) << chain;
  }
  EXPECT_EQ(server.request_count(), 0u) << "no request may reach an unverified server";
}

TEST_F(HttpsTest, TrickleOverTlsEndsAtTheDeadline) {
  ScopedEnv file("SSL_CERT_FILE", ca.ca_file.string());
  server.set_mode(HookServer::Mode::Trickle);
  Request req = post(server.base_url("localhost") + "/x");
  req.timeout = 1200ms;
  auto start = Clock::now();
  EXPECT_NE(failure_of(req).find("Request timed out"), std::string::npos);
  EXPECT_LT(Clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace stelvane::http

namespace stelvane::http {
namespace {

// Without SSL_CERT_FILE or SSL_CERT_DIR, the roots come from OpenSSL's default
// directory when it is a hashed directory, else from its default bundle file.
TEST(Http, TrustStoreFallsBackToTheBundleWithoutAHashedDirectory) {
  stelvane::test::TempDir dir;
  const struct {
    const char* name;
    std::vector<const char*> files;
    bool hashed;
  } dirs[] = {
      {"hashed", {"README", "ca.pem", "1a2b3c4d.0"}, true},
      {"hashed-high", {"0123abcd.12"}, true},
      {"bundle-only", {"ca-certificates.crt", "1a2b3c4d.pem", "abcdefgh.0", "1a2b3c4d.", "1a2b3c4.0"}, false},
      {"empty", {}, false},
  };
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.name);
    fs::create_directories(dir.path() / d.name);
    for (const char* file : d.files) stelvane::test::write_file(dir.path() / d.name / file, "x");
    EXPECT_EQ(has_hashed_certificates((dir.path() / d.name).string()), d.hashed);
  }
  EXPECT_FALSE(has_hashed_certificates((dir.path() / "missing").string()));

  const struct {
    std::string env_file, env_dir;
    bool usable;
    std::string file, store_dir;
  } cases[] = {
      {"/env/ca.pem", "", false, "/env/ca.pem", ""},
      {"", "/env/certs", false, "", "/env/certs"},
      {"/env/ca.pem", "/env/certs", true, "/env/ca.pem", "/env/certs"},
      {"", "", true, "", "/default/certs"},
      {"", "", false, "/default/cert.pem", ""},
  };
  for (const auto& c : cases) {
    TrustStore store = choose_trust_store(c.env_file, c.env_dir, "/default/certs", "/default/cert.pem", c.usable);
    EXPECT_EQ(store.file, c.file);
    EXPECT_EQ(store.dir, c.store_dir);
  }
}

}  // namespace
}  // namespace stelvane::http
