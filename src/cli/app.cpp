#include "cli/app.hpp"

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "callback/hook.hpp"
#include "cli/commands.hpp"
#include "cli/doctor.hpp"
#include "cli/install_report.hpp"
#include "cli/menu.hpp"
#include "cli/module_commands.hpp"
#include "cli/output.hpp"
#include "cloud/query.hpp"
#include "common/assistant.hpp"
#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "config/loader.hpp"
#include "install/install.hpp"
#include "logging/log.hpp"
#include "logging/logging.hpp"
#include "platform/environment.hpp"
#include "team/init_team.hpp"
#include "upgrade/command.hpp"

namespace stelvane::cli {

namespace {

// Everything the command line can carry; each command reads its own fields.
struct Args {
  bool verbose = false;
  bool no_browser = false;
  std::optional<std::string> existing_org;
  std::string url;
  std::optional<std::string> fail_open, audit_tool_use, audit_prompts;
  std::optional<std::string> providers;
  bool yes = false;
  bool force = false;
  bool disable = false;
  std::string payload;
  bool json = false;
  bool system = false;
};

// A command that has reported its own outcome and only needs the exit status.
struct QuietFailure {};

// Where a command's log lines go.
enum class LogTo {
  // stelvane.log (or a fresh debug file when debug is on); standard error at
  // debug level with --verbose.
  LogFile,
  // stelvane.log or the debug file, whatever the flags: the assistant that runs
  // a callback reads its standard error.
  Callback,
};

// What a command needs loaded before it runs.
enum class Needs {
  Nothing,
  // config.json, loaded once; a loading error fails the command when it asks for
  // the configuration.
  Config,
  // The configuration of a team member: loaded before dispatch whatever happens
  // (that creates the configuration directory and repairs permissions), the
  // organization being checked by the command itself.
  Team,
};

// What the run hands a command, built once at start-up: the parsed command line,
// the environment the program reads and, when the command needs it, the loaded
// configuration.
struct Context {
  const Args& args;
  const platform::Environment& env;
  const config::LoadedConfig* config = nullptr;  // set for Needs::Config and Needs::Team
  const config::Config& configuration() const { return config->get(); }
};

struct Command {
  const char* name;
  const char* alias;  // visible alias, or hidden for callbacks; nullptr for none
  const char* help;
  LogTo log;
  Needs needs;
  // Whether the automatic upgrade check follows the command (whatever its
  // result). Not after a callback, which answers an assistant, nor after
  // uninstall-all, which removed the program.
  bool upgrade_check;
  bool hidden;
  void (*options)(CLI::App&, Args&);
  void (*run)(const Context&);
  // Set for the callbacks: the assistant whose row the command comes from.
  const Assistant* assistant = nullptr;
};

std::optional<bool> boolean(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return *text == "true";
}

void no_options(CLI::App&, Args&) {}

void add_bool_option(CLI::App& app, const char* flag, const char* value_name, const char* help,
                     std::optional<std::string>& slot) {
  app.add_option(flag, slot, help)->type_name(value_name)->check(CLI::IsMember({"true", "false"}));
}

// Rows of the command table by the kind of command.
constexpr LogTo kLogFile = LogTo::LogFile;
constexpr bool kCheckUpgrade = true;
constexpr bool kShown = false;

constexpr Command kCommands[] = {
    {"init-team", "init", "Initialize team configuration via OAuth", kLogFile, Needs::Config, kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) {
       app.add_flag("--no-browser", a.no_browser, "Print the URL instead of opening a browser");
       app.add_option("--existing-org", a.existing_org, "Use an existing organization instead of creating a new one")
           ->type_name("OID");
     },
     [](const Context& c) {
       init_team_on_terminal({c.args.no_browser, c.args.existing_org}, *c.config);
     }},
    {"join-team", "join", "Join an existing team using a team URL", kLogFile, Needs::Config, kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) {
       app.add_option("URL", a.url, "Team URL to join (obtained from init-team on another machine)")
           ->required()
           ->type_name("URL");
     },
     [](const Context& c) { join_team_command(c.args.url, *c.config); }},
    {"configure", "config", "Configure audit and behavior settings", kLogFile, Needs::Config, kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) {
       add_bool_option(app, "--fail-open", "FAIL_OPEN", "Accept command on cloud failure", a.fail_open);
       add_bool_option(app, "--audit-tool-use", "AUDIT_TOOL_USE", "Send tool use events to cloud for authorization",
                       a.audit_tool_use);
       add_bool_option(app, "--audit-prompts", "AUDIT_PROMPTS", "Send prompt/chat events to cloud for audit logging",
                       a.audit_prompts);
     },
     [](const Context& c) {
       configure({boolean(c.args.fail_open), boolean(c.args.audit_tool_use), boolean(c.args.audit_prompts)},
                 c.configuration());
     }},
    {"show-configuration", "show-config", "Show Config", kLogFile, Needs::Config, kCheckUpgrade, kShown, no_options,
     [](const Context& c) { show_configuration(c.configuration()); }},
    {"install", nullptr, "Install hooks", kLogFile, Needs::Config, kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) {
       static const std::string help = [] {
         std::string ids;
         for (const Assistant& row : assistant_rows()) ids += (ids.empty() ? "" : ",") + std::string(row.id);
         return "Provider IDs to install (comma-separated: " + ids + ") or \"all\" for all detected";
       }();
       app.add_option("-p,--providers", a.providers, help)->type_name("PROVIDERS");
       app.add_flag("--system", a.system,
                    "Install into every assistant's managed (machine-wide) configuration; run as root");
     },
     [](const Context& c) {
       if (c.args.system) {
         install_system_command(c.args.providers, *c.config);
       } else {
         install_command(c.args.providers, *c.config);
       }
     }},
    {"uninstall-hooks", "uninstall", "Uninstall hooks from selected providers (keeps binary and config)", kLogFile,
     Needs::Nothing, kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) {
       app.add_flag("--system", a.system, "Remove the hooks of the managed (machine-wide) install; run as root");
     },
     [](const Context& c) {
       if (c.args.system) {
         uninstall_system_hooks_command();
       } else {
         uninstall_hooks_command();
       }
     }},
    {"uninstall-all", nullptr, "Uninstall everything: remove all hooks, binary, config, and data", kLogFile,
     Needs::Nothing, !kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) {
       app.add_flag("-y,--yes", a.yes, "Skip confirmation prompt and proceed with uninstall");
     },
     [](const Context& c) { uninstall_all_command(c.args.yes); }},
    {"list", "ls", "List Hooks", kLogFile, Needs::Nothing, kCheckUpgrade, kShown, no_options,
     [](const Context&) { list_command(); }},
    {"upgrade", nullptr, "Upgrade to the latest version", kLogFile, Needs::Nothing, kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) {
       app.add_flag("-f,--force", a.force, "Force upgrade even if already on latest version, skip version check");
     },
     [](const Context& c) { upgrade_command(c.args.force); }},
    {"debug", nullptr,
     "Enable or disable debug mode for troubleshooting hooks. Note: Debug logs accumulate over time (one file per "
     "hook invocation). Use 'stelvane debug-clean' to remove old logs",
     kLogFile, Needs::Config, kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) { app.add_flag("-d,--disable", a.disable, "Disable debug mode"); },
     [](const Context& c) { debug(c.args.disable, c.configuration()); }},
    {"debug-clean", "clean-debug", "Clean up debug log files to free disk space", kLogFile, Needs::Nothing,
     kCheckUpgrade, kShown, no_options, [](const Context&) { debug_clean_command(); }},
    // A check reports on the machine as it is: no upgrade check after it.
    {"doctor", nullptr, "Check this machine's installation, hooks and connection to the cloud", kLogFile,
     Needs::Nothing, !kCheckUpgrade, kShown,
     [](CLI::App& app, Args& a) { app.add_flag("--json", a.json, "Print the checks as JSON"); },
     [](const Context& c) {
       if (!doctor(c.args.json)) throw QuietFailure{};
     }},
};

