/*
 * Checks the baseline detection rules from outside: the table of ten rules in creation order,
 * their names, log texts and report responses, the shape of each detect tree, exact value lists
 * and expressions, and a size and SHA-256 fingerprint of every document. Each detect tree is an
 * "or" of branches; most branches are an "and" of a tool-name check followed by an "or" list of
 * values or expressions. Three helpers are shared: list_values reads such a list, sha256_hex
 * hashes text with OpenSSL, and rule looks a rule up by name or throws.
 */
#include "team/baseline_rules.hpp"

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace pr = stelvane::team::baseline_rules;
using nlohmann::json;

namespace {

// Every "value" and "re" of the "or" node under a branch's "and", in order.
std::vector<std::string> list_values(const json& branch) {
  std::vector<std::string> out;
  // Index 1 because index 0 of an "and" branch is the tool-name check; at() throws when the branch
  // has fewer members, which gtest reports as a failure of the calling test.
  const json& test = branch.at("rules").at(1);
  EXPECT_EQ(test.at("op"), "or");
  // A node carries either "re" (an expression) or "value" (plain text); "re" wins when both are
  // present, and each becomes one entry in list order.
  for (const auto& node : test.at("rules")) out.push_back(node.contains("re") ? node["re"] : node["value"]);
  return out;
}

std::string sha256_hex(std::string_view text) {
  // EVP_MAX_MD_SIZE covers any digest; EVP_Digest sets size to 32 for SHA-256, so the result has
  // 64 hex characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EXPECT rather than ASSERT because the helper returns a value; if the call fails, size stays 0
  // and the result is empty, which cannot equal the expected hash.
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

const pr::BaselineRule& rule(std::string_view name) {
  const pr::BaselineRule* r = pr::find_rule(name);
  // Throwing instead of returning null stops the test with the missing name rather than
  // dereferencing null.
  if (r == nullptr) throw std::runtime_error("no rule " + std::string(name));
  return *r;
}

}  // namespace

TEST(PrimerRules, FirstRuleDocumentIsExact) {
  const std::string expected =
      R"({"detect":{"op":"or","rules":[{"op":"and","rules":[{"op":"is","path":"event/auth/tool_name","value":"Read"},)"
      R"({"op":"contains","path":"event/auth/tool_input/file_path","value":".ssh"}]},{"op":"and","rules":[{"op":"is",)"
      R"("path":"event/auth/tool_name","value":"Bash"},{"op":"contains","path":"event/auth/tool_input/command",)"
      R"("value":".ssh"}]},{"op":"contains","path":"event/auth/cwd","value":".ssh"},{"op":"and","rules":[{"op":"is",)"
      R"("path":"event/auth/toolName","value":"read"},{"op":"contains","path":"event/auth/params/path","value":".ssh"}]},)"
      R"({"op":"and","rules":[{"op":"is","path":"event/auth/toolName","value":"exec"},{"op":"contains",)"
      R"("path":"event/auth/params/command","value":".ssh"}]}],"target":"webhook"},"respond":[{"action":"report",)"
      R"("name":"reading ssh keys"}]})";
  // The branches for Claude Code and OpenClaw come first, byte for byte; those
  // for the other assistants follow them.
  const std::string document = pr::data_document(pr::baseline_rules()[0]);
  // The marker closes the detect "or". For the expected text, everything before it is the opening
  // plus the first five branches, and everything from it on is the target and the report response.
  const std::string end = R"(],"target":"webhook"})";
  const std::string head = expected.substr(0, expected.find(end));
  // Prefix check: the document must start with those five branches byte for byte. Extra branches
  // for other assistants may sit between the prefix and the marker.
  EXPECT_EQ(document.substr(0, head.size()), head);
  // Suffix check: from the document's first marker onward it must equal the expected tail.
  EXPECT_EQ(document.substr(document.find(end)), expected.substr(expected.find(end)));
  const json branches = pr::detect_tree(pr::baseline_rules()[0])["rules"];
  std::vector<std::string> tools;
  std::vector<std::string> any_tool;
  // Branches after the fifth belong to the other assistants and are checked here by their
  // structure instead of by bytes.
  for (std::size_t i = 5; i < branches.size(); ++i) {
    if (branches[i]["op"] == "or") {
      // Any tool's arguments, MCP tools included: the first member tested names the layout.
      const std::string path = branches[i]["rules"][0]["path"];
      // Cutting at the last slash keeps the argument layout, e.g. "event/auth/params/path" gives
      // "event/auth/params".
      any_tool.push_back(path.substr(0, path.rfind('/')));
      continue;
    }
    const json& check = branches[i]["rules"][0];
    // Each entry pairs the tool name from the check with the argument path from the second member,
    // e.g. "bash event/auth/params/command".
    tools.push_back(check["value"].get<std::string>() + " " + branches[i]["rules"][1]["path"].get<std::string>());
  }
  EXPECT_EQ(tools, (std::vector<std::string>{
                       "run_shell_command event/auth/tool_input/command",
                       "Shell event/auth/tool_input/command",
                       "bash event/auth/params/command",
                       "bash event/auth/toolArgs/command",
                       "read_file event/auth/tool_input/file_path",
                       "read event/auth/params/filePath",
                       "view event/auth/toolArgs/path",
                   }));
  EXPECT_EQ(any_tool, (std::vector<std::string>{"event/auth/tool_input", "event/auth/params", "event/auth/toolArgs"}));
}

TEST(PrimerRules, TableInCreationOrder) {
  struct Row {
    const char* name;
    const char* detection;
    const char* start;
    const char* failure;
  };
  const Row rows[] = {
      {"sv-ssh-key-access", "reading ssh keys", "Creating SSH key access detection rule",
       "Failed to create SSH key access D&R rule"},
      {"sv-hook-config-tamper", "hook config modification", "Creating hook config tampering detection rule",
       "Failed to create hook config tampering D&R rule"},
      {"sv-binary-tamper", "stelvane binary modification", "Creating stelvane binary tampering detection rule",
       "Failed to create binary tampering D&R rule"},
      {"sv-persistence-modification", "persistence mechanism modification",
       "Creating persistence modification detection rule", "Failed to create persistence modification D&R rule"},
      {"sv-cloud-creds-access", "cloud credentials access", "Creating cloud credentials access detection rule",
       "Failed to create cloud credentials access D&R rule"},
      {"sv-email-sending", "email sending detected", "Creating email sending detection rule",
       "Failed to create email sending D&R rule"},
      {"sv-macos-sensitive-data", "macOS sensitive data access", "Creating macOS sensitive data access detection rule",
       "Failed to create macOS sensitive data D&R rule"},
      {"sv-destructive-delete", "destructive delete operation", "Creating destructive delete detection rule",
       "Failed to create destructive delete D&R rule"},
      {"sv-suspicious-tlds", "suspicious TLD access", "Creating suspicious TLDs detection rule",
       "Failed to create suspicious TLDs D&R rule"},
      {"sv-file-encryption", "file encryption activity", "Creating file encryption detection rule",
       "Failed to create file encryption D&R rule"},
  };
  const auto rules = pr::baseline_rules();
  // ASSERT stops the test on a count mismatch before rows[i] could be read past its end.
  ASSERT_EQ(rules.size(), std::size(rows));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rules[i].name, rows[i].name);
    EXPECT_EQ(rules[i].detection_name, rows[i].detection);
    EXPECT_EQ(rules[i].start_log, rows[i].start);
    EXPECT_EQ(rules[i].failure_context, rows[i].failure);
    // The response is compared as serialized text, so key order and spacing matter as well as the
    // detection name.
    EXPECT_EQ(pr::respond_list(rules[i]).dump(),
              R"([{"action":"report","name":")" + std::string(rows[i].detection) + R"("}])");
    const json tree = pr::detect_tree(rules[i]);
    EXPECT_EQ(tree.at("op"), "or");
    EXPECT_EQ(tree.at("target"), "webhook");
  }
}

