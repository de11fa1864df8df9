#pragma once
// A plain HTTP server on 127.0.0.1 that answers slowly, or never finishes, written
// by hand because cpp-httplib's server cannot send half a status line. Used as a
// slow or endless server, or as a slow proxy.
//
// Connections are served one after another. Each one's request head is read and
// kept. The first `granted` connections then get "HTTP/1.1 200 Connection
// established" at once, as a proxy grants a tunnel, and are left open until the
// client closes them. The others get `head` at once, then `body` `piece` bytes at
// a time, one piece every `interval`; an `endless` body starts again when it is
// all sent. Sending stops when the client hangs up, stops reading for 5 s, or the
// server stops; a finished answer holds the connection until the client hangs up.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace stelvane::test {

class SlowServer {
 public:
  struct Options {
    std::string head;  // sent at once
    std::string body;  // sent piece by piece; an empty endless one closes the connection after one interval
    std::chrono::milliseconds interval{100};
    std::size_t piece = 1;  // bytes per send
    bool endless = false;
    int granted = 0;
  };

  explicit SlowServer(Options options);
  // `answer` a byte every `interval` (after `granted` tunnel grants).
  SlowServer(std::string answer, std::chrono::milliseconds interval, int granted = 0);
  // `head` at once, then `chunk` again and again, one every `interval`.
  static Options endless(std::string head, std::string chunk, std::chrono::milliseconds interval);
  ~SlowServer();
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Request heads received so far, in order, separated by "\n--\n".
  std::string heads() const;
  // Body bytes sent so far, over all connections.
  std::size_t sent() const { return sent_.load(); }

  // `size` bytes of an answer still in its headers: "HTTP/1.1 200 OK", then a
  // header line that does not end.
  static std::string unfinished_head(std::size_t size);

 private:
  void run();
  // Waits up to `wait` for the stop pipe; true when stopping.
  bool stopping(std::chrono::milliseconds wait) const;
  void serve(int fd, bool grant);
  // Sends all of `data` once the client can take it; false when it cannot or the server stops.
  bool send_all(int fd, const char* data, std::size_t size);

  Options options_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> sent_{0};
  mutable std::mutex mutex_;
  std::string heads_;
  std::thread thread_;
};

}  // namespace stelvane::test