// A callback: the event on standard input, or for an assistant that passes it as
// the argument, that argument ("-" still meaning standard input).
void callback(const Assistant& row, const Context& context) {
  if (row.event_argument && context.args.payload != "-") {
    callback::run_argument_hook(row.kind, context.args.payload, *context.config);
  } else {
    callback::run_hook(row.kind, *context.config, write_answer);
  }
}

void event_argument_option(CLI::App& app, Args& a) {
  app.add_option("PAYLOAD", a.payload,
                 "JSON payload from Codex (passed as command line argument), or - for an event on standard input")
      ->required()
      ->type_name("PAYLOAD");
}

// Every command: the table above, then one hidden callback per assistant row.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = [] {
    std::vector<Command> list(std::begin(kCommands), std::end(kCommands));
    for (const Assistant& row : assistant_rows()) {
      list.push_back({row.callback, row.callback_alias, row.callback_help, LogTo::Callback, Needs::Team, !kCheckUpgrade,
                      true, row.event_argument ? event_argument_option : no_options, nullptr, &row});
    }
    return list;
  }();
  return all;
}

// Help listing with visible aliases shown as "[aliases: …]".
class Formatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::string desc = sub->get_description();
    const auto& aliases = sub->get_aliases();
    if (!aliases.empty()) desc += " [aliases: " + CLI::detail::join(aliases, ", ") + "]";
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), desc, column_width_);
    return out.str();
  }
};

