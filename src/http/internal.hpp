#pragma once
// The pieces the outbound HTTP client is built from, shared by its files:
//   http_url.cpp     URLs, addresses, the request and answer records, display text
//   http_proxy.cpp   which proxy a request takes (public API in http.hpp)
//   http_trust.cpp   where trusted certificates come from
//   http_socket.cpp  the request's deadline: name lookup, connect, each wait
//   http_client.cpp  the exchange itself: tunnel, TLS, the HTTP/1.1 wire format,
//                    answer limits, redirects

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace stelvane::http::detail {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view text);
bool is_numeric_address(const std::string& host);

// Where one request goes, taken apart from its URL.
struct Target {
  bool tls = false;
  std::string host;  // as written in the URL, without brackets (used for SNI and certificate checks)
  int port = 0;
  std::string path;  // encoded path and query, never empty

  // "host:port", an IPv6 address in brackets.
  std::string authority() const;
  // What makes two URLs the same origin: scheme, host (case-insensitive) and port.
  std::string origin() const;
};
// Throws Error when the URL is not an absolute http or https URL.
Target parse_target(const std::string& url);
// `location` (absolute or relative) resolved against `base`, without its fragment.
std::string resolve_location(const std::string& base, const std::string& location);

// What the TLS client is given to verify with (a bundle replaced by its index).
TrustStore trusted_locations();

// The deadline of one request, redirects included.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : at_(Clock::now() + timeout), timeout_(timeout) {}
  Clock::time_point at() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  // "Request timed out after 10s" / "… after 500ms".
  std::string message() const;
  // Milliseconds left, rounded up, at least 1; throws Error(message()) once passed.
  int wait_ms() const;

 private:
  Clock::time_point at_;
  std::chrono::milliseconds timeout_;
};

// The numeric address to connect to for `host`: 127.0.0.1 for localhost names,
// a numeric address as it is, otherwise the first address the resolver gives,
// looked up on a helper thread so that a slow resolver ends at the deadline.
std::string address_of(const std::string& host, const Deadline& deadline);

// A non-blocking TCP connection whose every wait is bounded by the deadline.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to a numeric address. Returns 0, or the errno of the failure; throws
  // Error(deadline.message()) when the deadline passes first.
  int connect(const std::string& address, int port, const Deadline& deadline);
  // Waits until the socket is readable (`for_read`) or writable; throws at the deadline.
  void wait(bool for_read, const Deadline& deadline) const;
  // One non-blocking send / receive: the byte count, or -1 with errno set
  // (EAGAIN/EWOULDBLOCK when it would block). Never raises SIGPIPE.
  long send_some(const char* data, std::size_t size) const;
  long recv_some(char* data, std::size_t size) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace stelvane::http::detail
