/*
 * Runs a loopback TCP server on a kernel-chosen port, with one background thread that accepts and
 * serves connections one at a time. For each connection the request head is read up to the blank
 * line and appended to a log shared with the test thread under the mutex. The connection then
 * either gets a tunnel grant and is held open until the peer closes it, or is sent the answer one
 * byte per interval. A pipe is the stop signal: the destructor writes to it, every poll watches
 * its read end, and so the thread returns and can be joined before the descriptors are closed.
 */
#include "support/drip_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace stelvane::test {

DripServer::DripServer(std::string answer, std::chrono::milliseconds interval, int granted)
    : answer_(std::move(answer)), interval_(interval), granted_(granted) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address leaves port 0, so the kernel picks a free port, and getsockname reads that
  // port back into addr, which is why len is needed.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("DripServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once every field it reads has been set.
  thread_ = std::thread([this] { run(); });
}

DripServer::~DripServer() {
  // The byte is never read back, so the pipe stays readable and every later poll in run, serve and
  // stopping sees the stop, not just the first one.
  char byte = 1;
  (void)!::write(stop_pipe_[1], &byte, 1);
  // Joining before the closes keeps the thread from polling a descriptor that has been closed.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string DripServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string DripServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::string DripServer::unfinished_head(std::size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nX-Padding: ";
  // The prefix is 28 bytes, so size 100 gives the prefix plus 72 'a'; a size below 28 returns the
  // prefix unchanged, and it never ends in CRLF, so the header line stays open.
  head.resize(std::max(size, head.size()), 'a');
  return head;
}

bool DripServer::stopping(std::chrono::milliseconds wait) const {
  pollfd stop{stop_pipe_[0], POLLIN, 0};
  // With no stop signal the poll times out and returns 0, so this doubles as the sleep between
  // bytes.
  return ::poll(&stop, 1, static_cast<int>(wait.count())) > 0;
}

void DripServer::run() {
  // Connections are served one after another: a client opens the next one only
  // when it is done with the last.
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // fetch_add returns the earlier count, so indexes start at 0; with granted 2, the first two
    // connections get the grant.
    int index = connections_.fetch_add(1);
    serve(fd, index < granted_);
    ::close(fd);
  }
}

void DripServer::serve(int fd, bool grant) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A peer that closes or fails before a full head leaves nothing recorded.
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Only the head without its blank line is kept, and the separator goes only between entries.
    heads_ += (heads_.empty() ? "" : "\n--\n") + head.substr(0, head.find("\r\n\r\n"));
  }
  if (grant) {
    const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::send(fd, granted.data(), granted.size(), MSG_NOSIGNAL);
    // Left open until the client closes it.
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
  for (char byte : answer_) {
    // The wait comes before each byte, the first one included, so the first byte arrives one
    // interval after the head.
    if (stopping(interval_)) return;
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
  }
  // All sent: wait for the client to hang up.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  ::poll(fds, 2, 5000);
}

}  // namespace stelvane::test