// The automatic upgrade check, unless config.json switches it off (as read at
// the start of the run; no command changes that switch). A configuration that
// cannot be read leaves it on.
void automatic_upgrade_check(const config::ConfigFile& file, const platform::Environment& env) {
  try {
    const std::optional<std::string_view> force = env.get("SLV_FORCE_UPGRADE");
    if (file.auto_upgrade()) upgrade::auto_upgrade_check(force && common::is_valid_utf8(*force));
  } catch (const std::exception& e) {
    logging::get("stelvane").warn("upgrade failure: {}", e.what());
  }
}

void print_error(const Error& e) {
  std::fflush(stdout);
  fmt::print(stderr, "{}", format_error_report(e));
}

}  // namespace

std::string format_error_report(const Error& e) {
  std::string text = "Error: " + e.message() + "\n";
  const auto& causes = e.causes();
  if (!causes.empty()) {
    text += "\nCaused by:\n";
    for (size_t i = 0; i < causes.size(); ++i) {
      text += causes.size() == 1 ? fmt::format("    {}\n", causes[i]) : fmt::format("    {}: {}\n", i, causes[i]);
    }
  }
  return text;
}

namespace {

// An assistant starts a callback on every tool use, always with the same plain
// words, and `--version` is what scripts probe. Setting the whole parser up costs
// more than the rest of the start-up, so these exact forms are recognised
// directly; anything else (an option, help, an extra word) goes through the
// parser, which also reports the usage errors.
int dispatch(const Command* chosen, const Args& args);
int parse_and_dispatch(int argc, char** argv);

const Command* direct_command(int argc, char** argv, Args& args) {
  if (argc < 2 || argc > 3) return nullptr;
  const std::string_view word = argv[1];
  for (const Command& cmd : commands()) {
    if (cmd.assistant == nullptr) continue;  // the callbacks
    if (word != cmd.name && (cmd.alias == nullptr || word != cmd.alias)) continue;
    const bool takes_payload = cmd.assistant->event_argument;
    if (argc != (takes_payload ? 3 : 2)) return nullptr;
    if (takes_payload) {
      const std::string_view payload = argv[2];
      // What the parser would read as an option stays with the parser.
      if (payload.empty() || (payload.front() == '-' && payload != "-")) return nullptr;
      args.payload = std::string(payload);
    }
    return &cmd;
  }
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  // The environment is read here, once; everything after answers from this copy.
  platform::install_environment(platform::Environment::capture());
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    fmt::print(stdout, "{} {}\n", build::kProgramName, build::kVersion);
    return kSuccess;
  }
  Args args;
  if (const Command* direct = direct_command(argc, argv, args)) return dispatch(direct, args);
  return parse_and_dispatch(argc, argv);
}

