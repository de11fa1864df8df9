// Codex: the "notify" array of config.toml, edited in the text of the file, and
// the PreToolUse hook in hooks.json beside it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistants/assistants.hpp"
#include "support/provider_fixture.hpp"

namespace stelvane::test {
namespace {

// One table-driven case for config.toml. The steps act on the notify hook, after is compared byte
// for byte, and the logged warnings must match exactly and in order.
struct CodexCase {
  std::string name;
  std::optional<std::string> before = std::nullopt;  // nullopt: no file
  // When false, ~/.codex is left absent so install must create it.
  bool directory = true;
  std::vector<std::string> steps;                   // "install" / "uninstall"
  std::optional<std::string> after = std::nullopt;  // exact text
  // Set when a step must throw. The file, if it existed, is then checked to be unchanged.
  std::optional<ExpectedError> error = std::nullopt;
  // Expanded before comparison. An empty list means no warning may be logged.
  std::vector<std::string> warnings = {};
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const CodexCase& c) { return out << c.name; }

// The file is edited as text: only the notify entry changes, everything else
// (comments, layout, number and string spellings) stays byte for byte.
const std::string kUserFile =
    "# my settings\nmodel = \"o3\" # fast\ntemperature = 0.1\n"
    "greeting = \"\"\"\n\nWelcome\n\"\"\"\nquote = \"\"\"it's '''quoted'''\"\"\"\n"
    "\"tab\tkey\" = 1\nwhen = 1979-05-27 07:32:00Z\n\n# deep thinking\n[profiles.deep]\nmodel = \"o1\"\n\n"
    "[history]\nsize = 5\n";
// This is kUserFile with the notify line inserted after the last top-level key and its blank line,
// ahead of the comment that precedes the first table.
const std::string kUserFileInstalled =
    "# my settings\nmodel = \"o3\" # fast\ntemperature = 0.1\n"
    "greeting = \"\"\"\n\nWelcome\n\"\"\"\nquote = \"\"\"it's '''quoted'''\"\"\"\n"
    "\"tab\tkey\" = 1\nwhen = 1979-05-27 07:32:00Z\n\n@NOTIFY@# deep thinking\n[profiles.deep]\nmodel = \"o1\"\n\n"
    "[history]\nsize = 5\n";

// Install cases: with no file, a header comment is written before the notify line. The line goes
// ahead of the comments before the first table, or at the end when there is no table, adding a
// missing final newline. It follows the file's CRLF line ends. A top-level notify with any other
// value is replaced where it stands, keeping its trailing comment, and is not brought back on
// uninstall. A notify whose first element is this executable counts as installed whatever follows
// it. A dotted or table notify is refused after the warning, and the file is left as it was.
const CodexCase kCases[] = {
    {.name = "MissingDirectoryIsCreated",
     .before = std::nullopt,
     .directory = false,
     .steps = {"install"},
     .after = "# Codex CLI configuration\n@NOTIFY@"},
    {.name = "CommentsAndLayoutStay",
     .before = "# my settings\nmodel = \"o3\" # fast\n\n[profiles.deep]\nmodel = \"o1\"\n\n[history]\nsize = 5\n"
               "approval_policy = \"never\"\n",
     .steps = {"install"},
     .after = "# my settings\nmodel = \"o3\" # fast\n\n@NOTIFY@[profiles.deep]\nmodel = \"o1\"\n\n[history]\nsize = 5\n"
              "approval_policy = \"never\"\n"},
    {.name = "InstallThenUninstallGivesTheSameBytes",
     .before = "# my settings\nmodel = \"o3\" # fast\n\n[profiles.deep]\nmodel = \"o1\"\n",
     .steps = {"install", "uninstall"},
     .after = "# my settings\nmodel = \"o3\" # fast\n\n[profiles.deep]\nmodel = \"o1\"\n"},
    {.name = "StringsFloatsAndQuotedKeysKeepTheirSpelling",
     .before = "@USER@",
     .steps = {"install"},
     .after = "@USERINSTALLED@"},
    {.name = "StringsFloatsAndQuotedKeysSurviveARoundTrip",
     .before = "@USER@",
     .steps = {"install", "install", "uninstall"},
     .after = "@USER@",
     .warnings = {"notify hook already exists in @FILE@"}},
    {.name = "NoTrailingNewlineAndNoTable",
     .before = "model = \"o3\"",
     .steps = {"install"},
     .after = "model = \"o3\"\n@NOTIFY@"},
    {.name = "WindowsLineEndsAreKept",
     .before = "model = \"o3\"\r\n[tui]\r\nx = 1\r\n",
     .steps = {"install"},
     .after = "model = \"o3\"\r\nnotify = [\"@EXE@\", \"codex-callback\"]\r\n[tui]\r\nx = 1\r\n"},
    {.name = "OtherNotifyProgramIsReplacedInPlaceAndNotRestored",
     .before = "notify = [\"notify-send\", \"Codex\"] # desktop\nmodel = \"o3\"\n",
     .steps = {"install", "uninstall"},
     .after = "model = \"o3\"\n",
     .warnings = {"Existing notify config found in @FILE@. It will be replaced."}},
    {.name = "ReplacedValueKeepsItsCommentAndPlace",
     .before = "model = \"o3\"\n  notify = [\n  \"notify-send\", # who\n  \"Codex\",\n] # desktop\n[tui]\n",
     .steps = {"install"},
     .after = "model = \"o3\"\n  notify = [\"@EXE@\", \"codex-callback\"] # desktop\n[tui]\n",
     .warnings = {"Existing notify config found in @FILE@. It will be replaced."}},
    {.name = "NotifyOfAnotherShapeIsReplaced",
     .before = "notify = \"x\"\n",
     .steps = {"install"},
     .after = "@NOTIFY@",
     .warnings = {"Existing notify config found in @FILE@. It will be replaced."}},
    {.name = "EmptyNotifyIsReplaced",
     .before = "notify = []\n",
     .steps = {"install"},
     .after = "@NOTIFY@",
     .warnings = {"Existing notify config found in @FILE@. It will be replaced."}},
    {.name = "SameExecutableCountsAsInstalled",
     .before = "notify = [\"@EXE@\", \"something-else\"]\n",
     .steps = {"install"},
     .after = "notify = [\"@EXE@\", \"something-else\"]\n",
     .warnings = {"notify hook already exists in @FILE@"}},
    {.name = "SecondInstallKeepsOneEntry",
     .before = std::nullopt,
     .steps = {"install", "install"},
     .after = "# Codex CLI configuration\n@NOTIFY@",
     .warnings = {"notify hook already exists in @FILE@"}},
    {.name = "UninstallRemovesNotifyWhateverFollows",
     .before = "notify = [\"/old/bin/stelvane\", \"codex-callback\", \"--x\"]\n[tui]\nx = 1\n",
     .steps = {"uninstall"},
     .after = "[tui]\nx = 1\n"},
    {.name = "UninstallRecognisesAPathWithASpace",
     .before = "# mine\nnotify = ['/home/u/my tools/bin/stelvane', 'codex-callback']\nmodel = 1\n",
     .steps = {"uninstall"},
     .after = "# mine\nmodel = 1\n"},
    {.name = "UninstallLeavesAnotherProgram",
     .before = "notify = [\"/usr/bin/stelvane-notify\"]\n",
     .steps = {"uninstall"},
     .after = "notify = [\"/usr/bin/stelvane-notify\"]\n",
     .warnings = {"notify hook not found in @FILE@"}},
    {.name = "UninstallOfMissingFileFails",
     .before = std::nullopt,
     .steps = {"uninstall"},
     .error = ExpectedError{"Unable to read @FILE@", "No such file or directory (os error 2)"}},
    {.name = "InvalidToml",
     .before = "model = \n",
     .steps = {"install"},
     .error = ExpectedError{"Unable to parse TOML in @FILE@", ""}},
    {.name = "NotifyInsideATableIsNotTheProgramsEntry",
     .before = "[tui]\nnotify = [\"x\"]\n",
     .steps = {"install", "uninstall"},
     .after = "[tui]\nnotify = [\"x\"]\n"},
    {.name = "DottedNotifyIsRefusedAndLeftAlone",
     .before = "notify.program = \"x\"\n",
     .steps = {"install"},
     .error = ExpectedError{"Unable to update @FILE@", ""},
     .warnings = {"Existing notify config found in @FILE@. It will be replaced."}},
    // notify given as a table cannot be replaced by one line: the file is refused,
    // not rewritten.
    {.name = "NotifyTableIsRefusedAndLeftAlone",
     .before = "model = 1\n[notify]\nprogram = \"x\"\n",
     .steps = {"install"},
     .error = ExpectedError{"Unable to update @FILE@", ""},
     .warnings = {"Existing notify config found in @FILE@. It will be replaced."}},
};

// Uninstall cases: the notify line is removed, whatever arguments follow, when its first element
// is a path to a program named stelvane, in either quote style and even with a space in the path.
// A notify naming stelvane-notify, or one inside [tui], stays.
class CodexFile : public ProviderEnv, public ::testing::WithParamInterface<CodexCase> {};

// Placeholders are expanded in before, after, errors and warnings. EXE and FILE are paths, NOTIFY
// is the exact line install writes, and USER and USERINSTALLED are the sample file before and
// after install.
TEST_P(CodexFile, Case) {
  const auto& c = GetParam();
  const fs::path file = home() / ".codex" / "config.toml";
  std::map<std::string, std::string> values = {{"EXE", exe().string()}, {"FILE", file.string()}};
  values["NOTIFY"] = expand("notify = [\"@EXE@\", \"codex-callback\"]\n", values);
  // This must come after NOTIFY, because kUserFileInstalled contains @NOTIFY@. USER is stored
  // unexpanded since kUserFile has no placeholders.
  values["USERINSTALLED"] = expand(kUserFileInstalled, values);
  values["USER"] = kUserFile;
  // The directory is created only when the case wants it, so MissingDirectoryIsCreated can see
  // install create it.
  if (c.directory) fs::create_directories(file.parent_path());
  if (c.before) write_file(file, expand(*c.before, values));

  // One provider runs all steps, so a second install sees the file the first one wrote.
  auto provider = create("codex");
  std::optional<Error> failure;
  // The first Error stops the remaining steps. It is kept so that success and failure cases share
  // the checks below.
  try {
    for (const auto& step : c.steps) {
      if (step == "install") {
        provider->install_hook("notify");
      } else {
        provider->uninstall_hook("notify");
      }
    }
  } catch (const Error& e) {
    failure = e;
  }
  if (c.error) {
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message(), expand(c.error->message, values));
    // An empty expected cause skips this check. Otherwise only the first cause is compared.
    if (!c.error->cause.empty()) {
      EXPECT_EQ(failure->causes().at(0), expand(c.error->cause, values));
    }
    // A failed step must leave an existing file byte for byte as it was, even though a warning was
    // logged before the refusal.
    if (c.before) {
      EXPECT_EQ(read_file(file), expand(*c.before, values));
    }
  } else {
    // The chain is streamed only when the assertion fails, that is when failure holds a value, so
    // the dereference never sees an empty optional.
    ASSERT_FALSE(failure.has_value()) << failure->chain();
  }
  if (c.after) {
    EXPECT_EQ(read_file(file), expand(*c.after, values));
  }
  std::vector<std::string> warnings = {};
  for (const auto& w : c.warnings) warnings.push_back(expand(w, values));
  // The whole list is compared, so an unexpected extra warning also fails the case.
  EXPECT_EQ(logged("warning"), warnings);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodexFile, ::testing::ValuesIn(kCases), [](const auto& p) { return p.param.name; });

class Codex : public ProviderEnv {};

// CODEX_HOME moves config.toml out of ~/.codex entirely. Listing then reports notify with matcher
// "*" and the array's elements joined by spaces, and is_own_hook recognises that entry.
TEST_F(Codex, CodexHomeHoldsTheFile) {
  const fs::path dir = root() / "codex-home";
  set_env("CODEX_HOME", dir.string());
  create("codex")->install_hook("notify");
  EXPECT_TRUE(fs::exists(dir / "config.toml"));
  EXPECT_FALSE(fs::exists(home() / ".codex"));
  const auto hooks = create("codex")->list_hooks();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].hook_type, "notify");
  EXPECT_EQ(hooks[0].matcher, "*");
  EXPECT_EQ(hooks[0].command, exe().string() + " codex-callback");
  EXPECT_TRUE(assistants::is_own_hook(hooks[0]));
}

