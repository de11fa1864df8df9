#pragma once
// Sign-in: the browser sign-in brokered by the identity toolkit (with its loopback
// callback server), the manual variant for machines without a usable browser,
// the second factor (authenticator-app codes, in the browser or at the terminal)
// and GitHub's device flow. Every path ends in one AuthTokens record that lives
// only in memory.
//
// Tokens, authorization codes, device codes, one-time codes and pending
// credentials never reach a log line.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace stelvane::signin {

inline constexpr const char* kLogTarget = "stelvane::oauth::auth";

enum class OAuthProvider { Google = 0, Microsoft = 1, GitHub = 2 };

// The identity toolkit's provider id ("google.com", "microsoft.com", "github.com").
const char* provider_id(OAuthProvider provider);
// The label of the provider menu.
const char* menu_label(OAuthProvider provider);

struct AuthTokens {
  std::string id_token;
  std::string refresh_token;
  std::string local_id;
  std::string email;
  std::string provider_id;
  std::int64_t expires_at = 0;  // Unix seconds
};

struct CreateAuthUriResponse {
  std::string session_id;
  std::string auth_uri;
};

// What is held between a second-factor challenge and the code that answers it.
struct PendingMfa {
  std::string pending_credential;
  std::string enrollment_id;
  std::string factor_name;
  std::optional<std::string> local_id;
  std::optional<std::string> email;
  OAuthProvider provider = OAuthProvider::Google;
};

// The answer of sign_in_with_idp: tokens, or a second factor to ask for.
using SignInResult = std::variant<AuthTokens, PendingMfa>;

// Where the sign-in talks to, what it reads and prints, and how it passes time.
// `deployment()` is the deployment's services and the real clock with no streams:
// the command that runs the dialogue gives it the terminal's; tests replace
// members.
struct Context {
  std::string identity_toolkit_url;  // base of "/v1/accounts:…" and "/v2/accounts/…"
  std::string github_url;            // base of "/login/device/code" and "/login/oauth/access_token"
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  bool color = false;
  // First of the five loopback ports the callback server tries.
  int first_callback_port = 8085;
  // How long the browser sign-in waits for its callback.
  std::chrono::milliseconds callback_wait{std::chrono::seconds(300)};
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;

  static Context deployment();
};

// Browser operations.
bool browser_usable();
// Starts the URL opener (the command in BROWSER when set, else xdg-open) with the
// URL as its only argument, detached, its standard streams on /dev/null, without
// waiting. Throws Error "Failed to open browser" when it cannot be started.
void open_browser(const std::string& url);

std::string html_escape(std::string_view text);
std::string success_page();
std::string error_page(std::string_view message);
// The second-factor form; it posts `form_token` with the code, and the callback
// server takes no code without the token of the page it served.
std::string mfa_page(std::string_view factor_name, std::string_view form_token);

// The lifetime text of a token answer turned into an expiry time (Unix seconds).
std::int64_t expires_at_from(const std::optional<std::string>& expires_in);

// Identity toolkit calls.
CreateAuthUriResponse create_auth_uri(OAuthProvider provider, const std::string& continue_uri, const Context& ctx);
SignInResult sign_in_with_idp(const std::string& request_uri, const std::string& post_body,
                              const std::string& session_id, OAuthProvider provider, const Context& ctx);

// Google or Microsoft sign-in through a browser on this machine, falling back to
// the manual flow when no browser can be started.
AuthTokens browser_sign_in(OAuthProvider provider, const Context& ctx);
// The same exchange with the user pasting the address the browser ended on.
AuthTokens manual_sign_in(OAuthProvider provider, const Context& ctx);

// Second factor. `parse_mfa_challenge` returns nothing when `body` is no
// challenge; throws Error(`no_totp_message`) when no factor is an authenticator app.
std::optional<PendingMfa> parse_mfa_challenge(const std::string& body, OAuthProvider provider,
                                              std::string_view info_line, std::string_view no_totp_message);
AuthTokens finalize_mfa(const PendingMfa& pending, const std::string& code, const Context& ctx);
AuthTokens prompt_mfa_code(const PendingMfa& pending, const Context& ctx);

// GitHub device flow, exchanged for identity-toolkit tokens.
AuthTokens github_device_sign_in(bool no_browser, const Context& ctx);

}  // namespace stelvane::signin
