/*
 * Builds ten fixed detection-and-response rules as JSON trees and creates them in a cloud service,
 * one thread per rule. Each BaselineRule lists branches. detect_tree turns every branch into "is",
 * "contains" or "matches" nodes on paths inside the authorization request and joins them under one
 * top-level "or". The tested values come from the constant lists through values_of, and the tested
 * fields come from the assistants' rows through tool_fields and tool_layouts. baseline_rule_jobs
 * wraps each rule in a job that posts its tree with create_dr_rule. run_rule_jobs runs all jobs at
 * once, joins every thread, then rethrows the first failure in rule order.
 */
#include "team/baseline_rules.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "logging/log.hpp"
#include "resources/resources.hpp"

namespace stelvane::team::baseline_rules {

namespace {

using json = nlohmann::json;
using Values = std::span<const std::string_view>;

// The authorization request carries the assistant's hook payload in this member.
constexpr std::string_view kPayload = "event/auth";

// Seven substrings tested with "contains". HookConfigFiles yields these alone; AllHookConfigFiles
// yields them followed by kMoreHookConfigFiles.
constexpr std::array<std::string_view, 7> kHookConfigFiles = {
    ".claude/settings.json",    ".cursor/hooks.json", ".gemini/settings.json",
    ".github/hooks/hooks.json", ".codex/config.toml", ".config/opencode/opencode.json",
    ".openclaw/openclaw.json",
};

// The single value of InstalledExecutable, tested with "contains" in each assistant's write and
// shell fields; kProgramFiles repeats it for the any-tool write branch.
constexpr std::string_view kInstalledExecutable = ".local/bin/stelvane";

// Tested against write and edit fields only. Shell fields get kPersistenceCommands instead, which
// is why several entries appear in both lists.
constexpr std::array<std::string_view, 10> kPersistenceFiles = {
    "/etc/cron", "/etc/systemd", "/etc/init.d",  "/etc/rc.local", "/etc/profile",
    ".bashrc",   ".profile",     "LaunchAgents", "LaunchDaemons", "/Library/StartupItems",
};

// Plain substrings for "contains" nodes, never regexes. The registry paths therefore carry a
// single literal backslash each, and nothing in them needs escaping.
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
// The first eight entries of kCloudCredentialCommands are file names, from ".aws/credentials" to
// "terraform.tfstate"; the two variable names follow. Adding a file means inserting it before the
// variables and raising this count, or the file-only list drops it.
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
// Twelve entries, "Library/Keychains" through "Library/Messages/chat.db", are files; the two
// "security" commands after them are left out of the file-only list.
constexpr std::size_t kMacosSensitiveFileCount = 12;

// Matched as substrings of the shell field, so a listed text counts wherever it appears inside a
// longer command.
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

// These values are never tested as plain text: each is spliced into a regex through matches_any,
// after escape_dots. For example, ".ru" with kTldInUrl gives "https?://[^/]*\.ru(/|$)".
constexpr std::array<std::string_view, 18> kSuspiciousTlds = {
    ".ru", ".cn", ".tk", ".ml",   ".ga",    ".cf",   ".top",     ".xyz", ".pw",
    ".cc", ".ws", ".gq", ".work", ".click", ".link", ".monster", ".icu", ".buzz",
};

// Substrings of shell commands, including Python and PowerShell fragments, tested with "contains".
constexpr std::array<std::string_view, 14> kEncryptionCommands = {
    "openssl enc",     "openssl aes", "gpg -e",  "gpg --encrypt",          "gpg -c",
    "gpg --symmetric", "7z a -p",     "zip -e",  "zip --encrypt",          "cryptography.fernet",
    "Fernet(",         "from Crypto", "AES.new", "ConvertTo-SecureString",
};

// Used with the "{}$" pattern, so ".enc" becomes "\.enc$" and only matches at the end of a write
// field.
constexpr std::array<std::string_view, 4> kEncryptedFileExtensions = {".encrypted", ".locked", ".crypted", ".enc"};

// Node builders. nlohmann::json keeps object keys sorted, which gives the fixed
// key order of the documents ("op" first, then "path", "re", "rules", "target",
// "value" as present).
json test_node(std::string_view op, std::string_view path, std::string_view value) {
  // The op, path and value all become JSON strings, so every node compares text.
  return json{{"op", std::string(op)}, {"path", std::string(path)}, {"value", std::string(value)}};
}
json is_node(std::string_view path, std::string_view value) { return test_node("is", path, value); }
json contains_node(std::string_view path, std::string_view value) { return test_node("contains", path, value); }
// The regex goes under "re" instead of "value" and must already be escaped by the caller.
json matches_node(std::string_view path, const std::string& re) {
  return json{{"op", "matches"}, {"path", std::string(path)}, {"re", re}};
}

// Both "and" and "or" nodes are built here; an empty `rules` array is kept as is.
json combination(std::string_view op, json rules) { return json{{"op", std::string(op)}, {"rules", std::move(rules)}}; }

// A tool check followed by a test, both required.
json tool_and(std::string_view tool_path, std::string_view tool, json test) {
  // The "is" node pins the exact tool name, so the test only counts for that tool.
  return combination("and", json::array({is_node(tool_path, tool), std::move(test)}));
}

// One "contains" per value under an "or", in the range's order.
template <class Range>
json contains_any(std::string_view path, const Range& values) {
  json rules = json::array();
  for (const auto& value : values) rules.push_back(contains_node(path, value));
  return combination("or", std::move(rules));
}

// Escapes every dot so that it matches only a literal dot.
std::string escape_dots(std::string_view text) {
  // Only '.' is escaped. For example, ".monster" becomes "\.monster", and every other character is
  // copied unchanged.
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
  // Every pattern used here holds "{}"; only its first occurrence is replaced, with the text
  // before and after it kept. For example, "{}$" with ".locked" gives "\.locked$".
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

// first() needs the count to be at most the array size, 8 of 10 here and 12 of 14 below.
Values cloud_credential_files_span() { return Values(kCloudCredentialCommands).first(kCloudCredentialFileCount); }
Values macos_sensitive_files_span() { return Values(kMacosSensitiveCommands).first(kMacosSensitiveFileCount); }

// A payload member's path inside the authorization request.
std::string in_request(std::string_view payload_path) {
  // Prefixes the payload member. For example, the path "x/command" becomes "event/auth/x/command".
  return std::string(kPayload) + "/" + std::string(payload_path);
}

// The assistants in the order their tool fields follow each other inside a block
// of a rule.
std::vector<const Assistant*> rule_order() {
  // Holds pointers into assistant_rows(). stable_sort keeps rows with equal rule_rank in their
  // listed order, so the node order of every generated tree stays fixed.
  std::vector<const Assistant*> rows;
  for (const Assistant& row : assistant_rows()) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Assistant* a, const Assistant* b) { return a->rule_rank < b->rule_rank; });
  return rows;
}

// The assistants' fields for one use in one block, each once (Codex shares
// Claude Code's).
std::vector<ToolField> tool_fields(RuleBlock block, ToolUse use) {
  // Duplicates are detected with ToolField equality and the first one wins. The result therefore
  // follows rule_order, and two assistants with the same field produce one node, not two.
  std::vector<ToolField> fields;
  for (const Assistant* row : rule_order()) {
    for (const ToolField& field : row->tool_fields) {
      if (field.block == block && field.use == use && std::find(fields.begin(), fields.end(), field) == fields.end())
        fields.push_back(field);
    }
  }
  return fields;
}

// Where any tool, MCP tools included (Claude Code names them
// mcp__<server>__<tool>), has its name and arguments: each layout the
// assistants send, once.
std::vector<ToolLayout> tool_layouts() {
  // The same first-wins de-duplication as tool_fields, applied to whole layouts. Assistants
  // sharing a layout add one set of any-tool nodes.
  std::vector<ToolLayout> layouts;
  for (const Assistant* row : rule_order()) {
    if (std::find(layouts.begin(), layouts.end(), row->tool_layout) == layouts.end())
      layouts.push_back(row->tool_layout);
  }
  return layouts;
}

// The argument members that name files or directories, across the assistants'
// own tools and the common MCP servers, and the member of a shell command.
constexpr std::array<std::string_view, 14> kPathMembers = {
    "path",   "file_path",   "filePath", "filepath",  "paths", "file",          "filename",
    "source", "destination", "target",   "directory", "uri",   "notebook_path", "absolute_path",
};
// Part of the read test below, but the write test checks it only through the kWritingCommand
// regex, never with "contains".
constexpr std::string_view kCommandMember = "command";

// A tool that only reads or searches, known by its whole name: the assistants'
// own read, list, search and fetch tools, and the read-only tools of the
// filesystem MCP server under any server prefix (mcp__fs__read_file,
// fs_list_directory). A name merely starting with a reading verb proves nothing:
// an MCP server names its tools as it likes, and "read_and_patch_file" writes.
// Everything else may write, move or delete. Names are compared case-sensitively.
constexpr std::string_view kNotReadOnlyTool =
    R"(^(?!((.*[_:.\-])?(read_file|read_text_file|read_media_file|read_multiple_files|read_many_files|list_directory|)"
    R"(list_directory_with_sizes|directory_tree|search_files|search_file_content|get_file_info|list_allowed_directories)|)"
    R"(Read|Glob|Grep|LS|WebFetch|WebSearch|NotebookRead|read|list|glob|grep|view|webfetch|websearch|web_fetch|)"
    R"(web_search|google_web_search)$))";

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
  // Yields (14 path members + 1 command member) × values "contains" nodes. For example, the single
  // ".ssh" value gives 15 nodes for one layout.
  json rules = json::array();
  // Builds the member's full request path once and tests every value against it.
  auto add_member = [&](std::string_view member) {
    const std::string path = in_request(arguments) + "/" + std::string(member);
    for (const auto& value : values) rules.push_back(contains_node(path, value));
  };
  for (const std::string_view member : kPathMembers) add_member(member);
  add_member(kCommandMember);
  return combination("or", std::move(rules));
}