// The command is the string elements joined by single spaces, with non-strings dropped: ["a", 1,
// "b c", ""] gives "a" + " " + "b c" + " " + "" = "a b c ". An array with no strings still lists
// one hook with an empty command. An empty array, a string notify, or no notify lists nothing.
TEST_F(Codex, ListJoinsTheStringElements) {
  const fs::path file = home() / ".codex" / "config.toml";
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"notify = [\"a\", 1, \"b c\", \"\"]", {"a b c "}},
      {"notify = [2]", {""}},
      {"notify = []", {}},
      {"notify = \"a\"", {}},
      {"model = \"x\"", {}},
  };
  for (const auto& [text, commands] : cases) {
    write_file(file, text);
    std::vector<std::string> seen;
    for (const auto& h : create("codex")->list_hooks()) seen.push_back(h.command);
    EXPECT_EQ(seen, commands) << text;
  }
}

// PreToolUse goes to hooks.json in the same directory as config.toml, in the Claude Code layout,
// with a command ending in " -". It is placed ahead of the existing /opt/lint hook. A second
// install only warns, and the file matches dump(2) of a sorted-key object.
TEST_F(Codex, PreToolUseHookGoesIntoHooksJsonBesideTheConfig) {
  const fs::path dir = root() / "codex-home";
  set_env("CODEX_HOME", dir.string());
  const fs::path hooks_json = dir / "hooks.json";
  // Another tool's hook in the same wildcard group stays, after ours.
  write_file(
      hooks_json,
      R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [{"type": "command", "command": "/opt/lint"}]}]}})");
  auto codex = create("codex");
  codex->install_hook("notify");
  codex->install_hook("PreToolUse");
  codex->install_hook("PreToolUse");
  const std::string ours = exe().string() + " codex-callback -";
  const nlohmann::json expected = {
      {"hooks",
       {{"PreToolUse",
         {{{"matcher", "*"},
           {"hooks", {{{"type", "command"}, {"command", ours}}, {{"type", "command"}, {"command", "/opt/lint"}}}}}}}}}};
  EXPECT_EQ(read_file(hooks_json), expected.dump(2));
  EXPECT_EQ(logged("warning"), std::vector<std::string>{"PreToolUse already exist in " + hooks_json.string()});

  std::vector<std::string> seen;
  // Listing combines both files: notify first, then the hooks.json entries in group order.
  for (const auto& h : codex->list_hooks()) seen.push_back(h.hook_type + "|" + h.matcher + "|" + h.command);
  EXPECT_EQ(seen, (std::vector<std::string>{"notify|*|" + exe().string() + " codex-callback", "PreToolUse|*|" + ours,
                                            "PreToolUse|*|/opt/lint"}));

  // Uninstalling the pre-tool hook leaves notify and the other tool's hook.
  codex->uninstall_hook("PreToolUse");
  seen.clear();
  for (const auto& h : codex->list_hooks()) seen.push_back(h.hook_type + "|" + h.command);
  EXPECT_EQ(seen, (std::vector<std::string>{"notify|" + exe().string() + " codex-callback", "PreToolUse|/opt/lint"}));
  codex->uninstall_hook("notify");
  fs::create_directories(dir);
  // hooks_installed is false once both notify and our PreToolUse entry are gone, although
  // /opt/lint remains in hooks.json.
  EXPECT_FALSE(assistants::find_factory("codex")->detect().hooks_installed);
}

