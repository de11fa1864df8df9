/*
 * Implements the loopback HTTP server. parse_request re-reads a connection's whole buffer each
 * time bytes arrive and reports Incomplete, Complete or Refused. serve runs one poll() loop over
 * the listening sockets and a list of Connection records, each moving from Reading to Writing to
 * Draining. A Complete request goes to the handler, and a Refused one is answered with its reason
 * phrase. Once the handler marks a reply as last, serve stops accepting, drops every other
 * connection, and returns when that reply has been written or its connection deadline passes.
 * Listener owns the listening descriptors and closes them when it is destroyed or replaced by a
 * move.
 */
#include "signin/loopback.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/text.hpp"
#include "platform/sockets.hpp"

namespace stelvane::signin::loopback {

namespace {

using Clock = std::chrono::steady_clock;

// Compares ASCII letters without regard to case; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Accepts the token characters of HTTP: letters, digits and the listed symbols. Method names and
// header names must consist of these.
bool token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), token_char); }

// A visible ASCII character (no space, no control, nothing above 0x7E).
bool visible(char c) { return c > 0x20 && c < 0x7F; }

// The next line of `data` from `pos` (ending in LF, an optional CR before it
// dropped), or nothing when no LF has arrived yet. `pos` moves past the LF.
std::optional<std::string_view> next_line(std::string_view data, std::size_t& pos) {
  const std::size_t lf = data.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

// Builds a result that makes serve answer `status` and skip the handler.
Parsed refused(int status) {
  Parsed p;
  p.kind = Parsed::Kind::Refused;
  p.status = status;
  return p;
}

// Sockets: close-on-exec, non-blocking, and no SIGPIPE from writing to a peer
// that went away.
bool prepare_socket(int fd) { return platform::adopt_stream_socket(fd, platform::Blocking::No) == 0; }

// NoAddress means the address family or the IPv6 loopback is missing, so open may go on with IPv4
// alone. InUse stands for every other failure.
enum class Bind { Ok, InUse, NoAddress };

// A listening socket on the loopback address of `family` at `port`.
Bind listen_on(int family, int port, int& out) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  // errno is read straight after the failing socket call, before close can change it.
  if (fd < 0) return errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT ? Bind::NoAddress : Bind::InUse;
  if (!prepare_socket(fd)) {
    ::close(fd);
    return Bind::InUse;
  }
  int rc = -1;
  if (family == AF_INET6) {
    int one = 1;
    // [::1] only, never IPv4 through a mapped address.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    // NoAddress is given only for IPv6; an IPv4 bind failure always counts as InUse.
    return family == AF_INET6 && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) ? Bind::NoAddress : Bind::InUse;
  }
  if (::listen(fd, 64) != 0) {
    ::close(fd);
    return Bind::InUse;
  }
  out = fd;
  return Bind::Ok;
}

// `in` collects request bytes, `out` holds the serialized answer, `sent` counts bytes written from
// `out`, and `drained` counts bytes discarded after the answer. `deadline` is reset when the phase
// changes.
struct Connection {
  int fd = -1;
  enum class Phase { Reading, Writing, Draining } phase = Phase::Reading;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  std::size_t drained = 0;
  Clock::time_point deadline;
  bool last = false;  // the handler's final answer is in `out`
};

// A draining peer that sends more than 256 KiB is cut off.
constexpr std::size_t kDrainLimit = 256 * 1024;
// The longest single poll wait, so stop() and the finishing state are checked at least this often.
constexpr std::chrono::milliseconds kStopCheck{200};

}  // namespace

