#include "common/http.hpp"

#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include "common/build_info.hpp"
#include "common/cert_index.hpp"
#include "common/error.hpp"

namespace stelvane::common::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where one request goes, taken apart from its URL.
struct Target {
  bool tls = false;
  std::string host;  // as written in the URL (used for SNI and certificate checks)
  int port = 0;
  std::string path;  // encoded path and query, never empty
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error("Invalid URL " + url, {parsed.error().message()});
  const boost::urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    throw Error("Unsupported URL scheme '" + std::string(u.scheme()) + "' in " + url);
  }
  if (!u.has_authority() || u.encoded_host().empty()) throw Error("URL " + url + " has no host");
  t.host = u.host_address();
  t.port = t.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    std::string_view digits = u.port();
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
      throw Error("Invalid port '" + std::string(digits) + "' in " + url);
    }
    t.port = port;
  }
  t.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace

bool has_hashed_certificates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    std::size_t dot = name.find('.');
    found =
        dot == 8 && dot + 1 < name.size() &&
        std::all_of(name.begin(), name.begin() + 8,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
        std::all_of(name.begin() + 9, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  }
  ::closedir(d);
  return found;
}

TrustStore choose_trust_store(const std::string& env_file, const std::string& env_dir, const std::string& default_dir,
                              const std::string& default_file, bool default_dir_usable) {
  if (!env_file.empty() || !env_dir.empty()) return TrustStore{env_file, env_dir};
  if (default_dir_usable) return TrustStore{std::string(), default_dir};
  return TrustStore{default_file, std::string()};
}

namespace {

// The trust store of this process. Directories are searched by subject hash when
// a chain is verified, so only the certificates needed are ever read.
TrustStore trust_store() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  std::string env_file = file ? file : "";
  std::string env_dir = dir ? dir : "";
  if (!env_file.empty() || !env_dir.empty()) return choose_trust_store(env_file, env_dir, "", "", false);
  // The default directory is looked at once per process, on the first TLS request.
  static const bool default_dir_usable = has_hashed_certificates(X509_get_default_cert_dir());
  return choose_trust_store("", "", X509_get_default_cert_dir(), X509_get_default_cert_file(), default_dir_usable);
}

// What the TLS client is given: a bundle is replaced by its hashed index, searched
// lazily like a directory, when one can be had; otherwise the bundle is read whole.
TrustStore trusted_locations() {
  TrustStore store = trust_store();
  if (store.file.empty()) return store;
  std::string index = bundle_index(store.file);
  // OpenSSL separates directories with ':', so an index path holding one is not used.
  if (index.empty() || index.find(':') != std::string::npos) return store;
  return TrustStore{std::string(), store.dir.empty() ? index : index + ":" + store.dir};
}

// Stops a request that runs past its deadline. cpp-httplib only bounds single
// socket operations, so a peer that sends a byte now and then could hold a request
// open forever; once the deadline passes, the watchdog shuts the socket down
// (repeatedly, in case a new one is opened) until the request has returned.
class Watchdog {
 public:
  explicit Watchdog(Clock::time_point deadline) : thread_([this, deadline] { watch(deadline); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void set_socket(int fd) { socket_.store(fd); }
  bool fired() const { return fired_.load(); }

 private:
  void watch(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, deadline, [this] { return done_; })) return;
    fired_.store(true);
    while (!done_) {
      int fd = socket_.load();
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<int> socket_{-1};
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts after the members it uses exist
};

// TLS writes go through write(2), which raises SIGPIPE when the peer has hung up;
// that would kill the process instead of failing the request. SIGPIPE is blocked
// on this thread while a request runs, and one raised meanwhile is discarded.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (!already_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool already_pending_ = false;
  bool blocked_ = false;
};

std::string describe(httplib::Error error, const Target& target, const httplib::ClientImpl* client, bool tls) {
  std::string where = target.host + ":" + std::to_string(target.port);
  switch (error) {
    case httplib::Error::Connection: return "Unable to connect to " + where;
    case httplib::Error::ConnectionTimeout: return "Connection to " + where + " timed out";
    case httplib::Error::Read: return "Unable to read the answer from " + where;
    case httplib::Error::Write: return "Unable to send the request to " + where;
    case httplib::Error::SSLConnection: return "TLS handshake with " + where + " failed";
    case httplib::Error::SSLLoadingCerts: return "Unable to load the trusted certificates";
    case httplib::Error::SSLServerVerification: {
      long code = X509_V_OK;
      if (tls) code = static_cast<const httplib::SSLClient*>(client)->get_openssl_verify_result();
      if (code != X509_V_OK) {
        return "Certificate of " + target.host + " not trusted: " + X509_verify_cert_error_string(code);
      }
      return "Certificate of " + where + " does not match the host name " + target.host;
    }
    default: return "Request to " + where + " failed (" + httplib::to_string(error) + ")";
  }
}

std::string timeout_message(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms % 1000 == 0) return "Request timed out after " + std::to_string(ms / 1000) + "s";
  return "Request timed out after " + std::to_string(ms) + "ms";
}

// The numeric address of `host`, looked up on a helper thread so that a resolver
// that takes longer than the request's deadline cannot hold the request: the
// wait ends at the deadline and the lookup, if still running, finishes unseen.
// Only the first address is used (one connection attempt per request).
std::string resolve_within(const std::string& host, Clock::time_point deadline, std::chrono::milliseconds timeout) {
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
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    throw Error(timeout_message(timeout));
  }
  if (lookup->status != 0) throw Error("Unable to resolve " + host, {::gai_strerror(lookup->status)});
  return lookup->address;
}