TEST_F(Codex, WithoutHooksJsonUninstallAndListLeaveItAbsent) {
  const fs::path dir = home() / ".codex";
  write_file(dir / "config.toml", "model = \"o3\"\n");
  auto codex = create("codex");
  codex->uninstall_hook("PreToolUse");
  EXPECT_EQ(logged("warning"), std::vector<std::string>{"No hooks found in " + (dir / "hooks.json").string()});
  EXPECT_TRUE(codex->list_hooks().empty());
  EXPECT_FALSE(fs::exists(dir / "hooks.json"));
  // The pre-tool hook alone counts as installed.
  codex->install_hook("PreToolUse");
  EXPECT_TRUE(assistants::find_factory("codex")->detect().hooks_installed);
  write_file(dir / "hooks.json", "{");
  expect_error([&] { codex->list_hooks(); }, {"Unable to parse JSON data in " + (dir / "hooks.json").string(), ""});
}

// The hash Codex records when the user trusts a hook. Each expected value is the
// one Codex 0.171.0 itself computed for that definition: defaults filled in
// (async false, timeout 600), statusMessage kept, members it does not know
// (onFailure, timeoutSec) left out, the matcher only when the group has one, and
// the command's quotes, tab and non-ASCII letters spelt as in compact JSON.
TEST(CodexTrustHash, AsCodexRecordsIt) {
  using nlohmann::json;
  // Each case is a matcher group, possibly without a matcher, a handler object, and the expected
  // hash string with its sha256: prefix.
  struct Case {
    const char* name;
    json group;
    json handler;
    const char* hash;
  };
  const Case cases[] = {
      {"installed hook",
       {{"matcher", "*"}},
       {{"type", "command"}, {"command", "/tmp/cx/bin/stelvane codex-callback -"}},
       "sha256:99815af108437078b8c9cc692390739b4a66d432a3f644364651406afb7f5a64"},
      {"another executable",
       {{"matcher", "*"}},
       {{"type", "command"}, {"command", "/opt/stelvane/bin/stelvane codex-callback -"}},
       "sha256:dfa21be560c92ab7e79b04fa2de5931219f4e58aa954b73c4a4fa60b22eed9cc"},
      {"timeout and status message",
       {{"matcher", "Bash"}},
       {{"type", "command"}, {"command", "/x/a b"}, {"timeout", 30}, {"statusMessage", "checking"}},
       "sha256:07584278c7cd3d3985d957094ddd4aed104920ae916f6049aadfcb53ad55097e"},
      {"explicit default",
       {{"matcher", "Bash"}},
       {{"type", "command"}, {"command", "/x/second"}, {"async", false}},
       "sha256:b341058c11537a176554804420c9b5bc351bb84d52228eccfe0d7084de259f8d"},
      {"no matcher",
       json::object(),
       {{"type", "command"}, {"command", "/x/nomatch"}},
       "sha256:48942d71da969f325e3e08f9d999f4b57f7d63f3fd6d0333fb78124f8a65ad72"},
      {"unknown members and escapes",
       {{"matcher", ""}},
       {{"type", "command"},
        {"command", "/x/\"q\" \xc3\xbc\ttab"},
        {"onFailure", "block"},
        {"async", true},
        {"timeoutSec", 5}},
       "sha256:2a752480864df7d5f06297952d8ec3b9f9714c2aa3adb05e19d030690a3b3d01"},
  };
  // The group and the handler are passed separately. Because cases differ only in the command or
  // in single members, any change in how the hashed form is built shows up as a mismatch here.
  for (const Case& c : cases) EXPECT_EQ(assistants::codex::trust_hash(c.group, c.handler), c.hash) << c.name;
}

}  // namespace
}  // namespace stelvane::test