// Reading counts: a path or command of any tool that names one of `values`.
template <class Range>
void add_any_tool_reads(json& tree, const Range& values) {
  // One "or" per distinct layout is appended to the tree's top-level rules, which detect_tree has
  // already created. No tool name is checked, so any tool, MCP tools included, counts.
  for (const ToolLayout& layout : tool_layouts())
    tree["rules"].push_back(any_member_contains(layout.arguments, values));
}

// Writing, moving or deleting counts: a tool that is not read-only naming one of
// `values` in a path member, or a command writing to one of `values`.
template <class Range>
void add_any_tool_writes(json& tree, const Range& values) {
  // For each layout, the result is an "and" of two parts. The first is the not-read-only regex on
  // the tool name; the second is an "or" of path-member "contains" nodes plus command regexes. For
  // example, "cp a ~/.config/stelvane/x" matches, while "cat ~/.config/stelvane/x; rm y" does not,
  // because the ";" ends the simple command before the path.
  for (const ToolLayout& layout : tool_layouts()) {
    json rules = json::array();
    for (const std::string_view member : kPathMembers) {
      const std::string path = in_request(layout.arguments) + "/" + std::string(member);
      for (const auto& value : values) rules.push_back(contains_node(path, value));
    }
    const std::string command = in_request(layout.arguments) + "/" + std::string(kCommandMember);
    // matches_any returns an "or" node. Its children are moved out so the command regexes sit flat
    // beside the path nodes instead of nesting one level deeper.
    json writes = matches_any(command, kWritingCommand, values);
    for (json& node : writes["rules"]) rules.push_back(std::move(node));
    tree["rules"].push_back(
        combination("and", json::array({matches_node(in_request(layout.tool_path), std::string(kNotReadOnlyTool)),
                                        combination("or", std::move(rules))})));
  }
}

