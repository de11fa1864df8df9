/*
 * Issues and checks HMAC-SHA256 signed tokens in the dotted three-part form, under a key shared
 * through the state folder. Keyring loads the key once and creates it through create_key when the
 * file is missing. sign() base64url-encodes a fixed header and the claims, then appends the
 * encoded MAC of that text. verify() recomputes the MAC over everything before the last dot and
 * compares it in constant time; only after that does it parse the claims and check issuer, kind
 * and expiry. The minting functions build the two claim sets, taking the subject from user_id_for.
 */
#include "tokens.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/text.hpp"

namespace devcloud::tokens {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIssuer = "stelvane-devcloud";
// sign() always embeds these exact bytes, and verify() never reads the header back; it depends
// only on the MAC.
constexpr const char* kHeader = R"({"alg":"HS256","typ":"JWT"})";
// A 6-bit value is the index of its character in this table.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each group of three bytes into four characters and writes no '=' padding: one leftover
// byte gives two characters and two leftover bytes give three. Example: "abcd" gives four
// characters for "abc" plus two for "d", six in all.
std::string b64url(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Collects 6 bits per character and emits a byte once at least 8 bits are pending, so the spare
// bits at the end of unpadded input are dropped. Only the low 8 bits above `bits` are read, so
// bits shifted past the top of v do not matter.
std::string b64url_decode(std::string_view in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // strchr matches the table's terminator when c is '\0', so that case is rejected explicitly.
    // Any character outside the table, including '=' and '.', throws.
    if (c == '\0' || p == nullptr) throw TokenError("malformed token");
    v = (v << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// Returns the raw MAC bytes as a binary string and leaves encoding to the caller.
std::string hmac(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr)
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Trailing CR and LF are stripped, so the newline that create_key writes is not part of the key.
std::string read_key(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string key = text.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

// Writes a new key beside `file` and links it into place; whoever links first
// wins, so concurrent first uses agree on one key.
void create_key(const fs::path& file) {
  // 32 random bytes become 64 hex characters, which passes Keyring's 32-character minimum.
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), raw.size()) != 1) throw std::runtime_error("Unable to generate a token key");
  const std::string text = stelvane::common::hex_encode(raw.data(), raw.size()) + "\n";
  std::string tmpl = file.string() + ".tmp.XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("Unable to create " + tmpl + ": " + std::strerror(errno));
  // fsync runs before linking, so the name points to content that is already on disk.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // Unlike rename, link() fails with EEXIST rather than replacing an existing key, and that is how
  // the first creator wins. errno is saved before unlink can change it.
  const int linked = written ? ::link(tmpl.c_str(), file.c_str()) : -1;
  const int err = errno;
  ::unlink(tmpl.c_str());
  if (!written) throw std::runtime_error("Unable to write " + file.string());
  // EEXIST means another process created the key first. That counts as success here, and Keyring
  // then reads the winner's key.
  if (linked != 0 && err != EEXIST)
    throw std::runtime_error("Unable to create " + file.string() + ": " + std::strerror(err));
}

}  // namespace

Keyring::Keyring(const fs::path& state_dir) {
  const fs::path file = state_dir / "token.key";
  // The existence check and the creation are separate steps, but create_key tolerates losing the
  // race, so competing processes end up reading the same file.
  if (!fs::exists(file)) create_key(file);
  key_ = read_key(file);
  // The hex text itself is the HMAC key; it is never decoded to bytes.
  if (key_.size() < 32) throw std::runtime_error("The token key in " + file.string() + " is too short");
}

std::string Keyring::sign(const json& claims) const {
  const std::string body = b64url(kHeader) + "." + b64url(claims.dump());
  return body + "." + b64url(hmac(key_, body));
}

json Keyring::verify(std::string_view token, std::string_view kind) const {
  const auto first = token.find('.');
  const auto last = token.rfind('.');
  // Rejects tokens with no dot or only one. Extra dots inside the claims part make that part fail
  // to decode.
  if (first == std::string_view::npos || first == last) throw TokenError("malformed token");
  const std::string_view body = token.substr(0, last);
  // The signature is checked before the claims are decoded, so content that is not signed never
  // reaches the JSON parser.
  const std::string signature = b64url_decode(token.substr(last + 1));
  const std::string expected = hmac(key_, body);
  // Sizes are compared first because CRYPTO_memcmp needs equal lengths and compares in time that
  // does not depend on where the bytes differ.
  if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
    throw TokenError("invalid token signature");
  // With exceptions disabled, invalid JSON parses to a discarded value, which fails is_object()
  // below and becomes TokenError.
  json claims = json::parse(b64url_decode(token.substr(first + 1, last - first - 1)), nullptr, false);
  if (!claims.is_object() || claims.value("iss", "") != kIssuer) throw TokenError("malformed token");
  if (claims.value("kind", "") != kind) throw TokenError("wrong kind of token");
  // "exp" must be an integer later than the current second, so a token expiring exactly now is
  // already rejected.
  if (!claims.contains("exp") || !claims["exp"].is_number_integer() ||
      claims["exp"].get<std::int64_t>() <= now_seconds())
    throw TokenError("token expired");
  return claims;
}

std::string user_id_for(std::string_view email) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(email.data()), email.size(), digest);
  // The first 10 digest bytes give the 20 hex digits after "u". The address is hashed as given, so
  // addresses differing in letter case get different ids.
  return "u" + stelvane::common::hex_encode(digest, 10);
}

std::string mint_identity_token(const Keyring& keys, std::string_view email, std::chrono::seconds lifetime) {
  const std::int64_t now = now_seconds();
  // A lifetime of zero or less makes "exp" no later than now, which verify() rejects.
  return keys.sign({{"iss", kIssuer},
                    {"kind", "id"},
                    {"sub", user_id_for(email)},
                    {"email", email},
                    {"iat", now},
                    {"exp", now + lifetime.count()}});
}

std::string mint_jwt(const Keyring& keys, const json& identity, std::string_view oid, std::chrono::seconds lifetime) {
  const std::int64_t now = now_seconds();
  // "sub" and "email" are copied from the identity claims, and at() throws if either is missing.
  return keys.sign({{"iss", kIssuer},
                    {"kind", "jwt"},
                    {"sub", identity.at("sub")},
                    {"email", identity.at("email")},
                    {"oid", oid},
                    {"iat", now},
                    {"exp", now + lifetime.count()}});
}

}  // namespace devcloud::tokens
