// The upgrade lock between processes whose steps interleave: a contender that
// opened the lock file just before its holder released it.

#include "upgrade/lock.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/testutil.hpp"

namespace stelvane::upgrade {
namespace {

using stelvane::test::read_file;
using stelvane::test::recapture_environment;
using stelvane::test::TempDir;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("STELVANE_BIN_DIR", (tmp_.path() / "bin").c_str(), 1);
    recapture_environment();
  }
  void TearDown() override {
    unsetenv("STELVANE_BIN_DIR");
    recapture_environment();
  }
  TempDir tmp_;
};

// A releases (deleting the file, then closing it) between B's open and B's lock
// request, and C creates and locks a new file: B must not count as a holder
// beside C. Once C is gone, B's request takes the lock on the file that is there.
TEST_F(LockTest, AContenderThatOpenedAReleasedFileDoesNotHoldItBesideTheNext) {
  const fs::path path = detail::lock_file_path();
  std::optional<UpgradeLock> a = acquire_upgrade_lock();
  ASSERT_TRUE(a);
  platform::Fd b = detail::open_lock_file(path);
  a->release();
  std::optional<UpgradeLock> c = acquire_upgrade_lock();
  ASSERT_TRUE(c);
  EXPECT_FALSE(detail::lock_open_file(std::move(b), path)) << "two holders at once";

  platform::Fd late = detail::open_lock_file(path);
  c->release();
  std::optional<UpgradeLock> taken = detail::lock_open_file(std::move(late), path);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(fs::exists(path)) << "the holder's file is reachable by its name";
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
  EXPECT_FALSE(acquire_upgrade_lock());
}

}  // namespace
}  // namespace stelvane::upgrade