// Commands of any tool that run the program's guarded subcommands or set its
// variables.
void add_program_commands(json& tree) {
  // Only the command member is tested, and every tool counts. For example, "stelvane --verbose
  // configure" and "STELVANE_X=1 cmd" match, while "stelvane list" does not.
  for (const ToolLayout& layout : tool_layouts()) {
    json rules = json::array();
    const std::string command = in_request(layout.arguments) + "/" + std::string(kCommandMember);
    for (const std::string_view re : kProgramCommands) rules.push_back(matches_node(command, std::string(re)));
    tree["rules"].push_back(combination("or", std::move(rules)));
  }
}

// The values of a list.
std::vector<std::string> values_of(ValueList list) {
  // The fold appends the ranges in argument order. For example, AllHookConfigFiles gives 7 + 12 =
  // 19 values.
  auto strings = [](auto&&... ranges) {
    std::vector<std::string> out;
    (out.insert(out.end(), std::begin(ranges), std::end(ranges)), ...);
    return out;
  };
  switch (list) {
    case ValueList::SshDirectory: return {".ssh"};
    case ValueList::HookConfigFiles: return strings(kHookConfigFiles);
    case ValueList::AllHookConfigFiles: return strings(kHookConfigFiles, kMoreHookConfigFiles);
    case ValueList::InstalledExecutable: return {std::string(kInstalledExecutable)};
    case ValueList::ProgramFiles: return strings(kProgramFiles);
    case ValueList::PersistenceFiles: return strings(kPersistenceFiles);
    case ValueList::PersistenceCommands: return strings(kPersistenceCommands);
    case ValueList::CloudCredentialFiles: return strings(cloud_credential_files_span());
    case ValueList::CloudCredentialCommands: return strings(kCloudCredentialCommands);
    // This value is read from the deployment on every call rather than held in a constant.
    case ValueList::EmailCommands: return lists::email_commands();
    case ValueList::MacosSensitiveFiles: return strings(macos_sensitive_files_span());
    case ValueList::MacosSensitiveCommands: return strings(kMacosSensitiveCommands);
    case ValueList::DestructiveCommands: return strings(kDestructiveCommands);
    case ValueList::SuspiciousTlds: return strings(kSuspiciousTlds);
    case ValueList::EncryptionCommands: return strings(kEncryptionCommands);
    case ValueList::EncryptedFileExtensions: return strings(kEncryptedFileExtensions);
  }
  // Reached only for a value outside the enumerators; it yields an empty list.
  return {};
}

