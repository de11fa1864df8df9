// Directory resolution: overrides and their validation, the XDG rule, private
// modes, and the bin directory taken from the account database.
#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

TEST(PathsOverride, ValidationMessagesNameTheVariableAndValue) {
  struct Case {
    const char* var;
    const char* value;
    const char* message;  // empty: accepted
  };
  // Only ".." as a whole path component is refused. "." components, doubled slashes and a trailing
  // slash all pass, and "a..b" is an ordinary name. The empty value is refused as not absolute, so
  // its message ends right after the colon.
  const std::vector<Case> cases = {
      {"STELVANE_CONFIG_DIR", "relative/dir", "STELVANE_CONFIG_DIR must be an absolute path: relative/dir"},
      {"STELVANE_CONFIG_DIR", "", "STELVANE_CONFIG_DIR must be an absolute path: "},
      {"STELVANE_DATA_DIR", "/tmp/a/../b", "STELVANE_DATA_DIR contains parent directory references: /tmp/a/../b"},
      {"STELVANE_BIN_DIR", "/x/..", "STELVANE_BIN_DIR contains parent directory references: /x/.."},
      {"STELVANE_DATA_DIR", "/tmp/./b", ""},
      {"STELVANE_DATA_DIR", "//tmp//b/", ""},
      {"STELVANE_DATA_DIR", "/tmp/a..b", ""},
  };
  // An empty expected message means the value must be accepted. If such a case throws, the message
  // comparison fails. If a rejected case does not throw, the STREQ against "" fails.
  for (const auto& c : cases) {
    try {
      common::validate_override(c.var, c.value);
      EXPECT_STREQ(c.message, "") << c.value;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.value;
    }
  }
}

