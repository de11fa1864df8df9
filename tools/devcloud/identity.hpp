#pragma once
// The reference cloud's identity side: a stand-in for the identity toolkit and
// for GitHub's OAuth device flow, so that every sign-in path runs on one machine.
//
//   POST /identitytoolkit/v1/accounts:createAuthUri      session + address of the sign-in page
//   GET  /identitytoolkit/signin?session=S[&user=EMAIL]  the "provider's" sign-in page: redirects
//                                                        the browser to the continueUri with a code
//   POST /identitytoolkit/v1/accounts:signInWithIdp      code (or GitHub access token) -> tokens,
//                                                        or a second-factor challenge
//   POST /identitytoolkit/v2/accounts/mfaSignIn:finalize TOTP code (RFC 6238) -> tokens
//   POST /github/login/device/code                       device code + user code
//   POST /github/login/oauth/access_token                poll; authorization_pending until approved
//   GET  /github/login/device[?user_code=C]              approval page (approves as the current user)
//
// Identity-toolkit calls need "?key=" with the program's built-in API key;
// idTokens are the identity tokens of tokens.hpp, so the JWT service accepts them.
// Test users live in users.json of the state folder (the last added one is the
// "current" user who signs in when the page is not told otherwise); GitHub
// approvals given on the command line go through github_approvals.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace httplib {
class Server;
}  // namespace httplib

namespace devcloud {

class ManagementService;
class Store;

struct IdentityOptions {
  int github_interval = 5;      // "interval" of device codes
  int github_expires_in = 900;  // "expires_in" of device codes
  int github_auto_approve = 0;  // approve a device code on this poll (0: only when told)
  int github_slow_down = 0;     // answer slow_down to this many first polls
  std::string github_error;     // answer every poll with this error word
  int mfa_max_attempts = 5;     // wrong codes per pending credential before TOO_MANY_ATTEMPTS
};

// Registers the routes on `svr` through the management service's per-route
// fault injection (route names create-auth-uri, idp-sign-in-page, sign-in-with-idp,
// mfa-finalize, github-device-code, github-access-token, github-device-page).
void install_identity(httplib::Server& svr, ManagementService& management, Store& store,
                      const IdentityOptions& options);

// users.json: adds or replaces a user, who becomes the current one. `totp_secret`
// is base32 (as authenticator apps take it). With `no_email` the user's sign-in
// answers carry no "email" member.
void add_user(const std::filesystem::path& state, const std::string& email,
              const std::optional<std::string>& totp_secret, bool sms, bool no_email = false);
// Approves a pending GitHub user code for `email` (the current user when empty).
void approve_github(const std::filesystem::path& state, const std::string& user_code, const std::string& email);

// The six-digit RFC 6238 code (HMAC-SHA1, 30-second steps) of a base32 secret at
// Unix time `at`. Throws std::invalid_argument for a secret that is not base32.
std::string totp_code(const std::string& base32_secret, std::int64_t at);

}  // namespace devcloud
