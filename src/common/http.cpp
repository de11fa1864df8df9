#include "common/http.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/evp.h>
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

// --- Proxies -------------------------------------------------------------------
//
// Which proxy a request uses follows curl's rules (checked against curl 7.88):
// - https URLs use https_proxy, else HTTPS_PROXY; http URLs use http_proxy, else
//   HTTP_PROXY. An empty value means no proxy. A proxy is written
//   "[http://][user[:password]@]host[:port]" (port 1080 when missing); its
//   credentials are percent-decoded and sent as "Proxy-Authorization: Basic".
//   Only plain-HTTP proxies exist here; https tunnels through them with CONNECT.
// - no_proxy, else NO_PROXY, is a list of entries separated by commas and/or
//   white space. "*" as the whole value turns proxies off for every host.
//   A name entry matches that host and every host below it ("example.com" and
//   ".example.com" both match "example.com" and "a.example.com", never
//   "notexample.com"); case and a trailing dot do not matter; "*" inside a
//   name is not a wildcard. An IP entry matches that address, and
//   "address/bits" a CIDR range; an IP entry only matches a URL written with an
//   IP address (no name is resolved to decide).
// - Unlike curl, an entry may end with ":port" and then only matches requests to
//   that port (curl treats such an entry as a name that never matches).
// - Unlike curl, loopback destinations never go through a proxy: "localhost",
//   "*.localhost", 127.0.0.0/8 and ::1 are reached directly whatever the
//   variables say, so that a proxy set for the whole machine cannot see or break
//   traffic to a local service.

namespace {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string first_set(const char* lower_name, const char* upper_name) {
  std::string value = env_value(lower_name);
  return value.empty() ? env_value(upper_name) : value;
}

std::string trim_dots(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  return name;
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// The address bytes of a numeric IPv4 or IPv6 host, empty when it is a name.
std::vector<unsigned char> address_bytes(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return {b, b + 4};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v6);
    return {b, b + 16};
  }
  return {};
}

bool prefix_matches(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int bits) {
  if (a.size() != b.size() || bits < 0 || bits > static_cast<int>(a.size()) * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

bool is_loopback(const std::string& host) {
  if (connect_address(host) == "127.0.0.1") return true;
  std::vector<unsigned char> bytes = address_bytes(strip_brackets(host));
  if (bytes.size() == 4) return bytes[0] == 127;
  return bytes.size() == 16 && prefix_matches(bytes, address_bytes("::1"), 128);
}

// One no_proxy entry against a host (lower-case, no trailing dot) and port.
bool entry_matches(std::string entry, const std::string& host, int port) {
  // An optional port: "name:443", "10.0.0.1:443", "[::1]:443".
  int entry_port = 0;
  std::size_t colon = entry.rfind(':');
  bool bracketed = !entry.empty() && entry.front() == '[';
  if (colon != std::string::npos && (bracketed ? entry.find(']') < colon : entry.find(':') == colon)) {
    std::string_view digits(entry.data() + colon + 1, entry.size() - colon - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), entry_port);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    entry.resize(colon);
  }
  if (entry_port != 0 && entry_port != port) return false;
  entry = strip_brackets(entry);

  std::vector<unsigned char> host_ip = address_bytes(host);
  std::size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    int bits = -1;
    std::string_view digits(entry.data() + slash + 1, entry.size() - slash - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    return !host_ip.empty() && prefix_matches(host_ip, address_bytes(entry.substr(0, slash)), bits);
  }
  std::vector<unsigned char> entry_ip = address_bytes(entry);
  if (!entry_ip.empty() || !host_ip.empty()) return !entry_ip.empty() && entry_ip == host_ip;

  std::string name = trim_dots(lower(entry));
  if (name.empty()) return false;
  return host == name ||
         (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

ProxyEnvironment proxy_environment() {
  return ProxyEnvironment{first_set("https_proxy", "HTTPS_PROXY"), first_set("http_proxy", "HTTP_PROXY"),
                          first_set("no_proxy", "NO_PROXY")};
}

bool no_proxy_matches(std::string_view list, std::string_view host, int port) {
  std::string name = strip_brackets(host);
  name = lower(name);
  while (!name.empty() && name.back() == '.') name.pop_back();
  std::string entries(list);
  for (char& c : entries) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) c = ' ';
  }
  std::size_t first = entries.find_first_not_of(' ');
  if (first != std::string::npos && entries.substr(first, entries.find_last_not_of(' ') + 1 - first) == "*") {
    return true;
  }
  std::size_t pos = 0;
  while (pos < entries.size()) {
    std::size_t start = entries.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    std::size_t end = entries.find(' ', start);
    if (end == std::string::npos) end = entries.size();
    if (entry_matches(entries.substr(start, end - start), name, port)) return true;
    pos = end;
  }
  return false;
}

Proxy parse_proxy(const std::string& text) {
  std::string with_scheme = text.find("://") == std::string::npos ? "http://" + text : text;
  auto parsed = boost::urls::parse_uri(with_scheme);
  if (!parsed) throw Error("Invalid proxy " + text, {parsed.error().message()});
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http) {
    throw Error("Unsupported proxy scheme '" + std::string(u.scheme()) + "' in " + text);
  }
  if (!u.has_authority() || u.encoded_host().empty()) throw Error("Proxy " + text + " has no host");
  Proxy proxy;
  proxy.host = u.host_address();
  proxy.port = 1080;
  if (u.has_port() && !u.port().empty()) {
    std::string_view digits = u.port();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), proxy.port);
    if (ec != std::errc() || end != digits.data() + digits.size() || proxy.port < 1 || proxy.port > 65535) {
      throw Error("Invalid port '" + std::string(digits) + "' in proxy " + text);
    }
  }
  if (u.has_userinfo()) {
    proxy.user = percent_decode(u.encoded_user());
    proxy.password = percent_decode(u.encoded_password());
  }
  return proxy;
}

