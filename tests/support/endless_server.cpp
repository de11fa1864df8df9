/*
 * Serves an answer that never ends from a loopback listener on a kernel-chosen port, with one
 * thread handling connections one at a time. Once the request head is in, the head is sent whole
 * and then the chunk repeatedly, with a pause before each chunk. The count of body bytes is
 * atomic: the serving thread adds to it while the test thread reads it. A byte written to the stop
 * pipe by the destructor stays unread, so every poll sees it and the join returns.
 */
#include "support/endless_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace stelvane::test {

EndlessServer::EndlessServer(std::string head, std::string chunk, std::chrono::milliseconds interval)
    : head_(std::move(head)), chunk_(std::move(chunk)), interval_(interval) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("EndlessServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

EndlessServer::~EndlessServer() {
  char byte = 1;
  (void)!::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string EndlessServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void EndlessServer::run() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void EndlessServer::serve(int fd) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // A short send of the head ends the connection, and head bytes are never added to the count.
  if (::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head_.size())) return;
  while (true) {
    // Waits for the pause, the client to become writable again, or the stop.
    pollfd stop{stop_pipe_[0], POLLIN, 0};
    // Polling the stop pipe alone is the pause: 0 means the interval ran out, and a stop or an
    // error ends the connection.
    if (::poll(&stop, 1, static_cast<int>(interval_.count())) != 0) return;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A client that stops reading fills the socket buffers, so this poll times out after 5 seconds
    // and the count stops growing near what the client took plus what the buffers held.
    if (::poll(fds, 2, 5000) <= 0 || (fds[1].revents & POLLIN) != 0 || (fds[0].revents & POLLOUT) == 0) return;
    ssize_t n = ::send(fd, chunk_.data(), chunk_.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    // Only bytes the kernel accepted are counted; after a partial send the next round starts again
    // from the start of the chunk.
    sent_ += static_cast<std::size_t>(n);
  }
}

}  // namespace stelvane::test
