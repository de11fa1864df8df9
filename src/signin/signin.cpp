/*
 * Signs a user in to an identity toolkit service through Google, Microsoft or GitHub and returns
 * the resulting `AuthTokens`. In the browser flow, a loopback listener is opened first and an
 * authorization address is fetched. A detached thread then runs a `CallbackServer`, which posts at
 * most one `Outcome` into a `Channel` that the calling thread waits on. The manual flow has the
 * user paste the redirect address, and the GitHub flow polls the device-code endpoint. Any of the
 * three can end in a TOTP second-factor step, finished through `finalize_mfa` either from the
 * terminal or from a browser form.
 */
#include "signin/signin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_input.hpp"
#include "common/paths.hpp"
#include "common/term.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "http/client.hpp"
#include "logging/log.hpp"
#include "platform/process.hpp"
#include "platform/sockets.hpp"
#include "platform/url_opener.hpp"
#include "resources/resources.hpp"
#include "signin/loopback.hpp"

namespace stelvane::signin {

using nlohmann::json;

namespace {

spdlog::logger& logger() { return logging::get(kLogTarget); }

// Number of consecutive ports tried from `ctx.first_callback_port`; with 8085 that is 8085 to
// 8089.
constexpr int kCallbackPorts = 5;
// Used as `continueUri` by the manual flow and again as `requestUri` when its code is exchanged,
// so both calls send the same address.
constexpr const char* kManualRedirectUri = "http://localhost:8085/callback";
constexpr std::chrono::seconds kToolkitTimeout{10};
constexpr std::chrono::seconds kFinalizeTimeout{15};
constexpr std::chrono::seconds kGitHubTimeout{10};
// Floor for the GitHub poll period; an `interval` of 0 or 2 still polls every 5 seconds.
constexpr std::uint64_t kMinPollSeconds = 5;
// Whatever GitHub's `interval` or its "slow_down" answers say, polls are at most
// this far apart: a period longer than the code's life would only wait it out.
constexpr std::uint64_t kMaxPollSeconds = 60;
// Codes rejected as invalid or expired may be entered this many times in all at the terminal
// prompt.
constexpr int kMfaAttempts = 3;

// Builds one horizontal border of the manual-flow box: the left piece, 62 copies of `fill`, the
// right piece and a newline.
std::string box_line(std::string_view left, std::string_view fill, std::string_view right) {
  std::string out(left);
  for (int i = 0; i < 62; ++i) out += fill;
  out += right;
  return out + "\n";
}

// Pads the text, after one leading space, to 62 bytes so it lines up with `box_line`'s border;
// longer text is left as it is, not cut.
std::string box_text(std::string_view text) {
  std::string inner = " " + std::string(text);
  if (inner.size() < 62) inner.append(62 - inner.size(), ' ');
  return "║" + inner + "║\n";
}

// Replaces a body that is not valid UTF-8 with a fixed marker, so later parsing fails with
// "expected a JSON object" rather than reading bytes of another encoding.
std::string body_text(std::string body) {
  if (!common::is_valid_utf8(body)) return "(non-utf8 response)";
  return body;
}

// A JSON object, or nothing for any other text.
std::optional<json> parse_object(const std::string& body) {
  std::optional<json> j = common::json_input::try_parse(body);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// Throws when the field is absent or not a string; JSON null counts as the wrong type here.
std::string required_string(const json& j, const char* name) {
  if (!j.contains(name)) throw Error(fmt::format("missing field `{}`", name));
  if (!j[name].is_string()) throw Error(fmt::format("invalid type of field `{}`: expected a string", name));
  return j[name].get<std::string>();
}

// Unlike `required_string`, a null member counts as absent; any other non-string still throws.
std::optional<std::string> optional_string(const json& j, const char* name) {
  if (!j.contains(name) || j[name].is_null()) return std::nullopt;
  if (!j[name].is_string()) throw Error(fmt::format("invalid type of field `{}`: expected a string", name));
  return j[name].get<std::string>();
}

// Throws for anything that does not parse as a JSON object, including arrays, numbers and bodies
// that `body_text` has replaced.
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
  // The API key from the resources goes in the query string on every call, not in a header.
  req.url = ctx.identity_toolkit_url + std::string(path) + "?key=" + resources::default_value("firebase_api_key");
  req.timeout = timeout;
  req.header("User-Agent", std::string(resources::user_agent()));
  req.json(body, "application/json; charset=UTF-8");
  http::Response res = http::request(req);
  // Only the body is screened; status and headers pass through as received.
  res.body = body_text(std::move(res.body));
  return res;
}

// Sends a form-encoded POST with `Accept: application/json`, so GitHub answers in JSON; unlike
// `toolkit_post`, the body is not screened for UTF-8, and callers check it themselves.
http::Response github_post(const Context& ctx, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Request req;
  req.method = "POST";
  req.url = ctx.github_url + std::string(path);
  req.timeout = kGitHubTimeout;
  req.header("User-Agent", std::string(resources::user_agent()));
  req.header("Accept", "application/json");
  req.form(fields);
  return http::request(req);
}

// The query's name/value pairs; a later duplicate replaces an earlier one.
std::map<std::string, std::string> query_pairs(std::string_view query) {
  // Walks the query one `&`-separated pair at a time; empty pairs from `&&` or a trailing `&` are
  // skipped.
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      // A pair with no `=` maps its name to the empty string, so `?code` still counts as carrying
      // `code`.
      out[common::percent_decode(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? "" : common::percent_decode(pair.substr(eq + 1), true);
    }
    // Stops after the last pair; `remove_prefix` then steps past the `&` to the next pair.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Accepts exactly six ASCII digits; "12345", "1234567" and "12a456" are rejected.
bool six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// One line of input after the prompt; nothing at end of input.
std::optional<std::string> read_line(const Context& ctx, const std::string& prompt, const char* error_prefix) {
  std::ostream& out = *ctx.out;
  out << common::styled(prompt, common::Style::BoldCyan, ctx.color) << " " << std::flush;
  // The prompt is flushed before reading, so a failed write is reported before the program blocks
  // on input.
  if (!out) throw Error(fmt::format("{}: {}", error_prefix, "unable to write to standard output"));
  std::string line;
  // A clean end of input means the user cancelled and gives nothing; any other stream failure
  // throws with the caller's prefix.
  if (!std::getline(*ctx.in, line)) {
    if (ctx.in->eof()) return std::nullopt;
    throw Error(fmt::format("{}: {}", error_prefix, "unable to read standard input"));
  }
  return std::string(common::trim(line));
}

void print_input_error(const Context& ctx, std::string_view message) {
  *ctx.out << common::styled("Error:", common::Style::Red, ctx.color) << " " << message << "\n";
}

// Builds tokens from a sign-in answer. `idToken`, `refreshToken` and `expiresIn` must be strings,
// while `localId` and `email` default to empty. Any parse failure is wrapped with `parse_context`.
AuthTokens tokens_from_sign_in(const std::string& body, OAuthProvider provider, const char* parse_context) {
  return with_context(parse_context, [&] {
    const json j = require_object(body);
    AuthTokens t;
    t.id_token = required_string(j, "idToken");
    t.refresh_token = required_string(j, "refreshToken");
    // Must be present here, even though `expires_at_from` would accept its absence.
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
  // `tokens` is filled only for `Tokens`, and `message` only for `Failure`.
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

  // Keeps the first outcome only; later sends, and any send after `close`, are dropped, so a
  // retried request cannot replace the result.
  void send(Outcome o) {
    {
      std::lock_guard g(mutex);
      if (value || closed) return;
      value = std::move(o);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard g(mutex);
      closed = true;
    }
    cv.notify_all();
  }
  // Wakes on an outcome, on close or at the deadline. It gives nothing when the deadline passes,
  // or when the server closed without sending.
  std::optional<Outcome> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    cv.wait_until(lock, deadline, [this] { return value.has_value() || closed; });
    return value;
  }
};

loopback::Response text_answer(int status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text};
}

loopback::Response page_answer(const std::string& html) { return {200, "text/html; charset=utf-8", html}; }

// The handler of the loopback server's requests, owned by the thread that serves
// them. Only requests that carry this sign-in's `state` (the value the
// authorization address was made with) can end the sign-in; the second-factor
// form must carry the token of the page this sign-in served.
class CallbackServer {
 public:
  CallbackServer(std::shared_ptr<Channel> channel, std::string redirect_uri, std::string session_id, std::string state,
                 std::string mfa_token, OAuthProvider provider, Context ctx)
      : channel_(std::move(channel)),
        redirect_uri_(std::move(redirect_uri)),
        session_id_(std::move(session_id)),
        state_(std::move(state)),
        mfa_token_(std::move(mfa_token)),
        provider_(provider),
        ctx_(std::move(ctx)) {}

  // Serves until an outcome is sent, the wait window closes or `stop` is set; the
  // window started when the server was made, never after the waiting side began
  // to wait, so a thread scheduled late cannot stretch it.
  void run(loopback::Listener listener, const std::shared_ptr<std::atomic<bool>>& stop) {
    const auto served = loopback::serve(
        listener, loopback::Limits{}, start_ + ctx_.callback_wait,
        [this](const loopback::Request& req) { return handle(req); }, [&stop] { return stop->load(); });
    // Only the deadline produces a `Timeout` outcome. Stopping through the flag sends nothing,
    // because the waiting side has already given up.
    if (served == loopback::Served::Deadline) channel_->send({Outcome::Kind::Timeout, {}, {}});
    // Closing after the last send wakes a receiver that is still waiting even when no outcome was
    // ever sent.
    channel_->close();
  }

 private:
  // Only replies that send an outcome carry `true` as their second member; every other reply here
  // leaves it at its default.
  loopback::Reply finish(loopback::Response res, Outcome o) {
    channel_->send(std::move(o));
    return {std::move(res), true};
  }

  loopback::Reply handle(const loopback::Request& req) {
    const std::string& url = req.target;
    // An empty 204 answer to the browser's icon request, so it neither reaches the callback logic
    // nor logs anything.
    if (url == "/favicon.ico") return {{204, "", ""}};
    if (req.method == "POST" && url == "/mfa/verify") return mfa_submission(req);
    // The success page is served to any caller; it ends nothing and sends no outcome.
    if (url == "/mfa/success") return {page_answer(success_page())};
    // Matches by prefix, so `/callback?code=...` and any longer path starting with `/callback` are
    // handled as redirects.
    if (url.starts_with("/callback")) return oauth_redirect(url);
    return {text_answer(404, "Not found")};
  }

  loopback::Reply oauth_redirect(const std::string& url) {
    // The request target is only a path and query, so a scheme and host are prefixed to let the
    // URI parser accept it.
    const std::string full = "http://localhost" + url;
    const auto parsed = boost::urls::parse_uri(full);
    const std::string query = parsed && parsed->has_query() ? std::string(parsed->encoded_query()) : std::string();
    const auto pairs = query_pairs(query);
    const auto state = pairs.find("state");
    // The state check comes before anything else, so even an `error` redirect from another sign-in
    // cannot end this one.
    if (!parsed || state == pairs.end() || state->second != state_) {
      logger().warn("Ignoring a callback request without this sign-in's state");
      return {text_answer(400, "Invalid OAuth callback")};
    }
    // `error_description` is preferred over the bare `error` code for the message shown; either is
    // passed through `printable_text` first.
    if (const auto err = pairs.find("error"); err != pairs.end()) {
      const auto desc = pairs.find("error_description");
      const std::string message = common::printable_text(desc != pairs.end() ? desc->second : err->second);
      return finish(page_answer(error_page(message)), {Outcome::Kind::Failure, {}, message});
    }
    if (!pairs.contains("code"))
      return finish(text_answer(400, "Invalid OAuth callback"), {Outcome::Kind::Failure, {}, "Invalid OAuth callback"});
    try {
      // The whole raw query, still percent-encoded, is sent as `postBody`, and the redirect
      // address must match the one given to `create_auth_uri`.
      SignInResult result = sign_in_with_idp(redirect_uri_, query, session_id_, provider_, ctx_);
      if (auto* tokens = std::get_if<AuthTokens>(&result))
        return finish(page_answer(success_page()), {Outcome::Kind::Tokens, std::move(*tokens), {}});
      logger().info("MFA required, showing browser form");
      // No outcome is sent yet, so the server keeps serving until the form is posted or the window
      // closes.
      pending_ = std::get<PendingMfa>(std::move(result));
      // The form is given the random per-sign-in token, which `mfa_submission` later requires.
      return {page_answer(mfa_page(pending_->factor_name, mfa_token_))};
    } catch (const std::exception& e) {
      const std::string text = e.what();
      logger().error("Token exchange failed: {}", text);
      return finish(page_answer(error_page(text)), {Outcome::Kind::Failure, {}, text});
    }
  }

  // The first pair of the form body named `name` whose value percent-decodes to
  // UTF-8 ("+" stays a plus sign).
  static std::optional<std::string> form_value(std::string_view body, std::string_view name) {
    while (!body.empty()) {
      const std::size_t amp = body.find('&');
      const std::string_view pair = body.substr(0, amp);
      const std::size_t eq = pair.find('=');
      // Pairs without `=` or with another name are skipped, and so is a matching pair whose value
      // decodes to invalid UTF-8; the scan then goes on to later pairs.
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        std::string value = common::percent_decode(pair.substr(eq + 1), false);
        if (common::is_valid_utf8(value)) return value;
      }
      if (amp == std::string_view::npos) break;
      body.remove_prefix(amp + 1);
    }
    return std::nullopt;
  }

  loopback::Reply mfa_submission(const loopback::Request& req) {
    // A form posted before any redirect asked for a second factor is refused.
    if (!pending_) return {text_answer(400, "No MFA session active")};
    const auto token = form_value(req.body, "token");
    // Token check comes before the code check, so a form without the token gets 403 whatever code
    // it holds.
    if (!token || *token != mfa_token_) {
      logger().warn("Ignoring a second-factor form without this sign-in's token");
      return {text_answer(403, "Forbidden")};
    }
    const auto code = form_value(req.body, "code");
    if (!code || !six_digits(*code)) return {text_answer(400, "Invalid code format")};
    try {
      // `pending_` is kept on failure, so the user can resubmit the form with a new code in the
      // same window.
      AuthTokens tokens = finalize_mfa(*pending_, *code, ctx_);
      return finish(page_answer(success_page()), {Outcome::Kind::Tokens, std::move(tokens), {}});
    } catch (const std::exception& e) {
      logger().warn("MFA verification failed: {}", e.what());
      // A rejected code sends no outcome; the text of the error goes back to the browser as a 401.
      return {text_answer(401, e.what())};
    }
  }

  std::shared_ptr<Channel> channel_;
  std::string redirect_uri_;
  std::string session_id_;
  std::string state_;
  std::string mfa_token_;
  OAuthProvider provider_;
  Context ctx_;
  // Set when the object is constructed in `browser_sign_in`, before the thread starts, and used as
  // the start of the serve window.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Empty until a redirect yields `PendingMfa`; its presence is what allows `/mfa/verify`.
  std::optional<PendingMfa> pending_;
};

}  // namespace

const char* provider_id(OAuthProvider provider) {
  switch (provider) {
    case OAuthProvider::Google: return "google.com";
    case OAuthProvider::Microsoft: return "microsoft.com";
    case OAuthProvider::GitHub: return "github.com";
  }
  // Reached only for a value outside the three enumerators; it falls back to the Google id.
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

Context Context::deployment() {
  Context c;
  c.identity_toolkit_url = std::string(resources::deployment_value("identity_toolkit_url"));
  c.github_url = std::string(resources::deployment_value("github_url"));
  // The GitHub poll loop reads time and sleeps only through these two members.
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return c;
}

// A browser counts as unusable when either SSH variable is set.
bool browser_usable() { return !common::env_var("SSH_CLIENT") && !common::env_var("SSH_TTY"); }

void open_browser(const std::string& url) {
  // A non-empty `BROWSER` replaces the platform's default opener; an empty one is ignored.
  const std::optional<std::string> browser = common::env_var("BROWSER");
  const std::string opener =
      browser && !browser->empty() ? *browser : std::string(platform::url_opener(platform::host_os()));
  // Its own process group, so a Ctrl-C at the terminal does not reach it.
  pid_t pid = 0;
  // `Lookup::Search` lets a bare program name such as one from `BROWSER` be found on the search
  // path.
  const int rc = platform::spawn_detached({opener, url}, platform::Detach::ProcessGroup, platform::Lookup::Search, pid);
  // A non-zero `rc` is treated as an errno value and nested under a general "Failed to open
  // browser" error.
  if (rc != 0) throw Error::wrap("Failed to open browser", Error::from_errno("Unable to start " + opener, rc));
}

// Escapes the five characters that matter in HTML text and in quoted attributes; all other bytes,
// UTF-8 included, are copied as they are.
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
// Replaces every occurrence of `placeholder`, left to right; the inserted value is not scanned
// again, so a value that contains the placeholder stays literal.
std::string fill(std::string_view page, std::string_view placeholder, const std::string& value) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = page.find(placeholder, pos);
    // When no more hits are found, `hit` is `npos`, so this appends the whole remaining tail
    // before the loop stops.
    out.append(page.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out += value;
    pos = hit + placeholder.size();
  }
  return out;
}
}  // namespace

// Without a built-in page, a plain sentence is returned; it is still served with the HTML content
// type.
std::string success_page() {
  if (auto page = resources::builtin_page("success.html")) return std::string(*page);
  return "Authentication successful! You can close this window.";
}

// The message is escaped once, before either branch, so both the template and the plain fallback
// get escaped text.
std::string error_page(std::string_view message) {
  const std::string escaped = html_escape(message);
  if (auto page = resources::builtin_page("error.html")) return fill(*page, "{{ERROR_MESSAGE}}", escaped);
  return "Authentication failed: " + escaped;
}

std::string mfa_page(std::string_view factor_name, std::string_view form_token) {
  const std::string escaped = html_escape(factor_name);
  // Both the factor name and the form token are escaped before being put into the template.
  if (auto page = resources::builtin_page("mfa.html"))
    return fill(fill(*page, "{{FACTOR_NAME}}", escaped), "{{FORM_TOKEN}}", html_escape(form_token));
  return "MFA required. Enter the 6-digit code from " + escaped + ".";
}

// Turns a lifetime in seconds into an absolute epoch-seconds time, using 3600 seconds when the
// value is absent or unusable.
std::int64_t expires_at_from(const std::optional<std::string>& expires_in) {
  std::int64_t lifetime = 3600;
  if (expires_in) {
    try {
      std::size_t used = 0;
      const long long v = std::stoll(*expires_in, &used, 10);
      // The whole string must be consumed and must not start with a space; "3600" gives 3600,
      // while "12abc" and " 5" keep the default. Negative values such as "-5" are accepted.
      if (used == expires_in->size() && !expires_in->empty() && (*expires_in)[0] != ' ') lifetime = v;
    } catch (const std::exception&) {
    }
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // With a clock before the epoch, the lifetime alone is returned rather than an offset from a
  // negative now.
  if (since.count() < 0) return lifetime;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Saturates rather than overflowing: a lifetime that would push past the int64 range gives its
  // maximum or minimum.
  if (lifetime > 0 && now > max - lifetime) return max;
  if (lifetime < 0 && now < min - lifetime) return min;
  return now + lifetime;
}

CreateAuthUriResponse create_auth_uri(OAuthProvider provider, const std::string& continue_uri, const Context& ctx) {
  logger().info("Creating auth URI for provider: {}", provider_id(provider));
  // Values are inserted through `json(...).dump()`, so quotes and control characters in
  // `continue_uri` arrive as valid JSON strings.
  const std::string text = fmt::format(
      R"({{"providerId":{},"continueUri":{},"authFlowType":"CODE_FLOW","oauthScope":"openid email profile"}})",
      json(provider_id(provider)).dump(), json(continue_uri).dump());
  const http::Response res = with_context("Failed to create auth URI", [&] {
    return toolkit_post(ctx, "/v1/accounts:createAuthUri", text, kToolkitTimeout);
  });
  // Any status other than 200 fails without its body being logged or parsed.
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
  // `returnIdpCredential` is sent as true along with the secure-token flag.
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
  // A challenge is detected first; a body that is not shaped like one falls through to the plain
  // token parse, which throws on missing fields.
  if (auto pending =
          parse_mfa_challenge(res.body, provider, "MFA required, creating MFA session for browser verification",
                              "Only TOTP (authenticator app) MFA is supported. SMS MFA is not yet "
                              "implemented."))
    return std::move(*pending);
  return tokens_from_sign_in(res.body, provider, "Failed to parse signInWithIdp response");
}

namespace {

// The `state` value of the authorization address: what the provider hands back
// on the redirect of this sign-in and of no other.
std::optional<std::string> state_of(const std::string& auth_uri) {
  // Fails when the address does not parse or has no query; an empty `state` is also rejected,
  // because every redirect would then match it.
  const auto parsed = boost::urls::parse_uri(auth_uri);
  if (!parsed || !parsed->has_query()) return std::nullopt;
  const auto pairs = query_pairs(std::string(parsed->encoded_query()));
  const auto state = pairs.find("state");
  if (state == pairs.end() || state->second.empty()) return std::nullopt;
  return state->second;
}

// A page that sends the browser on to the sign-in address, in a directory only
// this user can enter, so that the address (which lets whoever opens it first
// finish the sign-in) never shows on a command line. Removed with this object.
class BrowserHandoff {
 public:
  explicit BrowserHandoff(const std::string& url) {
    const std::optional<std::string> tmp = common::env_var("TMPDIR");
    // `TMPDIR` is honoured only when it is an absolute path; otherwise `/tmp` is used.
    const std::string parent = tmp && tmp->starts_with('/') ? *tmp : std::string("/tmp");
    std::string pattern = parent + "/stelvane-signin-XXXXXX";
    // `mkdtemp` fills in the six X's and creates the directory with mode 0700; if it fails,
    // nothing exists yet to clean up.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw Error::from_errno("Unable to create a directory in " + parent, errno);
    dir_ = pattern;
    file_ = dir_ + "/signin.html";
    // The address is escaped because it is put into quoted attributes of both the refresh tag and
    // the link.
    const std::string href = html_escape(url);
    const std::string page =
        "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        href + "\">\n<title>Sign in</title>\n<p><a href=\"" + href + "\">Continue to sign in</a></p>\n";
    // `O_EXCL` and `O_NOFOLLOW` refuse a file or link already placed at that name, and 0600 keeps
    // the page readable by this user only.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, -1);
    std::string_view rest = page;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // A write cut short by a signal is retried; a short write continues from where it stopped.
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write has no errno, so it is reported as `EIO`.
      if (n <= 0) fail(n < 0 ? errno : EIO, fd);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A failing `close` is treated as a failed write, since buffered data may not have reached the
    // file.
    if (::close(fd) != 0) fail(errno, -1);
  }
  BrowserHandoff(const BrowserHandoff&) = delete;
  BrowserHandoff& operator=(const BrowserHandoff&) = delete;
  // Removes the file and then its directory when the object goes out of scope, including during
  // unwinding.
  ~BrowserHandoff() { remove(); }

  const std::string& file() const { return file_; }

 private:
  // A throwing constructor does not run the destructor, so this removes what was made before
  // throwing, and copies the path first because `remove` clears it.
  [[noreturn]] void fail(int err, int fd) {
    if (fd >= 0) ::close(fd);
    const std::string path = file_;
    remove();
    throw Error::from_errno("Unable to write " + path, err);
  }
  // Clearing both names makes a second call, such as the destructor's after `fail`, do nothing.
  void remove() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    file_.clear();
    dir_.clear();
  }
  std::string dir_;
  std::string file_;
};

// Sets the flag that ends the callback server when the waiting side is done.
struct StopOnExit {
  explicit StopOnExit(std::shared_ptr<std::atomic<bool>> flag) : stop(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> stop;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  // Runs on every exit from `browser_sign_in` after construction, throws included, so the server
  // thread stops serving.
  ~StopOnExit() { stop->store(true); }
};

}  // namespace

AuthTokens browser_sign_in(OAuthProvider provider, const Context& ctx) {
  std::ostream& out = *ctx.out;
  // The port is held from here on, on both loopbacks, so nothing else can take
  // either address before the browser comes back.
  std::optional<loopback::Listener> listener;
  // Stops at the first port that opens; with first port 8085 this tries up to 8089.
  for (int p = ctx.first_callback_port; p < ctx.first_callback_port + kCallbackPorts && !listener; ++p)
    listener = loopback::Listener::open(p);
  // The error names the whole tried range, for example 8085-8089.
  if (!listener)
    throw Error(
        fmt::format("All OAuth callback ports ({}-{}) are currently in use.\nPlease free up one of these "
                    "ports or close applications using them.",
                    ctx.first_callback_port, ctx.first_callback_port + kCallbackPorts - 1));
  const int port = listener->port();
  const std::string redirect_uri = fmt::format("http://localhost:{}/callback", port);
  out << "OAuth callback server started on port " << port << "\n";
  out << "Using OAuth provider: " << provider_id(provider) << "\n" << std::flush;

  // The redirect address given here must match the one the server later sends to
  // `sign_in_with_idp`.
  const CreateAuthUriResponse auth = create_auth_uri(provider, redirect_uri, ctx);
  const auto state = state_of(auth.auth_uri);
  // The server accepts only redirects carrying this state, so an address without one cannot be
  // finished in the browser flow.
  if (!state) throw Error("Failed to create auth URI: the authorization address carries no state");

  auto channel = std::make_shared<Channel>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // A fresh UUID serves as the second-factor form token, so the form is bound to the page this
  // sign-in served.
  auto server = std::make_shared<CallbackServer>(channel, redirect_uri, auth.session_id, *state, common::uuid_v4(),
                                                 provider, ctx);
  // The thread owns the listener and shares ownership of the server and flag, so all three stay
  // valid after this function returns or throws.
  std::thread([server, stop, l = std::move(*listener)]() mutable { server->run(std::move(l), stop); }).detach();

  out << "Opening browser for authentication...\n" << std::flush;
  // Held until return, so the page file exists for the whole time the browser may still be loading
  // it.
  std::optional<BrowserHandoff> handoff;
  try {
    handoff.emplace(auth.auth_uri);
    open_browser(handoff->file());
  } catch (const std::exception&) {
    // The page is removed before the manual flow starts, because that flow prints the address
    // instead.
    handoff.reset();
    out << "\nCould not open browser. Switching to manual mode...\n\n" << std::flush;
    return manual_sign_in(provider, ctx);
  }
  // Constructed only after the browser was opened; the manual fallback above returns before it
  // exists.
  const StopOnExit stop_on_exit{stop};
  out << "Waiting for authentication...\n" << std::flush;
  // The server's window began earlier, when it was constructed, so its timeout outcome normally
  // arrives before this deadline passes.
  const auto outcome = channel->receive_until(std::chrono::steady_clock::now() + ctx.callback_wait);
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
  // The title row is 19 spaces, the 21-character title and 22 spaces: 62 columns, the same as
  // `box_line`.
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
    // Only a rough screen: the line must contain `code=` or `error=` somewhere; anything else
    // prompts again.
    if (line->find("code=") != std::string::npos || line->find("error=") != std::string::npos) {
      text = std::move(*line);
      break;
    }
    print_input_error(ctx, "URL must contain 'code=' or 'error=' parameter");
  }
  // A pasted path such as `/callback?code=...` gets a local scheme and host so it parses as a URI.
  const std::string full = text.starts_with("http") ? text : "http://localhost" + text;
  const auto parsed = boost::urls::parse_uri(full);
  if (!parsed) throw Error("Invalid callback URL format", {parsed.error().message()});
  const std::string query = parsed->has_query() ? std::string(parsed->encoded_query()) : std::string();
  const auto pairs = query_pairs(query);
  // An `error` in the address is reported before the query check, and its description is
  // preferred, as in the browser flow.
  if (const auto err = pairs.find("error"); err != pairs.end()) {
    const auto desc = pairs.find("error_description");
    throw Error("Authentication failed: " + common::printable_text(desc != pairs.end() ? desc->second : err->second));
  }
  if (!parsed->has_query()) throw Error("No query parameters in callback URL");
  if (!pairs.contains("code"))
    throw Error("No authorization code in callback URL. Please make sure you copied the complete URL.");

  out << "\nExchanging authorization code for tokens...\n" << std::flush;
  // The whole raw query is sent as `postBody`, with the same fixed redirect address the
  // authorization address was made with.
  SignInResult result = sign_in_with_idp(kManualRedirectUri, query, auth.session_id, provider, ctx);
  if (auto* tokens = std::get_if<AuthTokens>(&result)) {
    out << "Authentication successful!\n" << std::flush;
    return std::move(*tokens);
  }
  out << "\n";
  // A second factor in the manual flow is always asked for at the terminal.
  return prompt_mfa_code(std::get<PendingMfa>(result), ctx);
}

// Gives nothing when the body is not a well-formed challenge, and throws `no_totp_message` when it
// is one but no factor has TOTP data.
std::optional<PendingMfa> parse_mfa_challenge(const std::string& body, OAuthProvider provider,
                                              std::string_view info_line, std::string_view no_totp_message) {
  const auto j = parse_object(body);
  if (!j) return std::nullopt;
  const auto credential = j->find("mfaPendingCredential");
  const auto info = j->find("mfaInfo");
  // A challenge needs a string `mfaPendingCredential` and an `mfaInfo` array.
  if (credential == j->end() || !credential->is_string() || info == j->end() || !info->is_array()) return std::nullopt;
  // Every factor must have the shape of a factor for this to be a challenge.
  for (const auto& f : *info) {
    if (!f.is_object() || !f.contains("mfaEnrollmentId") || !f["mfaEnrollmentId"].is_string()) return std::nullopt;
    if (f.contains("displayName") && !f["displayName"].is_string() && !f["displayName"].is_null()) return std::nullopt;
    if (f.contains("phoneInfo") && !f["phoneInfo"].is_string() && !f["phoneInfo"].is_null()) return std::nullopt;
  }
  // `localId` and `email` may be absent or null, but any other non-string type disqualifies the
  // body.
  for (const char* name : {"localId", "email"})
    if (j->contains(name) && !(*j)[name].is_string() && !(*j)[name].is_null()) return std::nullopt;

  logger().info("{}", info_line);
  for (const auto& f : *info) {
    // The first factor with non-null `totpInfo` is chosen; factors without it, such as phone
    // factors, are passed over.
    if (!f.contains("totpInfo") || f["totpInfo"].is_null()) continue;
    PendingMfa p;
    p.pending_credential = credential->get<std::string>();
    p.enrollment_id = f["mfaEnrollmentId"].get<std::string>();
    // A missing or null display name falls back to a generic phrase, which the prompt and browser
    // form show.
    p.factor_name = f.contains("displayName") && f["displayName"].is_string() ? f["displayName"].get<std::string>()
                                                                              : "your authenticator app";
    if (j->contains("localId") && (*j)["localId"].is_string()) p.local_id = (*j)["localId"].get<std::string>();
    if (j->contains("email") && (*j)["email"].is_string()) p.email = (*j)["email"].get<std::string>();
    p.provider = provider;
    return p;
  }
  throw Error(std::string(no_totp_message));
}

// Posts the pending credential and enrollment id, plus the code when it is not empty, and returns
// tokens whose user fields come from `pending`. Failures are mapped to a few fixed messages.
AuthTokens finalize_mfa(const PendingMfa& pending, const std::string& code, const Context& ctx) {
  logger().info("Finalizing MFA verification");
  std::string text = fmt::format(R"({{"mfaPendingCredential":{},"mfaEnrollmentId":{})",
                                 json(pending.pending_credential).dump(), json(pending.enrollment_id).dump());
  // The body stays compact JSON: an empty code leaves out the whole verification member.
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
  // Only 200 counts as success; `expiresIn` is optional here and falls back to 3600 seconds.
  if (res.status == 200) {
    AuthTokens t = with_context("Failed to parse MFA finalize response", [&] {
      const json j = require_object(res.body);
      AuthTokens out;
      out.id_token = required_string(j, "idToken");
      out.refresh_token = required_string(j, "refreshToken");
      out.expires_at = expires_at_from(optional_string(j, "expiresIn"));
      return out;
    });
    logger().info("MFA verification successful");
    // The answer's own user fields, if any, are not read; the values saved in the challenge are
    // used.
    t.local_id = pending.local_id.value_or("");
    t.email = pending.email.value_or("");
    t.provider_id = provider_id(pending.provider);
    return t;
  }
  std::string message;
  // The server's message is taken from `error.message` when it is a string; a JSON object without
  // one gives "Unknown error".
  if (const auto j = parse_object(res.body)) {
    const json* m = nullptr;
    if (j->contains("error") && (*j)["error"].is_object() && (*j)["error"].contains("message") &&
        (*j)["error"]["message"].is_string())
      m = &(*j)["error"]["message"];
    message = m != nullptr ? common::printable_text(m->get<std::string>()) : "Unknown error";
  } else {
    // JSON that is not an object also gives "Unknown error"; only text that is not JSON at all is
    // shown raw.
    message = common::json_input::try_parse(res.body) ? "Unknown error" : common::printable_text(res.body);
  }
  // `prompt_mfa_code` retries only on this message's "Invalid or expired" wording, so changing the
  // text changes its retry behaviour.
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
  // Each pass is one server attempt; badly formatted input is asked for again without using up an
  // attempt.
  for (int attempt = 1; attempt <= kMfaAttempts; ++attempt) {
    const std::string label =
        attempt == 1 ? std::string("MFA Code") : fmt::format("MFA Code (attempt {}/{})", attempt, kMfaAttempts);
    std::string code;
    // Loops until six digits are entered; end of input cancels the whole sign-in.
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
      // Only invalid or expired codes are retried, and only before the last attempt; session
      // expiry, too many attempts and other errors end the sign-in at once.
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
    return github_post(ctx, "/login/device/code", {{"client_id", client_id}, {"scope", "user:email"}});
  });
  if (code_res.status != 200) {
    logger().error("GitHub device code request failed: HTTP {} - {}", code_res.status,
                   common::printable_text(body_text(code_res.body)));
    throw Error(fmt::format("Failed to request GitHub device code: HTTP {}", code_res.status));
  }
  // GitHub bodies skip `body_text`, so invalid UTF-8 is rejected here before parsing.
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
    // Both counts must be non-negative JSON integers; a string, float or negative value throws.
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
  // A browser that fails to open is not fatal here, because the printed address and code are
  // enough.
  if (!no_browser) {
    try {
      open_browser(dc.verification_uri);
    } catch (const std::exception&) {
      out << "Could not open browser automatically.\n";
    }
  }
  out << "Waiting for authorization (expires in " << dc.expires_in << " seconds)...\n" << std::flush;