std::string Proxy::display() const {
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return "http://" + (user.empty() ? std::string() : user + ":***@") + where;
}

std::optional<Proxy> proxy_for(bool tls, std::string_view host, int port, const ProxyEnvironment& env) {
  const std::string& setting = tls ? env.https_proxy : env.http_proxy;
  if (setting.empty()) return std::nullopt;
  std::string name = strip_brackets(host);
  if (is_loopback(name) || no_proxy_matches(env.no_proxy, name, port)) return std::nullopt;
  return parse_proxy(setting);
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

}  // namespace

TrustStore current_trust_store() { return trust_store(); }

namespace {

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

// cpp-httplib bounds each socket wait, not the whole exchange: a peer that sends
// its status line or headers a byte at a time keeps every single wait short and
// the request open for ever. So each connection a request opens gets a one-shot
// timer for the request's deadline. Its signal goes to the requesting thread only,
// and the handler shuts the socket down (shutdown(2) is async-signal-safe): every
// read or write on it, blocked or still to come, fails at once, and the request
// ends as a timeout because the clock has passed the deadline. A retried poll
// returns at once on the shut socket, and a read restarted after the handler
// (SA_RESTART) sees the end of the stream.
//
// The timer carries its own duplicate of the descriptor, so the number it shuts
// down cannot be one that cpp-httplib has closed and the process has handed out
// again. When the connection is done, the signal is blocked, the timer deleted and
// any signal it already queued for this thread taken off before the duplicate is
// closed: the handler never runs with a stale number, and requests on other
// threads only ever lose their own sockets.
int cutoff_signal() { return SIGRTMIN + 3; }

extern "C" void shut_socket_at_deadline(int, siginfo_t* info, void*) {
  if (info->si_code != SI_TIMER) return;
  int saved = errno;
  ::shutdown(info->si_value.sival_int, SHUT_RDWR);
  errno = saved;
}

bool cutoff_handler_installed() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = shut_socket_at_deadline;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(cutoff_signal(), &action, nullptr) == 0;
  }();
  return installed;
}

class SocketCutoff {
 public:
  explicit SocketCutoff(Clock::time_point deadline) : deadline_(deadline) {}
  ~SocketCutoff() {
    disarm();
    if (was_blocked_) change_mask(SIG_BLOCK);
  }
  SocketCutoff(const SocketCutoff&) = delete;
  SocketCutoff& operator=(const SocketCutoff&) = delete;