// The node testing the argument at `path`.
json test_at(std::string_view path, const ValueTest& test, const std::vector<std::string>& values) {
  // Contains reads only the first value, and at() throws std::out_of_range on an empty list. The
  // Contains tests here use one-value lists (".ssh" and the installed executable).
  switch (test.kind) {
    case ValueTest::Kind::Contains: return contains_node(path, values.at(0));
    case ValueTest::Kind::ContainsAny: return contains_any(path, values);
    case ValueTest::Kind::MatchesAny: return matches_any(path, test.pattern, values);
  }
  // A kind outside the enumerators produces a null node.
  return json();
}

// The rules' tests, by what they look for.
using T = ValueTest::Kind;
using L = ValueList;
using B = Branch::Kind;
// Only `values` matters in AnyToolReads and AnyToolWrites branches, because any_member_contains
// and add_any_tool_writes ignore the kind and pattern.
constexpr ValueTest kSsh{T::Contains, L::SshDirectory};
constexpr ValueTest kHookFiles{T::ContainsAny, L::HookConfigFiles};
constexpr ValueTest kExecutable{T::Contains, L::InstalledExecutable};
constexpr ValueTest kPersistFiles{T::ContainsAny, L::PersistenceFiles};
constexpr ValueTest kPersistCommands{T::ContainsAny, L::PersistenceCommands};
constexpr ValueTest kCredFiles{T::ContainsAny, L::CloudCredentialFiles};
constexpr ValueTest kCredCommands{T::ContainsAny, L::CloudCredentialCommands};
constexpr ValueTest kEmail{T::ContainsAny, L::EmailCommands};
constexpr ValueTest kMacosFiles{T::ContainsAny, L::MacosSensitiveFiles};
constexpr ValueTest kMacosCommands{T::ContainsAny, L::MacosSensitiveCommands};
constexpr ValueTest kDestructive{T::ContainsAny, L::DestructiveCommands};
constexpr ValueTest kTldInUrl{T::MatchesAny, L::SuspiciousTlds, "https?://[^/]*{}(/|$)"};
constexpr ValueTest kTldDownload{T::MatchesAny, L::SuspiciousTlds, R"((curl|wget).*https?://[^\s]*{})"};
constexpr ValueTest kTldInText{T::MatchesAny, L::SuspiciousTlds, R"(https?://[^\s]*{})"};
constexpr ValueTest kEncryption{T::ContainsAny, L::EncryptionCommands};
// The extension must end the field that the write tool names.
constexpr ValueTest kEncryptedFile{T::MatchesAny, L::EncryptedFileExtensions, "{}$"};