  const auto start = ctx.now();
  // A GitHub interval of 3 becomes 5 and one of 300 becomes 60.
  std::uint64_t period = std::clamp<std::uint64_t>(dc.interval, kMinPollSeconds, kMaxPollSeconds);
  std::string access_token;
  bool polled = false;
  while (true) {
    // Time is read through `ctx.now`, and an expiry exceeded before a poll ends the loop.
    const auto elapsed = std::chrono::duration_cast<std::chrono::duration<double>>(ctx.now() - start).count();
    if (elapsed > static_cast<double>(dc.expires_in)) throw Error("GitHub authorization timed out. Please try again.");
    // Never asleep past the code's expiry: the last poll comes as it runs out.
    const auto left = static_cast<std::uint64_t>(std::ceil(static_cast<double>(dc.expires_in) - elapsed));
    // After at least one poll, a zero remaining time means the code has run out; a first pass with
    // zero left still polls once.
    if (left == 0 && polled) throw Error("GitHub authorization timed out. Please try again.");
    // Sleeps for the period or the time left, whichever is shorter. With 900 seconds of life and
    // 897.2 elapsed, `left` is 3, so the last poll comes about when the code expires.
    ctx.sleep(
        std::chrono::seconds(static_cast<std::chrono::seconds::rep>(left == 0 ? period : std::min(period, left))));
    polled = true;
    const http::Response poll = with_context("Failed to poll GitHub for access token", [&] {
      return github_post(ctx, "/login/oauth/access_token",
                         {{"client_id", client_id},
                          {"device_code", dc.device_code},
                          {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
    });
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
    // No error and no token is treated like `authorization_pending`: poll again at the same
    // period.
    if (!error || *error == "authorization_pending") continue;
    // Each `slow_down` adds 5 seconds, capped at 60; from 5 it goes to 10, then 15.
    if (*error == "slow_down") {
      period = std::min<std::uint64_t>(period + 5, kMaxPollSeconds);
      logger().warn("GitHub rate limit hit, increasing poll interval to {}s", period);
      continue;
    }
    if (*error == "expired_token")
      throw Error("Authorization expired. Please run the command again to get a new code.");
    if (*error == "access_denied") throw Error("Authorization was denied by the user.");
    throw Error(fmt::format("GitHub authorization failed: {} - {}", common::printable_text(*error),
                            common::printable_text(description.value_or(""))));
  }

  out << "GitHub authorization successful, exchanging for Firebase token...\n" << std::flush;
  logger().info("Exchanging GitHub token with Firebase signInWithIdp");
  // The GitHub access token and provider id travel as a form-encoded `postBody`, and the JSON
  // string escaping is done by `dump`; no session id is sent.
  const std::string text = fmt::format(
      R"({{"postBody":{},"requestUri":"http://localhost","returnSecureToken":true,"returnIdpCredential":true}})",
      json(http::form_body({{"access_token", access_token}, {"providerId", provider_id(OAuthProvider::GitHub)}}))
          .dump());
  const http::Response res = with_context("Failed to exchange GitHub token with Firebase", [&] {
    return toolkit_post(ctx, "/v1/accounts:signInWithIdp", text, kToolkitTimeout);
  });
  if (res.status != 200) {
    logger().error("Firebase signInWithIdp failed: HTTP {} - {}", res.status, common::printable_text(res.body));
    throw Error(fmt::format("Failed to exchange GitHub token with Firebase: HTTP {}", res.status));
  }
  // A second factor in the GitHub flow is always asked for at the terminal, even when a browser
  // was opened.
  if (auto pending = parse_mfa_challenge(res.body, OAuthProvider::GitHub, "MFA required for GitHub auth",
                                         "MFA is required but only TOTP (authenticator app) is supported.\nPlease "
                                         "ensure you have an authenticator app configured."))
    return prompt_mfa_code(*pending, ctx);
  AuthTokens t =
      tokens_from_sign_in(res.body, OAuthProvider::GitHub, "Failed to parse Firebase signInWithIdp response");
  logger().info("Firebase token exchange successful");
  return t;
}

}  // namespace stelvane::signin
