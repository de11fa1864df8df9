/*
 * Runs a local sign-in service in two styles: identity-toolkit calls (createAuthUri, a provider
 * page, signInWithIdp, MFA finalize) and a GitHub-style OAuth device flow. Short-lived grants
 * (sessions, one-time codes, pending MFA credentials, device codes, GitHub tokens) live in
 * in-memory maps guarded by one mutex. Test users and command-line approvals are read from JSON
 * files in the state folder on every use. A browser sign-in goes from a session, to the page that
 * trades it for a code and redirects, to signInWithIdp, which answers with tokens or an MFA
 * challenge that finalize settles with a TOTP code. A device flow ends in a "gho_" token, which
 * signInWithIdp accepts without a session.
 */
#include "identity.hpp"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "management.hpp"
#include "resources/resources.hpp"
#include "state.hpp"
#include "tokens.hpp"

namespace devcloud {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Both file names are relative to the store's directory. The command-line helpers at the end of
// this file write these files while a server reads them.
constexpr const char* kUsersFile = "users.json";
constexpr const char* kApprovalsFile = "github_approvals.json";

// Wall-clock Unix seconds. Device codes use it to measure age, and TOTP checks use it to pick the
// time step.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Throws when RAND_bytes fails, so no identifier is ever built from an unfilled buffer.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return stelvane::common::hex_encode(raw);
}