  // Shuts `fd` down at the deadline (a socket armed before is let go first).
  // Without a timer the socket waits, bounded by the time left, still apply.
  void arm(int fd) {
    disarm();
    if (!cutoff_handler_installed()) return;
    if (!unblocked_) {
      // Only this signal's state is changed (and later put back): the rest of the
      // thread's mask may be changed meanwhile by others.
      sigset_t old;
      if (change_mask(SIG_UNBLOCK, &old) != 0) return;
      was_blocked_ = sigismember(&old, cutoff_signal()) == 1;
      unblocked_ = true;
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = cutoff_signal();
    event.sigev_value.sival_int = copy;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      ::close(copy);
      return;
    }
    // steady_clock counts CLOCK_MONOTONIC, so the deadline is the timer's absolute
    // expiry; one already past fires at once.
    auto since = deadline_.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    if (::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr) != 0) {
      ::timer_delete(timer_);
      ::close(copy);
      return;
    }
    fd_ = copy;
  }

 private:
  static int change_mask(int how, sigset_t* old = nullptr) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, cutoff_signal());
    return pthread_sigmask(how, &only, old);
  }

  void disarm() {
    if (fd_ < 0) return;
    change_mask(SIG_BLOCK);
    ::timer_delete(timer_);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, cutoff_signal());
    timespec zero{0, 0};
    while (sigtimedwait(&only, nullptr, &zero) == cutoff_signal()) {
    }
    ::close(fd_);
    fd_ = -1;
    change_mask(SIG_UNBLOCK);
  }

  Clock::time_point deadline_;
  timer_t timer_{};
  int fd_ = -1;
  bool unblocked_ = false;
  bool was_blocked_ = false;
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

