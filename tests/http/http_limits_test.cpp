// What a server or proxy sends is bounded: the answer body by the request's
// max_response_bytes (checked while reading, whatever the framing), the head in
// bytes and lines, and what reaches an error message is made safe to print.

#include <chrono>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "http/client.hpp"
#include "http/internal.hpp"
#include "support/failures.hpp"
#include "support/hook_server.hpp"
#include "support/slow_server.hpp"

namespace stelvane::http {
namespace {

using stelvane::test::failure_of;
using stelvane::test::HookServer;
using stelvane::test::Reply;
using stelvane::test::ScopedEnv;
using stelvane::test::SlowServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Endless answers, fast and slow, in each framing: the request fails at the limit,
// long before its deadline, and stops reading there.
TEST(HttpLimits, EndlessAnswersStopAtTheLimit) {
  const std::string chunked_piece = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string chunk;
    std::chrono::milliseconds interval;
    std::size_t limit;
    const char* cause;
  } cases[] = {
      {"close-delimited, fast", "HTTP/1.1 200 OK\r\n\r\n", std::string(65536, 'x'), 0ms, 100000,
       "The answer is larger than 100000 bytes"},
      {"chunked, fast", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked_piece, 0ms, 100000,
       "The answer is larger than 100000 bytes"},
      {"close-delimited, slow", "HTTP/1.1 200 OK\r\n\r\n", std::string(1024, 'x'), 20ms, 8192,
       "The answer is larger than 8192 bytes"},
      {"chunked, slow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked_piece, 20ms, 8192,
       "The answer is larger than 8192 bytes"},
      {"announced length above the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n",
       std::string(1024, 'x'), 300ms, 1 << 20, "The answer is larger than 1048576 bytes"},
      {"endless headers", "HTTP/1.1 200 OK\r\n", "X-More: yes\r\n", 0ms, 1 << 20, "more than 100 header lines"},
      {"endless header line", "HTTP/1.1 200 OK\r\nX-Long: ", std::string(4096, 'a'), 0ms, 1 << 20, "too long"},
      {"endless status line", "HTTP/1.1 200 ", std::string(4096, 'a'), 0ms, 1 << 20, "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowServer server(SlowServer::endless(c.head, c.chunk, c.interval));
    Request req;
    req.url = server.url() + "/big";
    req.timeout = 10s;
    req.max_response_bytes = c.limit;
    auto start = Clock::now();
    std::string chain = failure_of(req);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(chain.rfind("Failed to send GET request to " + req.url + ": ", 0), 0u) << chain;
    EXPECT_NE(chain.find(c.cause), std::string::npos) << chain;
    // What the server got out before the client hung up: the limit plus what the
    // sockets hold on the way, not an endless stream.
    EXPECT_LT(server.sent(), c.limit + (16u << 20));
  }
}

TEST(HttpLimits, AnswersUpToTheLimitArrive) {
  HookServer server;
  server.set_reply("/exact", Reply{200, std::string(5000, 'e'), "text/plain", {}});
  Request req;
  req.url = server.base_url() + "/exact";
  req.timeout = 5s;
  req.max_response_bytes = 5000;
  EXPECT_EQ(request(req).body.size(), 5000u);
  req.max_response_bytes = 4999;
  EXPECT_NE(failure_of(req).find("The answer is larger than 4999 bytes"), std::string::npos);
}

// A proxy's reason phrase reaches the error message with its control characters
// written out and cut to a readable length.
TEST(HttpLimits, ProxyReasonPhrasesAreMadeSafe) {
  ScopedEnv no_proxy("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  ScopedEnv upper("HTTPS_PROXY", "");
  SlowServer proxy(
      SlowServer::endless("HTTP/1.1 403 \x1b]0;owned\x07\x1b[2JNo" + std::string(500, '!') + "\r\n\r\n", "", 1000ms));
  ScopedEnv https_proxy("https_proxy", proxy.url());
  Request req;
  req.url = "https://hooks.test/x";
  req.timeout = 5s;
  std::string chain = failure_of(req);
  EXPECT_NE(chain.find("refused the tunnel to hooks.test:443: 403 \\x1b]0;owned\\x07\\x1b[2JNo!!!"), std::string::npos)
      << chain;
  EXPECT_EQ(chain.find('\x1b'), std::string::npos);
  EXPECT_NE(chain.find("!…"), std::string::npos);
  EXPECT_LT(chain.size(), 400u);
}

}  // namespace
}  // namespace stelvane::http