// A missing file, an unreadable file, malformed JSON or a non-object all give an empty object. A
// non-throwing parse returns a discarded value, which is not an object, so callers see "no users"
// instead of an exception.
json read_json_file(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return json::object();
  json j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

void write_json_file(const fs::path& file, const json& j) { stelvane::common::replace_file(file, j.dump(2) + "\n"); }

// Base32 decoding that accepts upper and lower case and skips '=' and spaces. Each character adds
// 5 bits, and a byte is emitted whenever 8 or more bits are pending. For example, two characters
// give 10 bits, so one byte is emitted and the last 2 bits are dropped.
std::string base32_decode(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else if (c == '=' || c == ' ')
      continue;
    else
      throw std::invalid_argument("the TOTP secret is not base32");
    // The unsigned buffer keeps growing and may wrap. That does no harm, because only the 8 bits
    // just above the still-pending `bits` are ever read, and they are masked.
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Rejects input that yields fewer than 8 bits, such as a single character or only padding.
  if (out.empty()) throw std::invalid_argument("the TOTP secret is empty");
  return out;
}

// An identity-toolkit style error answer.
void toolkit_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", {{"code", status}, {"message", message}}}}.dump(), "application/json");
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Created by createAuthUri and keyed by session id. continue_uri is both the redirect target and
// the value signInWithIdp requires as requestUri.
struct Session {
  std::string provider_id;
  std::string continue_uri;
};

// A one-time code issued by the sign-in page. It is valid only with the session it was issued for.
struct CodeGrant {
  std::string session_id;
  std::string email;
};

// The state behind an MFA pending credential. `wrong` counts rejected codes, measured against
// mfa_max_attempts.
struct Pending {
  std::string email;
  std::string enrollment_id;
  int wrong = 0;
};

// `polls` counts access_token calls, including those answered slow_down. `approved_for` stays
// empty until an approval arrives from the file, the page or auto-approve.
struct Device {
  std::string user_code;
  std::int64_t created = 0;
  int polls = 0;
  std::string approved_for;
};

class IdentityService {
 public:
  IdentityService(Store& store, IdentityOptions options) : store_(store), keys_(store.dir()), options_(options) {}

  void install(httplib::Server& svr, ManagementService& m) {
    // Wraps a member handler in a lambda that captures `this`. install_identity keeps the service
    // in a static, so it outlives the server's routes.
    auto bind = [this](void (IdentityService::*f)(const httplib::Request&, httplib::Response&)) {
      return [this, f](const httplib::Request& req, httplib::Response& res) { (this->*f)(req, res); };
    };
    m.add_route(svr, "POST", "/identitytoolkit/v1/accounts:createAuthUri", "create-auth-uri",
                bind(&IdentityService::create_auth_uri));
    m.add_route(svr, "GET", "/identitytoolkit/signin", "idp-sign-in-page", bind(&IdentityService::sign_in_page));
    m.add_route(svr, "POST", "/identitytoolkit/v1/accounts:signInWithIdp", "sign-in-with-idp",
                bind(&IdentityService::sign_in_with_idp));
    m.add_route(svr, "POST", "/identitytoolkit/v2/accounts/mfaSignIn:finalize", "mfa-finalize",
                bind(&IdentityService::finalize));
    m.add_route(svr, "POST", "/github/login/device/code", "github-device-code", bind(&IdentityService::device_code));
    m.add_route(svr, "POST", "/github/login/oauth/access_token", "github-access-token",
                bind(&IdentityService::access_token));
    m.add_route(svr, "GET", "/github/login/device", "github-device-page", bind(&IdentityService::device_page));
  }

 private:
  // The scheme and authority the request was made to.
  static std::string origin(const httplib::Request& req) {
    // The Host header is used as sent; without one, only the scheme is returned.
    const std::string host = req.get_header_value("Host");
    return (req.ssl != nullptr ? "https://" : "http://") + host;
  }

  bool key_ok(const httplib::Request& req, httplib::Response& res) {
    // Compares the "key" query parameter with the built-in API key. On a mismatch it has already
    // written the 400 answer, so callers only return.
    if (req.get_param_value("key") == stelvane::resources::default_value("firebase_api_key")) return true;
    toolkit_error(res, 400, "API key not valid. Please pass a valid API key.");
    return false;
  }

  // Arrays and scalars are rejected as well as unparsable text. The 400 error is written before
  // nullopt is returned.
  static std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      toolkit_error(res, 400, "INVALID_JSON_PAYLOAD");
      return std::nullopt;
    }
    return j;
  }

  // Read from disk on every call, so users added through the command line apply to a running
  // server.
  json users() const { return read_json_file(store_.dir() / kUsersFile); }

  std::optional<json> user(const std::string& email) const {
    const json u = users();
    if (!u.contains("users") || !u["users"].contains(email)) return std::nullopt;
    return u["users"][email];
  }

  // The refresh token is random and stored nowhere. expiresIn is sent as a string of seconds.
  json tokens_for(const std::string& email) {
    json answer = {{"idToken", tokens::mint_identity_token(keys_, email)},
                   {"refreshToken", "rt-" + random_hex(16)},
                   {"expiresIn", std::to_string(tokens::kDefaultLifetime.count())},
                   {"localId", tokens::user_id_for(email)},
                   {"email", email}};
    // An account whose provider shares no address (a GitHub account with a private
    // e-mail, for one) signs in without "email".
    if (const auto u = user(email); u && u->value("no_email", false)) answer.erase("email");
    return answer;
  }

  // Tokens, or the second-factor challenge of a user with a factor.
  json sign_in_answer(const std::string& email) {
    const auto u = user(email);
    // Derived only from the user id, so it is the same on every sign-in. finalize compares the
    // client's mfaEnrollmentId against it.
    const std::string enrollment = "enr-" + tokens::user_id_for(email);
    // A TOTP factor is checked before SMS, so a user with both gets the authenticator challenge.
    if (u && u->value("totp", "") != "") {
      const std::string credential = "mpc-" + random_hex(24);
      {
        std::lock_guard g(mutex_);
        pending_[credential] = {email, enrollment, 0};
      }
      return {{"mfaPendingCredential", credential},
              {"mfaInfo", json::array({{{"mfaEnrollmentId", enrollment},
                                        {"displayName", "Authenticator app"},
                                        {"totpInfo", json::object()}}})},
              {"localId", tokens::user_id_for(email)},
              {"email", email}};
    }
    // This credential is not recorded in pending_, so finalize answers it with
    // INVALID_MFA_PENDING_CREDENTIAL.
    if (u && u->value("sms", false)) {
      return {
          {"mfaPendingCredential", "mpc-" + random_hex(24)},
          {"mfaInfo",
           json::array({{{"mfaEnrollmentId", enrollment}, {"displayName", "Phone"}, {"phoneInfo", "+1******0100"}}})},
          {"localId", tokens::user_id_for(email)},
          {"email", email}};
    }
    return tokens_for(email);
  }

  void create_auth_uri(const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req, res)) return;
    const auto body = json_body(req, res);
    if (!body) return;
    const std::string provider = body->value("providerId", "");
    const std::string continue_uri = body->value("continueUri", "");
    if (provider != "google.com" && provider != "microsoft.com" && provider != "github.com")
      return toolkit_error(res, 400, "INVALID_PROVIDER_ID");
    if (continue_uri.empty()) return toolkit_error(res, 400, "MISSING_CONTINUE_URI");
    // The session id also serves as the OAuth "state" that the sign-in page echoes back.
    const std::string session = "sess-" + random_hex(16);
    {
      std::lock_guard g(mutex_);
      sessions_[session] = {provider, continue_uri};
    }
    reply(res, 200,
          {{"sessionId", session},
           {"authUri", origin(req) + "/identitytoolkit/signin?session=" + session + "&provider=" + provider +
                           "&state=" + session}});
  }

  void sign_in_page(const httplib::Request& req, httplib::Response& res) {
    // The session is copied out under the lock, and the users file is read after the lock is
    // released.
    Session session;
    {
      std::lock_guard g(mutex_);
      const auto it = sessions_.find(req.get_param_value("session"));
      if (it == sessions_.end()) return reply(res, 400, {{"error", "unknown session"}});
      session = it->second;
    }
    const std::string sep = session.continue_uri.find('?') == std::string::npos ? "?" : "&";
    std::string target;
    // An explicit ?user= wins; otherwise the current user from users.json signs in.
    std::string email = req.has_param("user") ? req.get_param_value("user") : users().value("current", "");
    // Like a provider, every redirect carries back the state of the address.
    const std::string state = "state=" + req.get_param_value("session");
    // ?deny is checked first, so it denies even for a known user.
    if (req.has_param("deny")) {
      target = session.continue_uri + sep + state + "&error=access_denied&error_description=User+denied";
    } else if (email.empty() || !user(email)) {
      target = session.continue_uri + sep + state + "&error=access_denied&error_description=No+such+test+user";
    } else {
      // The session is not consumed here. Several codes may be issued for it, but signInWithIdp
      // erases the session after the first success, and later codes then fail with
      // INVALID_SESSION_ID.
      const std::string code = "code-" + random_hex(16);
      {
        std::lock_guard g(mutex_);
        codes_[code] = {req.get_param_value("session"), email};
      }
      target = session.continue_uri + sep + "state=" + req.get_param_value("session") + "&code=" + code;
    }
    // Every outcome, including a denial, is a redirect to continueUri; only an unknown session
    // gets a direct 400.
    res.status = 302;
    res.set_header("Location", target);
  }

  void sign_in_with_idp(const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req, res)) return;
    const auto body = json_body(req, res);
    if (!body) return;
    const std::string post_body = body->value("postBody", "");
    httplib::Params params;
    // postBody is form-encoded (for example "code=...&providerId=github.com"), so it is parsed as
    // a query string.
    httplib::detail::parse_query_text(post_body, params);
    auto param = [&](const char* name) {
      const auto it = params.find(name);
      return it == params.end() ? std::string() : it->second;
    };
    // Without a sessionId, only a GitHub access token is accepted. Such tokens are never erased,
    // so one token can sign in again and again.
    if (!body->contains("sessionId")) {
      // A GitHub access token handed over directly.
      if (param("providerId") != "github.com") return toolkit_error(res, 400, "INVALID_IDP_RESPONSE");
      std::string email;
      {
        std::lock_guard g(mutex_);
        const auto it = github_tokens_.find(param("access_token"));
        if (it == github_tokens_.end()) return toolkit_error(res, 400, "INVALID_IDP_RESPONSE : bad access token");
        email = it->second;
      }
      return reply(res, 200, sign_in_answer(email));
    }
    const std::string session_id = body->value("sessionId", "");
    std::string email;
    {
      std::lock_guard g(mutex_);
      const auto s = sessions_.find(session_id);
      if (s == sessions_.end()) return toolkit_error(res, 400, "INVALID_SESSION_ID");
      // requestUri must match continueUri exactly, character for character.
      if (s->second.continue_uri != body->value("requestUri", ""))
        return toolkit_error(res, 400, "INVALID_IDP_RESPONSE : requestUri does not match continueUri");
      const auto c = codes_.find(param("code"));
      if (c == codes_.end() || c->second.session_id != session_id)
        return toolkit_error(res, 400, "INVALID_IDP_RESPONSE : invalid code");
      email = c->second.email;
      // Erasing both the code and the session makes the code single-use.
      codes_.erase(c);
      sessions_.erase(s);
    }
    // Called after the lock is released: sign_in_answer locks mutex_ itself, and std::mutex is not
    // recursive.
    reply(res, 200, sign_in_answer(email));
  }

  void finalize(const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req, res)) return;
    const auto body = json_body(req, res);
    if (!body) return;
    const std::string credential = body->value("mfaPendingCredential", "");
    std::string code;
    if (body->contains("totpVerificationInfo") && (*body)["totpVerificationInfo"].is_object())
      code = (*body)["totpVerificationInfo"].value("verificationCode", "");
    // Held until return. Nothing called below takes mutex_; tokens_for and user() only read files.
    std::lock_guard g(mutex_);
    const auto it = pending_.find(credential);
    if (it == pending_.end()) return toolkit_error(res, 400, "INVALID_MFA_PENDING_CREDENTIAL");
    if (body->value("mfaEnrollmentId", "") != it->second.enrollment_id)
      return toolkit_error(res, 400, "MFA_ENROLLMENT_NOT_FOUND");
    const auto u = user(it->second.email);
    const std::string secret = u ? u->value("totp", "") : "";
    const std::int64_t now = now_seconds();
    bool ok = false;
    // Accepts the previous, current and next 30-second step. At now=1000, the counters are 32, 33
    // and 34 (970/30, 1000/30, 1030/30).
    if (!secret.empty())
      for (int step : {-1, 0, 1})
        if (code == totp_code(secret, now + step * 30)) ok = true;
    if (!ok) {
      // With mfa_max_attempts 5, wrong codes 1 to 4 answer INVALID_CODE. The fifth erases the
      // credential and answers TOO_MANY_ATTEMPTS_TRY_LATER, so any later try gets
      // INVALID_MFA_PENDING_CREDENTIAL.
      if (++it->second.wrong >= options_.mfa_max_attempts) {
        pending_.erase(it);
        return toolkit_error(res, 400, "TOO_MANY_ATTEMPTS_TRY_LATER");
      }
      return toolkit_error(res, 400, "INVALID_CODE");
    }
    const std::string email = it->second.email;
    pending_.erase(it);
    json answer = tokens_for(email);
    // The finalize answer carries only the token fields.
    answer.erase("localId");
    answer.erase("email");
    reply(res, 200, answer);
  }

  void device_code(const httplib::Request& req, httplib::Response& res) {
    // An unknown client_id gets a 401 here, whereas access_token answers the same case with status
    // 200.
    if (req.get_param_value("client_id") != stelvane::resources::default_value("github_client_id"))
      return reply(res, 401, {{"error", "incorrect_client_credentials"}});
    static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
    const std::string raw = random_hex(8);
    std::string user_code;
    // The result is eight letters from kLetters with a hyphen after the fourth, in the form
    // XXXX-XXXX. User codes are not checked for uniqueness.
    for (std::size_t i = 0; i < 8; ++i) {
      if (i == 4) user_code += '-';
      user_code += kLetters[static_cast<unsigned char>(raw[i]) % 20];
    }
    const std::string device = "dev-" + random_hex(20);
    {
      std::lock_guard g(mutex_);
      devices_[device] = {user_code, now_seconds(), 0, {}};
    }
    reply(res, 200,
          {{"device_code", device},
           {"user_code", user_code},
           {"verification_uri", origin(req) + "/github/login/device"},
           {"expires_in", options_.github_expires_in},
           {"interval", options_.github_interval}});
  }

  void access_token(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("client_id") != stelvane::resources::default_value("github_client_id"))
      return reply(res, 200, {{"error", "incorrect_client_credentials"}});
    if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:device_code")
      return reply(res, 200, {{"error", "unsupported_grant_type"}});
    // The approvals file is re-read on every poll, so `github approve` on the command line takes
    // effect on the next poll.
    const json approvals = read_json_file(store_.dir() / kApprovalsFile);
    std::lock_guard g(mutex_);
    const auto it = devices_.find(req.get_param_value("device_code"));
    if (it == devices_.end())
      return reply(res, 200, {{"error", "incorrect_device_code"}, {"error_description", "The device_code is wrong"}});
    Device& d = it->second;
    // Counted before any check. With github_slow_down 2, polls 1 and 2 answer slow_down and poll 3
    // goes on.
    ++d.polls;
    if (d.polls <= options_.github_slow_down)
      return reply(res, 200, {{"error", "slow_down"}, {"error_description", "Too many requests"}});
    // A configured error overrides everything except slow_down, including expiry and approval.
    if (!options_.github_error.empty()) return reply(res, 200, {{"error", options_.github_error}});
    // Age is measured from issue time, not from the first poll.
    if (now_seconds() - d.created > options_.github_expires_in) return reply(res, 200, {{"error", "expired_token"}});
    // Once set, an approval sticks even if the file changes later.
    if (d.approved_for.empty() && approvals.contains(d.user_code) && approvals[d.user_code].is_string())
      d.approved_for = approvals[d.user_code].get<std::string>();
    // Counts every poll. With github_auto_approve 3 and github_slow_down 2, the third poll
    // approves as the current user; with no current user the device stays pending.
    if (d.approved_for.empty() && options_.github_auto_approve > 0 && d.polls >= options_.github_auto_approve)
      d.approved_for = users().value("current", "");
    if (d.approved_for.empty())
      return reply(res, 200, {{"error", "authorization_pending"}, {"error_description", "Not yet approved"}});
    const std::string token = "gho_" + random_hex(18);
    github_tokens_[token] = d.approved_for;
    // The device code is erased, so any further poll gets incorrect_device_code.
    devices_.erase(it);
    reply(res, 200, {{"access_token", token}, {"token_type", "bearer"}, {"scope", "user:email"}});
  }

  void device_page(const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("user_code")) {
      const std::string current = users().value("current", "");
      std::lock_guard g(mutex_);
      // Approves every pending device whose user code matches, as the current user. The page text
      // is the same whether or not anything matched.
      for (auto& [_, d] : devices_)
        if (d.user_code == req.get_param_value("user_code") && !current.empty()) d.approved_for = current;
      return res.set_content("<html><body><p>Device approved.</p></body></html>", "text/html; charset=utf-8");
    }
    res.set_content(
        "<html><body><form method=\"get\"><input name=\"user_code\"><button>Continue</button></form></body></html>",
        "text/html; charset=utf-8");
  }

  Store& store_;
  tokens::Keyring keys_;
  IdentityOptions options_;
  // Guards all five maps below. Handlers release it before calling sign_in_answer, which takes it
  // again.
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, CodeGrant> codes_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::string> github_tokens_;
};

}  // namespace

