#pragma once
// Signed tokens of the reference cloud: identity tokens (what a sign-in hands the
// program, and what the JWT service and the sign-up function accept) and the JWTs
// that the management routes require.
//
// Both are three base64url parts "header.claims.signature", signed with
// HMAC-SHA256 under one key kept in the state folder ("token.key", created on
// first use, owner-only), so that every process sharing the folder issues and
// accepts the same tokens. Claims:
//   identity token  {"iss","kind":"id","sub","email","iat","exp"}
//   JWT             {"iss","kind":"jwt","sub","email","oid","iat","exp"}
// where "sub" is the user id derived from the e-mail address and "oid" is one
// organization id or "-" for the user's own calls. Times are Unix seconds.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace devcloud::tokens {

inline constexpr std::chrono::seconds kDefaultLifetime{3600};
// The scope of a JWT for the user's own calls.
inline constexpr std::string_view kUserScope = "-";

// A token that is malformed, wrongly signed, of the wrong kind or expired.
class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Keyring {
 public:
  // Loads the state folder's key, creating it when there is none.
  explicit Keyring(const std::filesystem::path& state_dir);

  // A signed token carrying `claims`.
  std::string sign(const nlohmann::json& claims) const;
  // The claims of a token of `kind` ("id" or "jwt") whose signature holds and
  // whose "exp" lies in the future. Throws TokenError otherwise.
  nlohmann::json verify(std::string_view token, std::string_view kind) const;

 private:
  std::string key_;
};

// The stable user id of an e-mail address ("u" and 20 hex digits of its SHA-256).
std::string user_id_for(std::string_view email);

// An identity token for a user, valid for `lifetime` (0 or less: already expired).
std::string mint_identity_token(const Keyring& keys, std::string_view email,
                                std::chrono::seconds lifetime = kDefaultLifetime);

// A JWT for the user of verified identity claims, scoped to `oid` or "-".
std::string mint_jwt(const Keyring& keys, const nlohmann::json& identity, std::string_view oid,
                     std::chrono::seconds lifetime = kDefaultLifetime);

}  // namespace devcloud::tokens
