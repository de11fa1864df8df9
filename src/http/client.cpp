// One outbound HTTP/1.1 exchange, and the redirects after it.
//
// Each request opens one connection: to the destination, or to the proxy. Through
// a proxy, https asks for a CONNECT tunnel on that connection, checks the answer
// there and runs the TLS session inside it (the name sent and checked is the
// destination's, never the proxy's); plain http is sent to the proxy with the
// absolute URL. Every wait is bounded by the request's deadline (see
// http_socket.cpp). What the peer sends is bounded too: the head in size and in
// lines, the body by the request's `max_response_bytes`, checked while reading.

#include "http/client.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "http/internal.hpp"

namespace stelvane::http {

namespace {

using common::printable_text;
using detail::Deadline;
using detail::iequals;
using detail::Socket;
using detail::Target;

constexpr int kMaxRedirects = 10;
// The status line and headers of an answer (or of a proxy's answer to CONNECT).
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxHeaderLines = 100;
constexpr std::size_t kReadSize = 16 * 1024;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// TLS records go through the socket's own send and receive (never raising
// SIGPIPE), without blocking: OpenSSL reports when it has to wait, and the wait is
// the deadline-bounded poll of the socket.
BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stelvane socket");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
      BIO_clear_retry_flags(bio);
      long n = static_cast<const Socket*>(BIO_get_data(bio))->send_some(data, static_cast<std::size_t>(size));
      if (n < 0 && would_block(errno)) BIO_set_retry_write(bio);
      return static_cast<int>(n);
    });
    BIO_meth_set_read(m, [](BIO* bio, char* data, int size) -> int {
      BIO_clear_retry_flags(bio);
      long n = static_cast<const Socket*>(BIO_get_data(bio))->recv_some(data, static_cast<std::size_t>(size));
      if (n < 0 && would_block(errno)) BIO_set_retry_read(bio);
      return static_cast<int>(n);
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* bio) -> int {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The deepest OpenSSL reason queued on this thread, as a cause, if any.
std::vector<std::string> tls_causes() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (reason == nullptr) return {};
  return {reason};
}

// A connection's byte stream: the socket itself, or a TLS session on it.
class Connection {
 public:
  Connection(Socket& socket, const Deadline& deadline) : socket_(socket), deadline_(deadline) {}
  ~Connection() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the TLS handshake with the target, verifying its certificate chain
  // against the trust store and its name (or IP address) against the URL's.
  void start_tls(const Target& target, const std::string& through) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) throw Error("TLS handshake with " + target.authority() + " failed", tls_causes());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A server that closes without close_notify ends a close-delimited answer;
    // lengths and chunks still catch a cut answer.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    TrustStore store = detail::trusted_locations();
    if (SSL_CTX_load_verify_locations(ctx_, store.file.empty() ? nullptr : store.file.c_str(),
                                      store.dir.empty() ? nullptr : store.dir.c_str()) != 1) {
      throw Error("Unable to load the trusted certificates from " + (store.file.empty() ? store.dir : store.file),
                  tls_causes());
    }
    ssl_ = SSL_new(ctx_);
    BIO* bio = ssl_ != nullptr ? BIO_new(socket_bio_method()) : nullptr;
    if (bio == nullptr) throw Error("TLS handshake with " + target.authority() + " failed", tls_causes());
    BIO_set_data(bio, &socket_);
    SSL_set_bio(ssl_, bio, bio);
    if (detail::is_numeric_address(target.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target.host.c_str());
    } else {
      // SSL_set_tlsext_host_name, without the macro's C cast.
      SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(target.host.c_str()));
      SSL_set1_host(ssl_, target.host.c_str());
    }
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_);
      if (rc == 1) return;
      if (!wait_for_tls(rc)) break;
    }
    long verdict = SSL_get_verify_result(ssl_);
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      throw Error("Certificate of " + target.authority() + " does not match the host name " + target.host);
    }
    if (verdict != X509_V_OK) {
      throw Error("Certificate of " + target.host + " not trusted: " + X509_verify_cert_error_string(verdict));
    }
    throw Error("TLS handshake with " + target.authority() + " failed" + through, tls_causes());
  }

  // Up to `size` bytes; 0 at the end of the stream, -1 when the connection broke.
  long read_some(char* data, std::size_t size) {
    if (ssl_ == nullptr) {
      for (;;) {
        long n = socket_.recv_some(data, size);
        if (n >= 0) return n;
        if (!would_block(errno)) return -1;
        socket_.wait(true, deadline_);
      }
    }
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (n > 0) return n;
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!wait_for_tls(n)) return -1;
    }
  }

  // Sends all of `data`; false when the connection broke.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl_ == nullptr) {
        n = socket_.send_some(data.data(), data.size());
        if (n < 0 && !would_block(errno)) return false;
        if (n < 0) socket_.wait(false, deadline_);
      } else {
        ERR_clear_error();
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
        if (n <= 0 && !wait_for_tls(static_cast<int>(n))) return false;
      }
      if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  // After a TLS call returned `rc`: waits when OpenSSL needs the socket and returns
  // true (try again), or false when the session failed.
  bool wait_for_tls(int rc) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: socket_.wait(true, deadline_); return true;
      case SSL_ERROR_WANT_WRITE: socket_.wait(false, deadline_); return true;
      default: return false;
    }
  }

  Socket& socket_;
  const Deadline& deadline_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Buffered reading of an answer, failing with `broken` when the connection breaks
