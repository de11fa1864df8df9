// uninstall-all through the built executable with a private home.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hook_server.hpp"
#include "support/machines.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

// The confirmation, naming the directories it cleans.
std::string prompt_of(const Sandbox& sb) {
  // Builds the exact text printed before anything is removed, from the sandbox's own paths: the
  // config file's parent directory, the data directory and bin_dir()/stelvane. Tests compare the
  // start of stdout with it, so any change to the program's wording or path choice must be made
  // here too.
  return "This will permanently remove:\n  - All hooks from all providers\n  - Configuration and team settings (" +
         sb.config_file().parent_path().string() + ")\n  - Debug logs and data directory (" + sb.data_dir().string() +
         ")\n  - The stelvane binary (" + (sb.bin_dir() / "stelvane").string() + ")\n\nAre you sure? [y/N]: ";
}
// The last stderr line of a run in which at least one step failed; such runs exit with status 1,
// while the remaining steps still run.
constexpr const char* kFailures = "Error: Uninstall had some failures. See logs for details.\n";

// A used machine whose hooks can be installed first.
struct Machine : UsedMachine {
  void install_hooks() const { ASSERT_EQ(run({"install", "-p", "claude-code,cursor"}).status, 0); }
};

// The size check comes first so the offset s.size() - tail.size() never wraps below zero. Example:
// s "abc", tail "bc" compares two characters from offset 1.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each case gets a fresh Machine, because an answer that proceeds deletes the config and data
// directories the next case starts from.
TEST(UninstallAllTest, ConfirmationAnswers) {
  struct Case {
    const char* input;
    bool proceeds;
  };
  // Upper case, surrounding blanks and a missing final newline all count as yes. An empty line, a
  // near miss such as "yess" and any other word abort, so the answer is trimmed and compared
  // whole, without regard to case.
  for (Case c : {Case{"YES\n", true}, Case{"  y \n", true}, Case{"yes", true}, Case{"n\n", false}, Case{"\n", false},
                 Case{"yess\n", false}, Case{"sure\n", false}}) {
    SCOPED_TRACE(std::string("answer ") + c.input);
    Machine m;
    // The answer goes to stdin, and without --yes the prompt comes first.
    RunResult r = m.run({"uninstall-all"}, c.input);
    // A declined answer still exits 0. Only end of input with no answer exits 1, as
    // user_files_test checks.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string kPrompt = prompt_of(m.sb);
    // rfind with position 0 can match only at offset 0, so this checks that stdout starts with the
    // prompt.
    ASSERT_EQ(r.out.rfind(kPrompt, 0), 0u) << r.out;
    if (c.proceeds) {
      EXPECT_TRUE(ends_with(r.out, "\nFull cleanup complete.\n")) << r.out;
      EXPECT_FALSE(fs::exists(m.config_dir()));
      EXPECT_FALSE(fs::exists(m.sb.data_dir()));
    } else {
      // A declined run prints exactly the prompt and "Aborted." with nothing between, so no hook
      // or file step may run before the answer is read.
      EXPECT_EQ(r.out, kPrompt + "Aborted.\n");
      EXPECT_TRUE(fs::exists(m.sb.config_file()));
      EXPECT_TRUE(fs::exists(m.sb.data_dir() / "debug" / "debug-1-ab.log"));
    }
  }
}

