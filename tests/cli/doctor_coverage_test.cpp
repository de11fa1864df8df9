// doctor's coverage findings per assistant and layer: hooks switched off by the
// user's or the project's settings, fail-closed switches out of step with
// fail_open, Codex's trust of the user-level hook, Gemini's folder trust, and the
// managed layer's hooks.

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/private_root.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;

// The hook endpoint is a closed loopback port: the cloud check fails fast, and
// these tests look at the other findings.
constexpr const char* kHookUrl = "https://o1.hook.localhost:1/o1/a/s";

struct Doctor {
  Sandbox sb;
  Doctor() { sb.write_config(kHookUrl); }
  RunResult run(const std::vector<std::string>& args, const fs::path& cwd) const {
    RunOptions o;
    o.cwd = cwd;
    return sb.run(args, o);
  }
  // id -> the finding, from doctor --json run in `cwd`.
  std::map<std::string, json> findings(const fs::path& cwd) const {
    RunResult r = run({"doctor", "--json"}, cwd);
    // The parsed document is kept: a range over a member of a temporary would dangle.
    const json doc = json::parse(r.out);
    std::map<std::string, json> by_id;
    for (const auto& check : doc["checks"]) by_id[check["id"]] = check;
    return by_id;
  }
};

TEST(DoctorCoverage, SettingsThatSwitchTheUsersHooksOff) {
  struct Case {
    const char* name;
    const char* assistant;  // its folder under HOME and its id
    const char* id;
    const char* file;  // relative to HOME ("~/") or to the project ("p/")
    const char* text;
  };
  const Case cases[] = {
      {"claude user", ".claude", "claude-code", "~/.claude/settings.json", R"({"disableAllHooks": true})"},
      {"claude project", ".claude", "claude-code", "p/.claude/settings.local.json", R"({"disableAllHooks": true})"},
      {"copilot project", ".copilot", "copilot", "p/.github/copilot/settings.json", R"({"disableAllHooks": true})"},
      {"copilot project via claude", ".copilot", "copilot", "p/.claude/settings.json", R"({"disableAllHooks": true})"},
      {"gemini user", ".gemini", "gemini-cli", "~/.gemini/settings.json", R"({"hooksConfig": {"enabled": false}})"},
      {"gemini project", ".gemini", "gemini-cli", "p/.gemini/settings.json", R"({"hooksConfig": {"enabled": false}})"},
      {"codex features", ".codex", "codex", "~/.codex/config.toml", "[features]\nhooks = false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doctor d;
    const fs::path project = d.sb.root() / "project";
    fs::create_directories(project / ".git");
    fs::create_directories(project / "src");
    fs::create_directories(d.sb.home() / c.assistant);
    ASSERT_EQ(d.run({"install", "-p", c.id}, project).status, 0);
    const std::string id = std::string("assistant.") + c.id + ".switched_off";
    EXPECT_EQ(d.findings(project / "src").count(id), 0u);

    const std::string rel = c.file;
    const fs::path file = (rel.starts_with("~/") ? d.sb.home() : project) / rel.substr(2);
    // Added to what the file holds (the program's own hooks may be there).
    if (fs::exists(file) && rel.ends_with(".toml")) {
      write_file(file, read_file(file) + "\n" + c.text);
    } else if (fs::exists(file)) {
      json doc = json::parse(read_file(file));
      doc.merge_patch(json::parse(c.text));
      write_file(file, doc.dump(2));
    } else {
      write_file(file, c.text);
    }
    const auto found = d.findings(project / "src");
    ASSERT_EQ(found.count(id), 1u);
    EXPECT_EQ(found.at(id)["status"], "fail");
    EXPECT_NE(found.at(id)["summary"].get<std::string>().find(file.string()), std::string::npos) << found.at(id);
    EXPECT_NE(found.at(id)["fix"].get<std::string>().find("sudo stelvane install --system"), std::string::npos);
  }
}

TEST(DoctorCoverage, FailClosedOutOfStepWithFailOpen) {
  Doctor d;
  fs::create_directories(d.sb.home() / ".claude");
  ASSERT_EQ(d.run({"install", "-p", "claude-code"}, d.sb.home()).status, 0);
  EXPECT_EQ(d.findings(d.sb.home()).count("assistant.claude-code.fail_closed"), 0u);

  // fail_open turned off behind the program's back (an edited config.json).
  d.sb.write_config(kHookUrl, /*fail_open=*/false);
  auto found = d.findings(d.sb.home());
  ASSERT_EQ(found.count("assistant.claude-code.fail_closed"), 1u);
  EXPECT_EQ(found["assistant.claude-code.fail_closed"]["fix"],
            "stelvane configure --fail-open false (as root also for the managed layer)");

  ASSERT_EQ(d.run({"configure", "--fail-open", "false"}, d.sb.home()).status, 0);
  EXPECT_EQ(d.findings(d.sb.home()).count("assistant.claude-code.fail_closed"), 0u);
}

// Codex skips a user-level hook until the user trusts it, and again once the
// hook changes: its interactive screen records, per handler position, the hash
// of the handler's definition. The records below stand for the user's click;
// the hashes are the ones Codex 0.171.0 computed for these definitions.
TEST(DoctorCoverage, CodexTrust) {
  // Codex's trusted_hash of the program's handler as install writes it, with
  // this command, and of the same handler naming another executable.
  const std::string command = "/opt/stelvane/bin/stelvane codex-callback -";
  const std::string current = "sha256:dfa21be560c92ab7e79b04fa2de5931219f4e58aa954b73c4a4fa60b22eed9cc";
  const std::string earlier = "sha256:99815af108437078b8c9cc692390739b4a66d432a3f644364651406afb7f5a64";
  const json own = {{"type", "command"}, {"command", command}};
  const json other = {{"type", "command"}, {"command", "/usr/bin/other-guard"}};
  // The program's handler alone (position 0:0), or after another tool's group
  // and handler (position 1:1).
  const json alone = {{"hooks", {{"PreToolUse", {{{"matcher", "*"}, {"hooks", {own}}}}}}}};
  const json after_others = {
      {"hooks",
       {{"PreToolUse", {{{"matcher", "Bash"}, {"hooks", {other}}}, {{"matcher", "*"}, {"hooks", {other, own}}}}}}}};
  struct Case {
    const char* name;
    const json* hooks;
    const char* position;  // the record's handler position; nullptr: no record
    std::string value;     // the TOML value of trusted_hash
    const char* summary;   // the finding's summary holds this; nullptr: no finding
  };
  const Case cases[] = {
      {"no record", &alone, nullptr, "", "Codex has not trusted the hook in "},
      {"current hash", &alone, "0:0", "\"" + current + "\"", nullptr},
      {"earlier hash", &alone, "0:0", "\"" + earlier + "\"", "Codex trusted an earlier version of the hook in "},
      {"not a hash", &alone, "0:0", "\"" + current.substr(7) + "\"", "Codex has not trusted the hook in "},
      {"not text", &alone, "0:0", "42", "Codex has not trusted the hook in "},
      {"current hash after others", &after_others, "1:1", "\"" + current + "\"", nullptr},
      {"current hash at another position", &after_others, "0:0", "\"" + current + "\"",
       "Codex has not trusted the hook in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doctor d;
    const fs::path dir = d.sb.home() / ".codex";
    fs::create_directories(dir);
    write_file(dir / "hooks.json", c.hooks->dump(2));
    std::string config = "model = \"o3\"\n";
    if (c.position != nullptr)
      config += "\n[hooks.state.\"" + (dir / "hooks.json").string() + ":pre_tool_use:" + c.position +
                "\"]\ntrusted_hash = " + c.value + "\n";
    write_file(dir / "config.toml", config);
    auto found = d.findings(d.sb.home());
    if (c.summary == nullptr) {
      EXPECT_EQ(found.count("assistant.codex.trust"), 0u);
      continue;
    }
    ASSERT_EQ(found.count("assistant.codex.trust"), 1u);
    EXPECT_EQ(found["assistant.codex.trust"]["status"], "fail");
    EXPECT_NE(found["assistant.codex.trust"]["summary"].get<std::string>().find(std::string(c.summary) +
                                                                                (dir / "hooks.json").string()),
              std::string::npos)
        << found["assistant.codex.trust"]["summary"];
    EXPECT_EQ(found["assistant.codex.trust"]["fix"],
              "start codex and choose \"Trust all and continue\", or: sudo stelvane install --system");
  }
}

TEST(DoctorCoverage, GeminiFolderTrust) {
  Doctor d;
  fs::create_directories(d.sb.home() / ".gemini");
  const fs::path project = d.sb.root() / "project";
  fs::create_directories(project / "deep");
  ASSERT_EQ(d.run({"install", "-p", "gemini-cli"}, project).status, 0);
  EXPECT_EQ(d.findings(project / "deep").count("assistant.gemini-cli.folder_trust"), 1u);
  write_file(d.sb.home() / ".gemini" / "trustedFolders.json", json{{project.string(), "TRUST_FOLDER"}}.dump());
  EXPECT_EQ(d.findings(project / "deep").count("assistant.gemini-cli.folder_trust"), 0u);
  write_file(d.sb.home() / ".gemini" / "trustedFolders.json",
             json{{project.string(), "TRUST_FOLDER"}, {(project / "deep").string(), "DO_NOT_TRUST"}}.dump());
  EXPECT_EQ(d.findings(project / "deep").count("assistant.gemini-cli.folder_trust"), 1u);
}

// The managed layer's hooks are reported, and a managed hook whose executable is
// gone fails.
TEST(DoctorCoverage, ManagedLayer) {
  Doctor d;
  PrivateRoot root(d.sb);
  if (!root.unavailable().empty()) GTEST_SKIP() << root.unavailable();
  RunOptions o;
  o.cwd = d.sb.home();
  ASSERT_EQ(root.run({"install", "--system", "-p", "claude-code"}, o).status, 0);
  auto doctor = [&] {
    const json doc = json::parse(root.run({"doctor", "--json"}, o).out);
    std::map<std::string, json> by_id;
    for (const auto& check : doc["checks"]) by_id[check["id"]] = check;
    return by_id;
  };
  auto found = doctor();
  ASSERT_EQ(found.count("assistant.claude-code.system"), 1u);
  EXPECT_EQ(found["assistant.claude-code.system"]["status"], "ok");
  EXPECT_EQ(found.count("assistant.cursor.system"), 0u);

  fs::remove(root.local_bin() / "stelvane");
  // A whiteout is not needed: the real /usr/local/bin has no stelvane.
  found = doctor();
  EXPECT_EQ(found["assistant.claude-code.system"]["status"], "fail");
  EXPECT_EQ(found["assistant.claude-code.system"]["fix"], "sudo stelvane install --system");
}

}  // namespace
}  // namespace stelvane::test
