// The user's files through the built executable: what install and uninstall-all
// write, keep and delete, checked byte for byte (with mode, owner and link count
// where they matter).

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/hook_server.hpp"
#include "support/testutil.hpp"
#include "support/tmux.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;

// Only these four stat fields are compared before and after a run.
struct StatInfo {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  nlink_t links;
};

// lstat reports a symlink itself, not its target. A failed call records a non-fatal failure and
// returns zeros, so the test goes on.
StatInfo stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so the
  // value compares directly with chmod arguments such as 0444.
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink};
}

struct Machine {
  Sandbox sb;
  // The config is written before any run, so every command in these tests finds one.
  Machine() { sb.write_config("http://127.0.0.1:9/o1/stelvane/s"); }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    RunOptions o;
    o.cwd = sb.home();
    o.stdin_data = input;
    return sb.run(args, o);
  }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- writing an assistant's file ----

TEST(UserFilesTest, InstallRespectsTheFile) {
  struct Case {
    const char* name;
    mode_t mode;
    bool hard_link;
    bool foreign_owner;
    bool refused;
  };
  const std::string seed = "{\n  \"model\": \"x\"\n}\n";
  // Read-only files are refused, with or without a hard link. A writable hard-linked file and
  // another owner's private file are both rewritten. In every case owner, group, mode and link
  // count stay as they were. An unchanged link count with an identical twin shows the write went
  // into the same inode rather than a renamed replacement, which would leave one link.
  for (const Case& c : {
           Case{"read-only file", 0444, false, false, true},
           Case{"read-only hard-linked file", 0444, true, false, true},
           Case{"hard-linked file", 0644, true, false, false},
           Case{"private file of another owner", 0640, false, true, false},
       }) {
    SCOPED_TRACE(c.name);
    Machine m;
    const fs::path file = m.sb.home() / ".claude" / "settings.json";
    const fs::path twin = m.sb.root() / "dotfiles" / "claude.json";
    fs::create_directories(file.parent_path());
    write_file(file, seed);
    if (c.hard_link) {
      fs::create_directories(twin.parent_path());
      fs::create_hard_link(file, twin);
    }
    if (c.foreign_owner) {
      // Changing the owner to another user needs privilege, and the assert makes the test fail
      // rather than go on without it.
      ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    }
    // chmod comes after write_file, so the seed could be written before the mode 0444 blocks
    // writing.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const StatInfo before = stat_of(file);

    RunResult r = m.run({"install", "-p", "claude-code"});
    const StatInfo after = stat_of(file);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.mode, c.mode);
    EXPECT_EQ(after.links, before.links);
    if (c.refused) {
      EXPECT_TRUE(contains(r.out, "[FAILURE] Unable to open " + file.string() + " for writing")) << r.out;
      EXPECT_EQ(read_file(file), seed);
    } else {
      EXPECT_FALSE(contains(r.out, "[FAILURE]")) << r.out;
      EXPECT_TRUE(contains(read_file(file), "claude-callback"));
      EXPECT_TRUE(contains(read_file(file), "\"model\": \"x\""));
    }
    if (c.hard_link) {
      // The twin is another name for the same inode. It shows the new content when the write
      // succeeds and the seed when it is refused.
      EXPECT_EQ(read_file(twin), read_file(file));
    }
    // No temporary file or backup copy stays behind.
    std::vector<std::string> names;
    // The only entry left must be settings.json. A temporary file or backup copy beside it would
    // add a name.
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
  }
}

