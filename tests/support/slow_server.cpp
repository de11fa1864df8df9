/*
 * Implements SlowServer with one background thread that accepts and serves connections in turn,
 * while the test thread reads counters and the recorded heads. A self-pipe is the stop signal.
 * Every poll in the serving thread watches its read end, so the destructor's single byte wakes an
 * accept, a read, a send or a hold alike, and the thread can then be joined. Heads are appended
 * under mutex_. connections_ and sent_ are atomics, read without the lock.
 */
#include "support/slow_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace stelvane::test {

SlowServer::SlowServer(Options options) : options_(std::move(options)) {
  // Close-on-exec means programs the tests spawn never inherit the listening socket.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves port 0, so the kernel picks a free port; getsockname reads it back
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("SlowServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once every descriptor it polls exists.
  thread_ = std::thread([this] { run(); });
}

// One byte per send, no head, not endless.
SlowServer::SlowServer(std::string answer, std::chrono::milliseconds interval, int granted)
    : SlowServer(Options{"", std::move(answer), interval, 1, false, granted}) {}

SlowServer::Options SlowServer::endless(std::string head, std::string chunk, std::chrono::milliseconds interval) {
  // Each piece is the whole chunk, so one chunk goes out per interval; max keeps the piece at 1
  // byte for an empty chunk.
  const std::size_t piece = std::max<std::size_t>(chunk.size(), 1);
  return Options{std::move(head), std::move(chunk), interval, piece, true, 0};
}

SlowServer::~SlowServer() {
  char byte = 1;
  (void)!::write(stop_pipe_[1], &byte, 1);
  // The stop byte is never read, so the pipe stays readable and every later poll in the thread
  // also sees it.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string SlowServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string SlowServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::string SlowServer::unfinished_head(std::size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Padding: ";
  // resize pads with 'a' up to size; a size below the prefix length keeps the whole prefix, so the
  // result is never shorter than it.
  head.resize(std::max(size, head.size()), 'a');
  return head;
}

bool SlowServer::stopping(std::chrono::milliseconds wait) const {
  pollfd stop{stop_pipe_[0], POLLIN, 0};
  // 1 means the stop byte is there, 0 that the wait ran out; an error (-1) also counts as
  // stopping.
  return ::poll(&stop, 1, static_cast<int>(wait.count())) != 0;
}

void SlowServer::run() {
  // Connections are served one after another: a client opens the next one only
  // when it is done with the last.
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A poll error or a pending stop ends the thread, even when a connection is waiting too.
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // fetch_add returns the count before this connection: with granted 2, connections 0 and 1 get
    // the tunnel grant.
    int index = connections_.fetch_add(1);
    serve(fd, index < options_.granted);
    ::close(fd);
  }
}

bool SlowServer::send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Gives up after 5 s without room to send, on a stop, or on a socket error; MSG_DONTWAIT keeps
    // send from blocking past the poll, and MSG_NOSIGNAL turns a closed peer into an error instead
    // of SIGPIPE.
    if (::poll(fds, 2, 5000) <= 0 || (fds[1].revents & POLLIN) != 0 || (fds[0].revents & POLLOUT) == 0) return false;
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Waits until the client hangs up, the server stops or `wait_ms` passes without a byte from the client.
void hold(int fd, int stop_fd, int wait_ms) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) <= 0 || (fds[1].revents & POLLIN) != 0) return;
    char buf[4096];
    // Bytes from the client are read and dropped; each one restarts the wait.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace

void SlowServer::serve(int fd, bool grant) {
  std::string head;
  // A client that closes, or a stop, before the blank line ending the headers leaves nothing
  // recorded.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Only the head up to its blank line is kept; any request body read with it is dropped.
    heads_ += (heads_.empty() ? "" : "\n--\n") + head.substr(0, head.find("\r\n\r\n"));
  }
  if (grant) {
    const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
    // A granted tunnel is held with no time limit until the client closes or the server stops.
    if (send_all(fd, granted.data(), granted.size())) hold(fd, stop_pipe_[0], -1);
    return;
  }
  if (!send_all(fd, options_.head.data(), options_.head.size())) return;
  const std::string& body = options_.body;
  std::size_t at = 0;
  while (true) {
    // The interval passes before each piece, the first included: body "ab" with piece 1 sends "a"
    // after 100 ms and "b" after 200 ms.
    if (stopping(options_.interval)) return;
    if (at == body.size()) {
      if (!options_.endless) break;
      if (body.empty()) return;
      at = 0;
    }
    // The last piece may be shorter: 5 bytes with piece 2 go out as 2, 2, 1.
    const std::size_t n = std::min(options_.piece, body.size() - at);
    if (!send_all(fd, body.data() + at, n)) return;
    at += n;
    sent_ += n;
    if (at == body.size() && !options_.endless) break;
  }
  // All sent: wait for the client to hang up.
  hold(fd, stop_pipe_[0], 5000);
}

}  // namespace stelvane::test