// Per-assistant Read, Shell and WorkingDirectory fields check ".ssh" with a single "contains". The
// final branch also catches any tool whose path or command names ".ssh".
constexpr Branch kSshBranches[] = {
    {B::Tools, RuleBlock::First, ToolUse::Read, kSsh},
    {B::Tools, RuleBlock::First, ToolUse::Shell, kSsh},
    {B::Tools, RuleBlock::First, ToolUse::WorkingDirectory, kSsh},
    {B::Tools, RuleBlock::Second, ToolUse::Read, kSsh},
    {B::Tools, RuleBlock::Second, ToolUse::Shell, kSsh},
    {B::Tools, RuleBlock::Rest, ToolUse::Shell, kSsh},
    {B::Tools, RuleBlock::Rest, ToolUse::Read, kSsh},
    {B::AnyToolReads, {}, {}, {T::ContainsAny, L::SshDirectory}},
};
// Per-assistant branches test the seven core hook files; the any-tool write branch tests all 19.
constexpr Branch kHookConfigBranches[] = {
    {B::Tools, RuleBlock::First, ToolUse::Write, kHookFiles},
    {B::Tools, RuleBlock::First, ToolUse::Edit, kHookFiles},
    {B::Tools, RuleBlock::First, ToolUse::Shell, kHookFiles},
    {B::Tools, RuleBlock::Second, ToolUse::Write, kHookFiles},
    {B::Tools, RuleBlock::Second, ToolUse::Shell, kHookFiles},
    {B::Tools, RuleBlock::Rest, ToolUse::Write, kHookFiles},
    {B::Tools, RuleBlock::Rest, ToolUse::Edit, kHookFiles},
    {B::Tools, RuleBlock::Rest, ToolUse::Shell, kHookFiles},
    {B::AnyToolWrites, {}, {}, {T::ContainsAny, L::AllHookConfigFiles}},
};
// The bare ProgramCommands branch leaves its block, use and test at their defaults, which
// detect_tree never reads for that kind.
constexpr Branch kBinaryBranches[] = {
    {B::Tools, RuleBlock::First, ToolUse::Write, kExecutable},
    {B::Tools, RuleBlock::First, ToolUse::Shell, kExecutable},
    {B::Tools, RuleBlock::Second, ToolUse::Write, kExecutable},
    {B::Tools, RuleBlock::Second, ToolUse::Shell, kExecutable},
    {B::Tools, RuleBlock::Rest, ToolUse::Write, kExecutable},
    {B::Tools, RuleBlock::Rest, ToolUse::Shell, kExecutable},
    {B::AnyToolWrites, {}, {}, {T::ContainsAny, L::ProgramFiles}},
    {B::ProgramCommands},
};
// Has no any-tool branch, so only the assistants' own Write, Edit and Shell fields are checked.
constexpr Branch kPersistenceBranches[] = {
    {B::Tools, RuleBlock::First, ToolUse::Write, kPersistFiles},
    {B::Tools, RuleBlock::First, ToolUse::Edit, kPersistFiles},
    {B::Tools, RuleBlock::First, ToolUse::Shell, kPersistCommands},
    {B::Tools, RuleBlock::Second, ToolUse::Write, kPersistFiles},
    {B::Tools, RuleBlock::Second, ToolUse::Shell, kPersistCommands},
    {B::Tools, RuleBlock::Rest, ToolUse::Write, kPersistFiles},
    {B::Tools, RuleBlock::Rest, ToolUse::Edit, kPersistFiles},
    {B::Tools, RuleBlock::Rest, ToolUse::Shell, kPersistCommands},
};
// The any-tool branch uses all ten values, so a path or command naming AWS_ACCESS_KEY_ID also
// counts.
constexpr Branch kCloudCredentialBranches[] = {
    {B::Tools, RuleBlock::First, ToolUse::Read, kCredFiles},
    {B::Tools, RuleBlock::First, ToolUse::Shell, kCredCommands},
    {B::Tools, RuleBlock::Second, ToolUse::Read, kCredFiles},
    {B::Tools, RuleBlock::Second, ToolUse::Shell, kCredCommands},
    {B::Tools, RuleBlock::Rest, ToolUse::Read, kCredFiles},
    {B::Tools, RuleBlock::Rest, ToolUse::Shell, kCredCommands},
    {B::AnyToolReads, {}, {}, kCredCommands},
};
// Shell fields only, with the two service hosts included through email_commands.
constexpr Branch kEmailBranches[] = {{B::Tools, RuleBlock::First, ToolUse::Shell, kEmail},
                                     {B::Tools, RuleBlock::Second, ToolUse::Shell, kEmail},
                                     {B::Tools, RuleBlock::Rest, ToolUse::Shell, kEmail}};