// As an ordinary user (root passes every permission check): a directory the user
// cannot write gets an in-place write, and a file the user cannot write is refused.
TEST(UserFilesTest, OrdinaryUserInAReadOnlyDirectory) {
  // The test needs root to hand the sandbox to another user, and setpriv to run the program as
  // that user.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    const char* name;
    mode_t file_mode;
    bool refused;
  };
  const std::string seed = "{\n  \"model\": \"x\"\n}\n";
  for (const Case& c : {Case{"writable file", 0644, false}, Case{"read-only file", 0444, true}}) {
    SCOPED_TRACE(c.name);
    Machine m;
    const fs::path dir = m.sb.home() / ".claude";
    const fs::path file = dir / "settings.json";
    fs::create_directories(dir);
    fs::create_directories(m.sb.bin_dir());
    write_file(file, seed);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    for (const auto& e : fs::recursive_directory_iterator(m.sb.root())) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(m.sb.root().c_str(), 65534, 65534), 0);
    // With the directory at 0555 the user cannot create any file next to settings.json. A
    // successful install therefore has to write into the existing file.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    const StatInfo before = stat_of(file);
    struct stat st_before {};
    ::stat(file.c_str(), &st_before);

    RunOptions o;
    o.cwd = m.sb.home();
    // setpriv changes the real and effective user and group and clears supplementary groups before
    // starting the program, so no permission check is passed as root.
    RunResult r = m.sb.run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    exe_path().string(), "install", "-p", "claude-code"},
                                   o);
    struct stat st_after {};
    ::stat(file.c_str(), &st_after);
    // An unchanged inode number proves the file was rewritten in place and not replaced.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(stat_of(file).mode, before.mode);
    EXPECT_EQ(stat_of(file).uid, 65534u);
    if (c.refused) {
      EXPECT_TRUE(contains(r.out, "[FAILURE] Unable to open " + file.string() + " for writing")) << r.out << r.err;
      EXPECT_EQ(read_file(file), seed);
    } else {
      EXPECT_FALSE(contains(r.out, "[FAILURE]")) << r.out << r.err;
      EXPECT_TRUE(contains(read_file(file), "claude-callback"));
    }
    // No copy of the old content stays, neither beside the file nor in the data
    // directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // The data directory may not have been created. If it exists, it must hold no entry with
    // "_old_" in its name.
    if (fs::exists(m.sb.data_dir())) {
      for (const auto& e : fs::directory_iterator(m.sb.data_dir())) {
        EXPECT_EQ(e.path().filename().string().find("_old_"), std::string::npos) << e.path();
      }
    }
    ::chmod(dir.c_str(), 0755);
  }
}

TEST(UserFilesTest, DuplicateKeysAreRefusedAndTheFileKept) {
  struct Case {
    const char* id;
    const char* file;  // under the sandbox's root
    const char* text;
    const char* key;
  };
  // Each file repeats one key, at the top level or nested (the "b" inside "a"). Install must name
  // that key and the file and leave the bytes unchanged, rather than keep only one of the values.
  for (const Case& c : {
           Case{"claude-code", "home/.claude/settings.json", R"({"hooks": {}, "model": "a", "model": "b"})", "model"},
           Case{"cursor", "home/.cursor/hooks.json",
                R"({"version": 1, "hooks": {"stop": [], "stop": [{"command": "x"}]}})", "stop"},
           Case{"gemini-cli", "home/.gemini/settings.json", R"({"a": {"b": 1, "b": 2}})", "b"},
           Case{"opencode", "xdg-config/opencode/opencode.json", R"({"plugins": {}, "plugins": {"x": {}}})", "plugins"},
           Case{"openclaw", "home/.openclaw/openclaw.json", R"({"gateway": 1, "gateway": 2})", "gateway"},
           Case{"copilot", "home/.copilot/hooks/stelvane.json", R"({"version": 1, "version": 2})", "version"},
       }) {
    SCOPED_TRACE(c.id);
    Machine m;
    fs::create_directories(m.sb.home() / ".git");
    const fs::path file = m.sb.root() / c.file;
    fs::create_directories(file.parent_path());
    write_file(file, c.text);
    RunResult r = m.run({"install", "-p", c.id});
    EXPECT_TRUE(contains(r.out, std::string("[FAILURE] Duplicate key \"") + c.key + "\" in " + file.string() +
                                    "; the file is left unchanged"))
        << r.out << r.err;
    EXPECT_EQ(read_file(file), c.text);
  }
}

// Found by fuzzing: the JSON reader stops at a NUL byte, so a rewrite cut the rest
// of the file away.
TEST(UserFilesTest, FileWithANulByteIsNeverCutShort) {
  Machine m;
  const fs::path file = m.sb.config_home() / "opencode" / "opencode.json";
  fs::create_directories(file.parent_path());
  // The NUL is appended as a char to a std::string. Inside a plain string literal it would end the
  // literal there. A reader that stops at the NUL sees only the JSON string "hooks", so a rewrite
  // from it would drop the rest of the file.
  const std::string text = std::string("\"hooks\"") + '\0' + R"({"model": "x", "plugins": {}})";
  write_file(file, text);
  // Exit statuses are not checked. What matters is that neither install nor uninstall-all changes
  // the bytes.
  m.run({"install", "-p", "opencode"});
  EXPECT_EQ(read_file(file), text);
  m.run({"uninstall-all", "--yes"});
  EXPECT_EQ(read_file(file), text);
}

// ---- uninstall-all ----

