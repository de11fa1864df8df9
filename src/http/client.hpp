#pragma once
// Outbound HTTP: the one place where the program talks to other machines.
//
// Every request goes to an absolute http or https URL. TLS is always verified
// (certificate chain and host name) against the system's trusted roots, looked up
// on demand in the hashed CA directory; SSL_CERT_FILE and SSL_CERT_DIR point at
// another trust store. Each request has a deadline for the whole exchange
// (connect, TLS, sending and reading), not just per socket operation. The names
// "localhost" and "*.localhost" always mean 127.0.0.1 and never reach the
// resolver; certificates are still checked against the name in the URL.
// https_proxy, http_proxy and no_proxy (or their upper-case forms) send requests
// through a proxy the way curl does; https goes through a CONNECT tunnel with the
// certificate still checked against the destination's name. Answers are bounded
// (body by max_response_bytes, head by size and lines). Followed redirects never
// take credentials (Authorization, Cookie, nx-secret) or a body to another origin
// and never step down from https to http.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;  // sent as given; a User-Agent here replaces the program's own
  std::string body;
  // The deadline for the whole request, redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  bool follow_redirects = false;
  // The largest answer body accepted (bytes); a longer answer fails the request.
  std::size_t max_response_bytes = std::size_t{1} << 20;

  // Sets the body and its Content-Type ("application/json" unless given).
  Request& json(std::string text, std::string content_type = "application/json");
  // Sets an application/x-www-form-urlencoded body from the fields, in order.
  Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
  Request& header(std::string name, std::string value);
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the URL that gave this answer (differs after redirects)

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
};

// Sends the request and returns the answer, whatever its status. Throws Error
// "Failed to send {method} request to {url}" when no answer arrives: invalid URL,
// name resolution, connection, TLS verification, deadline, malformed or too large
// answer, a redirect refused ("Refused to follow the redirect from {from} to {to}: …").
Response request(const Request& req);
// The same, taking over the request's body instead of copying it.
Response request(Request&& req);

// The User-Agent of every request that names none: "{program}/{version} ({os}; {arch})".
std::string_view user_agent();

// Percent-encodes everything except unreserved characters (RFC 3986).
std::string url_encode(std::string_view text);

// An application/x-www-form-urlencoded body: "name=value" pairs, both encoded,
// joined by "&" in the order given.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The name a request to `host` connects to: "127.0.0.1" for localhost names,
// otherwise the host itself.
std::string connect_address(std::string_view host);

// The proxy settings of the environment (lower-case names first, as curl does).
struct ProxyEnvironment {
  std::string https_proxy;  // https_proxy or HTTPS_PROXY
  std::string http_proxy;   // http_proxy or HTTP_PROXY
  std::string no_proxy;     // no_proxy or NO_PROXY
};
ProxyEnvironment proxy_environment();

// A plain-HTTP proxy, with optional credentials (sent as Proxy-Authorization Basic).
struct Proxy {
  std::string host;
  int port = 1080;
  std::string user;
  std::string password;
  // "http://host:port", with "user:***@" when there are credentials.
  std::string display() const;
};
// Parses "[http://][user[:password]@]host[:port]"; throws Error when invalid.
Proxy parse_proxy(const std::string& text);
// Whether the no_proxy list exempts `host` (a name or an IP address) at `port`.
bool no_proxy_matches(std::string_view list, std::string_view host, int port);
// The proxy a request to host:port goes through, if any (see http_proxy.cpp for the
// rules). Throws Error when the proxy setting to use is invalid.
std::optional<Proxy> proxy_for(bool tls, std::string_view host, int port, const ProxyEnvironment& env);

// Where trusted certificates are looked up.
struct TrustStore {
  std::string file;  // a bundle of certificates, read whole
  std::string dir;   // a directory searched by subject hash, one file at a time
};
// SSL_CERT_FILE and/or SSL_CERT_DIR (`env_file`, `env_dir`) when either is set.
// Otherwise OpenSSL's default directory when it holds hashed certificates
// (`default_dir_usable`), else its default bundle file: systems that keep their
// roots in one file have no hashed directory.
TrustStore choose_trust_store(const std::string& env_file, const std::string& env_dir, const std::string& default_dir,
                              const std::string& default_file, bool default_dir_usable);
// The trust store requests of this process use (before a bundle is replaced by
// its index).
TrustStore current_trust_store();
// Whether `dir` holds a certificate under a subject-hash name ("1a2b3c4d.0").
bool has_hashed_certificates(const std::string& dir);

}  // namespace stelvane::http