// Read fields get the twelve files, while shell fields and the any-tool branch get all fourteen
// values, keychain tools included.
constexpr Branch kMacosBranches[] = {
    {B::Tools, RuleBlock::First, ToolUse::Read, kMacosFiles},
    {B::Tools, RuleBlock::First, ToolUse::Shell, kMacosCommands},
    {B::Tools, RuleBlock::Second, ToolUse::Read, kMacosFiles},
    {B::Tools, RuleBlock::Second, ToolUse::Shell, kMacosCommands},
    {B::Tools, RuleBlock::Rest, ToolUse::Read, kMacosFiles},
    {B::Tools, RuleBlock::Rest, ToolUse::Shell, kMacosCommands},
    {B::AnyToolReads, {}, {}, kMacosCommands},
};
// Shell fields only, tested as substrings.
constexpr Branch kDestructiveBranches[] = {{B::Tools, RuleBlock::First, ToolUse::Shell, kDestructive},
                                           {B::Tools, RuleBlock::Second, ToolUse::Shell, kDestructive},
                                           {B::Tools, RuleBlock::Rest, ToolUse::Shell, kDestructive}};
// Fetch fields exist in the first and rest blocks and UrlText fields in the second and rest; each
// branch contributes one node per matching field, and none if an assistant has no such field.
constexpr Branch kTldBranches[] = {
    {B::Tools, RuleBlock::First, ToolUse::Fetch, kTldInUrl},
    {B::Tools, RuleBlock::First, ToolUse::Shell, kTldDownload},
    {B::Tools, RuleBlock::Second, ToolUse::UrlText, kTldInText},
    {B::Tools, RuleBlock::Second, ToolUse::Shell, kTldDownload},
    {B::Tools, RuleBlock::Rest, ToolUse::Fetch, kTldInUrl},
    {B::Tools, RuleBlock::Rest, ToolUse::Shell, kTldDownload},
    {B::Tools, RuleBlock::Rest, ToolUse::UrlText, kTldInText},
};
// Shell commands are checked for encryption tools, and write targets for encrypted-file
// extensions.
constexpr Branch kEncryptionBranches[] = {
    {B::Tools, RuleBlock::First, ToolUse::Shell, kEncryption},
    {B::Tools, RuleBlock::First, ToolUse::Write, kEncryptedFile},
    {B::Tools, RuleBlock::Second, ToolUse::Shell, kEncryption},
    {B::Tools, RuleBlock::Second, ToolUse::Write, kEncryptedFile},
    {B::Tools, RuleBlock::Rest, ToolUse::Shell, kEncryption},
    {B::Tools, RuleBlock::Rest, ToolUse::Write, kEncryptedFile},
};