// or ends where the answer cannot.
class Reader {
 public:
  Reader(Connection& connection, std::string broken) : connection_(connection), broken_(std::move(broken)) {}

  // One line without its line end (CRLF or LF), failing with `too_long` when it
  // is longer than `limit`.
  std::string line(std::size_t limit, const char* too_long) {
    for (;;) {
      std::size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        std::string text = buffer_.substr(start_, end - start_);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.size() > limit) throw Error(too_long);
        start_ = end + 1;
        return text;
      }
      if (buffer_.size() - start_ > limit + 1) throw Error(too_long);
      if (!fill()) throw Error(broken_, {"The connection ended in the middle of the answer"});
    }
  }

  // Appends exactly `size` bytes to `out`.
  void read_exact(std::size_t size, std::string& out) {
    while (size > 0) {
      if (start_ == buffer_.size() && !fill()) {
        throw Error(broken_, {"The connection ended in the middle of the answer"});
      }
      std::size_t n = std::min(size, buffer_.size() - start_);
      out.append(buffer_, start_, n);
      start_ += n;
      size -= n;
    }
  }

  // Appends everything up to the end of the stream, failing past `limit` bytes in all.
  void read_to_end(std::string& out, std::size_t limit) {
    do {
      std::size_t n = buffer_.size() - start_;
      if (out.size() + n > limit) throw too_large(limit);
      out.append(buffer_, start_, n);
      start_ = buffer_.size();
    } while (fill());
  }

  // Whether bytes beyond what was read so far have arrived.
  bool has_more() const { return start_ < buffer_.size(); }

  static Error too_large(std::size_t limit) {
    return Error("The answer is larger than " + std::to_string(limit) + " bytes");
  }

 private:
  bool fill() {
    buffer_.erase(0, start_);
    start_ = 0;
    std::size_t had = buffer_.size();
    buffer_.resize(had + kReadSize);
    long n = connection_.read_some(buffer_.data() + had, kReadSize);
    buffer_.resize(had + static_cast<std::size_t>(std::max(n, 0L)));
    if (n < 0) throw Error(broken_);
    return n > 0;
  }

  Connection& connection_;
  std::string broken_;
  std::string buffer_;
  std::size_t start_ = 0;
};

struct Head {
  std::string status_line;
  int status = 0;
  std::string reason;
  Headers headers;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (iequals(key, name)) return value;
    }
    return std::nullopt;
  }
};

// The optional white space around a header value or a chunk size.
constexpr std::string_view kOptionalSpace = " \t";

// Reads a status line and headers; interim (1xx) answers are skipped. The head,
// interim ones included, is bounded in bytes and in lines.
Head read_head(Reader& reader, const std::string& from) {
  std::size_t budget = kMaxHeadBytes;
  std::size_t lines = 0;
  auto next_line = [&](const char* too_long) {
    // The status line, the header lines and the empty line that ends them.
    if (++lines > kMaxHeaderLines + 2) {
      throw Error("The answer from " + from + " has more than " + std::to_string(kMaxHeaderLines) + " header lines");
    }
    std::string text = reader.line(budget, too_long);
    budget -= std::min(budget, text.size() + 2);
    if (budget == 0) {
      throw Error("The answer from " + from + " has headers larger than " + std::to_string(kMaxHeadBytes) + " bytes");
    }
    return text;
  };
  for (;;) {
    Head head;
    head.status_line = next_line("The answer's status line is too long");
    // "HTTP/1.1 200 OK"
    const std::string& s = head.status_line;
    bool valid = s.size() >= 12 && s.compare(0, 7, "HTTP/1.") == 0 && s[8] == ' ' && (s.size() == 12 || s[12] == ' ');
    if (valid) {
      auto [end, ec] = std::from_chars(s.data() + 9, s.data() + 12, head.status);
      valid = ec == std::errc() && end == s.data() + 12 && head.status >= 100;
    }
    if (!valid) throw Error("The answer from " + from + " is not HTTP: " + common::printable_text(s, 80));
    head.reason = s.size() > 13 ? s.substr(13) : "";
    for (;;) {
      std::string text = next_line("The answer's headers are too long");
      if (text.empty()) break;
      if ((text[0] == ' ' || text[0] == '\t') && !head.headers.empty()) {
        head.headers.back().second +=
            " " + std::string(common::trim(text, kOptionalSpace));  // a folded continuation line
        continue;
      }
      std::size_t colon = text.find(':');
      if (colon == std::string::npos || colon == 0) {
        throw Error("The answer from " + from + " has a malformed header: " + common::printable_text(text, 80));
      }
      head.headers.emplace_back(text.substr(0, colon),
                                std::string(common::trim(std::string_view(text).substr(colon + 1), kOptionalSpace)));
    }
    if (head.status >= 200 || head.status == 101) return head;
  }
}