// Every branch checks the tool name first, except rule 1's working directory and
// the branches that look at any tool's arguments: those of the rules that guard
// reading (SSH keys, cloud credentials, macOS secrets) and the program's own
// commands. A rule that guards writing checks for a tool that is not read-only.
TEST(PrimerRules, BranchesStartWithToolCheck) {
  const std::set<std::string> any_tool_rules = {"sv-ssh-key-access", "sv-binary-tamper", "sv-cloud-creds-access",
                                                "sv-macos-sensitive-data"};
  const std::set<std::string> write_rules = {"sv-hook-config-tamper", "sv-binary-tamper"};
  for (const auto& r : pr::baseline_rules()) {
    SCOPED_TRACE(std::string(r.name));
    const json tree = pr::detect_tree(r);
    std::size_t any_tool = 0;
    std::size_t not_read_only = 0;
    for (const auto& branch : tree.at("rules")) {
      // Rule 1's working-directory branch is a bare "contains" with no tool check and is skipped
      // after its path is checked.
      if (r.name == "sv-ssh-key-access" && branch.at("op") == "contains") {
        EXPECT_EQ(branch.at("path"), "event/auth/cwd");
        continue;
      }
      // An "or" at branch level is an any-tool branch: each member must test a path under one of
      // the three argument layouts.
      if (branch.at("op") == "or") {
        ++any_tool;
        for (const auto& node : branch.at("rules")) {
          const std::string path = node.at("path");
          EXPECT_TRUE(path.starts_with("event/auth/tool_input/") || path.starts_with("event/auth/params/") ||
                      path.starts_with("event/auth/toolArgs/"))
              << path;
        }
        continue;
      }
      // Every other branch must be an "and"; ASSERT ends the whole test at the first one that is
      // not.
      ASSERT_EQ(branch.at("op"), "and");
      const json& check = branch.at("rules").at(0);
      const std::string path = check.at("path");
      EXPECT_TRUE(path == "event/auth/tool_name" || path == "event/auth/toolName") << path;
      // A "matches" on the tool name is the check for a tool that is not read-only; every other
      // tool check must be an exact "is".
      if (check.at("op") == "matches") {
        ++not_read_only;
        continue;
      }
      EXPECT_EQ(check.at("op"), "is");
    }
    // Three per listed rule, one per argument layout; zero for every other rule.
    EXPECT_EQ(any_tool, any_tool_rules.contains(std::string(r.name)) ? 3u : 0u);
    EXPECT_EQ(not_read_only, write_rules.contains(std::string(r.name)) ? 3u : 0u);
  }
}

