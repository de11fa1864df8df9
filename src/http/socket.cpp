// The deadline of an outbound request: name lookup, connect and every wait on the
// socket are bounded by the time left, so a peer that sends a byte now and then
// (in the status line, the headers, a proxy's answer or the TLS handshake) cannot
// hold a request past it. Sockets are non-blocking and waited on with poll(2),
// which behaves the same on Linux and macOS.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/error.hpp"
#include "http/internal.hpp"
#include "platform/sockets.hpp"

namespace stelvane::http::detail {

namespace {

// Outbound sockets are non-blocking and close-on-exec, and a send to a peer that
// has hung up fails with EPIPE instead of raising SIGPIPE (see platform/sockets).
int open_stream_socket(int family) { return platform::open_stream_socket(family, platform::Blocking::No); }

long send_without_signal(int fd, const char* data, std::size_t size) {
  return static_cast<long>(platform::send_no_sigpipe(fd, data, size));
}

// The first address the resolver gives for `host`, looked up on a helper thread:
// the wait ends at the deadline and the lookup, if still running, finishes unseen.
std::string resolve_within(const std::string& host, const Deadline& deadline) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int status = 0;
    std::string address;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
      std::string address;
      if (status == 0) {
        char text[NI_MAXHOST];
        for (const addrinfo* a = found; a != nullptr && address.empty(); a = a->ai_next) {
          if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            address = text;
          }
        }
        ::freeaddrinfo(found);
        if (address.empty()) status = EAI_NONAME;
      }
      std::lock_guard lock(lookup->mutex);
      lookup->status = status;
      lookup->address = std::move(address);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    throw Error("Unable to resolve " + host, {e.what()});
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline.at(), [&] { return lookup->done; })) {
    throw Error(deadline.message());
  }
  if (lookup->status != 0) throw Error("Unable to resolve " + host, {::gai_strerror(lookup->status)});
  return lookup->address;
}

}  // namespace

std::string Deadline::message() const {
  auto ms = timeout_.count();
  if (ms % 1000 == 0) return "Request timed out after " + std::to_string(ms / 1000) + "s";
  return "Request timed out after " + std::to_string(ms) + "ms";
}

int Deadline::wait_ms() const {
  auto left = at_ - Clock::now();
  if (left <= Clock::duration::zero()) throw Error(message());
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::string address_of(const std::string& host, const Deadline& deadline) {
  std::string address = connect_address(host);
  if (address == host && !is_numeric_address(address)) address = resolve_within(host, deadline);
  return address;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

int Socket::connect(const std::string& address, int port, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return EADDRNOTAVAIL;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  fd_ = open_stream_socket(found->ai_family);
  if (fd_ < 0) return errno;
  // Requests are written whole and small TLS records follow each other: no waiting
  // for acknowledgements between them.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, found->ai_addr, found->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  wait(false, deadline);
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void Socket::wait(bool for_read, const Deadline& deadline) const {
  for (;;) {
    pollfd p{fd_, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
    int n = ::poll(&p, 1, deadline.wait_ms());
    // A signal handled meanwhile does not end the wait; the deadline does.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno("Unable to wait for the connection", errno);
    if (n > 0) return;
    if (deadline.passed()) throw Error(deadline.message());
  }
}

long Socket::send_some(const char* data, std::size_t size) const { return send_without_signal(fd_, data, size); }

long Socket::recv_some(char* data, std::size_t size) const { return static_cast<long>(::recv(fd_, data, size, 0)); }

}  // namespace stelvane::http::detail