void install_identity(httplib::Server& svr, ManagementService& management, Store& store,
                      const IdentityOptions& options) {
  // One service per server process; both listeners share it.
  static std::shared_ptr<IdentityService> service;
  // Only the first call constructs the service, so its store and options apply to every server it
  // is installed on.
  if (!service) service = std::make_shared<IdentityService>(store, options);
  service->install(svr, management);
}

void add_user(const fs::path& state, const std::string& email, const std::optional<std::string>& totp_secret, bool sms,
              bool no_email) {
  // Decoding only validates the secret: an invalid one throws before users.json is touched.
  if (totp_secret) base32_decode(*totp_secret);
  const fs::path file = state / kUsersFile;
  json j = read_json_file(file);
  json u = json::object();
  if (totp_secret) u["totp"] = *totp_secret;
  if (sms) u["sms"] = true;
  if (no_email) u["no_email"] = true;
  // Replaces any existing entry for this e-mail as a whole, dropping factors that are not given
  // again.
  j["users"][email] = u;
  j["current"] = email;
  write_json_file(file, j);
}

void approve_github(const fs::path& state, const std::string& user_code, const std::string& email) {
  const fs::path users_file = state / kUsersFile;
  // The approving user is not checked against users.json. access_token copies it as it stands.
  const std::string who = email.empty() ? read_json_file(users_file).value("current", "") : email;
  if (who.empty()) throw std::invalid_argument("no test user: add one with `user add EMAIL`");
  const fs::path file = state / kApprovalsFile;
  json j = read_json_file(file);
  j[user_code] = who;
  write_json_file(file, j);
}

std::string totp_code(const std::string& base32_secret, std::int64_t at) {
  const std::string key = base32_decode(base32_secret);
  // The counter is the count of 30-second steps since the epoch; for example, at=59 gives 1. It is
  // encoded big-endian as 8 bytes, as HOTP requires.
  std::uint64_t counter = static_cast<std::uint64_t>(at / 30);
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len) == nullptr)
    throw std::runtime_error("HMAC failed");
  // The low nibble of the last MAC byte picks an offset from 0 to 15. With SHA-1's 20 bytes,
  // offset+3 is at most 18, which stays inside the MAC.
  const int offset = mac[len - 1] & 0x0F;
  // The top bit is cleared so the 31-bit value is the same whether read as signed or unsigned.
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  char out[8];
  // Zero-padded to six digits, so a remainder of 42 prints "000042". The 8-byte buffer fits the
  // six digits and the terminator.
  std::snprintf(out, sizeof out, "%06u", binary % 1000000);
  return out;
}

}  // namespace devcloud
