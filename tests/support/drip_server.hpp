#pragma once
// A server on 127.0.0.1 that answers a byte at a time, written by hand because
// cpp-httplib's server cannot send half a status line. Each connection's request
// head is read, then `answer` is sent one byte every `interval` until it is all
// sent, the client hangs up or the server stops. The first `granted` connections
// instead get "HTTP/1.1 200 Connection established" at once, as a proxy grants a
// tunnel, and are then left alone. Used as a slow server, or as a slow proxy.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace stelvane::test {

class DripServer {
 public:
  DripServer(std::string answer, std::chrono::milliseconds interval, int granted = 0);
  ~DripServer();
  DripServer(const DripServer&) = delete;
  DripServer& operator=(const DripServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Request heads received so far, in order, separated by "\n--\n".
  std::string heads() const;

  // `size` bytes of an answer still in its headers: "HTTP/1.1 200 OK", then a
  // header line that does not end.
  static std::string unfinished_head(std::size_t size);

 private:
  void run();
  // Waits up to `wait` for the stop pipe; true when stopping.
  bool stopping(std::chrono::milliseconds wait) const;
  void serve(int fd, bool grant);

  std::string answer_;
  std::chrono::milliseconds interval_;
  int granted_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string heads_;
  std::thread thread_;
};

}  // namespace stelvane::test
