#pragma once
// The small HTTP/1.1 server behind the browser sign-in's redirect: it listens on
// the loopback interfaces only (127.0.0.1 and, where the machine has one, [::1]),
// serves several connections at once from one thread with poll(), gives each
// connection its own read deadline and refuses a request whose request line,
// headers or body pass their limits without reading it whole. One request per
// connection; every answer closes the connection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvane::signin::loopback {

struct Limits {
  std::size_t request_line = 16 * 1024;  // the redirect carries a code and a state of a few KB
  std::size_t headers = 32 * 1024;       // all header lines together
  std::size_t body = 8 * 1024;           // the second-factor form is a few dozen bytes
  std::chrono::milliseconds read_deadline{std::chrono::seconds(5)};  // per connection
  std::size_t connections = 64;                                      // at once; the oldest is dropped beyond that
};

struct Request {
  std::string method;
  std::string target;  // exactly as received: path plus query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
};

// What the bytes received so far make of a request.
struct Parsed {
  enum class Kind { Incomplete, Complete, Refused } kind = Kind::Incomplete;
  Request request;  // Complete
  int status = 0;   // Refused: the status to answer (400, 413, 414, 431, 501)
};

// Parses one request from the start of `data`. Incomplete until the head and the
// whole body (per Content-Length) are there; Refused as soon as a limit is passed
// or the head is malformed, without waiting for the rest.
Parsed parse_request(std::string_view data, const Limits& limits);

// The wire form of an answer: status line, Content-Type when set, Content-Length,
// "Connection: close", body.
std::string serialize(const Response& response);

// The standard reason phrase of the statuses this server answers with.
std::string_view reason_phrase(int status);

// Listening sockets on one port of 127.0.0.1 and [::1], held from the moment the
// port is found free so that no other process can take either address later.
class Listener {
 public:
  // Both loopbacks bound and listening on `port`, or nothing when either address
  // is taken. Where the machine has no IPv6 loopback, 127.0.0.1 alone.
  static std::optional<Listener> open(int port);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int port() const { return port_; }
  const std::vector<int>& fds() const { return fds_; }

 private:
  Listener(int port, std::vector<int> fds) : port_(port), fds_(std::move(fds)) {}
  int port_ = 0;
  std::vector<int> fds_;
};

// What the handler decides for one request: the answer, and whether serving ends
// once it is sent.
struct Reply {
  Response response;
  bool last = false;
};

using Handler = std::function<Reply(const Request&)>;

enum class Served { Finished, Deadline, Stopped, Failed };

// Serves `listener` until the handler's last reply is sent (Finished), `deadline`
// passes (Deadline), `stop` returns true (Stopped, checked at least every 200 ms;
// a last reply already made is still sent first) or the sockets fail (Failed).
// Requests are handed to the handler one at a time.
Served serve(Listener& listener, const Limits& limits, std::chrono::steady_clock::time_point deadline,
             const Handler& handler, const std::function<bool()>& stop);

}  // namespace stelvane::signin::loopback