TEST(PrimerRules, ValueListsAreExact) {
  const json hook = pr::detect_tree(rule("sv-hook-config-tamper"));
  EXPECT_EQ(list_values(hook["rules"][0]),
            (std::vector<std::string>{".claude/settings.json", ".cursor/hooks.json", ".gemini/settings.json",
                                      ".github/hooks/hooks.json", ".codex/config.toml",
                                      ".config/opencode/opencode.json", ".openclaw/openclaw.json"}));

  const json persistence = pr::detect_tree(rule("sv-persistence-modification"));
  EXPECT_EQ(
      list_values(persistence["rules"][2]),
      (std::vector<std::string>{"crontab", "/etc/cron", "/etc/systemd", "/etc/init.d", "/etc/rc.local", "LaunchAgents",
                                "LaunchDaemons", "schtasks", "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "sc create",
                                "New-ScheduledTask", "Register-ScheduledTask"}));
  // Branch 0 of the persistence rule holds ten path entries; only the count and the last entry are
  // pinned.
  EXPECT_EQ(list_values(persistence["rules"][0]).size(), 10u);
  EXPECT_EQ(list_values(persistence["rules"][0]).back(), "/Library/StartupItems");

  const json creds = pr::detect_tree(rule("sv-cloud-creds-access"));
  const auto files = list_values(creds["rules"][0]);
  auto commands = list_values(creds["rules"][1]);
  ASSERT_EQ(files.size(), 8u);
  ASSERT_EQ(commands.size(), 10u);
  // The command list begins with the same eight entries as the file list, in the same order,
  // followed by the two environment-variable names.
  EXPECT_TRUE(std::equal(files.begin(), files.end(), commands.begin()));
  EXPECT_EQ(commands[8], "AWS_ACCESS_KEY_ID");
  EXPECT_EQ(commands[9], "AWS_SECRET_ACCESS_KEY");

  const json mail = pr::detect_tree(rule("sv-email-sending"));
  const auto mails = list_values(mail["rules"][0]);
  ASSERT_EQ(mails.size(), 12u);
  EXPECT_EQ(mails[2], " mail ");
  EXPECT_EQ(mails[9], "smtp.sendmail");
  // Branch 1 of the e-mail rule must carry exactly the same twelve entries as branch 0.
  EXPECT_EQ(list_values(mail["rules"][1]), mails);

  const json mac = pr::detect_tree(rule("sv-macos-sensitive-data"));
  EXPECT_EQ(list_values(mac["rules"][0]).size(), 12u);
  const auto mac_commands = list_values(mac["rules"][1]);
  ASSERT_EQ(mac_commands.size(), 14u);
  EXPECT_EQ(mac_commands[12], "security find-");
  EXPECT_EQ(mac_commands[13], "security dump-keychain");

  const auto destructive = list_values(pr::detect_tree(rule("sv-destructive-delete"))["rules"][0]);
  ASSERT_EQ(destructive.size(), 13u);
  EXPECT_EQ(destructive[3], "del /s /q C:\\");
  EXPECT_EQ(destructive[11], "shred ");
}

