// The release site's release.json and its signature: whatever the site sends,
// parsing fails cleanly or gives a version and checksums, and only the text that
// was signed with the release key verifies.
//
// Input: release.json text, then optionally a NUL byte and the signature as
// hexadecimal digits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "upgrade/run.hpp"

using namespace stelvane;

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  upgrade::PublicKey public_key{};
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    fuzz::require(ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1, "keygen");
    EVP_PKEY_CTX_free(ctx);
    std::size_t len = public_key.size();
    fuzz::require(EVP_PKEY_get_raw_public_key(key, public_key.data(), &len) == 1 && len == 32, "public key");
  }
  std::string sign(std::string_view message) const {
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
    fuzz::require(ok && len == 64, "sign");
    return sig;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view hex = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  try {
    (void)upgrade::parse_release_info(text);
  } catch (const Error&) {
    // Refused with the parser's message: fine. Anything else escapes and is a finding.
  }

  if (const auto sig = common::hex_decode(hex)) {
    fuzz::require(sig->size() * 2 == hex.size(), "hex length");
    // A signature from the input is not the release key's (the key is made here).
    fuzz::require(!upgrade::verify_signature(signer.public_key, text, *sig), "forged signature accepted");
  }
  // The key's own signature verifies, and not for any other text.
  const std::string good = signer.sign(text);
  fuzz::require(upgrade::verify_signature(signer.public_key, text, good), "good signature refused");
  fuzz::require(!upgrade::verify_signature(signer.public_key, std::string(text) + "x", good),
                "signature of other text");
  std::string flipped = good;
  flipped[static_cast<std::size_t>(size) % 64] ^= 0x01;
  fuzz::require(!upgrade::verify_signature(signer.public_key, text, flipped), "altered signature accepted");
  return 0;
}
