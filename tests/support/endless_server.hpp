#pragma once
// A plain HTTP server on 127.0.0.1 whose answer never ends: after reading the
// request head it sends `head` (status line and headers, as given), then `chunk`
// again and again, pausing `interval` between them, until the client hangs up or
// the server stops. It counts the body bytes it managed to send, so a test can
// tell whether a client stopped reading at its limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace stelvane::test {

class EndlessServer {
 public:
  EndlessServer(std::string head, std::string chunk, std::chrono::milliseconds interval);
  ~EndlessServer();
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Body bytes sent so far, over all connections.
  std::size_t sent() const { return sent_.load(); }

 private:
  void run();
  void serve(int fd);

  std::string head_;
  std::string chunk_;
  std::chrono::milliseconds interval_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

}  // namespace stelvane::test
