#include "support/connect_proxy.hpp"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

namespace stelvane::test {

namespace {

std::string base64(const std::string& text) {
  // EVP_EncodeBlock writes four characters per three-byte group plus a terminating NUL, so "a:b"
  // needs 4 + 1 = 5; the resize then keeps only the returned length.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a peer that has closed give an error rather than SIGPIPE. Partial sends
    // are resumed from `done`.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port of "host:port" or of "http://host:port/…" (80 when missing).
int port_of(const std::string& authority) {
  size_t colon = authority.rfind(':');
  // rfind takes the last colon. A ']' after it means the colon is inside a bracketed IPv6 host
  // with no port, so "[::1]" gives 80 and "name:8080" gives 8080.
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) return 80;
  return std::atoi(authority.c_str() + colon + 1);
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode, std::string user, std::string password) : mode_(mode) {
  if (!user.empty()) expected_auth_ = "Basic " + base64(user + ":" + password);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose a port, which getsockname reads back into port_.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("proxy: pipe");
  // The acceptor starts only after the port and the stop pipe exist, because its poll uses both.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  (void)!::write(stop_pipe_[1], "x", 1);
  // The acceptor is joined before the workers, so workers_, which only it appends to, has stopped
  // growing when it is iterated.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ConnectProxy::Seen> ConnectProxy::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    // The stop pipe takes priority over a pending connection.
    if (fds[1].revents != 0) break;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    workers_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

// Copies bytes both ways until either side closes or the proxy stops.
void ConnectProxy::relay(int a, int b) {
  char buf[16384];
  while (true) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0) return;
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!send_all(i == 0 ? b : a, std::string(buf, static_cast<size_t>(n)))) return;
    }
  }
}

void ConnectProxy::serve(int client) {
  // The request head.
  std::string head;
  char buf[4096];
  size_t end;
  // Reads until the blank line. Bytes past it go to `rest`, such as a POST body or the TLS data a
  // client sends after CONNECT.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string rest = head.substr(end + 4);
  // Keeps the last header line's CRLF so the header loop finds every line terminated.
  head.resize(end + 2);

  Seen seen;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  seen.method = first.substr(0, sp1);
  seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = first.substr(sp2 + 1);
  std::string forwarded_headers;
  // Proxy-Authorization is recorded but never forwarded; every other header line is passed on
  // verbatim.
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
      seen.proxy_authorization = value;
    } else {
      forwarded_headers += line + "\r\n";
    }
  }

  auto record = [&](bool forwarded) {
    seen.forwarded = forwarded;
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
  };
  switch (mode_) {
    case Mode::Refuse:
      record(false);
      send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    case Mode::Stall: {
      record(false);
      // Holds the client open without answering until the destructor writes to the stop pipe.
      pollfd fd{stop_pipe_[0], POLLIN, 0};
      ::poll(&fd, 1, -1);
      return;
    }
    case Mode::RequireCredentials:
      // An exact comparison, scheme included. With no user, expected_auth_ is empty, so only a
      // request without the header passes.
      if (seen.proxy_authorization != expected_auth_) {
        record(false);
        send_all(client,
                 "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      break;
    case Mode::Forward: break;
  }

  bool connect = seen.method == "CONNECT";
  std::string authority = seen.target;
  std::string path = "/";
  if (!connect) {
    size_t scheme = authority.find("://");
    if (scheme != std::string::npos) authority = authority.substr(scheme + 3);
    size_t slash = authority.find('/');
    if (slash != std::string::npos) {
      path = authority.substr(slash);
      authority.resize(slash);
    }
  }
  int upstream = connect_local(port_of(authority));
  if (upstream < 0) {
    record(false);
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  record(true);
  // CONNECT is acknowledged to the client; any other request is sent upstream again with only the
  // path in its request line.
  bool ok = connect
                ? send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                : send_all(upstream, seen.method + " " + path + " " + version + "\r\n" + forwarded_headers + "\r\n");
  if (ok && !rest.empty()) ok = send_all(upstream, rest);
  // The relay ends when either side closes, a send fails, or the proxy stops.
  if (ok) relay(client, upstream);
  ::close(upstream);
}

}  // namespace stelvane::test