namespace {

int parse_and_dispatch(int argc, char** argv) {
  Args args;
  CLI::App app{"", build::kProgramName};
  app.formatter(std::make_shared<Formatter>());
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", fmt::format("{} {}", build::kProgramName, build::kVersion), "Print version");
  app.add_flag("-v,--verbose", args.verbose, "Verbose");
  app.require_subcommand(0, 1);

  const Command* chosen = nullptr;
  for (const Command& cmd : commands()) {
    CLI::App* sub = app.add_subcommand(cmd.name, cmd.help);
    sub->set_help_flag("-h,--help", "Print help");
    if (cmd.alias != nullptr) sub->alias(cmd.alias);
    if (cmd.hidden) sub->group("");
    cmd.options(*sub, args);
    sub->callback([&chosen, &cmd] { chosen = &cmd; });
  }
  std::vector<std::string> help_topics;
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("SUBCOMMAND", help_topics, "")->type_name("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    const int code = app.exit(e, out, err);
    fmt::print(stdout, "{}", out.str());
    fmt::print(stderr, "{}", err.str());
    return code == 0 ? kSuccess : kUsage;
  }

  if (help->parsed()) {
    const CLI::App* target = &app;
    for (const auto& topic : help_topics) {
      CLI::App* next = nullptr;
      try {
        next = const_cast<CLI::App*>(target)->get_subcommand(topic);
      } catch (const CLI::OptionNotFound&) {
        fmt::print(stderr, "error: unrecognized subcommand '{}'\n", topic);
        return kUsage;
      }
      target = next;
    }
    // App::help() would describe the selected "help" subcommand itself.
    fmt::print(stdout, "{}",
               app.get_formatter()->make_help(target, target == &app ? build::kProgramName : target->get_name(),
                                              CLI::AppFormatMode::Normal));
    return kSuccess;
  }

  return dispatch(chosen, args);
}

}  // namespace

namespace {

// Runs the chosen command (the menu when there is none) and finishes the run:
// logging, the configuration, the upgrade check, the error report.
int dispatch(const Command* chosen, const Args& args) {
  // The menu (no command) logs like an ordinary command and is followed by the
  // upgrade check.
  const LogTo log_to = chosen != nullptr ? chosen->log : LogTo::LogFile;
  const Needs needs = chosen != nullptr ? chosen->needs : Needs::Config;
  const bool upgrade_check = chosen == nullptr || chosen->upgrade_check;

  // config.json is read once, here: its debug switch chooses the log
  // destination, and the same text is what the command loads.
  const config::ConfigFile config_file = config::ConfigFile::read();
  try {
    if (log_to == LogTo::Callback || !args.verbose) {
      logging::init_logging(logging::log_file_name(), config_file.debug());
    } else {
      logging::init_logging(std::nullopt, true);
    }
  } catch (const Error& e) {
    print_error(e);
    return kFailure;
  }

  std::optional<config::LoadedConfig> loaded;
  if (needs != Needs::Nothing) loaded = config::LoadedConfig::load(config_file);
  const Context context{args, platform::environment(), loaded ? &*loaded : nullptr};

  std::optional<Error> failure;
  bool quiet_failure = false;
  MenuOutcome menu;
  try {
    if (chosen != nullptr && chosen->assistant != nullptr) {
      callback(*chosen->assistant, context);
    } else if (chosen != nullptr) {
      chosen->run(context);
    } else {
      run_menu(menu, *context.config);
    }
  } catch (const QuietFailure&) {
    quiet_failure = true;
  } catch (const cloud::query::NotLoggedIn& e) {
    print_not_logged_in();
    failure = e;
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }

  // Its own failures are only logged.
  // The menu's "Uninstall Everything" removed the program like uninstall-all.
  if (upgrade_check && !menu.uninstalled_everything) automatic_upgrade_check(config_file, context.env);

  if (failure) {
    print_error(*failure);
    return kFailure;
  }
  return quiet_failure ? kFailure : kSuccess;
}

}  // namespace

}  // namespace stelvane::cli
