#pragma once
// A small HTTP proxy on 127.0.0.1 for tests of proxied requests: it tunnels
// CONNECT requests and forwards absolute-URL requests, always to 127.0.0.1 at the
// port asked for (so that any name, such as "hooks.test", reaches a test server
// without a resolver), and records what went through it. It can also refuse every
// request, stall without answering, or require credentials.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stelvane::test {

class ConnectProxy {
 public:
  enum class Mode {
    Forward,             // tunnel / forward every request
    Refuse,              // answer 403 to every request
    Stall,               // read the request, never answer
    RequireCredentials,  // 407 unless Proxy-Authorization carries `user`:`password`
  };

  struct Seen {
    std::string method;               // "CONNECT", "POST", …
    std::string target;               // "hooks.test:443" or "http://name:port/path"
    std::string proxy_authorization;  // the header as received, empty when missing
    bool forwarded = false;           // whether it was passed on to the destination
  };

  explicit ConnectProxy(Mode mode = Mode::Forward, std::string user = "", std::string password = "");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  std::vector<Seen> seen() const;

 private:
  void accept_loop();
  void serve(int client);
  void relay(int a, int b);

  Mode mode_;
  std::string expected_auth_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace stelvane::test