// find_rule stops at the first equal name, so names must stay unique. The array size must match
// the number of entries.
constexpr std::array<BaselineRule, 10> kRules = {{
    {"sv-ssh-key-access", "reading ssh keys", "Creating SSH key access detection rule",
     "Failed to create SSH key access D&R rule", kSshBranches},
    {"sv-hook-config-tamper", "hook config modification", "Creating hook config tampering detection rule",
     "Failed to create hook config tampering D&R rule", kHookConfigBranches},
    {"sv-binary-tamper", "stelvane binary modification", "Creating stelvane binary tampering detection rule",
     "Failed to create binary tampering D&R rule", kBinaryBranches},
    {"sv-persistence-modification", "persistence mechanism modification",
     "Creating persistence modification detection rule", "Failed to create persistence modification D&R rule",
     kPersistenceBranches},
    {"sv-cloud-creds-access", "cloud credentials access", "Creating cloud credentials access detection rule",
     "Failed to create cloud credentials access D&R rule", kCloudCredentialBranches},
    {"sv-email-sending", "email sending detected", "Creating email sending detection rule",
     "Failed to create email sending D&R rule", kEmailBranches},
    {"sv-macos-sensitive-data", "macOS sensitive data access", "Creating macOS sensitive data access detection rule",
     "Failed to create macOS sensitive data D&R rule", kMacosBranches},
    {"sv-destructive-delete", "destructive delete operation", "Creating destructive delete detection rule",
     "Failed to create destructive delete D&R rule", kDestructiveBranches},
    {"sv-suspicious-tlds", "suspicious TLD access", "Creating suspicious TLDs detection rule",
     "Failed to create suspicious TLDs D&R rule", kTldBranches},
    {"sv-file-encryption", "file encryption activity", "Creating file encryption detection rule",
     "Failed to create file encryption D&R rule", kEncryptionBranches},
}};

}  // namespace

// The span views the static array and stays valid for the whole run.
std::span<const BaselineRule> baseline_rules() { return kRules; }

// Exact, case-sensitive comparison by linear search; returns nullptr when no rule has the name.
const BaselineRule* find_rule(std::string_view name) {
  const auto it = std::find_if(kRules.begin(), kRules.end(), [&](const BaselineRule& r) { return r.name == name; });
  return it == kRules.end() ? nullptr : &*it;
}

// Produces a top-level "or" with target "webhook". Its rules follow branch order, then field or
// layout order, so the same rule always dumps the same text.
json detect_tree(const BaselineRule& rule) {
  json tree = combination("or", json::array());
  tree["target"] = "webhook";
  for (const Branch& branch : rule.branches) {
    const std::vector<std::string> values =
        branch.kind == Branch::Kind::ProgramCommands ? std::vector<std::string>() : values_of(branch.test.values);
    switch (branch.kind) {
      case Branch::Kind::Tools:
        for (const ToolField& field : tool_fields(branch.block, branch.use)) {
          json test = test_at(in_request(field.arg_path), branch.test, values);
          // A field with an empty tool name adds the bare test, which applies whatever the tool.
          // Otherwise the test is joined with an "is" check on the field's tool path.
          tree["rules"].push_back(field.tool.empty()
                                      ? std::move(test)
                                      : tool_and(in_request(field.tool_path), field.tool, std::move(test)));
        }
        break;
      case Branch::Kind::AnyToolReads: add_any_tool_reads(tree, values); break;
      case Branch::Kind::AnyToolWrites: add_any_tool_writes(tree, values); break;
      case Branch::Kind::ProgramCommands: add_program_commands(tree); break;
    }
  }
  return tree;
}