// Scans the headers in the order they were received, so a repeated name returns its first value.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Parses from the start of `data` each time, so nothing is kept between calls; the limits keep the
// work per call bounded.
Parsed parse_request(std::string_view data, const Limits& limits) {
  std::size_t pos = 0;
  const auto line = next_line(data, pos);
  if (!line) {
    // A carriage return at the end may be the start of the line's end.
    const std::size_t so_far = data.size() - (data.ends_with('\r') ? 1 : 0);
    return so_far > limits.request_line ? refused(414) : Parsed{};
  }
  if (line->size() > limits.request_line) return refused(414);

  Request req;
  const std::size_t sp1 = line->find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line->find(' ', sp1 + 1);
  // Exactly two spaces are allowed. "GET /a b HTTP/1.1" has three and is refused with 400.
  if (sp2 == std::string_view::npos || line->find(' ', sp2 + 1) != std::string_view::npos) return refused(400);
  const std::string_view method = line->substr(0, sp1);
  const std::string_view target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line->substr(sp2 + 1);
  if (!is_token(method) || target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), visible))
    return refused(400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refused(400);
  req.method = method;
  req.target = target;

  const std::size_t head_start = pos;
  while (true) {
    const auto header = next_line(data, pos);
    // With no blank line yet, bytes already past the header limit give 431 at once, so an endless
    // header is never waited out.
    if (!header) return data.size() - head_start > limits.headers ? refused(431) : Parsed{};
    // `pos - head_start` counts every header line read so far, line ends included.
    if (pos - head_start > limits.headers) return refused(431);
    if (header->empty()) break;
    const std::size_t colon = header->find(':');
    if (colon == std::string_view::npos || !is_token(header->substr(0, colon))) return refused(400);
    const std::string_view value = common::trim(header->substr(colon + 1), " \t");
    // next_line removes only a trailing CR, so a CR inside a line is caught here, as is a NUL
    // byte.
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; }))
      return refused(400);
    req.headers.emplace_back(header->substr(0, colon), value);
  }

  std::optional<std::size_t> length;
  for (const auto& [name, value] : req.headers) {
    // Any Transfer-Encoding is refused with 501, so chunked bodies are never parsed.
    if (iequals(name, "Transfer-Encoding")) return refused(501);
    if (!iequals(name, "Content-Length")) continue;
    // Signs, spaces and empty values are refused; only decimal digits pass.
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refused(400);
    // Leading zeros are skipped: "0042" gives "42". An all-zero value such as "000" gives an empty
    // string and a length of 0.
    const std::string_view digits =
        std::string_view(value).substr(std::min(value.find_first_not_of('0'), value.size()));
    // At most 12 significant digits reach the loop, so `n` cannot overflow size_t.
    if (digits.size() > 12) return refused(413);
    std::size_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::size_t>(c - '0');
    // A repeated Content-Length is accepted only when its value is the same.
    if (length && *length != n) return refused(400);
    length = n;
  }
  const std::size_t body_size = length.value_or(0);
  // The declared size is checked before the body arrives, so an oversized body is refused without
  // being read.
  if (body_size > limits.body) return refused(413);
  if (data.size() - pos < body_size) return {};
  // Only `body_size` bytes are taken; anything after them is ignored.
  req.body = data.substr(pos, body_size);
  Parsed done;
  done.kind = Parsed::Kind::Complete;
  done.request = std::move(req);
  return done;
}

// A status that is not listed gets the phrase "Status".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Every answer forbids caching and closes the connection, and Content-Length always equals the
// body size.
std::string serialize(const Response& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
  out +=
      fmt::format("Content-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n", response.body.size());
  out += response.body;
  return out;
}

// IPv4 is bound first, and its failure ends the attempt. When the IPv6 address is in use, the IPv4
// socket is closed so no port stays half held.
std::optional<Listener> Listener::open(int port) {
  int v4 = -1;
  if (listen_on(AF_INET, port, v4) != Bind::Ok) return std::nullopt;
  int v6 = -1;
  switch (listen_on(AF_INET6, port, v6)) {
    case Bind::Ok: return Listener(port, {v4, v6});
    case Bind::NoAddress: return Listener(port, {v4});
    case Bind::InUse: break;
  }
  ::close(v4);
  return std::nullopt;
}

// Clearing `other.fds_` means only one object ever closes each descriptor.
Listener::Listener(Listener&& other) noexcept : port_(other.port_), fds_(std::move(other.fds_)) { other.fds_.clear(); }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The descriptors this object already holds are closed before the new ones are taken over.
    for (int fd : fds_) ::close(fd);
    port_ = other.port_;
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

Listener::~Listener() {
  for (int fd : fds_) ::close(fd);
}

