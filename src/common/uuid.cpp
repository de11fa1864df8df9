/*
 * Builds a random version-4 UUID string from 16 bytes of OpenSSL's generator.
 */
#include "common/uuid.hpp"

#include <array>

#include <openssl/rand.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace stelvane::common {

std::string uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 only on success; any other result leaves the bytes unusable.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Error("Unable to generate a random identifier");
  }
  // Byte 6's high nibble becomes 4 and byte 8's top two bits become 10, so the third group starts
  // with 4 and the fourth with 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Groups of 4, 2, 2, 2 and 6 bytes.
  return hex_encode(bytes.data(), 4) + '-' + hex_encode(bytes.data() + 4, 2) + '-' + hex_encode(bytes.data() + 6, 2) +
         '-' + hex_encode(bytes.data() + 8, 2) + '-' + hex_encode(bytes.data() + 10, 6);
}

}  // namespace stelvane::common
