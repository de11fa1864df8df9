/*
 * Computes SHA-256 through OpenSSL's EVP interface. start allocates and initialises a context held
 * by a unique_ptr that frees it, each caller feeds bytes with EVP_DigestUpdate, and finish turns
 * the digest into hex. Every failing OpenSSL call throws Error.
 */
#include "common/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/descriptor.hpp"

namespace stelvane::common {

namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Context start() {
  Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A null context and a failed init both throw; a context already allocated is still freed by its
  // owner.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("Unable to start SHA-256");
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  // EVP_MAX_MD_SIZE bounds any digest; size reports the real length, 32 bytes for SHA-256, which
  // hex_encode turns into 64 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) throw Error("Unable to compute SHA-256");
  return hex_encode(digest, size);
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  const Context ctx = start();
  if (EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1) throw Error("Unable to compute SHA-256");
  return finish(ctx.get());
}

std::string sha256_file(const std::filesystem::path& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The open is checked before the context is made, so a missing file throws without any OpenSSL
  // allocation.
  if (fd.get() < 0) throw Error::from_errno("Unable to open " + path.string() + " for checksum verification", errno);
  const Context ctx = start();
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing the checksum.
      if (errno == EINTR) continue;
      throw Error::from_errno("Unable to read " + path.string(), errno);
    }
    // Zero means end of file; an empty file gives the digest of no bytes.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) != 1) throw Error("Unable to compute SHA-256");
  }
  return finish(ctx.get());
}

}  // namespace stelvane::common