bool is_numeric_address(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// One exchange with one server; `deadline` bounds all of it.
// The body is lent to the client for the exchange (not copied: it can be large)
// and handed back afterwards.
Response send_once(const std::string& method, const std::string& url, const Headers& headers, std::string& body,
                   Clock::time_point deadline, std::chrono::milliseconds timeout) {
  Target target = parse_target(url);
  std::string address = connect_address(target.host);
  if (address == target.host && !is_numeric_address(address)) address = resolve_within(target.host, deadline, timeout);

  std::unique_ptr<httplib::ClientImpl> client;
  if (target.tls) {
    auto ssl = std::make_unique<httplib::SSLClient>(target.host, target.port);
    TrustStore store = trusted_locations();
    ssl->set_ca_cert_path(store.file, store.file.empty() ? store.dir : std::string());
    if (!store.file.empty() && !store.dir.empty()) {
      SSL_CTX_load_verify_locations(ssl->ssl_context(), nullptr, store.dir.c_str());
    }
    ssl->enable_server_certificate_verification(true);
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(target.host, target.port);
  }
  if (address != target.host) client->set_hostname_addr_map({{target.host, address}});

  auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) throw Error(timeout_message(timeout));
  // The socket waits run a little past the deadline so that the watchdog, which
  // fires at the deadline itself, ends the exchange: a socket wait rounded down
  // to whole milliseconds would otherwise end it just before, as a read error.
  const auto socket_wait = remaining + std::chrono::milliseconds(50);
  client->set_connection_timeout(socket_wait);
  client->set_read_timeout(socket_wait);
  client->set_write_timeout(socket_wait);
  client->set_keep_alive(false);
  client->set_follow_location(false);
  client->set_url_encode(false);
  client->set_tcp_nodelay(true);

  Watchdog watchdog(deadline);
  client->set_socket_options([&watchdog](socket_t sock) { watchdog.set_socket(sock); });

  httplib::Request req;
  req.method = method;
  req.path = target.path;
  bool has_agent = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "User-Agent")) has_agent = true;
    req.headers.emplace(name, value);
  }
  if (!has_agent) req.headers.emplace("User-Agent", std::string(user_agent()));
  req.body = std::move(body);

  httplib::Result result = [&] {
    SigpipeGuard guard;
    return client->send(req);
  }();
  body = std::move(req.body);
  bool timed_out = watchdog.fired();
  if (!result) {
    if (timed_out || Clock::now() >= deadline || result.error() == httplib::Error::ConnectionTimeout) {
      throw Error(timeout_message(timeout));
    }
    throw Error(describe(result.error(), target, client.get(), target.tls));
  }
  if (timed_out) throw Error(timeout_message(timeout));

  Response response;
  response.status = result->status;
  response.body = std::move(result->body);
  response.url = url;
  for (const auto& [name, value] : result->headers) response.headers.emplace_back(name, value);
  return response;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  auto base_url = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base_url || !ref) throw Error("Invalid redirect location '" + location + "'");
  boost::urls::url out;
  auto resolved = boost::urls::resolve(*base_url, *ref, out);
  if (!resolved) throw Error("Invalid redirect location '" + location + "'", {resolved.error().message()});
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace

Request& Request::json(std::string text, std::string content_type) {
  body = std::move(text);
  return header("Content-Type", std::move(content_type));
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  body.clear();
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += url_encode(name) + '=' + url_encode(value);
  }
  return header("Content-Type", "application/x-www-form-urlencoded");
}

Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view user_agent() {
  static const std::string agent =
      std::string(build::kProgramName) + "/" + build::kVersion + " (" + build::kOsName + "; " + build::kArchName + ")";
  return agent;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string connect_address(std::string_view host) {
  std::string name = lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  constexpr std::string_view kSuffix = ".localhost";
  if (name == "localhost" || (name.size() > kSuffix.size() && name.ends_with(kSuffix))) return "127.0.0.1";
  return std::string(host);
}

Response request(const Request& req) { return request(Request(req)); }

Response request(Request&& req) {
  auto deadline = Clock::now() + req.timeout;
  return with_context("Failed to send " + req.method + " request to " + req.url, [&] {
    std::string method = req.method;
    std::string url = req.url;
    Headers headers = req.headers;
    std::string body = std::move(req.body);
    for (int hop = 0;; ++hop) {
      Response response = send_once(method, url, headers, body, deadline, req.timeout);
      if (!req.follow_redirects || !is_redirect(response.status)) return response;
      auto location = response.header("Location");
      if (!location) return response;
      if (hop == kMaxRedirects) throw Error("Too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
      std::string next = resolve_location(url, *location);
      // Credentials meant for one host are not handed to another.
      if (parse_target(next).host != parse_target(url).host) {
        std::erase_if(headers, [](const auto& h) { return iequals(h.first, "Authorization"); });
      }
      url = std::move(next);
      // 303 always, and 301/302 after a POST, continue as a GET without a body.
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.clear();
        std::erase_if(headers, [](const auto& h) {
          return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length");
        });
      }
    }
  });
}

}  // namespace stelvane::common::http
