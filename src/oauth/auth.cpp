/*
 * Signs a user in to the identity toolkit service through Google, Microsoft or GitHub, and returns
 * AuthTokens. The browser flow and the manual flow both call create_auth_uri for a session id and
 * provider URL, then pass the provider's redirect query to sign_in_with_idp. That call returns
 * tokens or a PendingMfa, and an MFA challenge is finished through finalize_mfa. In the browser
 * flow a CallbackServer on a detached thread takes the redirect, and any MFA form, and sends one
 * Outcome through a Channel while the calling thread waits. GitHub instead uses the device flow,
 * polling until a token arrives and exchanging it the same way. Context supplies the URLs,
 * streams, clock and sleep.
 */
#include "oauth/auth.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "common/error.hpp"
#include "common/http.hpp"
#include "common/term.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/url_opener.hpp"
#include "resources/resources.hpp"

namespace stelvane::oauth::auth {

using nlohmann::json;
namespace http = common::http;

namespace {

// Looked up by target name on each call; logging::get creates the logger only once.
spdlog::logger& logger() { return logging::get(kLogTarget); }

// Ports from first_callback_port to first_callback_port + 4 are tried in order.
constexpr int kCallbackPorts = 5;
// In the manual flow nothing listens here; the user copies the redirect URL from the browser's
// failed page.
constexpr const char* kManualRedirectUri = "http://localhost:8085/callback";
constexpr std::chrono::seconds kToolkitTimeout{10};
constexpr std::chrono::seconds kFinalizeTimeout{15};
constexpr std::chrono::seconds kGitHubTimeout{10};
// GitHub's suggested poll interval is raised to at least this many seconds.
constexpr std::uint64_t kMinPollSeconds = 5;
// Limits how many times prompt_mfa_code sends a code to finalize_mfa; badly formatted codes are
// asked for again without using up an attempt.
constexpr int kMfaAttempts = 3;

// Draws 62 fill units between the corners. "═" takes several bytes, so the width is counted in
// repeats, not bytes.
std::string box_line(std::string_view left, std::string_view fill, std::string_view right) {
  std::string out(left);
  for (int i = 0; i < 62; ++i) out += fill;
  out += right;
  return out + "\n";
}

// Pads to 62 bytes, which equals 62 columns for the ASCII texts used with it. Example: "2.
// Complete the sign-in process" plus its leading space is 32 bytes, so 30 spaces are added. Longer
// text is not cut.
std::string box_text(std::string_view text) {
  std::string inner = " " + std::string(text);
  if (inner.size() < 62) inner.append(62 - inner.size(), ' ');
  return "║" + inner + "║\n";
}

// A non-UTF-8 body becomes a fixed message. Because that message is not JSON, a later
// require_object on it fails with "expected a JSON object".
std::string body_text(std::string body) {
  if (!common::is_valid_utf8(body)) return "(non-utf8 response)";
  return body;
}

// A JSON object, or nothing for any other text.
std::optional<json> parse_object(const std::string& body) {
  // Parsing with exceptions off yields a discarded value on a syntax error instead of throwing.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Tells a missing field from one of the wrong type; a null value counts as the wrong type here.
std::string required_string(const json& j, const char* name) {
  if (!j.contains(name)) throw Error(fmt::format("missing field `{}`", name));
  if (!j[name].is_string()) throw Error(fmt::format("invalid type of field `{}`: expected a string", name));
  return j[name].get<std::string>();
}

// Treats null the same as absent, so only a present non-string, non-null value throws.
std::optional<std::string> optional_string(const json& j, const char* name) {
  if (!j.contains(name) || j[name].is_null()) return std::nullopt;
  if (!j[name].is_string()) throw Error(fmt::format("invalid type of field `{}`: expected a string", name));
  return j[name].get<std::string>();
}

json require_object(const std::string& body) {
  auto j = parse_object(body);
  if (!j) throw Error("expected a JSON object");
  return *j;
}

// `body` is compact JSON with its members in the order the service documents.
http::Response toolkit_post(const Context& ctx, std::string_view path, const std::string& body,
                            std::chrono::seconds timeout) {
  http::Request req;
  req.method = "POST";
  req.url = ctx.identity_toolkit_url + std::string(path) + "?key=" + resources::default_value("firebase_api_key");
  req.timeout = timeout;
  req.header("User-Agent", std::string(resources::user_agent()));
  req.json(body, "application/json; charset=UTF-8");
  http::Response res = http::request(req);
  res.body = body_text(std::move(res.body));
  return res;
}

// Sends form-encoded fields and asks for a JSON answer. The body is returned unchecked, so callers
// test it for UTF-8 themselves.
http::Response github_post(const Context& ctx, std::string_view path, const std::string& form) {
  http::Request req;
  req.method = "POST";
  req.url = ctx.github_url + std::string(path);
  req.timeout = kGitHubTimeout;
  req.header("User-Agent", std::string(resources::user_agent()));
  req.header("Accept", "application/json");
  req.header("Content-Type", "application/x-www-form-urlencoded");
  req.body = form;
  return http::request(req);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; with `plus_is_space` "+" becomes a space (form decoding).
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The query's name/value pairs; a later duplicate replaces an earlier one.
std::map<std::string, std::string> query_pairs(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      out[percent_decode(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Only ASCII '0' to '9' count, so "12345a" and "1234567" both fail.
bool six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string trim(std::string text) {
  const char* ws = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(ws);
  // last is found only after first succeeded, so it is at or past first and the length is at least
  // 1.
  return text.substr(first, last - first + 1);
}

// One line of input after the prompt; nothing at end of input.
std::optional<std::string> read_line(const Context& ctx, const std::string& prompt, const char* error_prefix) {
  std::ostream& out = *ctx.out;
  // The prompt is flushed before reading, so it shows even when output is buffered.
  out << common::styled(prompt, common::Style::BoldCyan, ctx.color) << " " << std::flush;
  if (!out) throw Error(fmt::format("{}: {}", error_prefix, "unable to write to standard output"));
  std::string line;
  if (!std::getline(*ctx.in, line)) {
    // End of input gives nothing, and callers turn that into a cancel error; any other stream
    // failure throws.
    if (ctx.in->eof()) return std::nullopt;
    throw Error(fmt::format("{}: {}", error_prefix, "unable to read standard input"));
  }
  return trim(line);
}

void print_input_error(const Context& ctx, std::string_view message) {
  *ctx.out << common::styled("Error:", common::Style::Red, ctx.color) << " " << message << "\n";
}

// expiresIn is required as a string here, while localId and email may be absent or null and then
// become empty. The provider decides provider_id, and the expiry is converted to an absolute time
// by expires_at_from.
AuthTokens tokens_from_sign_in(const std::string& body, OAuthProvider provider, const char* parse_context) {
  return with_context(parse_context, [&] {
    const json j = require_object(body);
    AuthTokens t;
    t.id_token = required_string(j, "idToken");
    t.refresh_token = required_string(j, "refreshToken");
    const std::string expires_in = required_string(j, "expiresIn");
    t.local_id = optional_string(j, "localId").value_or("");
    t.email = optional_string(j, "email").value_or("");
    t.provider_id = provider_id(provider);
    t.expires_at = expires_at_from(expires_in);
    return t;
  });
}

// ---- callback server ----------------------------------------------------------

struct Outcome {
  // kind decides which field matters: tokens for Tokens, message for Failure, and neither for
  // Timeout.
  enum class Kind { Tokens, Failure, Timeout } kind;
  AuthTokens tokens;
  std::string message;
};

// A single-consumer channel carrying at most one outcome.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Outcome> value;
  bool closed = false;

  // Only the first outcome is kept. Anything sent after a value exists or after close is dropped.
  void send(Outcome o) {
    {
      std::lock_guard g(mutex);
      if (value || closed) return;
      value = std::move(o);
    }
    cv.notify_all();
  }
  // Wakes the waiter even when no value was sent, so a server that stopped on its own is noticed
  // before the deadline.
  void close() {
    {
      std::lock_guard g(mutex);
      closed = true;
    }
    cv.notify_all();
  }
  // Returns a copy of the value, or nothing if the deadline passed or the channel closed empty. A
  // value sent before close is still returned.
  std::optional<Outcome> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    cv.wait_until(lock, deadline, [this] { return value.has_value() || closed; });
    return value;
  }
};

void answer_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void answer_page(httplib::Response& res, const std::string& html) {
  res.status = 200;
  res.set_content(html, "text/html; charset=utf-8");
}

// The thread that owns the loopback server and handles its requests one at a
// time until it has sent an outcome.
class CallbackServer : public std::enable_shared_from_this<CallbackServer> {
 public:
  CallbackServer(std::shared_ptr<Channel> channel, std::string redirect_uri, std::string session_id,
                 OAuthProvider provider, Context ctx)
      : channel_(std::move(channel)),
        redirect_uri_(std::move(redirect_uri)),
        session_id_(std::move(session_id)),
        provider_(provider),
        ctx_(std::move(ctx)) {}

  httplib::Server& server() { return server_; }

  // Every method is routed to handle, so each request, whatever its verb, runs the timeout check
  // and gets an answer.
  void install() {
    auto handler = [self = weak_from_this()](const httplib::Request& req, httplib::Response& res) {
      if (auto s = self.lock()) s->handle(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
    server_.Patch(".*", handler);
  }

  void run() {
    // The wait window started when the server was made, never after the waiting
    // side began to wait: a thread scheduled late must not stretch it.
    server_.listen_after_bind();
    // The server stopped: either an outcome was sent, or it failed; the waiting
    // side learns of the latter through the closed channel.
    channel_->close();
  }

 private:
  // done_ is set and the outcome sent before stop. run closes the channel only after listening
  // ends, and a send after close would be dropped.
  void finish(Outcome o) {
    done_ = true;
    channel_->send(std::move(o));
    server_.stop();
  }

  // httplib can run handlers on several worker threads; the lock keeps changes to done_ and
  // pending_ to one request at a time.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard serial(mutex_);
    if (done_) {
      answer_text(res, 404, "Not found");
      return;
    }
    // start_ is set when the object is built. A request arriving after callback_wait therefore
    // ends the flow as Timeout and gets 408.
    if (std::chrono::steady_clock::now() - start_ > ctx_.callback_wait) {
      finish({Outcome::Kind::Timeout, {}, {}});
      res.status = 408;
      return;
    }
    const std::string& url = req.target;
    if (url == "/favicon.ico") {
      res.status = 204;
      return;
    }
    // The MFA form post is matched before the callback prefix. Any target starting with
    // "/callback", query included, counts as the provider's redirect.
    if (req.method == "POST" && url == "/mfa/verify") return mfa_submission(req, res);
    if (url == "/mfa/success") return answer_page(res, success_page());
    if (url.starts_with("/callback")) return oauth_redirect(url, res);
    answer_text(res, 404, "Not found");
  }

  void oauth_redirect(const std::string& url, httplib::Response& res) {
    // req.target is a path with its query, so a scheme and host are added to parse it as an
    // absolute URI.
    const std::string full = "http://localhost" + url;
    const auto parsed = boost::urls::parse_uri(full);
    if (!parsed) {
      answer_text(res, 400, "Invalid OAuth callback");
      return finish({Outcome::Kind::Failure, {}, "Invalid OAuth callback"});
    }
    const std::string query = parsed->has_query() ? std::string(parsed->encoded_query()) : std::string();
    const auto pairs = query_pairs(query);
    if (const auto err = pairs.find("error"); err != pairs.end()) {
      const auto desc = pairs.find("error_description");
      // error_description is preferred over the bare error code for the message shown and
      // reported.
      const std::string message = desc != pairs.end() ? desc->second : err->second;
      answer_page(res, error_page(message));
      return finish({Outcome::Kind::Failure, {}, message});
    }
    if (!pairs.contains("code")) {
      answer_text(res, 400, "Invalid OAuth callback");
      return finish({Outcome::Kind::Failure, {}, "Invalid OAuth callback"});
    }
    try {
      // The raw encoded query goes to the service as postBody, with the same redirect_uri given to
      // create_auth_uri.
      SignInResult result = sign_in_with_idp(redirect_uri_, query, session_id_, provider_, ctx_);
      if (auto* tokens = std::get_if<AuthTokens>(&result)) {
        answer_page(res, success_page());
        return finish({Outcome::Kind::Tokens, std::move(*tokens), {}});
      }
      logger().info("MFA required, showing browser form");
      // The flow is not finished here: pending_ stays set and the browser form later posts to
      // /mfa/verify.
      pending_ = std::get<PendingMfa>(std::move(result));
      answer_page(res, mfa_page(pending_->factor_name));
    } catch (const std::exception& e) {
      const std::string text = e.what();
      logger().error("Token exchange failed: {}", text);
      answer_page(res, error_page(text));
      finish({Outcome::Kind::Failure, {}, text});
    }
  }

  void mfa_submission(const httplib::Request& req, httplib::Response& res) {
    if (!pending_) return answer_text(res, 400, "No MFA session active");
    std::optional<std::string> code;
    std::string_view body = req.body;
    // Takes the first "code" field whose decoded value is valid UTF-8. '+' is not turned into a
    // space, and the loop stops when no '&' remains.
    while (!body.empty() || !code) {
      const std::size_t amp = body.find('&');
      const std::string_view pair = body.substr(0, amp);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == "code") {
        std::string value = percent_decode(pair.substr(eq + 1), false);
        if (common::is_valid_utf8(value)) {
          code = std::move(value);
          break;
        }
      }
      if (amp == std::string_view::npos) break;
      body.remove_prefix(amp + 1);
    }
    if (!code || !six_digits(*code)) return answer_text(res, 400, "Invalid code format");
    try {
      AuthTokens tokens = finalize_mfa(*pending_, *code, ctx_);
      answer_page(res, success_page());
      finish({Outcome::Kind::Tokens, std::move(tokens), {}});
    } catch (const std::exception& e) {
      logger().warn("MFA verification failed: {}", e.what());
      // A rejected code answers 401 without finishing, so the form can be sent again until the
      // window closes.
      answer_text(res, 401, e.what());
    }
  }

  std::shared_ptr<Channel> channel_;
  std::string redirect_uri_;
  std::string session_id_;
  OAuthProvider provider_;
  Context ctx_;
  httplib::Server server_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::optional<PendingMfa> pending_;
  bool done_ = false;
};

// Whether a listener can be bound on 127.0.0.1:port right now.
bool port_free(int port) {
  // The probe socket is closed again at once, so the port is not held. The later bind_to_port can
  // still fail, and browser_sign_in reports that.
  const int fd = platform::open_stream_socket(AF_INET, platform::Blocking::Yes);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Only the value is URL-encoded; names are passed as given.
std::string form_field(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + http::url_encode(value);
}

}  // namespace

const char* provider_id(OAuthProvider provider) {
  switch (provider) {
    case OAuthProvider::Google: return "google.com";
    case OAuthProvider::Microsoft: return "microsoft.com";
    case OAuthProvider::GitHub: return "github.com";
  }
  // Reached only for a value outside the listed enumerators.
  return "google.com";
}

const char* menu_label(OAuthProvider provider) {
  switch (provider) {
    case OAuthProvider::Google: return "Google (Recommended)";
    case OAuthProvider::Microsoft: return "Microsoft";
    case OAuthProvider::GitHub: return "GitHub";
  }
  return "Google (Recommended)";
}

Context Context::standard() {
  Context c;
  c.identity_toolkit_url = std::string(resources::deployment_value("identity_toolkit_url"));
  c.github_url = std::string(resources::deployment_value("github_url"));
  c.in = &std::cin;
  c.out = &std::cout;
  // Colour follows whether stdout supports it, because all prompts are written to std::cout.
  c.color = common::color_enabled(stdout);
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return c;
}

bool browser_usable() {
  // A variable counts as set only when it exists and holds valid UTF-8. An SSH_CLIENT or SSH_TTY
  // that meets this rules out the browser.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && common::is_valid_utf8(v);
  };
  return !set("SSH_CLIENT") && !set("SSH_TTY");
}

void open_browser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  // A non-empty BROWSER overrides the platform's default opener.
  const std::string opener =
      browser != nullptr && *browser != '\0' ? browser : std::string(platform::url_opener(platform::host_os()));
  // Its own process group, so a Ctrl-C at the terminal does not reach it.
  pid_t pid = 0;
  const int rc = platform::spawn_detached({opener, url}, platform::Detach::ProcessGroup, platform::Lookup::Search, pid);
  // rc is an errno-style code from spawn_detached, wrapped under a "Failed to open browser"
  // message.
  if (rc != 0) throw Error::wrap("Failed to open browser", Error::from_errno("Unable to start " + opener, rc));
}

// Escapes the five characters that matter in HTML text and attribute values. Example: "a<b"
// becomes "a&lt;b".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
// Replaces every occurrence of placeholder. When find returns npos, substr copies the rest of the
// page, and an inserted value is never searched again.
std::string fill(std::string_view page, std::string_view placeholder, const std::string& value) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = page.find(placeholder, pos);
    out.append(page.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out += value;
    pos = hit + placeholder.size();
  }
  return out;
}
}  // namespace

std::string success_page() {
  // Falls back to plain text when the built-in page is not present.
  if (auto page = resources::builtin_page("success.html")) return std::string(*page);
  return "Authentication successful! You can close this window.";
}

std::string error_page(std::string_view message) {
  const std::string escaped = html_escape(message);
  if (auto page = resources::builtin_page("error.html")) return fill(*page, "{{ERROR_MESSAGE}}", escaped);
  return "Authentication failed: " + escaped;
}

std::string mfa_page(std::string_view factor_name) {
  const std::string escaped = html_escape(factor_name);
  if (auto page = resources::builtin_page("mfa.html")) return fill(*page, "{{FACTOR_NAME}}", escaped);
  return "MFA required. Enter the 6-digit code from " + escaped + ".";
}

std::int64_t expires_at_from(const std::optional<std::string>& expires_in) {
  // Defaults to a one-hour lifetime. A given value is used only when stoll consumes the whole
  // string and it does not start with a space, because stoll skips leading whitespace.
  std::int64_t lifetime = 3600;
  if (expires_in) {
    try {
      std::size_t used = 0;
      const long long v = std::stoll(*expires_in, &used, 10);
      // Examples: "3600" is used, "12abc" and " 60" keep the default, and "-5" is accepted as a
      // negative lifetime. An out-of-range number throws and keeps the default.
      if (used == expires_in->size() && !expires_in->empty() && (*expires_in)[0] != ' ') lifetime = v;
    } catch (const std::exception&) {
    }
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch returns the bare lifetime instead of an absolute time.
  if (since.count() < 0) return lifetime;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The sum saturates at the int64 limits instead of overflowing.
  if (lifetime > 0 && now > max - lifetime) return max;
  if (lifetime < 0 && now < min - lifetime) return min;
  return now + lifetime;
}

CreateAuthUriResponse create_auth_uri(OAuthProvider provider, const std::string& continue_uri, const Context& ctx) {
  logger().info("Creating auth URI for provider: {}", provider_id(provider));
  // The JSON is written by hand to keep member order. Each value goes through json(...).dump(), so
  // quotes and escapes in it stay valid.
  const std::string text = fmt::format(
      R"({{"providerId":{},"continueUri":{},"authFlowType":"CODE_FLOW","oauthScope":"openid email profile"}})",
      json(provider_id(provider)).dump(), json(continue_uri).dump());
  const http::Response res = with_context("Failed to create auth URI", [&] {
    return toolkit_post(ctx, "/v1/accounts:createAuthUri", text, kToolkitTimeout);
  });
  if (res.status != 200) {
    logger().error("createAuthUri failed: HTTP {}", res.status);
    throw Error(fmt::format("Failed to create auth URI: HTTP {}", res.status));
  }
  CreateAuthUriResponse out = with_context("Failed to parse createAuthUri response", [&] {
    const json j = require_object(res.body);
    return CreateAuthUriResponse{required_string(j, "sessionId"), required_string(j, "authUri")};
  });
  logger().info("Got auth URI from Firebase");
  return out;
}

SignInResult sign_in_with_idp(const std::string& request_uri, const std::string& post_body,
                              const std::string& session_id, OAuthProvider provider, const Context& ctx) {
  logger().info("Exchanging OAuth callback with Firebase signInWithIdp");
  const std::string text = fmt::format(
      R"({{"requestUri":{},"postBody":{},"sessionId":{},"returnSecureToken":true,"returnIdpCredential":true}})",
      json(request_uri).dump(), json(post_body).dump(), json(session_id).dump());
  const http::Response res = with_context("Failed to sign in with IdP", [&] {
    return toolkit_post(ctx, "/v1/accounts:signInWithIdp", text, kToolkitTimeout);
  });
  if (res.status != 200) {
    logger().error("signInWithIdp failed: HTTP {}", res.status);
    throw Error(fmt::format("Failed to sign in with IdP: HTTP {}", res.status));
  }
  // A body shaped like an MFA challenge is returned as PendingMfa before any token fields are
  // required.
  if (auto pending =
          parse_mfa_challenge(res.body, provider, "MFA required, creating MFA session for browser verification",
                              "Only TOTP (authenticator app) MFA is supported. SMS MFA is not yet "
                              "implemented."))
    return std::move(*pending);
  return tokens_from_sign_in(res.body, provider, "Failed to parse signInWithIdp response");
}

AuthTokens browser_sign_in(OAuthProvider provider, const Context& ctx) {
  std::ostream& out = *ctx.out;
  int port = -1;
  // The first of kCallbackPorts ports that binds is used, and it becomes part of the redirect URI.
  for (int p = ctx.first_callback_port; p < ctx.first_callback_port + kCallbackPorts; ++p) {
    if (port_free(p)) {
      port = p;
      break;
    }
  }
  if (port < 0)
    throw Error(
        fmt::format("All OAuth callback ports ({}-{}) are currently in use.\nPlease free up one of these "
                    "ports or close applications using them.",
                    ctx.first_callback_port, ctx.first_callback_port + kCallbackPorts - 1));
  const std::string redirect_uri = fmt::format("http://localhost:{}/callback", port);
  out << "OAuth callback server started on port " << port << "\n";
  out << "Using OAuth provider: " << provider_id(provider) << "\n" << std::flush;

  // Called before the server exists, so the server's wait window starts after this network round
  // trip.
  const CreateAuthUriResponse auth = create_auth_uri(provider, redirect_uri, ctx);

  auto channel = std::make_shared<Channel>();
  auto server = std::make_shared<CallbackServer>(channel, redirect_uri, auth.session_id, provider, ctx);
  server->install();
  // Binding on this thread means a lost port race is reported here; run then only needs
  // listen_after_bind.
  if (!server->server().bind_to_port("127.0.0.1", port))
    throw Error(fmt::format("Failed to start OAuth callback server: {}",
                            fmt::format("unable to listen on 127.0.0.1:{}", port)));
  // The thread keeps its own shared_ptr, so the server outlives this function after detach.
  std::thread([server] { server->run(); }).detach();

  out << "Opening browser for authentication...\n" << std::flush;
  try {
    open_browser(auth.auth_uri);
  } catch (const std::exception&) {
    out << "\nCould not open browser. Switching to manual mode...\n\n" << std::flush;
    // Falls back to the manual flow, which fetches a new auth URI for its own redirect address.
    return manual_sign_in(provider, ctx);
  }
  out << "Waiting for authentication...\n" << std::flush;
  const auto outcome = channel->receive_until(std::chrono::steady_clock::now() + ctx.callback_wait);
  // An outcome that never came covers both the deadline and a server that stopped without sending,
  // and both are reported as a timeout.
  if (!outcome || outcome->kind == Outcome::Kind::Timeout) throw Error("Authentication timeout");
  if (outcome->kind == Outcome::Kind::Failure) throw Error("Authentication failed: " + outcome->message);
  return outcome->tokens;
}

AuthTokens manual_sign_in(OAuthProvider provider, const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "Using OAuth provider: " << provider_id(provider) << "\n";
  out << "No browser detected. Using manual authentication flow.\n\n" << std::flush;
  const CreateAuthUriResponse auth = create_auth_uri(provider, kManualRedirectUri, ctx);

  const std::string top = box_line("╔", "═", "╗");
  const std::string bottom = box_line("╚", "═", "╝");
  // 19 spaces, the 21-character title and 22 spaces make the 62 columns of box_line.
  out << top << "║" << std::string(19, ' ') << "Manual Authentication" << std::string(22, ' ') << "║\n"
      << box_line("╠", "═", "╣") << box_text("1. Open this URL in a browser (on any device):") << bottom << "\n"
      << "  " << auth.auth_uri << "\n\n"
      << top << box_text("2. Complete the sign-in process")
      << box_text("3. After signing in, your browser will show an error page")
      << box_text("   (\"localhost refused to connect\" or similar)")
      << box_text("4. Copy the FULL URL from your browser's address bar")
      << box_text("   It will look like: http://localhost:8085/callback?code=...") << bottom << "\n"
      << std::flush;

  std::string text;
  while (true) {
    auto line = read_line(ctx, "Paste the callback URL here:", "Input error");
    if (!line) throw Error("Input cancelled");
    // Only a rough check; input without either marker is asked for again.
    if (line->find("code=") != std::string::npos || line->find("error=") != std::string::npos) {
      text = std::move(*line);
      break;
    }
    print_input_error(ctx, "URL must contain 'code=' or 'error=' parameter");
  }
  // Input not starting with "http" is treated as a path such as "/callback?code=..." on localhost.
  const std::string full = text.starts_with("http") ? text : "http://localhost" + text;
  const auto parsed = boost::urls::parse_uri(full);
  if (!parsed) throw Error("Invalid callback URL format", {parsed.error().message()});
  const std::string query = parsed->has_query() ? std::string(parsed->encoded_query()) : std::string();
  const auto pairs = query_pairs(query);
  // A provider error is reported before the missing-query and missing-code checks.
  if (const auto err = pairs.find("error"); err != pairs.end()) {
    const auto desc = pairs.find("error_description");
    throw Error("Authentication failed: " + (desc != pairs.end() ? desc->second : err->second));
  }
  if (!parsed->has_query()) throw Error("No query parameters in callback URL");
  if (!pairs.contains("code"))
    throw Error("No authorization code in callback URL. Please make sure you copied the complete URL.");

  out << "\nExchanging authorization code for tokens...\n" << std::flush;
  // The redirect URI must match the one sent to create_auth_uri for the same session.
  SignInResult result = sign_in_with_idp(kManualRedirectUri, query, auth.session_id, provider, ctx);
  if (auto* tokens = std::get_if<AuthTokens>(&result)) {
    out << "Authentication successful!\n" << std::flush;
    return std::move(*tokens);
  }
  out << "\n";
  return prompt_mfa_code(std::get<PendingMfa>(result), ctx);
}

std::optional<PendingMfa> parse_mfa_challenge(const std::string& body, OAuthProvider provider,
                                              std::string_view info_line, std::string_view no_totp_message) {
  // Gives nothing for any body that is not a well-formed challenge, so callers go on to parse it
  // as a token response.
  const auto j = parse_object(body);
  if (!j) return std::nullopt;
  const auto credential = j->find("mfaPendingCredential");
  const auto info = j->find("mfaInfo");
  if (credential == j->end() || !credential->is_string() || info == j->end() || !info->is_array()) return std::nullopt;
  // Every factor must have the shape of a factor for this to be a challenge.
  for (const auto& f : *info) {
    if (!f.is_object() || !f.contains("mfaEnrollmentId") || !f["mfaEnrollmentId"].is_string()) return std::nullopt;
    if (f.contains("displayName") && !f["displayName"].is_string() && !f["displayName"].is_null()) return std::nullopt;
    if (f.contains("phoneInfo") && !f["phoneInfo"].is_string() && !f["phoneInfo"].is_null()) return std::nullopt;
  }
  for (const char* name : {"localId", "email"})
    if (j->contains(name) && !(*j)[name].is_string() && !(*j)[name].is_null()) return std::nullopt;

  logger().info("{}", info_line);
  // Picks the first factor with a non-null totpInfo. When there is none, including an empty
  // mfaInfo, no_totp_message is thrown.
  for (const auto& f : *info) {
    if (!f.contains("totpInfo") || f["totpInfo"].is_null()) continue;
    PendingMfa p;
    p.pending_credential = credential->get<std::string>();
    p.enrollment_id = f["mfaEnrollmentId"].get<std::string>();
    p.factor_name = f.contains("displayName") && f["displayName"].is_string() ? f["displayName"].get<std::string>()
                                                                              : "your authenticator app";
    if (j->contains("localId") && (*j)["localId"].is_string()) p.local_id = (*j)["localId"].get<std::string>();
    if (j->contains("email") && (*j)["email"].is_string()) p.email = (*j)["email"].get<std::string>();
    p.provider = provider;
    return p;
  }
  throw Error(std::string(no_totp_message));
}

AuthTokens finalize_mfa(const PendingMfa& pending, const std::string& code, const Context& ctx) {
  logger().info("Finalizing MFA verification");
  std::string text = fmt::format(R"({{"mfaPendingCredential":{},"mfaEnrollmentId":{})",
                                 json(pending.pending_credential).dump(), json(pending.enrollment_id).dump());
  // With an empty code the verification info is left out of the request.
  if (!code.empty()) text += fmt::format(R"(,"totpVerificationInfo":{{"verificationCode":{}}})", json(code).dump());
  text += "}";
  const http::Response res = with_context("Failed to finalize MFA", [&] {
    http::Request req;
    req.method = "POST";
    req.url = ctx.identity_toolkit_url +
              "/v2/accounts/mfaSignIn:finalize?key=" + resources::default_value("firebase_api_key");
    req.timeout = kFinalizeTimeout;
    req.header("User-Agent", std::string(resources::user_agent()));
    req.json(text, "application/json; charset=UTF-8");
    http::Response r = http::request(req);
    r.body = body_text(std::move(r.body));
    return r;
  });
  if (res.status == 200) {
    AuthTokens t = with_context("Failed to parse MFA finalize response", [&] {
      const json j = require_object(res.body);
      AuthTokens out;
      out.id_token = required_string(j, "idToken");
      out.refresh_token = required_string(j, "refreshToken");
      // Unlike tokens_from_sign_in, expiresIn is optional here, and a missing one defaults to one
      // hour. local_id, email and provider come from the pending challenge.
      out.expires_at = expires_at_from(optional_string(j, "expiresIn"));
      return out;
    });
    logger().info("MFA verification successful");
    t.local_id = pending.local_id.value_or("");
    t.email = pending.email.value_or("");
    t.provider_id = provider_id(pending.provider);
    return t;
  }
  std::string message;
  // For a JSON object the text of error.message is used. A non-JSON body, including body_text's
  // replacement, becomes the message itself. Other JSON gives "Unknown error".
  if (const auto j = parse_object(res.body)) {
    const json* m = nullptr;
    if (j->contains("error") && (*j)["error"].is_object() && (*j)["error"].contains("message") &&
        (*j)["error"]["message"].is_string())
      m = &(*j)["error"]["message"];
    message = m != nullptr ? m->get<std::string>() : "Unknown error";
  } else {
    const json any = json::parse(res.body, nullptr, false);
    message = any.is_discarded() ? res.body : "Unknown error";
  }
  // prompt_mfa_code retries only on this message's "Invalid or expired" text.
  if (message.find("INVALID_CODE") != std::string::npos || message.find("CODE_EXPIRED") != std::string::npos)
    throw Error("Invalid or expired verification code.");
  if (message.find("INVALID_MFA_PENDING_CREDENTIAL") != std::string::npos)
    throw Error("MFA session expired. Please try logging in again.");
  if (message.find("TOO_MANY_ATTEMPTS") != std::string::npos)
    throw Error("Too many failed attempts. Please try logging in again.");
  throw Error("MFA verification failed: " + message);
}

AuthTokens prompt_mfa_code(const PendingMfa& pending, const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "\nMulti-factor authentication required.\n";
  out << "Enter the 6-digit code from " << pending.factor_name << ".\n";
  for (int attempt = 1; attempt <= kMfaAttempts; ++attempt) {
    const std::string label =
        attempt == 1 ? std::string("MFA Code") : fmt::format("MFA Code (attempt {}/{})", attempt, kMfaAttempts);
    std::string code;
    while (true) {
      auto line = read_line(ctx, label, "MFA input error");
      if (!line) throw Error("MFA input cancelled");
      if (six_digits(*line)) {
        code = std::move(*line);
        break;
      }
      print_input_error(ctx, "Code must be exactly 6 digits");
    }
    try {
      AuthTokens t = finalize_mfa(pending, code, ctx);
      out << "MFA verification successful.\n" << std::flush;
      return t;
    } catch (const Error& e) {
      // Only an invalid or expired code before the last attempt is retried; all other errors, and
      // the last attempt, are rethrown.
      if (attempt < kMfaAttempts && e.message().find("Invalid or expired") != std::string::npos) {
        out << "Invalid code. Please try again.\n";
        continue;
      }
      throw;
    }
  }
  throw Error("Invalid or expired verification code.");
}

AuthTokens github_device_sign_in(bool no_browser, const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "Using GitHub Device Flow authentication...\n" << std::flush;
  const std::string client_id = resources::default_value("github_client_id");

  const http::Response code_res = with_context("Failed to request GitHub device code", [&] {
    return github_post(ctx, "/login/device/code",
                       form_field("client_id", client_id) + "&" + form_field("scope", "user:email"));
  });
  if (code_res.status != 200) {
    logger().error("GitHub device code request failed: HTTP {} - {}", code_res.status, body_text(code_res.body));
    throw Error(fmt::format("Failed to request GitHub device code: HTTP {}", code_res.status));
  }
  if (!common::is_valid_utf8(code_res.body)) throw Error("Invalid UTF-8 in GitHub response");
  struct DeviceCode {
    std::string device_code, user_code, verification_uri;
    std::uint64_t expires_in = 0, interval = 0;
  };
  const DeviceCode dc = with_context("Failed to parse GitHub device code response", [&] {
    const json j = require_object(code_res.body);
    DeviceCode d;
    d.device_code = required_string(j, "device_code");
    d.user_code = required_string(j, "user_code");
    d.verification_uri = required_string(j, "verification_uri");
    // expires_in and interval must be unsigned JSON numbers, so a negative or fractional value is
    // rejected.
    for (auto [name, slot] : {std::pair{"expires_in", &d.expires_in}, std::pair{"interval", &d.interval}}) {
      if (!j.contains(name)) throw Error(fmt::format("missing field `{}`", name));
      if (!j[name].is_number_unsigned())
        throw Error(fmt::format("invalid type of field `{}`: expected an unsigned number", name));
      *slot = j[name].get<std::uint64_t>();
    }
    return d;
  });
  logger().info("Got device code from GitHub, user code: {}", dc.user_code);
  out << "\n  Visit: " << dc.verification_uri << "\n  Enter code: " << dc.user_code << "\n\n" << std::flush;
  if (!no_browser) {
    try {
      open_browser(dc.verification_uri);
    } catch (const std::exception&) {
      out << "Could not open browser automatically.\n";
    }
  }
  out << "Waiting for authorization (expires in " << dc.expires_in << " seconds)...\n" << std::flush;

  const auto start = ctx.now();
  // Example: an interval of 0 or 3 polls every 5 seconds, and each slow_down adds 5 more.
  std::uint64_t period = std::max<std::uint64_t>(dc.interval, kMinPollSeconds);
  std::string access_token;
  while (true) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::duration<double>>(ctx.now() - start).count();
    // Expiry is checked before each sleep. Time is measured with ctx.now, so a replaced clock
    // drives the timeout.
    if (elapsed > static_cast<double>(dc.expires_in)) throw Error("GitHub authorization timed out. Please try again.");
    // The period is clamped to the int64 range so it fits seconds::rep.
    ctx.sleep(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(period, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))));
    const http::Response poll = with_context("Failed to poll GitHub for access token", [&] {
      return github_post(ctx, "/login/oauth/access_token",
                         form_field("client_id", client_id) + "&" + form_field("device_code", dc.device_code) + "&" +
                             form_field("grant_type", "urn:ietf:params:oauth:grant-type:device_code"));
    });
    // The poll's HTTP status is not checked; the body's fields decide the next step.
    if (!common::is_valid_utf8(poll.body)) throw Error("Invalid UTF-8 in GitHub response");
    std::optional<std::string> token, error, description;
    with_context("Failed to parse GitHub access token response", [&] {
      const json j = require_object(poll.body);
      token = optional_string(j, "access_token");
      error = optional_string(j, "error");
      description = optional_string(j, "error_description");
    });
    if (token) {
      access_token = std::move(*token);
      break;
    }
    // A body with neither a token nor an error is treated like authorization_pending.
    if (!error || *error == "authorization_pending") continue;
    if (*error == "slow_down") {
      // Adds 5 seconds and saturates at the largest uint64 instead of wrapping.
      period = period > std::numeric_limits<std::uint64_t>::max() - 5 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : period + 5;
      logger().warn("GitHub rate limit hit, increasing poll interval to {}s", period);
      continue;
    }
    if (*error == "expired_token")
      throw Error("Authorization expired. Please run the command again to get a new code.");
    if (*error == "access_denied") throw Error("Authorization was denied by the user.");
    throw Error(fmt::format("GitHub authorization failed: {} - {}", *error, description.value_or("")));
  }

  out << "GitHub authorization successful, exchanging for Firebase token...\n" << std::flush;
  logger().info("Exchanging GitHub token with Firebase signInWithIdp");
  // The GitHub token and provider id are sent as a form-style postBody, with a plain localhost
  // requestUri.
  const std::string text = fmt::format(
      R"({{"postBody":{},"requestUri":"http://localhost","returnSecureToken":true,"returnIdpCredential":true}})",
      json("access_token=" + http::url_encode(access_token) + "&providerId=" + provider_id(OAuthProvider::GitHub))
          .dump());
  const http::Response res = with_context("Failed to exchange GitHub token with Firebase", [&] {
    return toolkit_post(ctx, "/v1/accounts:signInWithIdp", text, kToolkitTimeout);
  });
  if (res.status != 200) {
    logger().error("Firebase signInWithIdp failed: HTTP {} - {}", res.status, res.body);
    throw Error(fmt::format("Failed to exchange GitHub token with Firebase: HTTP {}", res.status));
  }
  // GitHub's MFA is always taken in the terminal, since no callback server runs in this flow.
  if (auto pending = parse_mfa_challenge(res.body, OAuthProvider::GitHub, "MFA required for GitHub auth",
                                         "MFA is required but only TOTP (authenticator app) is supported.\nPlease "
                                         "ensure you have an authenticator app configured."))
    return prompt_mfa_code(*pending, ctx);
  AuthTokens t =
      tokens_from_sign_in(res.body, OAuthProvider::GitHub, "Failed to parse Firebase signInWithIdp response");
  logger().info("Firebase token exchange successful");
  return t;
}

}  // namespace stelvane::oauth::auth