// --yes removes the question. The expected stdout is the whole report: a version line, one row per
// hook type with provider and type each padded to 21 columns (11 letters plus 10 spaces in the
// first row), then the binary, configuration and data lines, a blank line and the closing line.
TEST(UninstallAllTest, YesAsksNothingAndRemovesEverything) {
  Machine m;
  m.install_hooks();
  RunResult r = m.run({"uninstall-all", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Are you sure"), std::string::npos);
  const std::string expected = "stelvane " + built_version() +
                               "\n"
                               "Claude Code          PreToolUse           [SUCCESS]\n"
                               "Claude Code          UserPromptSubmit     [SUCCESS]\n"
                               "Claude Code          Stop                 [SUCCESS]\n"
                               "Cursor               preToolUse           [SUCCESS]\n"
                               "Cursor               beforeSubmitPrompt   [SUCCESS]\n"
                               "Cursor               afterAgentResponse   [SUCCESS]\n"
                               "Binary removed: " +
                               m.exe().string() +
                               "\n"
                               "Configuration removed.\n"
                               "Data directory removed (debug logs, upgrade state).\n"
                               "\nFull cleanup complete.\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(read_file(m.sb.home() / ".claude" / "settings.json").find("stelvane"), std::string::npos);
  EXPECT_EQ(read_file(m.sb.home() / ".cursor" / "hooks.json").find("stelvane"), std::string::npos);
  EXPECT_FALSE(fs::exists(m.exe()));
  EXPECT_FALSE(fs::exists(m.config_dir()));
  EXPECT_FALSE(fs::exists(m.sb.data_dir()));
  EXPECT_TRUE(fs::exists(m.sb.home() / ".claude"));
}

// Every file the program's modules write, each written by the program: the
// run's log and the upgrade's state (an automatic check forced, the release site
// out of reach), the executable and the hooks, the certificate index (a
// callback's HTTPS request with a bundle named by SSL_CERT_FILE), the
// configuration and a debug log. uninstall-all leaves nothing of the program's
// behind: a module whose file it did not know would keep its directory.
TEST(UninstallAllTest, EveryFileTheProgramWroteIsGone) {
  Machine m;
  // The fixture's data directory and config are removed first, so every file checked before
  // uninstalling was written by the program during this test.
  fs::remove_all(m.sb.data_dir());
  fs::remove(m.sb.config_file());
  // Setting the variable forces an automatic upgrade check on the next command. Running list
  // triggers it and writes the log and the upgrade state.
  m.sb.set_env("SLV_FORCE_UPGRADE", "1");
  m.sb.set_env("https_proxy", "http://127.0.0.1:9");  // the release site stays out of reach
  ASSERT_EQ(m.run({"list"}).status, 0);
  // Both variables are unset so later commands make no further upgrade attempts.
  m.sb.unset_env("SLV_FORCE_UPGRADE");
  m.sb.unset_env("https_proxy");

  const TestCa ca(m.sb.root() / "ca");
  HookServer server(HookServer::Options{HookServer::Mode::Reply, &ca});
  // The hook URL points at the local server, so the callback's HTTPS request is verified against
  // the test CA named in SSL_CERT_FILE.
  m.sb.write_config(server.base_url() + "/o1/stelvane/s3cr3t");
  m.sb.set_env("SSL_CERT_FILE", ca.ca_file.string());
  m.install_hooks();
  RunOptions event;
  event.stdin_data = R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})";
  const RunResult hook = m.sb.run_shell(m.exe().string() + " claude-callback", event);
  ASSERT_EQ(hook.status, 0) << hook.err;
  // Exactly one request proves the callback reached the server, which is what makes the program
  // build its certificate index.
  ASSERT_EQ(server.request_count(), 1u);
  ASSERT_EQ(m.run({"debug"}).status, 0);
  ASSERT_EQ(m.run({"list"}).status, 0);
  // Each file must exist before the uninstall. Without this guard, the later checks that files are
  // gone would pass even if a file had never been written.
  for (const fs::path& written : {m.sb.config_file(), m.sb.data_dir() / "stelvane.log", m.sb.upgrade_state_file(),
                                  m.sb.data_dir() / "ca-index", m.exe()})
    ASSERT_TRUE(fs::exists(written)) << written;
  ASSERT_FALSE(names_in(m.sb.data_dir() / "debug").empty());

  RunResult r = m.run({"uninstall-all", "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(m.config_dir()));
  EXPECT_FALSE(fs::exists(m.sb.data_dir()));
  // The bin directory must end up empty, not merely without the executable.
  EXPECT_EQ(names_in(m.sb.bin_dir()), std::vector<std::string>{});
  std::vector<std::string> left;
  // Scans the whole sandbox for any name containing "stelvane", which catches leftover temporary
  // or lock files anywhere. Files the program edits but does not own, such as settings.json, keep
  // their own names and are not caught.
  for (const auto& entry : fs::recursive_directory_iterator(m.sb.root()))
    if (entry.path().filename().string().find("stelvane") != std::string::npos) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(UninstallAllTest, NoHooksAndNoExecutableStillEndsClean) {
  Machine m;
  // -v is given before the subcommand, and -y is the short form of --yes.
  RunResult r = m.run({"-v", "uninstall-all", "-y"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no executable present, stdout still reports "Binary removed" and the run exits 0. An
  // absent file counts as removed; only the verbose stderr notes that it did not exist.
  EXPECT_EQ(r.out.rfind("No hooks are currently installed.\nBinary removed: " + m.exe().string() + "\n", 0), 0u)
      << r.out;
  EXPECT_TRUE(ends_with(r.out, "\nFull cleanup complete.\n"));
  EXPECT_NE(r.err.find(m.exe().string() + " doesn't exist"), std::string::npos) << r.err;
}

// Of six entries in bin, exactly three are counted and removed: the lock and the two names that
// begin with a temporary prefix. A prefix in the middle of a name, an unrelated file and a
// matching symlink all stay. The count of 3 shows that the refused link is not counted.
TEST(UninstallAllTest, UpgradeLockAndTemporaryFilesAreCounted) {
  Machine m;
  fs::create_directories(m.sb.bin_dir());
  const fs::path bin = m.sb.bin_dir();
  write_file(bin / ".stelvane.upgrade.lock", "123");
  write_file(bin / "stelvane_upgrade_0a1b2c3d", "x");
  write_file(bin / ".stelvane_new_Ab12Cd", "x");
  write_file(bin / "my_stelvane_upgrade_x", "keep");  // the prefix only in the middle
  write_file(bin / "other-tool", "keep");
  fs::path outside = m.sb.root() / "precious";
  write_file(outside, "keep");
  fs::create_symlink(outside, bin / "stelvane_upgrade_link");
  RunResult r = m.run({"-v", "uninstall-all", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nCleaned up 3 temporary file(s).\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(bin / ".stelvane.upgrade.lock"));
  EXPECT_FALSE(fs::exists(bin / "stelvane_upgrade_0a1b2c3d"));
  EXPECT_FALSE(fs::exists(bin / ".stelvane_new_Ab12Cd"));
  EXPECT_TRUE(fs::exists(bin / "my_stelvane_upgrade_x"));
  EXPECT_TRUE(fs::exists(bin / "other-tool"));
  EXPECT_TRUE(fs::is_symlink(bin / "stelvane_upgrade_link"));
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_NE(r.err.find("Refusing to remove symlink " + (bin / "stelvane_upgrade_link").string() + ": potential attack"),
            std::string::npos)
      << r.err;
}

// Each case moves the real directory aside and puts a symlink at the path the program uses, so the
// link reaches the same contents the program wrote.
TEST(UninstallAllTest, SymlinksAtTheProgramDirectoriesAreLeftAlone) {
  struct Case {
    const char* name;
    bool config_link;
  };
  for (Case c : {Case{"config directory", true}, Case{"data directory", false}}) {
    SCOPED_TRACE(c.name);
    Machine m;
    fs::path dir = c.config_link ? m.config_dir() : m.sb.data_dir();
    fs::path target = m.sb.root() / "target-dir";
    fs::rename(dir, target);
    fs::create_symlink(target, dir);
    const std::vector<std::string> inside = {c.config_link ? "config.json" : "debug/debug-1-ab.log"};
    RunResult r = m.run({"-v", "uninstall-all", "--yes"});
    // A refused directory is a failure: exit status 1 and the verdict line. The other directory is
    // still handled, as the branches below check.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, kFailures)) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir));
    for (const auto& f : inside) EXPECT_TRUE(fs::exists(target / f)) << f;
    std::string word = c.config_link ? "Config" : "Data";
    EXPECT_NE(r.err.find(word + " directory " + dir.string() + " is a symlink. Refusing to remove for safety."),
              std::string::npos)
        << r.err;
    if (c.config_link) {
      // The run goes on with the data directory.
      EXPECT_EQ(r.out.find("Configuration removed."), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Data directory removed (debug logs, upgrade state).\n"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(m.sb.data_dir()));
    } else {
      EXPECT_NE(r.out.find("Configuration removed.\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Data directory removed"), std::string::npos) << r.out;
    }
    // Any failed step suppresses the closing "Full cleanup complete." line.
    EXPECT_EQ(r.out.find("Full cleanup complete."), std::string::npos);
  }
}

// A regular file where the config directory should be is left untouched. It is still reported as
// removed with exit 0: a non-directory counts as nothing to remove, not as a failure.
TEST(UninstallAllTest, ConfigPathThatIsAFileIsKeptAndCountsAsRemoved) {
  Machine m;
  fs::remove_all(m.config_dir());
  write_file(m.config_dir(), "a file");
  // Without --verbose the configuration would be loaded for logging set-up; the
  // run must cope with the file either way.
  RunResult r = m.run({"-v", "uninstall-all", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Configuration removed.\n"), std::string::npos);
  EXPECT_EQ(read_file(m.config_dir()), "a file");
  EXPECT_NE(r.err.find("Config path " + m.config_dir().string() + " is not a directory, skipping removal"),
            std::string::npos)
      << r.err;
}

// Without -v, stderr holds only the verdict line, so the refusal's reason is printed only in
// verbose mode. The link and its target both survive.
TEST(UninstallAllTest, SymlinkAtTheExecutableIsRefused) {
  Machine m;
  fs::create_directories(m.sb.bin_dir());
  fs::path real = m.sb.root() / "real-exe";
  write_file(real, "x");
  fs::create_symlink(real, m.exe());
  RunResult r = m.run({"uninstall-all", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kFailures);
  EXPECT_TRUE(fs::is_symlink(m.exe()));
  EXPECT_TRUE(fs::exists(real));
  EXPECT_EQ(r.out.find("Binary removed"), std::string::npos) << r.out;
}

TEST(UninstallAllTest, RunningFromTheInstalledCopyDeletesItself) {
  Machine m;
  m.install_hooks();
  ASSERT_TRUE(fs::exists(m.exe()));
  RunOptions o;
  o.cwd = m.sb.home();
  // Runs the installed copy itself rather than the built executable, so the process must delete
  // the file it is running from. Stderr names this case.
  RunResult r = m.sb.run_program({m.exe().string(), "-v", "uninstall-all", "--yes"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Binary removed: " + m.exe().string() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Deleting self (running executable) at " + m.exe().string()), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(m.exe()));
  EXPECT_TRUE(ends_with(r.out, "\nFull cleanup complete.\n"));
}

}  // namespace
}  // namespace stelvane::test