// A request through a proxy that got no answer: either the proxy itself failed
// (no connection, no tunnel) or the destination did, behind it.
std::string describe_proxy_failure(httplib::Error error, const Proxy& proxy, const Target& target,
                                   const httplib::ClientImpl* client) {
  std::string where = proxy.host + ":" + std::to_string(proxy.port);
  switch (error) {
    case httplib::Error::Connection: return "Unable to connect to the proxy " + where;
    case httplib::Error::Read:
    case httplib::Error::Write:
      return "The proxy " + where + " closed the connection to " + target.host + ":" + std::to_string(target.port);
    case httplib::Error::SSLConnection:
      return "No tunnel through the proxy " + where + " to " + target.host + ":" + std::to_string(target.port) +
             " (the proxy refused it, or the TLS handshake through it failed)";
    default: return "Through the proxy " + where + ": " + describe(error, target, client, target.tls);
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

// The numeric address to connect to for `host`: localhost names and numeric
// addresses need no lookup (and no helper thread).
std::string address_of(const std::string& host, Clock::time_point deadline, std::chrono::milliseconds timeout) {
  std::string address = connect_address(host);
  if (address == host && !is_numeric_address(address)) address = resolve_within(host, deadline, timeout);
  return address;
}

// Asks the proxy for a tunnel to the target on a connection of its own and checks
// its answer, before the HTTPS client asks again on the connection it uses.
// cpp-httplib 0.11 locks itself up for good when a proxy answers CONNECT with
// "Connection: close" (as refusals usually do) or with an HTTP/1.0 status other
// than "Connection established"; such answers are turned into errors here, so the
// client only ever sees a proxy that has just granted the same tunnel.
void check_tunnel(const std::string& proxy_address, const Proxy& proxy, const Target& target,
                  Clock::time_point deadline, std::chrono::milliseconds timeout) {
  const std::string where = proxy.host + ":" + std::to_string(proxy.port);
  const std::string destination = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                                  ":" + std::to_string(target.port);
  auto wait_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw Error(timeout_message(timeout));
    return static_cast<int>(std::min<long long>(left, 1 << 30));
  };
  // A signal handled meanwhile does not end the wait; the deadline does.
  auto wait = [&](pollfd& pfd) {
    int n;
    while ((n = ::poll(&pfd, 1, wait_ms())) < 0 && errno == EINTR) {
    }
    return n;
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(proxy_address.c_str(), std::to_string(proxy.port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    throw Error("Unable to connect to the proxy " + where);
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    throw Error::from_errno("Unable to connect to the proxy " + where, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  SocketCutoff cutoff(deadline);
  cutoff.arm(fd);
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0 && errno != EINPROGRESS) throw Error("Unable to connect to the proxy " + where);
  pollfd pfd{fd, POLLOUT, 0};
  if (wait(pfd) <= 0) throw Error(timeout_message(timeout));
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
    throw Error("Unable to connect to the proxy " + where);
  }

  std::string ask = "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n";
  if (!proxy.user.empty() && !proxy.password.empty()) {
    std::string pair = proxy.user + ":" + proxy.password;
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(n));
    ask += "Proxy-Authorization: Basic " + encoded + "\r\n";
  }
  ask += "\r\n";
  for (std::size_t sent = 0; sent < ask.size();) {
    pollfd out{fd, POLLOUT, 0};
    if (wait(out) <= 0) throw Error(timeout_message(timeout));
    ssize_t n = ::send(fd, ask.data() + sent, ask.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && Clock::now() >= deadline) throw Error(timeout_message(timeout));
    if (n <= 0) throw Error("The proxy " + where + " closed the connection to " + destination);
    sent += static_cast<std::size_t>(n);
  }

  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16384) throw Error("The proxy " + where + " sent an oversized answer to CONNECT");
    pollfd in{fd, POLLIN, 0};
    if (wait(in) <= 0) throw Error(timeout_message(timeout));
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The socket is shut down when the deadline passes.
    if (n <= 0 && Clock::now() >= deadline) throw Error(timeout_message(timeout));
    if (n <= 0) throw Error("The proxy " + where + " closed the connection to " + destination);
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string status_line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  const std::size_t sp1 = status_line.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : status_line.find(' ', sp1 + 1);
  const std::string version = status_line.substr(0, sp1);
  const std::string code = sp1 == std::string::npos ? "" : status_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
  if (code != "200") {
    throw Error("The proxy " + where + " refused the tunnel to " + destination + ": " + code +
                (reason.empty() ? "" : " " + reason));
  }
  const std::string lowered = lower(head);
  const bool closes = lowered.find("\r\nconnection: close\r\n") != std::string::npos ||
                      lowered.find("\r\nconnection:close\r\n") != std::string::npos;
  if (closes || (version == "HTTP/1.0" && reason != "Connection established")) {
    throw Error("The proxy " + where + " answered the tunnel request in a form that cannot be used: " + status_line +
                (closes ? " with Connection: close" : ""));
  }
}

// One exchange with one server; `deadline` bounds all of it.
// The body is lent to the client for the exchange (not copied: it can be large)
// and handed back afterwards.
//
// Every socket wait (connect, each read, each write) is given the time left
// before the deadline, and the socket itself is shut down when the deadline
// passes (SocketCutoff), so a peer that sends a byte now and then, in the status
// line, the headers or the body, cannot hold the request open past it.
Response send_once(const std::string& method, const std::string& url, const Headers& headers, std::string& body,
                   Clock::time_point deadline, std::chrono::milliseconds timeout) {
  Target target = parse_target(url);
  std::optional<Proxy> proxy = proxy_for(target.tls, target.host, target.port, proxy_environment());
  std::string address;
  std::string proxy_address;
  if (proxy) {
    // The proxy looks the destination up; only the proxy's own name is resolved here.
    proxy_address = address_of(proxy->host, deadline, timeout);
  } else {
    address = address_of(target.host, deadline, timeout);
  }

  // Declared before the client: its socket is let go only after the client is done.
  SocketCutoff cutoff(deadline);
  std::unique_ptr<httplib::ClientImpl> client;
  if (target.tls) {
    // Through a proxy the TLS session still runs end to end inside the CONNECT
    // tunnel: the name sent (SNI) and checked against the certificate is the
    // destination's, never the proxy's.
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
  if (proxy) {
    if (target.tls) check_tunnel(proxy_address, *proxy, target, deadline, timeout);
    client->set_proxy(proxy_address, proxy->port);
    if (!proxy->user.empty()) client->set_proxy_basic_auth(proxy->user, proxy->password);
  } else if (address != target.host) {
    client->set_hostname_addr_map({{target.host, address}});
  }

  auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) throw Error(timeout_message(timeout));
  // A socket wait rounded down to whole milliseconds could end just before the
  // deadline, as a read error; a little slack makes it end just after, as a timeout.
  const auto socket_wait = remaining + std::chrono::milliseconds(50);
  client->set_connection_timeout(socket_wait);
  client->set_read_timeout(socket_wait);
  client->set_write_timeout(socket_wait);
  client->set_keep_alive(false);
  client->set_follow_location(false);
  client->set_url_encode(false);
  client->set_tcp_nodelay(true);
  client->set_socket_options([&cutoff](socket_t sock) { cutoff.arm(sock); });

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
  std::string answer;
  bool late = false;
  req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (Clock::now() >= deadline) {
      late = true;
      return false;
    }
    answer.append(data, size);
    return true;
  };

  httplib::Result result = [&] {
    SigpipeGuard guard;
    return client->send(req);
  }();
  body = std::move(req.body);
  if (!result) {
    if (late || Clock::now() >= deadline || result.error() == httplib::Error::ConnectionTimeout) {
      throw Error(timeout_message(timeout));
    }
    if (proxy) throw Error(describe_proxy_failure(result.error(), *proxy, target, client.get()));
    throw Error(describe(result.error(), target, client.get(), target.tls));
  }
  if (late) throw Error(timeout_message(timeout));

  Response response;
  response.status = result->status;
  response.body = std::move(answer);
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
