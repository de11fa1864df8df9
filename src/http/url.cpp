// URLs and addresses of outbound requests, the request and answer records, and
// how text from the network is shown.

#include <algorithm>
#include <cctype>
#include <charconv>

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "http/client.hpp"
#include "http/internal.hpp"

namespace stelvane::http {

namespace detail {

// Lengths are compared first, so strings of different size never match; each byte goes through
// unsigned char so bytes above 127 are valid input to tolower.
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

// Only bare addresses count: a bracketed form such as "[::1]" fails both parses and is treated as
// a name.
bool is_numeric_address(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Hosts are stored without brackets, so a colon can only mean IPv6: host "::1", port 8443 gives
// "[::1]:8443".
std::string Target::authority() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Target::origin() const {
  std::string name = lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return (tls ? "https://" : "http://") + name + ":" + std::to_string(port);
}

// Any fragment in the URL is never read, so it never reaches the path sent on the wire.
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

// Both parses must succeed before resolving; the location comes from the network, so error text
// shows it only through printable_text capped at 200.
std::string resolve_location(const std::string& base, const std::string& location) {
  auto base_url = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base_url || !ref) throw Error("Invalid redirect location '" + common::printable_text(location, 200) + "'");
  boost::urls::url out;
  auto resolved = boost::urls::resolve(*base_url, *ref, out);
  if (!resolved) {
    throw Error("Invalid redirect location '" + common::printable_text(location, 200) + "'",
                {resolved.error().message()});
  }
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace detail

// The Content-Type is appended, not replaced: calling json or form twice leaves two Content-Type
// headers.
Request& Request::json(std::string text, std::string content_type) {
  body = std::move(text);
  return header("Content-Type", std::move(content_type));
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  body = form_body(fields);
  return header("Content-Type", "application/x-www-form-urlencoded");
}

Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Only the first of repeated headers is returned; later ones with the same name are reachable only
// through headers.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (detail::iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Built once on first call; the returned view points at that static string, so it stays valid for
// the whole process.
std::string_view user_agent() {
  static const std::string agent =
      std::string(build::kProgramName) + "/" + build::kVersion + " (" + build::kOsName + "; " + build::kArchName + ")";
  return agent;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += url_encode(name) + '=' + url_encode(value);
  }
  return body;
}

// Each byte is encoded alone with upper-case hex: a space gives "%20" and the UTF-8 bytes of "é"
// give "%C3%A9".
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

// Only one trailing dot is dropped; ".localhost" itself does not match, since the name must be
// longer than the suffix. Other hosts come back unchanged, case included.
std::string connect_address(std::string_view host) {
  std::string name = detail::lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  constexpr std::string_view kSuffix = ".localhost";
  if (name == "localhost" || (name.size() > kSuffix.size() && name.ends_with(kSuffix))) return "127.0.0.1";
  return std::string(host);
}

}  // namespace stelvane::http