Served serve(Listener& listener, const Limits& limits, Clock::time_point deadline, const Handler& handler,
             const std::function<bool()>& stop) {
  // A std::list keeps iterators to the other connections valid while one is erased, and drop
  // relies on that inside the loops.
  std::list<Connection> conns;
  auto drop = [&](std::list<Connection>::iterator it) {
    ::close(it->fd);
    return conns.erase(it);
  };
  // Closes every remaining connection on any return, and also when the handler throws.
  struct Closer {
    std::list<Connection>& list;
    ~Closer() {
      for (auto& c : list) ::close(c.fd);
    }
  } closer{conns};
  bool finishing = false;

  while (true) {
    const auto now = Clock::now();
    // While finishing, the overall deadline is ignored; only the last connection's own deadline
    // can end serving.
    if (now >= deadline && !finishing) return Served::Deadline;
    // The final answer is still sent once the waiting side has what it waited for.
    if (!finishing && stop && stop()) return Served::Stopped;

    // Connections past their deadline are closed; the final answer gets the same
    // grace as any other before serving ends without it.
    for (auto it = conns.begin(); it != conns.end();) {
      if (now < it->deadline) {
        ++it;
        continue;
      }
      if (it->last) return Served::Finished;
      it = drop(it);
    }

    std::vector<pollfd> fds;
    // The listening sockets are left out while finishing, so no new connection is accepted.
    if (!finishing)
      for (int fd : listener.fds()) fds.push_back({fd, POLLIN, 0});
    const std::size_t first_conn = fds.size();
    for (const auto& c : conns)
      fds.push_back({c.fd, static_cast<short>(c.phase == Connection::Phase::Writing ? POLLOUT : POLLIN), 0});

    // Wakes at the earliest of 200 ms from now, the overall deadline (unless finishing) and each
    // connection's deadline. The extra millisecond rounds the wait up: a 0.4 ms gap truncates to 0
    // and becomes 1, so poll does not return just before the deadline and spin.
    auto wake = std::min(now + kStopCheck, finishing ? now + kStopCheck : deadline);
    for (const auto& c : conns) wake = std::min(wake, c.deadline);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    const int ready =
        ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(std::max<long long>(wait, 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Served::Failed;
    }
    if (ready == 0) continue;

    // New connections.
    for (std::size_t i = 0; i < first_conn; ++i) {
      // An error on a listening socket ends serving.
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) return Served::Failed;
      if ((fds[i].revents & POLLIN) == 0) continue;
      // Accepts until accept() fails, which on a non-blocking socket means the backlog is empty.
      while (true) {
        const int fd = ::accept(fds[i].fd, nullptr, nullptr);
        if (fd < 0) break;
        if (!prepare_socket(fd)) {
          ::close(fd);
          continue;
        }
        // At the limit, the first connection in the list that is not Writing is dropped. That is
        // the oldest one still Reading or Draining. If every connection is writing, the new one is
        // closed instead.
        if (conns.size() >= limits.connections) {
          // The oldest request still being read gives way to the newest.
          auto oldest = std::find_if(conns.begin(), conns.end(),
                                     [](const Connection& c) { return c.phase != Connection::Phase::Writing; });
          if (oldest == conns.end()) {
            ::close(fd);
            continue;
          }
          drop(oldest);
        }
        Connection c;
        c.fd = fd;
        c.deadline = Clock::now() + limits.read_deadline;
        conns.push_back(std::move(c));
      }
    }

    // Existing connections, matched to their poll entries by descriptor.
    for (std::size_t i = first_conn; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = std::find_if(conns.begin(), conns.end(), [&](const Connection& c) { return c.fd == fds[i].fd; });
      // Skips entries whose connection was dropped earlier in this round.
      if (it == conns.end()) continue;
      Connection& c = *it;
      if (c.phase == Connection::Phase::Writing) {
        const ssize_t n = platform::send_no_sigpipe(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        // A zero or failed send drops the connection. A complete send moves to draining.
        if (n <= 0 || c.sent == c.out.size()) {
          const bool last = c.last;
          if (n > 0) {
            // What the client still sends is read and dropped for a moment, so that
            // closing does not reset the connection before it has read the answer.
            ::shutdown(c.fd, SHUT_WR);
            c.phase = Connection::Phase::Draining;
            // Draining lasts at most 500 ms and never goes past the existing deadline.
            c.deadline = std::min(c.deadline, Clock::now() + std::chrono::milliseconds(500));
          } else {
            drop(it);
          }
          // Returns after the last answer is fully written, or once its write has failed; Closer
          // then closes it.
          if (last) return Served::Finished;
        }
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      // Zero from recv means the peer closed its side.
      if (n <= 0) {
        drop(it);
        continue;
      }
      if (c.phase == Connection::Phase::Draining) {
        c.drained += static_cast<std::size_t>(n);
        if (c.drained > kDrainLimit) drop(it);
        continue;
      }
      // While finishing, other connections' bytes are ignored; those connections are dropped at
      // the end of the round.
      if (finishing) continue;
      c.in.append(buf, static_cast<std::size_t>(n));
      Parsed parsed = parse_request(c.in, limits);
      if (parsed.kind == Parsed::Kind::Incomplete) continue;
      Response response;
      if (parsed.kind == Parsed::Kind::Refused) {
        response.status = parsed.status;
        response.content_type = "text/plain; charset=utf-8";
        response.body = std::string(reason_phrase(parsed.status));
      } else {
        // The handler runs on this thread, so requests reach it one at a time. An exception from
        // it leaves serve.
        Reply reply = handler(parsed.request);
        response = std::move(reply.response);
        if (reply.last) {
          c.last = true;
          finishing = true;
        }
      }
      // Bytes after the parsed request are discarded, because each connection serves one request.
      c.in.clear();
      c.in.shrink_to_fit();
      c.out = serialize(response);
      c.phase = Connection::Phase::Writing;
      // Writing the answer gets its own full read_deadline.
      c.deadline = Clock::now() + limits.read_deadline;
    }
    // Once the final answer is on its way, nothing else is served.
    if (finishing)
      for (auto it = conns.begin(); it != conns.end();) it = it->last ? std::next(it) : drop(it);
  }
}

}  // namespace stelvane::signin::loopback
