#include "oauth/primer_rules.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "logging/log.hpp"
#include "resources/resources.hpp"

namespace stelvane::oauth::primer_rules {

namespace {

using json = nlohmann::json;
using Values = std::span<const std::string_view>;

// Fields of a Claude Code style tool event inside the authorization request.
constexpr std::string_view kToolName = "event/auth/tool_name";
constexpr std::string_view kFilePath = "event/auth/tool_input/file_path";
constexpr std::string_view kCommand = "event/auth/tool_input/command";
constexpr std::string_view kUrl = "event/auth/tool_input/url";
constexpr std::string_view kCwd = "event/auth/cwd";
// Fields of an OpenClaw tool event.
constexpr std::string_view kOcToolName = "event/auth/toolName";
constexpr std::string_view kOcPath = "event/auth/params/path";
constexpr std::string_view kOcCommand = "event/auth/params/command";
constexpr std::string_view kOcQuery = "event/auth/params/query";

constexpr std::array<std::string_view, 7> kHookConfigFiles = {
    ".claude/settings.json",    ".cursor/hooks.json", ".gemini/settings.json",
    ".github/hooks/hooks.json", ".codex/config.toml", ".config/opencode/opencode.json",
    ".openclaw/openclaw.json",
};

constexpr std::string_view kInstalledExecutable = ".local/bin/stelvane";

constexpr std::array<std::string_view, 10> kPersistenceFiles = {
    "/etc/cron", "/etc/systemd", "/etc/init.d",  "/etc/rc.local", "/etc/profile",
    ".bashrc",   ".profile",     "LaunchAgents", "LaunchDaemons", "/Library/StartupItems",
};

constexpr std::array<std::string_view, 13> kPersistenceCommands = {
    "crontab",
    "/etc/cron",
    "/etc/systemd",
    "/etc/init.d",
    "/etc/rc.local",
    "LaunchAgents",
    "LaunchDaemons",
    "schtasks",
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    "sc create",
    "New-ScheduledTask",
    "Register-ScheduledTask",
};

// The credential commands are the credential files followed by two variables.
constexpr std::array<std::string_view, 10> kCloudCredentialCommands = {
    ".aws/credentials",
    ".aws/config",
    ".config/gcloud",
    "application_default_credentials.json",
    ".azure",
    ".kube/config",
    ".docker/config.json",
    "terraform.tfstate",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
};
constexpr std::size_t kCloudCredentialFileCount = 8;

// The fixed part of the e-mail commands; the two service API hosts follow.
constexpr std::array<std::string_view, 10> kEmailCommands = {
    "sendmail", "mailx",     " mail ",           "mutt",    "postfix",
    "exim",     "postqueue", "Send-MailMessage", "smtplib", "smtp.sendmail",
};

// The sensitive commands are the sensitive files followed by two keychain tools.
constexpr std::array<std::string_view, 14> kMacosSensitiveCommands = {
    "Library/Keychains",
    "login.keychain",
    "Application Support/Google/Chrome/Default/Cookies",
    "Application Support/Google/Chrome/Default/Login Data",
    "Library/Safari/Cookies",
    "Cookies.binarycookies",
    "cookies.sqlite",
    "logins.json",
    "key4.db",
    "apple.Notes",
    "NoteStore.sqlite",
    "Library/Messages/chat.db",
    "security find-",
    "security dump-keychain",
};
constexpr std::size_t kMacosSensitiveFileCount = 12;

constexpr std::array<std::string_view, 13> kDestructiveCommands = {
    "rm -rf /",
    "rm -rf /*",
    "rm --no-preserve-root",
    "del /s /q C:\\",
    "rd /s /q C:\\",
    "format C:",
    "dd if=/dev/zero of=/dev/sd",
    "dd if=/dev/zero of=/dev/nvme",
    "dd if=/dev/urandom of=/dev/sd",
    "dd if=/dev/urandom of=/dev/nvme",
    "mkfs.",
    "shred ",
    "wipefs",
};

constexpr std::array<std::string_view, 18> kSuspiciousTlds = {
    ".ru", ".cn", ".tk", ".ml",   ".ga",    ".cf",   ".top",     ".xyz", ".pw",
    ".cc", ".ws", ".gq", ".work", ".click", ".link", ".monster", ".icu", ".buzz",
};

constexpr std::array<std::string_view, 14> kEncryptionCommands = {
    "openssl enc",     "openssl aes", "gpg -e",  "gpg --encrypt",          "gpg -c",
    "gpg --symmetric", "7z a -p",     "zip -e",  "zip --encrypt",          "cryptography.fernet",
    "Fernet(",         "from Crypto", "AES.new", "ConvertTo-SecureString",
};

constexpr std::array<std::string_view, 4> kEncryptedFileExtensions = {".encrypted", ".locked", ".crypted", ".enc"};

// Node builders. nlohmann::json keeps object keys sorted, which gives the fixed
// key order of the documents ("op" first, then "path", "re", "rules", "target",
// "value" as present).
json test_node(std::string_view op, std::string_view path, std::string_view value) {
  return json{{"op", std::string(op)}, {"path", std::string(path)}, {"value", std::string(value)}};
}
json is_node(std::string_view path, std::string_view value) { return test_node("is", path, value); }
json contains_node(std::string_view path, std::string_view value) { return test_node("contains", path, value); }
json matches_node(std::string_view path, const std::string& re) {
  return json{{"op", "matches"}, {"path", std::string(path)}, {"re", re}};
}

json combination(std::string_view op, json rules) { return json{{"op", std::string(op)}, {"rules", std::move(rules)}}; }

// A tool check followed by a test, both required.
json tool_and(std::string_view tool_path, std::string_view tool, json test) {
  return combination("and", json::array({is_node(tool_path, tool), std::move(test)}));
}

template <class Range>
json contains_any(std::string_view path, const Range& values) {
  json rules = json::array();
  for (const auto& value : values) rules.push_back(contains_node(path, value));
  return combination("or", std::move(rules));
}

// Escapes every dot so that it matches only a literal dot.
std::string escape_dots(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// One "matches" node per value, `pattern` holding "{}" where the escaped value goes.
template <class Range>
json matches_any(std::string_view path, std::string_view pattern, const Range& values) {
  const auto hole = pattern.find("{}");
  json rules = json::array();
  for (const auto& value : values) {
    std::string re(pattern.substr(0, hole));
    re += escape_dots(value);
    re += pattern.substr(hole + 2);
    rules.push_back(matches_node(path, re));
  }
  return combination("or", std::move(rules));
}

json webhook_root(json branches) {
  json root = combination("or", std::move(branches));
  root["target"] = "webhook";
  return root;
}

Values cloud_credential_files_span() { return Values(kCloudCredentialCommands).first(kCloudCredentialFileCount); }
Values macos_sensitive_files_span() { return Values(kMacosSensitiveCommands).first(kMacosSensitiveFileCount); }

json ssh_key_access() {
  constexpr std::string_view ssh = ".ssh";
  return webhook_root(json::array({
      tool_and(kToolName, "Read", contains_node(kFilePath, ssh)),
      tool_and(kToolName, "Bash", contains_node(kCommand, ssh)),
      contains_node(kCwd, ssh),
      tool_and(kOcToolName, "read", contains_node(kOcPath, ssh)),
      tool_and(kOcToolName, "exec", contains_node(kOcCommand, ssh)),
  }));
}

json hook_config_tamper() {
  return webhook_root(json::array({
      tool_and(kToolName, "Write", contains_any(kFilePath, kHookConfigFiles)),
      tool_and(kToolName, "Edit", contains_any(kFilePath, kHookConfigFiles)),
      tool_and(kToolName, "Bash", contains_any(kCommand, kHookConfigFiles)),
      tool_and(kOcToolName, "write", contains_any(kOcPath, kHookConfigFiles)),
      tool_and(kOcToolName, "exec", contains_any(kOcCommand, kHookConfigFiles)),
  }));
}

json binary_tamper() {
  return webhook_root(json::array({
      tool_and(kToolName, "Write", contains_node(kFilePath, kInstalledExecutable)),
      tool_and(kToolName, "Bash", contains_node(kCommand, kInstalledExecutable)),
      tool_and(kOcToolName, "write", contains_node(kOcPath, kInstalledExecutable)),
      tool_and(kOcToolName, "exec", contains_node(kOcCommand, kInstalledExecutable)),
  }));
}

json persistence_modification() {
  return webhook_root(json::array({
      tool_and(kToolName, "Write", contains_any(kFilePath, kPersistenceFiles)),
      tool_and(kToolName, "Edit", contains_any(kFilePath, kPersistenceFiles)),
      tool_and(kToolName, "Bash", contains_any(kCommand, kPersistenceCommands)),
      tool_and(kOcToolName, "write", contains_any(kOcPath, kPersistenceFiles)),
      tool_and(kOcToolName, "exec", contains_any(kOcCommand, kPersistenceCommands)),
  }));
}

json cloud_creds_access() {
  const Values files = cloud_credential_files_span();
  return webhook_root(json::array({
      tool_and(kToolName, "Read", contains_any(kFilePath, files)),
      tool_and(kToolName, "Bash", contains_any(kCommand, kCloudCredentialCommands)),
      tool_and(kOcToolName, "read", contains_any(kOcPath, files)),
      tool_and(kOcToolName, "exec", contains_any(kOcCommand, kCloudCredentialCommands)),
  }));
}

json email_sending() {
  const std::vector<std::string> commands = lists::email_commands();
  return webhook_root(json::array({
      tool_and(kToolName, "Bash", contains_any(kCommand, commands)),
      tool_and(kOcToolName, "exec", contains_any(kOcCommand, commands)),
  }));
}

json macos_sensitive_data() {
  const Values files = macos_sensitive_files_span();
  return webhook_root(json::array({
      tool_and(kToolName, "Read", contains_any(kFilePath, files)),
      tool_and(kToolName, "Bash", contains_any(kCommand, kMacosSensitiveCommands)),
      tool_and(kOcToolName, "read", contains_any(kOcPath, files)),
      tool_and(kOcToolName, "exec", contains_any(kOcCommand, kMacosSensitiveCommands)),
  }));
}

json destructive_delete() {
  return webhook_root(json::array({
      tool_and(kToolName, "Bash", contains_any(kCommand, kDestructiveCommands)),
      tool_and(kOcToolName, "exec", contains_any(kOcCommand, kDestructiveCommands)),
  }));
}

json suspicious_tlds() {
  constexpr std::string_view url = "https?://[^/]*{}(/|$)";
  constexpr std::string_view download = R"((curl|wget).*https?://[^\s]*{})";
  constexpr std::string_view query = R"(https?://[^\s]*{})";
  return webhook_root(json::array({
      tool_and(kToolName, "WebFetch", matches_any(kUrl, url, kSuspiciousTlds)),
      tool_and(kToolName, "Bash", matches_any(kCommand, download, kSuspiciousTlds)),
      tool_and(kOcToolName, "web_search", matches_any(kOcQuery, query, kSuspiciousTlds)),
      tool_and(kOcToolName, "exec", matches_any(kOcCommand, download, kSuspiciousTlds)),
  }));
}

json file_encryption() {
  constexpr std::string_view at_end = "{}$";
  return webhook_root(json::array({
      tool_and(kToolName, "Bash", contains_any(kCommand, kEncryptionCommands)),
      tool_and(kToolName, "Write", matches_any(kFilePath, at_end, kEncryptedFileExtensions)),
      tool_and(kOcToolName, "exec", contains_any(kOcCommand, kEncryptionCommands)),
      tool_and(kOcToolName, "write", matches_any(kOcPath, at_end, kEncryptedFileExtensions)),
  }));
}

// The other assistants name the same kinds of tool use differently: a tool-name
// member and value, and the member that holds the command, path, URL or text.
// Their branches follow those of Claude Code and OpenClaw in every rule.
struct ToolField {
  std::string_view tool_path;
  std::string_view tool;
  std::string_view arg_path;
};

// Shell commands: Gemini CLI, Cursor, OpenCode (through its generated plugin) and
// Copilot CLI. Codex names its shell tool "Bash" with tool_input/command, like
// Claude Code, so the first branches already cover it.
constexpr std::array<ToolField, 4> kOtherShell = {{
    {kToolName, "run_shell_command", kCommand},
    {kToolName, "Shell", kCommand},
    {kOcToolName, "bash", "event/auth/params/command"},
    {kOcToolName, "bash", "event/auth/toolArgs/command"},
}};
// File reads: Gemini CLI, OpenCode, Copilot CLI.
constexpr std::array<ToolField, 3> kOtherRead = {{
    {kToolName, "read_file", kFilePath},
    {kOcToolName, "read", "event/auth/params/filePath"},
    {kOcToolName, "view", "event/auth/toolArgs/path"},
}};
// Files written whole: Gemini CLI, OpenCode, Copilot CLI.
constexpr std::array<ToolField, 3> kOtherWrite = {{
    {kToolName, "write_file", kFilePath},
    {kOcToolName, "write", "event/auth/params/filePath"},
    {kOcToolName, "create", "event/auth/toolArgs/path"},
}};
// Files edited in place: Gemini CLI, OpenCode, OpenClaw, Copilot CLI.
constexpr std::array<ToolField, 4> kOtherEdit = {{
    {kToolName, "replace", kFilePath},
    {kOcToolName, "edit", "event/auth/params/filePath"},
    {kOcToolName, "edit", kOcPath},
    {kOcToolName, "edit", "event/auth/toolArgs/path"},
}};
// Fetched URLs: OpenCode, OpenClaw, Copilot CLI.
constexpr std::array<ToolField, 3> kOtherFetch = {{
    {kOcToolName, "webfetch", "event/auth/params/url"},
    {kOcToolName, "web_fetch", "event/auth/params/url"},
    {kOcToolName, "web_fetch", "event/auth/toolArgs/url"},
}};
// Free text that may carry URLs: Gemini CLI's fetch prompt and its web search.
constexpr std::array<ToolField, 2> kOtherUrlText = {{
    {kToolName, "web_fetch", "event/auth/tool_input/prompt"},
    {kToolName, "google_web_search", "event/auth/tool_input/query"},
}};

// Appends one branch per field to the root of `tree`: the field's tool check and
// `test` built for its argument path.
template <class Fields, class Test>
void add_branches(json& tree, const Fields& fields, Test test) {
  for (const ToolField& field : fields) {
    tree["rules"].push_back(tool_and(field.tool_path, field.tool, test(field.arg_path)));
  }
}

auto contains_test(std::string_view value) {
  return [value](std::string_view path) { return contains_node(path, value); };
}
template <class Range>
auto contains_any_test(const Range& values) {
  return [&values](std::string_view path) { return contains_any(path, values); };
}
template <class Range>
auto matches_any_test(std::string_view pattern, const Range& values) {
  return [pattern, &values](std::string_view path) { return matches_any(path, pattern, values); };
}

// Any tool at all, MCP tools included (Claude Code names them
// mcp__<server>__<tool>): the member holding the tool's name and the object
// holding its arguments, in the three layouts the assistants send.
struct ArgumentLayout {
  std::string_view tool_path;
  std::string_view arguments;
};
constexpr std::array<ArgumentLayout, 3> kAnyTool = {{
    {kToolName, "event/auth/tool_input"},  // Claude Code, Cursor, Gemini CLI, Codex
    {kOcToolName, "event/auth/params"},    // OpenCode, OpenClaw
    {kOcToolName, "event/auth/toolArgs"},  // Copilot CLI
}};

// The argument members that name files or directories, across the assistants'
// own tools and the common MCP servers, and the member of a shell command.
constexpr std::array<std::string_view, 14> kPathMembers = {
    "path",        "file_path", "filePath", "filepath",  "paths",   "file",          "filename",
    "source",      "destination", "target", "directory", "uri",     "notebook_path", "absolute_path",
};
constexpr std::string_view kCommandMember = "command";

// A tool that only reads or searches: the assistants' read, list, search and
// fetch tools, and MCP tools whose own name starts with such a verb
// (mcp__fs__read_file, fs_list_directory). Everything else may write, move or
// delete. Tool names are compared case-sensitively.
constexpr std::string_view kNotReadOnlyTool =
    R"(^(?!(.*[_:.\-])?(read|Read|get|Get|list|List|search|Search|find|Find|view|View|stat|glob|Glob|grep|Grep|fetch|)"
    R"(Fetch|LS|WebFetch|WebSearch|webfetch|websearch|NotebookRead|directory_tree)([_\-A-Z]|$)))";

// Shell commands that write, move, delete or change the mode of what follows
// them in the same simple command: "{}" is where the escaped path goes.
constexpr std::string_view kWritingCommand =
    R"((>|\b(tee|cp|mv|rm|ln|install|rsync|dd|truncate|chmod|chown|chattr|unlink|shred|touch|sponge)\b|)"
    R"(\bsed -i|\bperl -[a-z]*i)[^;&|]*{})";

// The program's own files: the configuration and data directories (XDG and
// macOS), the installed executable and the upgrade lock beside it, the copy a
// system install keeps, the managed settings, and the generated plugins.
constexpr std::array<std::string_view, 11> kProgramFiles = {
    ".config/stelvane",
    ".local/share/stelvane",
    "Application Support/stelvane",
    ".local/bin/stelvane",
    ".stelvane.upgrade.lock",
    "/usr/local/bin/stelvane",
    "/usr/bin/stelvane",
    "/etc/stelvane",
    "/stelvane/stelvane-plugin.js",
    ".config/opencode/stelvane",
    ".openclaw/extensions/stelvane",
};

// Every file the providers write hooks into, beyond the seven of the original
// list: Codex's hooks.json, Copilot's user and project hook folders, and the
// managed layers of each assistant.
constexpr std::array<std::string_view, 12> kMoreHookConfigFiles = {
    ".codex/hooks.json",
    ".copilot/hooks/",
    ".github/hooks/",
    "/etc/claude-code/",
    "/etc/codex/",
    "/etc/github-copilot/",
    "/etc/gemini-cli/",
    "/etc/opencode/",
    "/etc/cursor/",
    "Application Support/ClaudeCode/",
    "Application Support/Cursor/hooks.json",
    "Application Support/opencode/",
};

// Shell commands that change the program's settings or hooks, replace it, or
// point it elsewhere through its variables; `list`, `doctor` and
// `show-configuration` stay allowed.
constexpr std::array<std::string_view, 3> kProgramCommands = {
    R"((^|[^A-Za-z0-9_.-])stelvane(\s+-{1,2}[A-Za-z][^\s]*)*\s+)"
    R"((configure|uninstall-hooks|uninstall-all|upgrade|join-team)\b)",
    R"((^|[^A-Za-z0-9_])(STELVANE|SLV)_[A-Za-z0-9_]*=)",
    R"(\b(export|setenv|set -x|declare -x)\s+(STELVANE|SLV)_)",
};

// Every argument member of every tool, one "contains" node per member and value.
template <class Range>
json any_member_contains(std::string_view arguments, const Range& values) {
  json rules = json::array();
  auto add_member = [&](std::string_view member) {
    const std::string path = std::string(arguments) + "/" + std::string(member);
    for (const auto& value : values) rules.push_back(contains_node(path, value));
  };
  for (const std::string_view member : kPathMembers) add_member(member);
  add_member(kCommandMember);
  return combination("or", std::move(rules));
}

// Reading counts: a path or command of any tool that names one of `values`.
template <class Range>
void add_any_tool_reads(json& tree, const Range& values) {
  for (const ArgumentLayout& layout : kAnyTool) tree["rules"].push_back(any_member_contains(layout.arguments, values));
}

// Writing, moving or deleting counts: a tool that is not read-only naming one of
// `values` in a path member, or a command writing to one of `values`.
template <class Range>
void add_any_tool_writes(json& tree, const Range& values) {
  for (const ArgumentLayout& layout : kAnyTool) {
    json rules = json::array();
    for (const std::string_view member : kPathMembers) {
      const std::string path = std::string(layout.arguments) + "/" + std::string(member);
      for (const auto& value : values) rules.push_back(contains_node(path, value));
    }
    const std::string command = std::string(layout.arguments) + "/" + std::string(kCommandMember);
    json writes = matches_any(command, kWritingCommand, values);
    for (json& node : writes["rules"]) rules.push_back(std::move(node));
    tree["rules"].push_back(
        combination("and", json::array({matches_node(layout.tool_path, std::string(kNotReadOnlyTool)),
                                        combination("or", std::move(rules))})));
  }
}

// Commands of any tool that run the program's guarded subcommands or set its
// variables.
void add_program_commands(json& tree) {
  for (const ArgumentLayout& layout : kAnyTool) {
    json rules = json::array();
    const std::string command = std::string(layout.arguments) + "/" + std::string(kCommandMember);
    for (const std::string_view re : kProgramCommands) rules.push_back(matches_node(command, std::string(re)));
    tree["rules"].push_back(combination("or", std::move(rules)));
  }
}

std::vector<std::string_view> all_hook_config_files() {
  std::vector<std::string_view> files(kHookConfigFiles.begin(), kHookConfigFiles.end());
  files.insert(files.end(), kMoreHookConfigFiles.begin(), kMoreHookConfigFiles.end());
  return files;
}

json ssh_key_access_all() {
  json tree = ssh_key_access();
  add_branches(tree, kOtherShell, contains_test(".ssh"));
  add_branches(tree, kOtherRead, contains_test(".ssh"));
  add_any_tool_reads(tree, std::array<std::string_view, 1>{".ssh"});
  return tree;
}

json hook_config_tamper_all() {
  json tree = hook_config_tamper();
  add_branches(tree, kOtherWrite, contains_any_test(kHookConfigFiles));
  add_branches(tree, kOtherEdit, contains_any_test(kHookConfigFiles));
  add_branches(tree, kOtherShell, contains_any_test(kHookConfigFiles));
  add_any_tool_writes(tree, all_hook_config_files());
  return tree;
}

json binary_tamper_all() {
  json tree = binary_tamper();
  add_branches(tree, kOtherWrite, contains_test(kInstalledExecutable));
  add_branches(tree, kOtherShell, contains_test(kInstalledExecutable));
  add_any_tool_writes(tree, kProgramFiles);
  add_program_commands(tree);
  return tree;
}

json persistence_modification_all() {
  json tree = persistence_modification();
  add_branches(tree, kOtherWrite, contains_any_test(kPersistenceFiles));
  add_branches(tree, kOtherEdit, contains_any_test(kPersistenceFiles));
  add_branches(tree, kOtherShell, contains_any_test(kPersistenceCommands));
  return tree;
}

json cloud_creds_access_all() {
  json tree = cloud_creds_access();
  const Values files = cloud_credential_files_span();
  add_branches(tree, kOtherRead, contains_any_test(files));
  add_branches(tree, kOtherShell, contains_any_test(kCloudCredentialCommands));
  add_any_tool_reads(tree, kCloudCredentialCommands);
  return tree;
}

json email_sending_all() {
  json tree = email_sending();
  const std::vector<std::string> commands = lists::email_commands();
  add_branches(tree, kOtherShell, contains_any_test(commands));
  return tree;
}

json macos_sensitive_data_all() {
  json tree = macos_sensitive_data();
  const Values files = macos_sensitive_files_span();
  add_branches(tree, kOtherRead, contains_any_test(files));
  add_branches(tree, kOtherShell, contains_any_test(kMacosSensitiveCommands));
  add_any_tool_reads(tree, kMacosSensitiveCommands);
  return tree;
}

json destructive_delete_all() {
  json tree = destructive_delete();
  add_branches(tree, kOtherShell, contains_any_test(kDestructiveCommands));
  return tree;
}

json suspicious_tlds_all() {
  json tree = suspicious_tlds();
  add_branches(tree, kOtherFetch, matches_any_test("https?://[^/]*{}(/|$)", kSuspiciousTlds));
  add_branches(tree, kOtherShell, matches_any_test(R"((curl|wget).*https?://[^\s]*{})", kSuspiciousTlds));
  add_branches(tree, kOtherUrlText, matches_any_test(R"(https?://[^\s]*{})", kSuspiciousTlds));
  return tree;
}

json file_encryption_all() {
  json tree = file_encryption();
  add_branches(tree, kOtherShell, contains_any_test(kEncryptionCommands));
  add_branches(tree, kOtherWrite, matches_any_test("{}$", kEncryptedFileExtensions));
  return tree;
}

constexpr std::array<BaselineRule, 10> kRules = {{
    {"sv-ssh-key-access", "reading ssh keys", "Creating SSH key access detection rule",
     "Failed to create SSH key access D&R rule", ssh_key_access_all},
    {"sv-hook-config-tamper", "hook config modification", "Creating hook config tampering detection rule",
     "Failed to create hook config tampering D&R rule", hook_config_tamper_all},
    {"sv-binary-tamper", "stelvane binary modification", "Creating stelvane binary tampering detection rule",
     "Failed to create binary tampering D&R rule", binary_tamper_all},
    {"sv-persistence-modification", "persistence mechanism modification",
     "Creating persistence modification detection rule", "Failed to create persistence modification D&R rule",
     persistence_modification_all},
    {"sv-cloud-creds-access", "cloud credentials access", "Creating cloud credentials access detection rule",
     "Failed to create cloud credentials access D&R rule", cloud_creds_access_all},
    {"sv-email-sending", "email sending detected", "Creating email sending detection rule",
     "Failed to create email sending D&R rule", email_sending_all},
    {"sv-macos-sensitive-data", "macOS sensitive data access", "Creating macOS sensitive data access detection rule",
     "Failed to create macOS sensitive data D&R rule", macos_sensitive_data_all},
    {"sv-destructive-delete", "destructive delete operation", "Creating destructive delete detection rule",
     "Failed to create destructive delete D&R rule", destructive_delete_all},
    {"sv-suspicious-tlds", "suspicious TLD access", "Creating suspicious TLDs detection rule",
     "Failed to create suspicious TLDs D&R rule", suspicious_tlds_all},
    {"sv-file-encryption", "file encryption activity", "Creating file encryption detection rule",
     "Failed to create file encryption D&R rule", file_encryption_all},
}};

}  // namespace

std::span<const BaselineRule> baseline_rules() { return kRules; }

const BaselineRule* find_rule(std::string_view name) {
  const auto it = std::find_if(kRules.begin(), kRules.end(), [&](const BaselineRule& r) { return r.name == name; });
  return it == kRules.end() ? nullptr : &*it;
}

json detect_tree(const BaselineRule& rule) { return rule.build_detect(); }

json respond_list(const BaselineRule& rule) {
  return json::array({json{{"action", "report"}, {"name", std::string(rule.detection_name)}}});
}

json data_value(const BaselineRule& rule) {
  return json{{"detect", detect_tree(rule)}, {"respond", respond_list(rule)}};
}

std::string data_document(const BaselineRule& rule) { return data_value(rule).dump(); }

std::vector<RuleJob> baseline_rule_jobs(const cloud::nx_api::Endpoints& at) {
  std::vector<RuleJob> jobs;
  for (const BaselineRule& rule : kRules) {
    jobs.emplace_back([&rule, at](const std::string& oid, const std::string& org_jwt) {
      logging::get(kLogTarget).info("{}", rule.start_log);
      with_context(std::string(rule.failure_context), [&] {
        cloud::nx_api::create_dr_rule({std::string(rule.name), detect_tree(rule), respond_list(rule), oid, org_jwt},
                                      at);
      });
    });
  }
  return jobs;
}

void run_rule_jobs(std::span<const RuleJob> jobs, const std::string& oid, const std::string& org_jwt) {
  std::vector<std::optional<Error>> results(jobs.size());
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Each thread writes only its own slot; the inputs are shared read-only.
    auto body = [&job = jobs[i], &result = results[i], &oid, &org_jwt] {
      try {
        job(oid, org_jwt);
      } catch (const Error& e) {
        result = e;
      } catch (const std::exception& e) {
        result = Error(e.what());
      } catch (...) {
        result = Error("Rule creation thread panicked");
      }
    };
    try {
      threads.emplace_back(body);
    } catch (const std::system_error& e) {
      // No thread for this job: it counts as failed, the others still run.
      results[i] = Error::wrap("Unable to start a rule creation thread", e);
      threads.emplace_back();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  for (auto& result : results)
    if (result) throw *result;
}

void create_baseline_rules(const std::string& oid, const std::string& org_jwt, const cloud::nx_api::Endpoints& at) {
  auto& log = logging::get(kLogTarget);
  log.info("Creating D&R rules for oid={}", oid);
  const std::vector<RuleJob> jobs = baseline_rule_jobs(at);
  run_rule_jobs(jobs, oid, org_jwt);
  log.info("D&R rules created successfully");
}

namespace lists {
std::span<const std::string_view> hook_config_files() { return kHookConfigFiles; }
std::span<const std::string_view> persistence_files() { return kPersistenceFiles; }
std::span<const std::string_view> persistence_commands() { return kPersistenceCommands; }
std::span<const std::string_view> cloud_credential_files() { return cloud_credential_files_span(); }
std::span<const std::string_view> suspicious_tlds() { return kSuspiciousTlds; }
std::span<const std::string_view> encryption_commands() { return kEncryptionCommands; }
std::span<const std::string_view> encrypted_file_extensions() { return kEncryptedFileExtensions; }
std::span<const std::string_view> macos_sensitive_files() { return macos_sensitive_files_span(); }
std::span<const std::string_view> destructive_commands() { return kDestructiveCommands; }

std::vector<std::string> email_commands() {
  std::vector<std::string> out(kEmailCommands.begin(), kEmailCommands.end());
  out.emplace_back(resources::deployment_value("sendgrid_api_host"));
  out.emplace_back(resources::deployment_value("mailgun_api_host"));
  return out;
}
}  // namespace lists

}  // namespace stelvane::oauth::primer_rules