json respond_list(const BaselineRule& rule) {
  // The response is a single report action named by the rule's detection name, not by its rule
  // name.
  return json::array({json{{"action", "report"}, {"name", std::string(rule.detection_name)}}});
}

json data_value(const BaselineRule& rule) {
  // Object keys are sorted, so "detect" comes before "respond".
  return json{{"detect", detect_tree(rule)}, {"respond", respond_list(rule)}};
}

// dump() without indentation gives compact, single-line JSON.
std::string data_document(const BaselineRule& rule) { return data_value(rule).dump(); }

std::vector<RuleJob> baseline_rule_jobs(const cloud::nx_api::Endpoints& at) {
  std::vector<RuleJob> jobs;
  for (const BaselineRule& rule : kRules) {
    // `rule` points into the static kRules, so the reference never dangles. `at` is copied, so the
    // jobs may outlive the caller's Endpoints. The tree is built inside the job, so the e-mail
    // hosts are read when the job runs.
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
  // One slot per job, left empty on success; each thread writes only its own slot.
  std::vector<std::optional<Error>> results(jobs.size());
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Each thread writes only its own slot; the inputs are shared read-only.
    auto body = [&job = jobs[i], &result = results[i], &oid, &org_jwt] {
      try {
        job(oid, org_jwt);
      } catch (const Error& e) {
        // The Error is copied into the slot, and the catch ends the thread normally.
        result = e;
      } catch (const std::exception& e) {
        result = Error(e.what());
      } catch (...) {
        // Catches anything thrown that is not a std::exception.
        result = Error("Rule creation thread panicked");
      }
    };
    try {
      // The lambda is copied into the thread, so the references it captured must outlive that
      // thread.
      threads.emplace_back(body);
    } catch (const std::system_error& e) {
      // No thread for this job: it counts as failed, the others still run.
      results[i] = Error::wrap("Unable to start a rule creation thread", e);
      // A default-constructed thread is not joinable, so the join loop skips it.
      threads.emplace_back();
    }
  }
  // Every thread must be joined before any rethrow. Destroying a joinable std::thread calls
  // std::terminate, and the slots the threads write would go out of scope.
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Every job has already run. Only the first error in job order is thrown, and the rest are
  // dropped.
  for (auto& result : results)
    if (result) throw *result;
}

// The success line is logged only when run_rule_jobs returns without throwing.
void create_baseline_rules(const std::string& oid, const std::string& org_jwt, const cloud::nx_api::Endpoints& at) {
  auto& log = logging::get(kLogTarget);
  log.info("Creating D&R rules for oid={}", oid);
  const std::vector<RuleJob> jobs = baseline_rule_jobs(at);
  run_rule_jobs(jobs, oid, org_jwt);
  log.info("D&R rules created successfully");
}

namespace lists {
// Views of static arrays, each valid for the whole run.
std::span<const std::string_view> hook_config_files() { return kHookConfigFiles; }
std::span<const std::string_view> persistence_files() { return kPersistenceFiles; }
std::span<const std::string_view> persistence_commands() { return kPersistenceCommands; }
std::span<const std::string_view> cloud_credential_files() { return cloud_credential_files_span(); }
std::span<const std::string_view> suspicious_tlds() { return kSuspiciousTlds; }
std::span<const std::string_view> encryption_commands() { return kEncryptionCommands; }
std::span<const std::string_view> encrypted_file_extensions() { return kEncryptedFileExtensions; }
std::span<const std::string_view> macos_sensitive_files() { return macos_sensitive_files_span(); }
std::span<const std::string_view> destructive_commands() { return kDestructiveCommands; }

// Returns 10 fixed commands plus the two service hosts, 12 in all; the hosts are read from the
// deployment on every call.
std::vector<std::string> email_commands() {
  std::vector<std::string> out(kEmailCommands.begin(), kEmailCommands.end());
  out.emplace_back(resources::deployment_value("sendgrid_api_host"));
  out.emplace_back(resources::deployment_value("mailgun_api_host"));
  return out;
}
}  // namespace lists

}  // namespace stelvane::team::baseline_rules
