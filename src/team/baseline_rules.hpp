#pragma once
// The ten baseline detection-and-response rules that team setup installs in a new
// organization: reading SSH keys, tampering with assistant hook files or with the
// program itself, persistence, cloud credentials, e-mail sending, macOS secrets,
// destructive deletion, suspicious top-level domains and file encryption.
//
// The rules only report. Each one is a detect tree plus a respond list holding a
// single "report" action; both are built here as JSON values whose objects keep
// their keys in ascending order, so the text sent to the cloud is fixed.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cloud/nx_api.hpp"
#include "common/assistant.hpp"

namespace stelvane::team::baseline_rules {

// Rule creation is a step of team setup and its log lines keep that step's target.
inline constexpr const char* kLogTarget = "stelvane::oauth::primer_rules";

// The value lists the rules test for.
enum class ValueList {
  SshDirectory,
  HookConfigFiles,
  AllHookConfigFiles,  // the first list and every other file hooks are written into
  InstalledExecutable,
  ProgramFiles,
  PersistenceFiles,
  PersistenceCommands,
  CloudCredentialFiles,
  CloudCredentialCommands,
  EmailCommands,
  MacosSensitiveFiles,
  MacosSensitiveCommands,
  DestructiveCommands,
  SuspiciousTlds,
  EncryptionCommands,
  EncryptedFileExtensions,
};

// How a branch tests the argument a tool use names.
struct ValueTest {
  enum class Kind {
    Contains,     // one "contains" node: the list holds one value
    ContainsAny,  // an "or" of "contains" nodes, one per value
    MatchesAny,   // an "or" of "matches" nodes, `pattern` with "{}" where the escaped value goes
  };
  Kind kind;
  ValueList values;
  std::string_view pattern = {};
};

// One group of branches of a rule's detect tree, appended in order.
struct Branch {
  enum class Kind {
    Tools,            // one branch per tool field of the assistants in `block` for `use`: its tool check and `test`
    AnyToolReads,     // any tool whose arguments name one of `test.values`
    AnyToolWrites,    // any tool that is not read-only naming, or a command writing to, one of `test.values`
    ProgramCommands,  // commands of any tool that change or replace the program
  };
  Kind kind;
  RuleBlock block = RuleBlock::First;
  ToolUse use = ToolUse::Read;
  ValueTest test = {ValueTest::Kind::Contains, ValueList::SshDirectory};
};

// One baseline rule: its hive record name, the name its report carries, the
// information line logged when its creation starts, the context added to a
// failed creation and the branches of its detect tree.
struct BaselineRule {
  std::string_view name;
  std::string_view detection_name;
  std::string_view start_log;
  std::string_view failure_context;
  std::span<const Branch> branches;
};

// The ten rules in creation order.
std::span<const BaselineRule> baseline_rules();

// The rule with this hive name, or nullptr.
const BaselineRule* find_rule(std::string_view name);

// The detect tree: an "or" root with "target": "webhook" over the rule's branches.
nlohmann::json detect_tree(const BaselineRule& rule);
// [{"action": "report", "name": <detection name>}].
nlohmann::json respond_list(const BaselineRule& rule);
// {"detect": …, "respond": …} as a value.
nlohmann::json data_value(const BaselineRule& rule);
// The same as compact JSON text with sorted keys: the "data" document sent to
// the cloud when the rule is created.
std::string data_document(const BaselineRule& rule);

// One rule's creation for (oid, organization JWT): returns, or throws Error.
using RuleJob = std::function<void(const std::string& oid, const std::string& org_jwt)>;

// Creates the ten rules in the organization's "dr-general" hive, all requests in
// flight at once. Waits for every one, then throws the first failure in table
// order (wrapped with that rule's failure context); rules that were created stay.
void create_baseline_rules(const std::string& oid, const std::string& org_jwt,
                           const cloud::nx_api::Endpoints& at = cloud::nx_api::Endpoints::deployment());

// The ten rule creations in table order, sending to `at`.
std::vector<RuleJob> baseline_rule_jobs(const cloud::nx_api::Endpoints& at);

// Runs each job on its own thread, starting all before waiting for any, and joins
// them in order. A job that ends with anything but an Error or a standard
// exception counts as "Rule creation thread panicked". Throws the first failure
// in job order once all have ended.
void run_rule_jobs(std::span<const RuleJob> jobs, const std::string& oid, const std::string& org_jwt);

// The value lists the trees are built from, exposed for inspection.
namespace lists {
std::span<const std::string_view> hook_config_files();
std::span<const std::string_view> persistence_files();
std::span<const std::string_view> persistence_commands();
std::span<const std::string_view> cloud_credential_files();
std::span<const std::string_view> suspicious_tlds();
std::span<const std::string_view> encryption_commands();
std::span<const std::string_view> encrypted_file_extensions();
std::span<const std::string_view> macos_sensitive_files();
std::span<const std::string_view> destructive_commands();
// The e-mail commands, ending with the SendGrid and Mailgun API hosts of the
// deployment.
std::vector<std::string> email_commands();
}  // namespace lists

}  // namespace stelvane::team::baseline_rules