// Reads the body the head announces, at most `limit` bytes.
std::string read_body(Reader& reader, const Head& head, const std::string& method, std::size_t limit) {
  std::string body;
  if (method == "HEAD" || head.status == 204 || head.status == 304 || head.status < 200) return body;
  auto encoding = head.header("Transfer-Encoding");
  if (encoding && detail::lower(common::trim(*encoding, kOptionalSpace)).ends_with("chunked")) {
    for (;;) {
      std::string size_line = reader.line(1024, "The answer's chunk size line is too long");
      std::string digits(common::trim(std::string_view(size_line).substr(0, size_line.find(';')), kOptionalSpace));
      std::size_t size = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw Error("The answer has an invalid chunk size: " + common::printable_text(size_line, 40));
      }
      if (size == 0) break;
      if (size > limit - body.size()) throw Reader::too_large(limit);
      reader.read_exact(size, body);
      reader.line(0, "The answer has a malformed chunk");
    }
    // Trailer fields, up to the empty line.
    for (std::size_t n = 0; !reader.line(8192, "The answer's trailer is too long").empty();) {
      if (++n > kMaxHeaderLines) throw Error("The answer has too many trailer lines");
    }
    return body;
  }
  if (auto length = head.header("Content-Length"); length && !encoding) {
    std::string digits(common::trim(*length, kOptionalSpace));
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec == std::errc::result_out_of_range) throw Reader::too_large(limit);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      throw Error("The answer has an invalid Content-Length: " + common::printable_text(*length, 40));
    }
    // Refused before a byte of it is read.
    if (size > limit) throw Reader::too_large(limit);
    body.reserve(size);
    reader.read_exact(size, body);
    return body;
  }
  reader.read_to_end(body, limit);
  return body;
}