// A bad override makes the command exit with status 1, printing the validation message after
// "Error: ", instead of falling back to the default directory.
TEST(PathsOverride, InvalidOverrideFailsTheCommandInsteadOfFallingBack) {
  Sandbox sb;
  sb.set_env("STELVANE_CONFIG_DIR", "relative/dir");
  auto r = sb.run({"show-config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: STELVANE_CONFIG_DIR must be an absolute path: relative/dir\n");

  Sandbox sb2;
  sb2.set_env("STELVANE_DATA_DIR", "/tmp/a/../b");
  auto r2 = sb2.run({"show-config"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_EQ(r2.err, "Error: STELVANE_DATA_DIR contains parent directory references: /tmp/a/../b\n");
}

// Set but not UTF-8 is an error naming the variable, never the default
// directory in the user's home (which install would have written into).
TEST(PathsOverride, AnOverrideThatIsNotUtf8IsAnErrorNotTheDefault) {
  // The bytes 0xff and 0xfe never occur in UTF-8, so every override holding this path must be
  // refused.
  const std::string bytes = "/tmp/stelvane-\xff\xfe";
  for (const char* var : {"STELVANE_CONFIG_DIR", "STELVANE_DATA_DIR", "STELVANE_BIN_DIR"}) {
    SCOPED_TRACE(var);
    Sandbox sb;
    sb.set_env(var, bytes);
    const std::string message = std::string(var) + " is not valid UTF-8";
    if (std::string_view(var) == "STELVANE_BIN_DIR") {
      // doctor reports the executable's location without writing anything.
      const RunResult r = sb.run({"doctor"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
      // The absence of /.local/bin in the output shows that doctor did not report the default bin
      // directory under the home directory.
      EXPECT_EQ((r.out + r.err).find("/.local/bin"), std::string::npos) << r.out << r.err;
    } else {
      const RunResult r = sb.run({"show-configuration"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: " + message + "\n");
      // No configuration file at the sandbox's default location shows that nothing was written
      // there.
      EXPECT_FALSE(fs::exists(sb.config_file()));
    }
  }
}

// Override paths are used directly, with no stelvane subdirectory appended. Each is created with
// mode 0700 even though their common parent x did not exist beforehand.
TEST(PathsOverride, OverridesAreUsedAsTheDirectoriesThemselves) {
  Sandbox sb;
  const fs::path cfg = sb.root() / "x" / "cfg", data = sb.root() / "x" / "data";
  sb.set_env("STELVANE_CONFIG_DIR", cfg.string());
  sb.set_env("STELVANE_DATA_DIR", data.string());
  ASSERT_EQ(sb.run({"configure"}).status, 0);
  EXPECT_TRUE(fs::exists(cfg / "config.json"));
  EXPECT_TRUE(fs::exists(data / "stelvane.log"));
  EXPECT_EQ(file_mode(cfg), 0700u);
  EXPECT_EQ(file_mode(data), 0700u);
  EXPECT_FALSE(fs::exists(sb.config_file()));
}

// Before the unset calls, files land under config_home() and data_home(). After them, the
// fallbacks are home/.config and home/.local/share, each with a stelvane subdirectory.
TEST(PathsXdg, FollowsXdgVariablesElseHome) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"configure"}).status, 0);
  EXPECT_TRUE(fs::exists(sb.config_home() / "stelvane" / "config.json"));
  EXPECT_TRUE(fs::exists(sb.data_home() / "stelvane" / "stelvane.log"));

  sb.unset_env("XDG_CONFIG_HOME");
  sb.unset_env("XDG_DATA_HOME");
  ASSERT_EQ(sb.run({"configure"}).status, 0);
  EXPECT_TRUE(fs::exists(sb.home() / ".config" / "stelvane" / "config.json"));
  EXPECT_TRUE(fs::exists(sb.home() / ".local" / "share" / "stelvane" / "stelvane.log"));
}

// Only the program's own stelvane directory is tightened from 0755 to 0700. The configuration home
// above it keeps 0755.
TEST(PathsSecure, ExistingDirectoryIsMadePrivateParentsUntouched) {
  Sandbox sb;
  fs::create_directories(sb.config_home() / "stelvane");
  fs::permissions(sb.config_home(), fs::perms(0755));
  fs::permissions(sb.config_home() / "stelvane", fs::perms(0755));
  ASSERT_EQ(sb.run({"show-config"}).status, 0);
  EXPECT_EQ(file_mode(sb.config_home() / "stelvane"), 0700u);
  EXPECT_EQ(file_mode(sb.config_home()), 0755u);
}

// A regular file at the directory's path makes the command fail with status 1 rather than being
// replaced. find is used so that text after the path does not matter.
TEST(PathsSecure, FileInTheWayIsAnError) {
  Sandbox sb;
  write_file(sb.config_home() / "stelvane", "not a directory");
  auto r = sb.run({"show-config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Unable to create directory: " + (sb.config_home() / "stelvane").string()),
            std::string::npos)
      << r.err;
}

// The tests change the real process environment. TearDown removes STELVANE_BIN_DIR, restores HOME
// when it had a value, and calls recapture_environment so later tests see those values.
class BinDirTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("STELVANE_BIN_DIR");
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    recapture_environment();
  }
  // Captured when the fixture is constructed, before the test body changes HOME.
  std::optional<std::string> saved_home_ =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  TempDir tmp;
};

// Asking where the executable lives creates nothing; a caller about to write
// there gets the directory created.
TEST_F(BinDirTest, OverrideDirectoryIsCreatedOnlyForAWriter) {
  const fs::path dir = tmp.path() / "a" / "bin";
  setenv("STELVANE_BIN_DIR", dir.c_str(), 1);
  recapture_environment();
  // installed_executable_path only computes the path, so the directory a still does not exist
  // afterwards. prepare_installed_executable_path returns the same path and creates a/bin.
  EXPECT_EQ(common::installed_executable_path(), dir / "stelvane");
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));
  EXPECT_EQ(common::prepare_installed_executable_path(), dir / "stelvane");
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(BinDirTest, HomeFromTheAccountDatabaseNotFromHome) {
  unsetenv("STELVANE_BIN_DIR");
  setenv("HOME", tmp.path().c_str(), 1);
  recapture_environment();
  // The expected directory comes from getpwuid for the real user id, so pointing HOME at the
  // temporary directory must not move the bin path.
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(common::installed_executable_path(), fs::path(pw->pw_dir) / ".local" / "bin" / "stelvane");
  // The platform configuration directory still follows HOME.
  unsetenv("XDG_CONFIG_HOME");
  recapture_environment();
  // With XDG_CONFIG_HOME unset, the platform configuration directory is HOME/.config, here inside
  // the temporary directory.
  EXPECT_EQ(common::platform_config_dir(), tmp.path() / ".config");
}

}  // namespace
}  // namespace stelvane::test
