// Whole-file replacement: modes, links, and failures that must leave no trace.
#include "common/atomic_file.hpp"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "support/file_faults.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using common::replace_file;

// Counts the entries in tmp. A count of 1 shows that no temporary file or copy was left beside the
// target.
class AtomicFileTest : public ::testing::Test {
 protected:
  size_t entries() const { return std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()); }
  TempDir tmp;
};

TEST_F(AtomicFileTest, NewFileGetsDefaultModeExistingKeepsItsMode) {
  // With umask 022 a new file is expected to get mode 0644; the previous umask is restored right
  // after.
  const mode_t old = ::umask(022);
  replace_file(tmp.path() / "new.json", "{}");
  EXPECT_EQ(file_mode(tmp.path() / "new.json"), 0644u);
  ::umask(old);

  write_file(tmp.path() / "private.json", "old");
  fs::permissions(tmp.path() / "private.json", fs::perms(0600));
  // The existing file's 0600 mode survives the replacement.
  replace_file(tmp.path() / "private.json", "new");
  EXPECT_EQ(read_file(tmp.path() / "private.json"), "new");
  EXPECT_EQ(file_mode(tmp.path() / "private.json"), 0600u);

  // An explicit mode option sets the mode of a newly created file.
  replace_file(tmp.path() / "forced", "x", {.mode = 0640});
  EXPECT_EQ(file_mode(tmp.path() / "forced"), 0640u);
}

TEST_F(AtomicFileTest, SymlinkChainIsKeptAndItsTargetReplaced) {
  fs::create_directories(tmp.path() / "dots");
  write_file(tmp.path() / "dots" / "settings.json", "old");
  fs::create_symlink("dots/settings.json", tmp.path() / "middle");
  // settings.json points absolutely to middle, which points relatively to dots/settings.json. Only
  // the final file's content changes, and both links stay links.
  fs::create_symlink(tmp.path() / "middle", tmp.path() / "settings.json");
  replace_file(tmp.path() / "settings.json", "new");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "middle"));
  EXPECT_EQ(read_file(tmp.path() / "dots" / "settings.json"), "new");
}

TEST_F(AtomicFileTest, FailuresLeaveTheOriginalAndNoTemporaryFile) {
  const fs::path target = tmp.path() / "hooks.json";
  write_file(target, "original");
  for (const char* step : {"write", "fsync", "rename"}) {
    // Only the named step fails, with EIO. After each failure the original content is intact and
    // the target is the only entry left.
    FaultyFileOps faults([step](std::string_view s) { return s == step ? EIO : 0; });
    EXPECT_THROW(replace_file(target, "replacement"), Error) << step;
    EXPECT_EQ(read_file(target), "original") << step;
    EXPECT_EQ(entries(), 1u) << step;
  }
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnErrorNamingThePath) {
  try {
    replace_file(tmp.path() / "absent" / "f.json", "x");
    FAIL();
  } catch (const Error& e) {
    // The message names the full path, and the underlying failure is kept in causes().
    EXPECT_EQ(e.message(), "Unable to write " + (tmp.path() / "absent" / "f.json").string());
    EXPECT_FALSE(e.causes().empty());
  }
}