std::string basic_credentials(const Proxy& proxy) {
  std::string pair = proxy.user + ":" + proxy.password;
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

// Asks the proxy for a tunnel to the target on this connection and checks its answer.
void open_tunnel(Connection& connection, const Proxy& proxy, const std::string& where, const Target& target) {
  const std::string destination = target.authority();
  const std::string broken = "The proxy " + where + " closed the connection to " + destination;
  std::string ask = "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n";
  if (!proxy.user.empty()) ask += "Proxy-Authorization: " + basic_credentials(proxy) + "\r\n";
  ask += "\r\n";
  if (!connection.write_all(ask)) throw Error(broken);
  Reader reader(connection, broken);
  Head head = read_head(reader, "the proxy " + where);
  if (head.status < 200 || head.status > 299) {
    throw Error("The proxy " + where + " refused the tunnel to " + destination + ": " + std::to_string(head.status) +
                (head.reason.empty() ? "" : " " + common::printable_text(head.reason, 120)));
  }
  // The destination speaks only after the TLS client does: anything more is not a
  // tunnel that can be used. (Length headers of a granted tunnel mean nothing.)
  if (reader.has_more()) {
    throw Error("The proxy " + where + " answered the tunnel request in a form that cannot be used: " +
                common::printable_text(head.status_line, 120));
  }
}

// One exchange with one server; the deadline bounds all of it.
Response send_once(const std::string& method, const std::string& url, const Headers& headers, const std::string& body,
                   const Deadline& deadline, std::size_t limit) {
  Target target = detail::parse_target(url);
  std::optional<Proxy> proxy = proxy_for(target.tls, target.host, target.port, proxy_environment());
  const std::string destination = target.authority();
  std::string where;  // the proxy, "host:port"
  std::string broken = "Unable to read the answer from " + destination;
  std::string unsent = "Unable to send the request to " + destination;

  Socket socket;
  if (proxy) {
    where = (proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host) + ":" +
            std::to_string(proxy->port);
    broken = unsent = "The proxy " + where + " closed the connection to " + destination;
    // The proxy looks the destination up; only the proxy's own name is resolved here.
    if (int err = socket.connect(detail::address_of(proxy->host, deadline), proxy->port, deadline)) {
      throw Error("Unable to connect to the proxy " + where + " (" + std::strerror(err) + ")");
    }
  } else if (int err = socket.connect(detail::address_of(target.host, deadline), target.port, deadline)) {
    throw Error("Unable to connect to " + destination + " (" + std::strerror(err) + ")");
  }
  Connection connection(socket, deadline);
  if (proxy && target.tls) open_tunnel(connection, *proxy, where, target);
  if (target.tls) {
    connection.start_tls(target, proxy ? " (through the proxy " + where + ")" : "");
    if (proxy) broken = unsent = "The connection to " + destination + " through the proxy " + where + " broke";
  }

  const bool default_port = target.port == (target.tls ? 443 : 80);
  const std::string host_field =
      default_port ? (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) : destination;
  std::string head = method + " ";
  head += proxy && !target.tls ? "http://" + host_field + target.path : target.path;
  head += " HTTP/1.1\r\n";
  bool has_host = false, has_agent = false, has_accept = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) continue;
    has_host = has_host || iequals(name, "Host");
    has_agent = has_agent || iequals(name, "User-Agent");
    has_accept = has_accept || iequals(name, "Accept");
    head += name + ": " + value + "\r\n";
  }
  if (!has_host) head += "Host: " + host_field + "\r\n";
  if (!has_agent) head += "User-Agent: " + std::string(user_agent()) + "\r\n";
  if (!has_accept) head += "Accept: */*\r\n";
  if (proxy && !target.tls && !proxy->user.empty()) {
    head += "Proxy-Authorization: " + basic_credentials(*proxy) + "\r\n";
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  // A small body goes out with the head, in one write (and one TLS record).
  bool sent = body.size() <= kReadSize ? connection.write_all(head + body)
                                       : connection.write_all(head) && connection.write_all(body);
  if (!sent) throw Error(unsent);

  Reader reader(connection, broken);
  Head answer = read_head(reader, proxy && !target.tls ? "the proxy " + where : destination);
  Response response;
  response.body = read_body(reader, answer, method, limit);
  response.status = answer.status;
  response.headers = std::move(answer.headers);
  response.url = url;
  return response;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void drop_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return iequals(h.first, name); });
  });
}

}  // namespace

Response request(const Request& req) { return request(Request(req)); }

// Redirects, when followed, never carry credentials or a body to another origin
// (scheme, host or port): Authorization, Cookie and nx-secret are dropped, a
// request that still has a body or a method other than GET/HEAD is refused, and
// so is any step from https down to plain http.
Response request(Request&& req) {
  const Deadline deadline(req.timeout);
  return with_context("Failed to send " + req.method + " request to " + req.url, [&] {
    std::string method = req.method;
    std::string url = req.url;
    Headers headers = std::move(req.headers);
    std::string body = std::move(req.body);
    for (int hop = 0;; ++hop) {
      Response response = send_once(method, url, headers, body, deadline, req.max_response_bytes);
      if (!req.follow_redirects || !is_redirect(response.status)) return response;
      auto location = response.header("Location");
      if (!location) return response;
      if (hop == kMaxRedirects) throw Error("Too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
      std::string next = detail::resolve_location(url, *location);
      Target from = detail::parse_target(url);
      Target to = detail::parse_target(next);
      auto refuse = [&](const std::string& why) {
        throw Error("Refused to follow the redirect from " + url + " to " + next + ": " + why);
      };
      if (from.tls && !to.tls) refuse("an https request does not continue over plain http");
      // 303 always, and 301/302 after a POST, continue as a GET without a body.
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.clear();
        drop_headers(headers, {"Content-Type", "Content-Length"});
      }
      if (from.origin() != to.origin()) {
        if (!body.empty() || (method != "GET" && method != "HEAD")) {
          refuse("a " + method + " request is not sent again to another origin");
        }
        // Credentials meant for one origin are not handed to another.
        drop_headers(headers, {"Authorization", "Cookie", "nx-secret", "Proxy-Authorization"});
      }
      url = std::move(next);
    }
  });
}

}  // namespace stelvane::http