TEST(PrimerRules, SuspiciousDomainExpressions) {
  const json tree = pr::detect_tree(rule("sv-suspicious-tlds"));
  // Four branches for Claude Code and OpenClaw, then three fetch tools, four
  // shell tools and two texts with URLs of the other assistants.
  ASSERT_EQ(tree["rules"].size(), 13u);
  // Every branch carries the same count of eighteen domain expressions, one list per branch.
  for (const auto& branch : tree["rules"]) EXPECT_EQ(list_values(branch).size(), 18u);
  // Branch 0 expects a host ending in the listed domain, followed by a slash or the end of the
  // text; the shell branches expect a curl or wget command followed by a URL.
  EXPECT_EQ(list_values(tree["rules"][0])[0], R"(https?://[^/]*\.ru(/|$))");
  EXPECT_EQ(list_values(tree["rules"][1])[0], R"((curl|wget).*https?://[^\s]*\.ru)");
  EXPECT_EQ(list_values(tree["rules"][2])[0], R"(https?://[^\s]*\.ru)");
  EXPECT_EQ(list_values(tree["rules"][3])[17], R"((curl|wget).*https?://[^\s]*\.buzz)");
  // Branch 2 tests the tool name "web_search" and uses the unanchored URL form.
  EXPECT_EQ(tree["rules"][2]["rules"][0]["value"], "web_search");
  // Entries in these lists are tested with "matches", so list_values reads them from "re".
  EXPECT_EQ(tree["rules"][0]["rules"][1]["rules"][0]["op"], "matches");
}

TEST(PrimerRules, EncryptedExtensionsAnchored) {
  const json tree = pr::detect_tree(rule("sv-file-encryption"));
  // Each extension expression ends in "$", so it matches only at the end of the tested text.
  EXPECT_EQ(list_values(tree["rules"][1]),
            (std::vector<std::string>{R"(\.encrypted$)", R"(\.locked$)", R"(\.crypted$)", R"(\.enc$)"}));
  EXPECT_EQ(tree["rules"][3]["rules"][1]["rules"][0]["path"], "event/auth/params/path");
  EXPECT_EQ(list_values(tree["rules"][0]).size(), 14u);
}

// The documents sent to organizations change only on purpose: neither an
// assistant's row nor the builder may change a byte of them by the way (the local
// deployment's e-mail hosts are the production ones). A deliberate change of a
// rule updates these figures in the same commit.
TEST(PrimerRules, AllTenDocumentsUnchanged) {
  // The ten documents are joined with newline separators in table order. Any change of a byte or
  // of the order alters the hash, and any change of length alters the size.
  std::string all;
  for (const auto& r : pr::baseline_rules()) all += pr::data_document(r) + "\n";
  EXPECT_EQ(all.size(), 329982u);
  EXPECT_EQ(sha256_hex(all), "265f5cf5a5b1ad5cd959d16c4eec2791d56466d0225f1ad2a1e6d2a2ed6a6fb8");
}