// How an existing file is rewritten: by rename only when nobody can tell, else in
// place with a copy of the old content that goes once the write succeeded.
TEST_F(AtomicFileTest, ExistingFileIsRewrittenTheWayItAllows) {
  struct Case {
    const char* name;
    bool hard_link;
    bool dir_writable;
    bool same_inode;  // written in place
  };
  // Only a plain file in a writable directory is replaced by rename, giving a new inode. A hard
  // link, which a rename would split, or a directory reported unwritable forces a write in place.
  for (const Case& c : {Case{"plain", false, true, false}, Case{"hard link", true, true, true},
                        Case{"directory not writable", false, false, true}, Case{"both", true, false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    const fs::path backups = dir.path() / "backups";
    fs::create_directories(backups);
    write_file(target, "old");
    ::chmod(target.c_str(), 0640);
    if (c.hard_link) fs::create_hard_link(target, dir.path() / "twin");
    struct stat before {};
    ::stat(target.c_str(), &before);
    int accesses = 0;
    {
      // The second check asks whether the directory is writable.
      FaultyFileOps ops(
          [&](std::string_view s) { return s == "access" && ++accesses == 2 && !c.dir_writable ? EACCES : 0; });
      replace_file(target, "new", {.backup_dir = backups});
    }
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
    // In both ways the permission bits 0640 are kept.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    if (c.hard_link) {
      EXPECT_EQ(read_file(dir.path() / "twin"), "new");
    }
    // After success the backup directory is empty, and no writer's temporary name remains beside
    // the target.
    EXPECT_TRUE(fs::is_empty(backups));
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(common::is_leftover(e.path(), target)) << e.path();
    }
  }
}

TEST_F(AtomicFileTest, FailedInPlaceWriteKeepsTheOldContentAndNamesTheCopy) {
  const fs::path target = tmp.path() / "hooks.json";
  write_file(target, "original content");
  fs::create_hard_link(target, tmp.path() / "twin");
  int writes = 0;
  try {
    // The first write is the copy; the second, into the file itself, fails.
    FaultyFileOps ops([&](std::string_view s) { return s == "write" && ++writes == 2 ? ENOSPC : 0; });
    replace_file(target, "replacement");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Unable to write " + target.string());
    // The second cause names the copy of the old content. The copy lies beside the target with
    // mode 0600 and holds "original content", so nothing is lost when the in-place write fails.
    ASSERT_EQ(e.causes().size(), 2u);
    const std::string prefix = "the previous content is kept in ";
    ASSERT_EQ(e.causes()[1].rfind(prefix, 0), 0u) << e.causes()[1];
    const fs::path copy = e.causes()[1].substr(prefix.size());
    EXPECT_TRUE(common::is_leftover(copy, target));
    EXPECT_EQ(copy.parent_path(), tmp.path());
    EXPECT_EQ(read_file(copy), "original content");
    EXPECT_EQ(file_mode(copy), 0600u);
  }
}

TEST_F(AtomicFileTest, UnwritableFileIsRefusedUntouched) {
  const fs::path target = tmp.path() / "settings.json";
  write_file(target, "keep");
  ::chmod(target.c_str(), 0444);
  try {
    replace_file(target, "new");
    FAIL() << "no error";
  } catch (const Error& e) {
    // A read-only file is refused at open, so its content, mode 0444 and the directory listing
    // stay as they were.
    EXPECT_EQ(e.message(), "Unable to open " + target.string() + " for writing");
  }
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(file_mode(target), 0444u);
  EXPECT_EQ(entries(), 1u);
}

// Runs only as root. Owner 4321, group 4322 and the setgid bit in 02640 must all survive the
// replacement.
TEST_F(AtomicFileTest, RootKeepsTheOwnerOfAUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path target = tmp.path() / "settings.json";
  write_file(target, "old");
  ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  ::chmod(target.c_str(), 02640);
  replace_file(target, "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(read_file(target), "new");
}

TEST(LeftoverTest, OnlyTheWritersOwnNamesForThatFile) {
  const fs::path target = "/x/config.json";
  // A leftover is "." plus the file name plus "_new_" or "_old_" plus a six-character suffix, in
  // any directory. No suffix, seven characters, a missing dot, another name or another separator
  // do not match.
  EXPECT_TRUE(common::is_leftover("/y/.config.json_new_Ab12Cd", target));
  EXPECT_TRUE(common::is_leftover(".config.json_old_Ab12Cd", target));
  for (const char* other : {".config.json_new_", ".config.json_new_Ab12Cde", "config.json_new_Ab12Cd",
                            ".other.json_new_Ab12Cd", ".config.json.tmp.Ab12Cd"}) {
    EXPECT_FALSE(common::is_leftover(other, target)) << other;
  }
}

}  // namespace
}  // namespace stelvane::test
