// Which proxy an outbound request goes through.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/error.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "http/internal.hpp"
#include "platform/environment.hpp"

namespace stelvane::http {

using detail::lower;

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

std::string first_set(platform::EnvName lower_name, platform::EnvName upper_name) {
  const platform::Environment& env = platform::environment();
  std::string value(env.get(lower_name).value_or(""));
  return value.empty() ? std::string(env.get(upper_name).value_or("")) : value;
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
    proxy.user = common::percent_decode(u.encoded_user());
    proxy.password = common::percent_decode(u.encoded_password());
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

}  // namespace stelvane::http
