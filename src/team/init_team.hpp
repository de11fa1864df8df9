#pragma once
// init-team: signs the user in, makes sure the user has a profile in the cloud,
// picks or creates the team's organization, provisions its webhook adapter and the
// baseline detection rules, saves the organization in config.json and prints the
// summary with the commands that let other machines join.
//
// config.json is written only after the organization, its webhook adapter and
// every rule exist. Tokens and JWTs live only in memory.

#include <iosfwd>
#include <optional>
#include <string>

#include "cloud/nx_api.hpp"
#include "config/loader.hpp"
#include "signin/signin.hpp"

namespace stelvane::team::init_team {

inline constexpr const char* kLogTarget = "stelvane::oauth::login";

struct LoginArgs {
  bool no_browser = false;
  std::optional<std::string> existing_org;
};

// The services the flow talks to and the streams it uses. `deployment()` is the
// deployment's services and the real clock with no streams: the command that
// runs the flow gives it the terminal's; tests point the members at a local cloud.
struct Context {
  signin::Context auth;
  cloud::nx_api::Endpoints endpoints;
  cloud::nx_api::RetryClock clock;
  std::string web_app_url;  // base of the organization page "/stelvane/teams/{oid}"
  std::string website_url;
  std::string terms_url;
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  bool color = false;

  static Context deployment();
};

// The whole flow, with the run's configuration (`loaded`; its loading error is
// thrown once the team is known). Returns the configuration saved on success and
// nothing when the user cancels the team list (nothing is written then); throws
// Error otherwise.
std::optional<config::Config> init_team(const LoginArgs& args, const config::LoadedConfig& loaded, const Context& ctx);

// The organization's page in the web console.
std::string org_page_url(const std::string& web_app_url, const std::string& oid);

// What the summary shows.
struct Summary {
  std::string org_name;
  std::string org_page_url;
  std::string join_command;          // Linux/macOS
  std::string join_command_windows;  // PowerShell
  std::string website_url;
  std::string terms_url;
};

// The summary block, W = max(60, name bytes + 10, page URL bytes + 10) columns
// wide; styles only when `color` is set.
std::string format_summary(const Summary& summary, bool color);

// "{name}-{first 8 hex digits of a fresh UUID}-sv".
std::string generated_org_name(const std::string& typed);

}  // namespace stelvane::team::init_team