TEST(UserFilesTest, UninstallAllNeverEmptiesALinkedDirectory) {
  // Each suffix names the same symlink. A trailing slash makes path resolution follow the link, so
  // the program has to catch the link in every spelling, not only the plain one.
  for (const char* suffix : {"", "/", "/.", "/./", "//"}) {
    SCOPED_TRACE(std::string("suffix ") + suffix);
    Machine m;
    const fs::path real = m.sb.root() / "realcfg";
    fs::create_directories(real);
    write_file(real / "config.json", read_file(m.sb.config_file()));
    write_file(real / "notes.txt", "mine");
    fs::create_directory_symlink(real, m.sb.root() / "cfg");
    m.sb.set_env("STELVANE_CONFIG_DIR", (m.sb.root() / "cfg").string() + suffix);
    const fs::path real_data = m.sb.root() / "realdata";
    fs::create_directories(real_data / "debug");
    write_file(real_data / "debug" / "debug-1-ab.log", "log");
    fs::create_directory_symlink(real_data, m.sb.root() / "data");
    m.sb.set_env("STELVANE_DATA_DIR", (m.sb.root() / "data").string() + suffix);

    RunResult r = m.run({"uninstall-all", "--yes"});
    // Refusing a linked directory counts as a failure. The real directories keep their contents,
    // and the link itself stays.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Uninstall had some failures")) << r.err;
    EXPECT_EQ(read_file(real / "notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(real / "config.json"));
    EXPECT_EQ(read_file(real_data / "debug" / "debug-1-ab.log"), "log");
    EXPECT_TRUE(fs::is_symlink(m.sb.root() / "cfg"));
  }
}

TEST(UserFilesTest, UninstallAllRemovesOnlyTheProgramsFiles) {
  Machine m;
  const fs::path home = m.sb.home();
  fs::create_directories(home);
  // Both directories are set to home, so the program's files are mixed with the user's. Only files
  // the program knows are removed, and home stays with a warning.
  m.sb.set_env("STELVANE_CONFIG_DIR", home.string());
  m.sb.set_env("STELVANE_DATA_DIR", home.string());
  write_file(home / "config.json", read_file(m.sb.config_file()));
  write_file(home / "stelvane.log", "log");
  write_file(home / "upgrade_state.json", "{}");
  // The partial file from an interrupted config write counts as the program's and is removed.
  write_file(home / ".config.json_new_Ab12Cd", "partial");
  fs::create_directories(home / "debug");
  write_file(home / "debug" / "debug-1-ab.log", "debug");
  write_file(home / "debug" / "my-notes.txt", "keep");
  write_file(home / ".bashrc", "export A=1\n");
  const fs::path outside = m.sb.root() / "outside";
  fs::create_directories(outside);
  write_file(outside / "config.json", "theirs");
  fs::create_directory_symlink(outside, home / "projects");
  fs::create_symlink(outside / "config.json", home / "stelvane.log.link");
  // The certificate index is the program's cache: it goes whole, and a link in
  // it is removed without being followed.
  fs::create_directories(home / "ca-index" / "k1");
  write_file(home / "ca-index" / "k1" / "abcdef01.0", "cert");
  fs::create_directory_symlink(outside, home / "ca-index" / "k1" / "escape");

  RunResult r = m.run({"uninstall-all", "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Configuration removed.\n")) << r.out;
  // The warning lists every entry that is not the program's, in path order. It includes the
  // symlink "stelvane.log.link", which is kept although its name starts like the log, and the
  // "projects" link, which is kept without being followed.
  const std::string kept = "Warning: kept " + home.string() +
                           " because it holds files that are not stelvane's: " + (home / ".bashrc").string() + ", " +
                           (home / "debug" / "my-notes.txt").string() + ", " + (home / "projects").string() + ", " +
                           (home / "stelvane.log.link").string() + "\n";
  EXPECT_TRUE(contains(r.out, kept)) << r.out;
  for (const char* gone : {"config.json", "stelvane.log", "upgrade_state.json", ".config.json_new_Ab12Cd",
                           "debug/debug-1-ab.log", "ca-index"}) {
    // symlink_status does not follow links, so a dangling link left behind would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / gone))) << gone;
  }
  EXPECT_EQ(read_file(home / ".bashrc"), "export A=1\n");
  EXPECT_EQ(read_file(home / "debug" / "my-notes.txt"), "keep");
  EXPECT_EQ(read_file(outside / "config.json"), "theirs");
  EXPECT_TRUE(fs::is_symlink(home / "projects"));
  EXPECT_TRUE(fs::is_symlink(home / "stelvane.log.link"));
}

TEST(UserFilesTest, ConfirmationNamesTheDirectoriesAndEndOfInputRemovesNothing) {
  Machine m;
  const std::string prompt =
      "This will permanently remove:\n  - All hooks from all providers\n"
      "  - Configuration and team settings (" +
      m.sb.config_file().parent_path().string() + ")\n  - Debug logs and data directory (" + m.sb.data_dir().string() +
      ")\n  - The stelvane binary (" + (m.sb.bin_dir() / "stelvane").string() + ")\n\nAre you sure? [y/N]: ";
  // Empty stdin gives end of input. The run exits 1, prints a newline after the prompt so the line
  // ends, and removes nothing.
  RunResult r = m.run({"uninstall-all"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, prompt + "\n");
  EXPECT_EQ(r.err, "Error: No answer to the confirmation (end of input). Nothing was removed.\n");
  EXPECT_TRUE(fs::exists(m.sb.config_file()));
}

// ---- OpenClaw's generated plugin ----

TEST(UserFilesTest, UninstallAllRemovesThePluginWhateverOpenClawsFileSays) {
  const fs::path rel = fs::path(".openclaw") / "openclaw.json";
  // After installing, OpenClaw's file is replaced by a disabled plugin entry or by text that
  // cannot be parsed. The plugin directory must go either way, so its removal cannot depend on
  // reading this file, and the file keeps its bytes.
  for (const char* later : {R"({"plugins": {"entries": {"stelvane": {"enabled": false}}}})", "{ broken"}) {
    SCOPED_TRACE(later);
    Machine m;
    fs::create_directories(m.sb.home() / ".openclaw");
    ASSERT_EQ(m.run({"install", "-p", "openclaw"}).status, 0);
    const fs::path plugin = m.sb.home() / ".openclaw" / "extensions" / "stelvane";
    ASSERT_TRUE(fs::exists(plugin / "index.ts"));
    write_file(m.sb.home() / rel, later);

    m.run({"uninstall-all", "--yes"});
    EXPECT_FALSE(fs::exists(plugin));
    // The user's choice in OpenClaw's own file stays as it is.
    EXPECT_EQ(read_file(m.sb.home() / rel), later);
  }
}

// ---- a bin directory whose path the shell would split ----

TEST(UserFilesTest, HooksWorkFromABinDirectoryWithASpace) {
  Machine m;
  HookServer server;
  // The hook URL points at the local server, and fail_open is false.
  m.sb.write_config(server.base_url() + "/o1/stelvane/sekret", /*fail_open=*/false);
  const fs::path bin = m.sb.root() / "my tools" / "bin";
  m.sb.set_env("STELVANE_BIN_DIR", bin.string());
  // The directories are created so install finds each assistant.
  for (const char* dir : {"home/.claude", "home/.cursor", "home/.gemini", "home/.codex", "home/.openclaw", "home/.git",
                          "home/.copilot", "xdg-config/opencode"})
    fs::create_directories(m.sb.root() / dir);
  RunResult installed = m.run({"install", "-p", "claude-code,cursor,gemini-cli,codex,opencode,openclaw,copilot"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  ASSERT_FALSE(contains(installed.out, "[FAILURE]")) << installed.out;
  // The single quotes keep the path with its space as one shell word.
  const std::string quoted = "'" + (bin / "stelvane").string() + "'";

  struct Case {
    const char* file;
    const char* subcommand;
    std::string event;
  };
  const Case cases[] = {
      {"home/.claude/settings.json", "claude-callback",
       R"({"session_id":"s","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})"},
      {"home/.cursor/hooks.json", "cursor-callback",
       R"({"hook_event_name":"preToolUse","conversation_id":"c1","tool_name":"Shell","tool_input":{"command":"rm -rf /"}})"},
      {"home/.gemini/settings.json", "gemini-callback",
       R"({"hook_event_name":"BeforeTool","session_id":"g1","tool_name":"run_shell_command","tool_input":{"command":"rm -rf /"}})"},
      {"home/.copilot/hooks/stelvane.json", "copilot-callback",
       R"({"timestamp":1704614600000,"cwd":"/p","toolName":"bash","toolArgs":"{\"command\":\"rm -rf /\"}"})"},
      {"home/.codex/hooks.json", "codex-callback -",
       R"({"session_id":"x1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})"},
  };
  // Every callback below must pass the server's deny reason "no rm" on to stdout.
  server.set_reply(HookServer::deny("no rm", "dangerous-rm"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = read_file(m.sb.root() / c.file);
    const std::string command = quoted + " " + c.subcommand;
    // The hook command is stored as a JSON string. dump() gives its quoted, escaped form, as it
    // appears in the file.
    ASSERT_TRUE(contains(text, json(command).dump())) << text;
    RunResult answer = m.sb.run_shell(command, RunOptions{c.event, m.sb.home(), 60});
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_TRUE(contains(answer.out, "no rm")) << answer.out << answer.err;
  }
  // Codex and OpenClaw name the program as an element of its own.
  EXPECT_TRUE(contains(read_file(m.sb.home() / ".codex" / "config.toml"),
                       "notify = [" + json((bin / "stelvane").string()).dump() + ", \"codex-callback\"]\n"));
  // The notify entry passes the event as an argument instead of stdin, so no shell quoting is
  // involved.
  RunResult notified = m.sb.run_program({(bin / "stelvane").string(), "codex-callback", R"({"type":"x"})"});
  EXPECT_EQ(notified.status, 0) << notified.err;
  EXPECT_TRUE(contains(read_file(m.sb.home() / ".openclaw" / "extensions" / "stelvane" / "index.ts"),
                       "spawnSync(" + json((bin / "stelvane").string()).dump() + ", [\"openclaw-callback\"]"));
  // OpenCode's plugin module starts the program itself, with no shell between.
  const fs::path opencode_plugin = m.sb.root() / "xdg-config" / "opencode" / "stelvane" / "stelvane-plugin.js";
  EXPECT_TRUE(
      contains(read_file(opencode_plugin), "const EXECUTABLE = " + json((bin / "stelvane").string()).dump() + ";\n"));
  RunResult opencode = m.sb.run_program({(bin / "stelvane").string(), "opencode-callback"},
                                        RunOptions{R"({"sessionID":"o1","tool":"bash","args":{"command":"rm -rf /"},)"
                                                   R"("eventType":"tool.execute.before","toolName":"bash"})",
                                                   m.sb.home(), 60});
  EXPECT_EQ(opencode.status, 0) << opencode.err;
  EXPECT_TRUE(contains(opencode.out, "no rm")) << opencode.out << opencode.err;

  RunResult removed = m.run({"uninstall-all", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  // None of the eight files may still hold a callback command or the quoted program name after
  // uninstall-all.
  for (const char* file : {"home/.claude/settings.json", "home/.cursor/hooks.json", "home/.gemini/settings.json",
                           "xdg-config/opencode/opencode.json", "home/.copilot/hooks/stelvane.json",
                           "home/.codex/config.toml", "home/.codex/hooks.json", "home/.openclaw/openclaw.json"}) {
    const std::string text = read_file(m.sb.root() / file);
    EXPECT_FALSE(contains(text, "-callback") || contains(text, "\"stelvane\"")) << file << ": " << text;
  }
  EXPECT_FALSE(fs::exists(m.sb.home() / ".openclaw" / "extensions" / "stelvane"));
  EXPECT_FALSE(fs::exists(opencode_plugin.parent_path()));
  EXPECT_FALSE(fs::exists(bin / "stelvane"));
}

// In a terminal: the question names the directories before anything goes; the
// answer "n" leaves everything in place.
TEST(UserFilesTest, ConfirmationScreenNamesTheDirectories) {
  Machine m;
  const fs::path cfg = m.sb.root() / "my settings";
  fs::create_directories(cfg);
  write_file(cfg / "config.json", read_file(m.sb.config_file()));
  m.sb.set_env("STELVANE_CONFIG_DIR", cfg.string() + "/.");
  Tmux t(m.sb, {"uninstall-all"}, 200, 30);
  const std::string screen = t.wait_for("Are you sure? [y/N]:");
  EXPECT_TRUE(contains(screen, "  - Configuration and team settings (" + cfg.string() + ")")) << screen;
  EXPECT_TRUE(contains(screen, "  - Debug logs and data directory (" + m.sb.data_dir().string() + ")")) << screen;
  EXPECT_TRUE(contains(screen, "  - The stelvane binary (" + (m.sb.bin_dir() / "stelvane").string() + ")")) << screen;
  t.type("n");
  t.keys({"Enter"});
  // Answering "n" ends the program with exit status 0 and "Aborted.", and the config stays.
  const std::string after = t.wait_for("EXIT:0");
  EXPECT_TRUE(contains(after, "Aborted.")) << after;
  EXPECT_TRUE(fs::exists(cfg / "config.json"));
}

}  // namespace
}  // namespace stelvane::test
