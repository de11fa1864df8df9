/*
 * Checks that hashing text in memory and hashing a file give the same lowercase SHA-256 hex,
 * including a file read in several chunks, and that a file that does not exist raises Error.
 */
#include "common/digest.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "support/testutil.hpp"

namespace stelvane::common {
namespace {

using stelvane::test::TempDir;
using stelvane::test::write_file;

TEST(Digest, Sha256OfTextAndOfFiles) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempDir dir;
  const std::filesystem::path file = dir.path() / "f";
  write_file(file, "abc");
  EXPECT_EQ(sha256_file(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one 8192-byte read, not a multiple of it.
  write_file(file, std::string(20000, 'a'));
  EXPECT_EQ(sha256_file(file), "cc17faaad36649c4603dda4d8ff97cb149722af0bcac0746305a2134ad2d0b97");
  // Reading in chunks must not change the result: the 20000 bytes span two full 8192-byte reads
  // and a 3616-byte tail.
  EXPECT_EQ(sha256_file(file), sha256_hex(std::string(20000, 'a')));
  EXPECT_THROW(sha256_file(dir.path() / "missing"), Error);
}

}  // namespace
}  // namespace stelvane::common
