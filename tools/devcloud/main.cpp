// stelvane-devcloud: a reference implementation of the cloud side the program
// talks to, for tests, benchmarks, the demo and trying the product on one machine.
//
//   stelvane-devcloud --state DIR [--port N] [--tls-port N] [--fault-… ]
//                     [--org-ready-after S] [--jwt-lifetime S] [--route-fault ROUTE=JSON …]
//   stelvane-devcloud --state DIR org create NAME [--owner EMAIL]
//   stelvane-devcloud --state DIR org list
//   stelvane-devcloud --state DIR release publish --version V --asset PATH
//   stelvane-devcloud --state DIR release sign
//   stelvane-devcloud --state DIR user token EMAIL [--lifetime S]
//   stelvane-devcloud --state DIR user add EMAIL [--totp SECRET | --sms] [--no-email]
//   stelvane-devcloud --state DIR user totp EMAIL [--at UNIX]
//   stelvane-devcloud --state DIR github approve USER_CODE [--user EMAIL]

#include <signal.h>

#include <fstream>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "identity.hpp"
#include "management.hpp"
#include "releases.hpp"
#include "server.hpp"
#include "state.hpp"
#include "team/baseline_rules.hpp"
#include "tokens.hpp"

namespace {

// Also used in printed team URLs when neither --tls-port nor a recorded server gives a port.
constexpr int kDefaultTlsPort = 8443;

// The TLS port that team URLs carry: the one given, else the running (or last)
// server's, else the default.
int url_tls_port(const devcloud::Store& store, const CLI::Option* given, int value) {
  // count() is non-zero only when --tls-port appeared on the command line. The captured default
  // does not count, so the recorded server port takes precedence over it.
  if (given->count() > 0) return value;
  if (const auto info = store.server_info(); info && info->contains("tls_port")) return (*info)["tls_port"].get<int>();
  return kDefaultTlsPort;
}

// The team URL of the organization's first webhook adapter; "-" while an
// organization made through the API has none yet.
std::string team_url(const devcloud::Org& org, int tls_port) {
  if (org.adapters.empty()) return "-";
  const devcloud::Adapter& adapter = org.adapters.front();
  return "https://" + devcloud::hook_host(org.oid) + ":" + std::to_string(tls_port) + "/" + org.oid + "/" +
         adapter.name + "/" + adapter.secret;
}

int create_org(devcloud::Store& store, const std::string& name, const std::string& owner, int tls_port) {
  const devcloud::Org org = devcloud::provision_org(store, name, owner);
  std::cerr << "Created organization \"" << name << "\" (" << org.oid << ") with "
            << stelvane::team::baseline_rules::baseline_rules().size() << " baseline rules\n";
  // The summary goes to stderr and only the URL to stdout, so a script can capture the URL alone.
  std::cout << team_url(org, tls_port) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, so that only sigwait in the server sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads created later inherit this mask, so SIGINT and SIGTERM reach no thread asynchronously.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  CLI::App app{"Local reference cloud for stelvane: hook endpoint, management API, JWT service, sign-up, rules",
               "stelvane-devcloud"};
  std::string state;
  int port = 0;
  int tls_port = kDefaultTlsPort;
  devcloud::Faults faults;
  app.add_option("--state", state, "State folder (created when missing)")->required();
  // Kept so that plain HTTP is enabled only when --port is given, even as --port 0.
  auto* port_opt = app.add_option("--port", port, "Also serve plain HTTP on this port (0: any free port)");
  auto* tls_opt = app.add_option("--tls-port", tls_port, "HTTPS port (0: any free port)")->capture_default_str();
  app.add_option("--fault-delay", faults.delay_ms, "Wait this many milliseconds before answering");
  app.add_option("--fault-status", faults.status, "Answer with this HTTP status")->check(CLI::Range(100, 599));
  app.add_flag("--fault-garbage", faults.garbage, "Answer with a body that is not JSON");
  app.add_flag("--fault-no-success", faults.no_success, "Answer JSON without \"success\"");
  app.add_option("--fault-trickle", faults.trickle_ms, "Send the body one byte per this many milliseconds");
  app.add_flag("--fault-close", faults.close, "Close connections without answering");
  int org_ready_after = 0;
  int jwt_lifetime = static_cast<int>(devcloud::tokens::kDefaultLifetime.count());
  std::vector<std::string> route_faults;
  app.add_option("--org-ready-after", org_ready_after,
                 "New organizations get organization JWTs only after this many seconds")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--jwt-lifetime", jwt_lifetime, "Seconds a JWT stays valid")->capture_default_str();
  // Each value is parsed only when serving, by parse_route_fault; a malformed one ends in the
  // catch below.
  app.add_option("--route-fault", route_faults,
                 "Misbehave on one management route: ROUTE=JSON, e.g. dr-rule={\"status\":500,\"body\":\"x\"}");

  // require_subcommand(1) needs exactly one of create or list. fallthrough lets top-level options
  // such as --state follow the subcommand.
  auto* org_cmd = app.add_subcommand("org", "Manage organizations")->require_subcommand(1)->fallthrough();
  std::string org_name;
  auto* create_cmd =
      org_cmd->add_subcommand("create", "Create an organization with the baseline rules; prints its team URL")
          ->fallthrough();
  create_cmd->add_option("name", org_name, "Organization name")->required();
  std::string owner;
  create_cmd->add_option("--owner", owner, "E-mail address of a user who may use it through the API");
  auto* list_cmd = org_cmd->add_subcommand("list", "List organizations and their team URLs")->fallthrough();

  devcloud::ReleaseCommands release_commands(app, state);
  auto* user_cmd = app.add_subcommand("user", "Test users")->require_subcommand(1)->fallthrough();
  // Shared by the token, add and totp subcommands; only one of them is parsed in a run.
  std::string email;
  int token_lifetime = static_cast<int>(devcloud::tokens::kDefaultLifetime.count());
  auto* token_cmd = user_cmd->add_subcommand("token", "Print an identity token for a user (what sign-in would return)")
                        ->fallthrough();
  token_cmd->add_option("email", email, "The user's e-mail address")->required();
  token_cmd->add_option("--lifetime", token_lifetime, "Seconds the token stays valid (0: already expired)")
      ->capture_default_str();

  // Top-level options that take effect only when serving, not for the subcommands.
  devcloud::IdentityOptions identity;
  app.add_option("--github-interval", identity.github_interval, "\"interval\" of GitHub device codes")
      ->capture_default_str();
  app.add_option("--github-expires-in", identity.github_expires_in, "\"expires_in\" of GitHub device codes")
      ->capture_default_str();
  app.add_option("--github-auto-approve", identity.github_auto_approve,
                 "Approve GitHub device codes on this poll (0: only through `github approve`)");
  app.add_option("--github-slow-down", identity.github_slow_down, "Answer slow_down to this many first polls");
  app.add_option("--github-error", identity.github_error,
                 "Answer every GitHub poll with this error word (access_denied, expired_token, ...)");
  app.add_option("--mfa-max-attempts", identity.mfa_max_attempts,
                 "Wrong codes per second-factor sign-in before TOO_MANY_ATTEMPTS")
      ->capture_default_str();

  std::optional<std::string> totp_secret;
  bool sms = false;
  auto* add_cmd =
      user_cmd->add_subcommand("add", "Add a test user who signs in through the identity toolkit")->fallthrough();
  add_cmd->add_option("email", email, "The user's e-mail address")->required();
  auto* totp_opt = add_cmd->add_option("--totp", totp_secret, "Enrol an authenticator-app factor (base32 secret)");
  // excludes() makes CLI11 reject --sms combined with --totp during parsing.
  add_cmd->add_flag("--sms", sms, "Enrol an SMS factor only")->excludes(totp_opt);
  bool no_email = false;
  add_cmd->add_flag("--no-email", no_email, "Sign-in answers carry no e-mail address");
  std::int64_t totp_at = 0;
  auto* totp_cmd = user_cmd->add_subcommand("totp", "Print the user's current authenticator code")->fallthrough();
  totp_cmd->add_option("email", email, "The user's e-mail address")->required();
  // Kept so that --at 0 can be told apart from "not given".
  auto* at_opt = totp_cmd->add_option("--at", totp_at, "Unix time of the code (default: now)");
  auto* github_cmd = app.add_subcommand("github", "GitHub device flow")->require_subcommand(1)->fallthrough();
  std::string user_code;
  std::string approve_user;
  auto* approve_cmd = github_cmd->add_subcommand("approve", "Approve a device's user code")->fallthrough();
  approve_cmd->add_option("user_code", user_code, "The code the program shows")->required();
  approve_cmd->add_option("--user", approve_user, "The approving user (default: the current test user)");

  // On a parse error or --help, this returns from main with CLI11's exit code before any state is
  // touched.
  CLI11_PARSE(app, argc, argv);

  try {
    // Release subcommands are handled before the Store is constructed; a returned status ends the
    // run.
    if (const auto status = release_commands.run()) return *status;
    devcloud::Store store(state);
    // At most one subcommand is parsed, so these checks are exclusive. When none matches, the
    // program falls through to serving.
    if (create_cmd->parsed()) return create_org(store, org_name, owner, url_tls_port(store, tls_opt, tls_port));
    if (token_cmd->parsed()) {
      const devcloud::tokens::Keyring keys(store.dir());
      // A lifetime of 0 gives a token that is already expired.
      std::cout << devcloud::tokens::mint_identity_token(keys, email, std::chrono::seconds(token_lifetime)) << "\n";
      return 0;
    }
    if (add_cmd->parsed()) {
      devcloud::add_user(store.dir(), email, totp_secret, sms, no_email);
      return 0;
    }
    if (totp_cmd->parsed()) {
      // Reads users.json directly; a missing or malformed file parses as discarded and gets the
      // same error as an unknown user.
      const auto users = nlohmann::json::parse(std::ifstream(store.dir() / "users.json"), nullptr, false);
      if (users.is_discarded() || !users.contains("users") || !users["users"].contains(email) ||
          !users["users"][email].contains("totp"))
        throw std::invalid_argument("no authenticator factor for " + email);
      // Without --at, the code is for the current time, which matches what finalize checks in its
      // middle step.
      const std::int64_t at =
          at_opt->count() > 0
              ? totp_at
              : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
      // A secret that is not base32 throws std::invalid_argument, which the catch below turns into
      // exit status 1.
      std::cout << devcloud::totp_code(users["users"][email]["totp"].get<std::string>(), at) << "\n";
      return 0;
    }
    if (approve_cmd->parsed()) {
      devcloud::approve_github(store.dir(), user_code, approve_user);
      return 0;
    }
    if (list_cmd->parsed()) {
      const int url_port = url_tls_port(store, tls_opt, tls_port);
      for (const auto& org : store.list_orgs())
        std::cout << org.oid << "\t" << org.name << "\t" << team_url(org, url_port) << "\n";
      return 0;
    }
    devcloud::ServeOptions options;
    // Without --port, http_port keeps its default from ServeOptions.
    if (port_opt->count() > 0) options.http_port = port;
    options.tls_port = tls_port;
    options.faults = faults;
    options.management.org_ready_after = std::chrono::seconds(org_ready_after);
    options.identity = identity;
    options.management.jwt_lifetime = std::chrono::seconds(jwt_lifetime);
    for (const auto& fault : route_faults) devcloud::parse_route_fault(fault, options.management.faults);
    std::cout << "State folder: " << store.dir().string() << "\n";
    // Runs until serve returns, and its result becomes the exit status.
    return devcloud::serve(store, options);
  } catch (const std::exception& e) {
    std::cerr << "stelvane-devcloud: " << e.what() << "\n";
    return 1;
  }
}
