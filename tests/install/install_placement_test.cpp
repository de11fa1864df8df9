// Copying the executable into place: a failure at any step leaves the old file
// exactly as it was and no temporary file behind.

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "support/file_faults.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

// For each named step of the copy, the fault hook fails only that step with EIO; the copy must
// throw an Error whose top message names both paths and that carries at least one cause. The
// destination must keep its content "old" and its mode 0700, and must stay the only name in its
// directory, so no temporary file survives.
TEST(CopyIntoPlaceTest, FailureAtAnyStepKeepsTheOldFile) {
  for (std::string step : {"open", "create", "write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    fs::path src = dir.path() / "new-build";
    fs::path dst = dir.path() / "bin" / "stelvane";
    write_file(src, std::string(200000, 'n'));
    chmod(src.c_str(), 0755);
    fs::create_directories(dst.parent_path());
    write_file(dst, "old");
    chmod(dst.c_str(), 0700);
    // The lambda answers EIO only for the step under test and 0 for every other step name.
    FaultyFileOps faults([&](std::string_view s) { return s == step ? EIO : 0; });
    try {
      common::copy_file_into_place(src, dst);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Unable to copy " + src.string() + " to " + dst.string());
      ASSERT_FALSE(e.causes().empty());
    }
    EXPECT_EQ(read_file(dst), "old");
    EXPECT_EQ(file_mode(dst), 0700u);
    EXPECT_EQ(names_in(dst.parent_path()), std::vector<std::string>{"stelvane"});
  }
  // With no faults, copying to a new name takes both the content and the mode 0751 from the
  // source.
  TempDir dir;
  fs::path src = dir.path() / "a";
  write_file(src, "content");
  chmod(src.c_str(), 0751);
  fs::path dst = dir.path() / "b";
  common::copy_file_into_place(src, dst);
  EXPECT_EQ(read_file(dst), "content");
  EXPECT_EQ(file_mode(dst), 0751u);
  // Onto itself: the content survives.
  common::copy_file_into_place(dst, dst);
  EXPECT_EQ(read_file(dst), "content");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace stelvane::test
