/*
 * Runs the interactive team setup for one machine: sign_in picks a provider and signs the user in,
 * then init_team either looks up the organization named on the command line or lets
 * choose_existing offer the user's organizations, with create_team as the fallback. Once the
 * organization is known, init_team fetches an organization JWT, reads the loaded configuration,
 * asks the cloud for the hook domain, creates an installation key and the webhook adapter, then
 * the baseline rules. Only after all of these succeed does it save the configuration and print the
 * summary built by format_summary. Console holds the output stream and colour flag that every step
 * prints through.
 */
#include "team/init_team.hpp"

#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/term.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "config/loader.hpp"
#include "logging/log.hpp"
#include "resources/resources.hpp"
#include "team/baseline_rules.hpp"
#include "tui/components/select.hpp"

namespace stelvane::team::init_team {

namespace nx = cloud::nx_api;

namespace {

// Resolves to this namespace's login target from the header, not the rule-creation target of
// baseline_rules.
spdlog::logger& logger() { return logging::get(kLogTarget); }

constexpr const char* kPickerHint = "↑↓ navigate, Enter select, Esc cancel";

using common::Style;

// The unit may be a multi-byte glyph such as "═", so `times` counts glyphs; the reserve is in
// bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// The printer of the flow's progress lines.
class Console {
 public:
  // Keeps a reference to *ctx.out, so ctx.out must be set and must outlive the Console.
  explicit Console(const Context& ctx) : out_(*ctx.out), color_(ctx.color) {}

  void starting(std::string_view text) { line(common::styled("→", Style::Blue, color_), text); }
  void finished(std::string_view text) { line(common::styled("✓", Style::Green, color_), text); }
  // Writes no symbol or newline, and flushes so that a prompt shows before input is read.
  void raw(std::string_view text) { out_ << text << std::flush; }
  std::string style(std::string_view text, Style which) const { return common::styled(text, which, color_); }

 private:
  void line(const std::string& symbol, std::string_view text) { out_ << symbol << ' ' << text << '\n' << std::flush; }

  std::ostream& out_;
  bool color_;
};

// The picker index becomes the provider through a cast, so the label order here must follow the
// enum's values. GitHub always uses the device flow and receives no_browser itself. The other
// providers use the browser unless no_browser is set or no browser is usable; then they sign in
// manually. For example, Microsoft with no_browser set is index 1 and goes to manual_sign_in.
signin::AuthTokens sign_in(const LoginArgs& args, const Context& ctx, Console& console) {
  std::vector<std::string> labels;
  for (auto p : {signin::OAuthProvider::Google, signin::OAuthProvider::Microsoft, signin::OAuthProvider::GitHub})
    labels.emplace_back(signin::menu_label(p));
  const std::optional<std::size_t> chosen = with_context("Failed to read provider selection", [&] {
    return tui::choose("Select authentication provider:", labels, kPickerHint);
  });
  // Cancelling the provider list, or an index past the three labels, ends the flow with an error;
  // cancelling the team list ends it quietly instead.
  if (!chosen || *chosen > 2) throw Error("Invalid Oauth provider");
  const auto provider = static_cast<signin::OAuthProvider>(*chosen);

  console.raw("\n" + console.style("Starting authentication...", Style::Cyan) + "\n");
  signin::AuthTokens tokens;
  if (provider == signin::OAuthProvider::GitHub) {
    tokens = signin::github_device_sign_in(args.no_browser, ctx.auth);
  } else if (!args.no_browser && signin::browser_usable()) {
    tokens = signin::browser_sign_in(provider, ctx.auth);
  } else {
    tokens = signin::manual_sign_in(provider, ctx.auth);
  }
  console.finished("Authentication successful");
  // Named before any team is created or chosen, so that a user who did not sign
  // in as this account (someone else finished the sign-in first) notices.
  console.raw(fmt::format("  Signed in as {}\n",
                          common::printable_text(tokens.email.empty() ? tokens.local_id : tokens.email)));
  return tokens;
}

struct Team {
  std::string oid;
  std::string name;
};

// The user's choice among their organizations: a team, nothing to create (the
// caller creates one) or a cancelled list.
enum class Choice { Team, Create, Cancelled };

// A failure to get the user JWT or the organization list is only logged as a warning and leads to
// creating a team, as does an empty list. Row 0 of the picker is "Create a new team" and
// organization i sits at row i + 1, so choosing row 3 takes orgs[2]. An organization without a
// name is shown and used by its oid. `team` is filled only when Choice::Team is returned.
Choice choose_existing(const signin::AuthTokens& tokens, const Context& ctx, Console& console, Team& team) {
  console.starting("Loading your teams...");
  std::vector<nx::UserOrg> orgs;
  try {
    const std::string user_jwt = nx::get_user_jwt(tokens.id_token, ctx.endpoints);
    orgs = nx::list_user_orgs(user_jwt, ctx.endpoints);
  } catch (const std::exception& e) {
    logger().warn("Failed to fetch user orgs: {}", e.what());
    return Choice::Create;
  }
  if (orgs.empty()) {
    logger().info("User has no existing orgs");
    return Choice::Create;
  }
  tui::Select picker;
  picker.title = "Select a team:";
  picker.hint = kPickerHint;
  picker.items.push_back({"Create a new team", 0, std::nullopt, true});
  for (std::size_t i = 0; i < orgs.size(); ++i)
    picker.items.push_back({orgs[i].name.value_or(orgs[i].oid), i + 1, std::nullopt, true});
  const auto chosen = with_context("Failed to read team selection", [&] { return tui::select(picker); });
  if (!chosen) return Choice::Cancelled;
  if (*chosen == 0) return Choice::Create;
  const nx::UserOrg& org = orgs[*chosen - 1];
  team.oid = org.oid;
  team.name = org.name.value_or(org.oid);
  console.finished(fmt::format("Using existing team '{}'", team.name));
  logger().info("Using existing org oid={}", team.oid);
  return Choice::Team;
}

// A failed user JWT request aborts here, before any name is asked for.
Team create_team(const signin::AuthTokens& tokens, const Context& ctx, Console& console) {
  console.starting("Requesting access token...");
  logger().info("requesting a JWT token");
  const std::string user_jwt =
      with_context("Unable to get JWT from FB TOKEN", [&] { return nx::get_user_jwt(tokens.id_token, ctx.endpoints); });
  logger().info("received token");
  console.finished("Access token received");

  std::string name;
  // Loops until a generated name is available. Because each attempt adds a fresh random suffix,
  // typing the same name again tries a different candidate. Whitespace-only input counts as empty
  // after the trim.
  while (true) {
    console.raw(console.style("Enter Team Name:", Style::BoldCyan) + " ");
    std::string line;
    // End of input or a failed read throws instead of looping forever on the prompt.
    if (!ctx.out->good() || !std::getline(*ctx.in, line)) throw Error("Failed to read user input");
    const std::string typed(common::trim(line));
    if (typed.empty()) {
      console.raw(console.style("Error:", Style::Red) + " Input cannot be empty\n");
      continue;
    }
    // "acme" becomes "acme-" plus eight UUID characters plus "-sv"; the availability check is made
    // on this full name.
    name = generated_org_name(typed);
    if (nx::check_org_name_available(name, user_jwt, ctx.endpoints)) break;
    console.raw(console.style(fmt::format("{} isn't available", name), Style::Red) + "\n");
  }

  console.starting(fmt::format("Creating team '{}'...", name));
  logger().info("Creating {} org in {}", name, "auto");
  Team team;
  team.oid =
      with_context("Unable to create organization", [&] { return nx::create_org(name, user_jwt, ctx.endpoints); });
  team.name = name;
  logger().info("Org created oid={}", team.oid);
  console.finished("Team created");
  return team;
}

}  // namespace

// Leaves in and out null and color false, so the caller must set both streams before init_team,
// since Console and create_team dereference them.
Context Context::deployment() {
  Context c;
  c.auth = signin::Context::deployment();
  c.endpoints = nx::Endpoints::deployment();
  c.clock = nx::RetryClock::real();
  c.web_app_url = std::string(resources::deployment_value("web_app_url"));
  c.website_url = std::string(resources::deployment_value("website_url"));
  c.terms_url = std::string(resources::deployment_value("terms_url"));
  return c;
}

// Trailing slashes are stripped so that "base" and "base//" both give "base/stelvane/teams/o1" for
// oid "o1".
std::string org_page_url(const std::string& web_app_url, const std::string& oid) {
  std::string base = web_app_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/stelvane/teams/{}", base, oid);
}

std::string generated_org_name(const std::string& typed) {
  return fmt::format("{}-{}-sv", typed, common::uuid_v4().substr(0, 8));
}

// Each box row is "│", two spaces, a four-letter label, ": ", the value, the filler and "│", which
// is 10 + value + filler columns. The borders are w columns wide. With a 20-byte name and a
// 70-byte URL, w is 80, the Team row gets 50 spaces of filler and the View row gets none.
std::string format_summary(const Summary& s, bool color) {
  const std::size_t n = s.org_name.size();
  const std::size_t u = s.org_page_url.size();
  const std::size_t w = std::max({std::size_t{60}, n + 10, u + 10});
  auto st = [color](std::string_view text, Style which) { return common::styled(text, which, color); };
  // Because w is at least len + 10 for both values, the filler is exactly w - 10 - len; the zero
  // branch only guards the subtraction.
  auto filler = [w](std::size_t len) { return std::string(w - 10 > len ? w - 10 - len : 0, ' '); };
  std::string o;
  o += "\n";
  o += "  " + st(repeat("═", w), Style::Dim) + "\n";
  o += "\n";
  o += "  " + st("✓", Style::BoldGreen) + " Setup complete!\n";
  o += "\n";
  o += "  " + st("┌", Style::Yellow) + st(repeat("─", w - 2), Style::Yellow) + st("┐", Style::Yellow) + "\n";
  o += "  " + st("│", Style::Yellow) + "  " + st("Team", Style::BoldWhite) + ": " + st(s.org_name, Style::BoldCyan) +
       filler(n) + st("│", Style::Yellow) + "\n";
  o += "  " + st("│", Style::Yellow) + "  " + st("View", Style::BoldWhite) + ": " +
       st(s.org_page_url, Style::BoldUnderlinedYellow) + filler(u) + st("│", Style::Yellow) + "\n";
  o += "  " + st("└", Style::Yellow) + st(repeat("─", w - 2), Style::Yellow) + st("┘", Style::Yellow) + "\n";
  o += "\n";
  o += "  " + st(repeat("─", w), Style::Dim) + "\n";
  o += "\n";
  o += "  " + st("→", Style::Blue) + " Add other machines to this team:\n";
  o += "\n";
  o += "  " + st("Linux/macOS:", Style::Dim) + "\n";
  o += "    " + st(s.join_command, Style::Cyan) + "\n";
  o += "\n";
  o += "  " + st("Windows (PowerShell):", Style::Dim) + "\n";
  o += "    " + st(s.join_command_windows, Style::Cyan) + "\n";
  o += "\n";
  o += "  " + st(repeat("─", w), Style::Dim) + "\n";
  o += "\n";
  o += "  Powered by " + st("Nexmoor", Style::BoldMagenta) + " " + st(s.website_url, Style::Dim) + "\n";
  o += "\n";
  o += "  " + st("Terms of Service:", Style::Dim) + " " + st(s.terms_url, Style::Dim) + "\n";
  o += "\n";
  o += "  " + st("TL;DR: Your data is your own—not sold, accessed, or monetized by", Style::Dim) + "\n";
  o += "  " + st("Nexmoor. Your team is created as a Community Edition Organization,", Style::Dim) + "\n";
  o += "  " + st("completely free. Only limitation is over global throughput. Data is", Style::Dim) + "\n";
  o += "  " + st("retained for 1 year unless you destroy the Organization.", Style::Dim) + "\n";
  o += "\n";
  o += "  " + st(repeat("═", w), Style::Dim) + "\n";
  o += "\n";
  return o;
}

// Nothing is written locally until the very end. A failure after the organization, key or adapter
// has been created leaves them in the cloud with no config.json record.
std::optional<config::Config> init_team(const LoginArgs& args, const config::LoadedConfig& loaded, const Context& ctx) {
  Console console(ctx);
  const signin::AuthTokens tokens = sign_in(args, ctx, console);

  // The profile is created only when sign-in returned an e-mail; a failure here aborts the whole
  // flow.
  if (tokens.email.empty()) {
    logger().info("No email in OAuth response, skipping user profile creation");
  } else {
    console.starting("Setting up user profile...");
    logger().info("Creating user profile for {}", tokens.email);
    with_context("Failed to create user profile",
                 [&] { nx::create_user_profile(tokens.id_token, tokens.email, ctx.endpoints); });
  }

  Team team;
  if (args.existing_org) {
    console.starting("Looking up existing organization...");
    team.oid = *args.existing_org;
    logger().info("Using existing org oid={}", team.oid);
    // This organization JWT is used only to read the organization's name; the finalization step
    // requests its own.
    const std::string org_jwt = nx::get_org_jwt(team.oid, tokens.id_token, ctx.endpoints, ctx.clock);
    team.name = with_context("Unable to get organization info",
                             [&] { return nx::get_org_info(team.oid, org_jwt, ctx.endpoints); });
    logger().info("Org name: {}", team.name);
    console.finished(fmt::format("Using team '{}'", team.name));
  } else {
    switch (choose_existing(tokens, ctx, console, team)) {
      // Cancelling returns before any organization JWT, webhook or configuration write.
      case Choice::Cancelled: return std::nullopt;
      case Choice::Create: team = create_team(tokens, ctx, console); break;
      case Choice::Team: break;
    }
  }

  console.starting("Finalizing setup...");
  logger().info("requesting a JWT token for {}", team.oid);
  const std::string org_jwt = nx::get_org_jwt(team.oid, tokens.id_token, ctx.endpoints, ctx.clock);
  logger().info("received token");
  // A configuration loading error surfaces here, after a new organization may already exist but
  // before its webhook is made.
  config::Config config = loaded.get();

  console.starting("Creating webhook...");
  logger().info("Querying org URLs for oid={}", team.oid);
  const std::string hook_domain =
      with_context("Failed to get org URLs", [&] { return nx::get_org_urls(team.oid, ctx.endpoints); });
  logger().info("Hooks domain: {}", hook_domain);
  logger().info("Creating installation key for webhook adapter");
  const std::string installation_key = with_context("Failed to create installation key", [&] {
    return nx::create_installation_key(team.oid, org_jwt, ctx.endpoints);
  });
  // The key is a credential of the organization: it is not logged.
  logger().info("Installation key created");
  logger().info("Creating webhook adapter for oid={}", team.oid);
  const std::string webhook_url = with_context("Failed to create webhook adapter", [&] {
    // Passes the configuration's install_id, which is why the configuration is read before this
    // step.
    return nx::create_webhook_adapter(team.oid, org_jwt, installation_key, config.install_id, hook_domain,
                                      ctx.endpoints);
  });
  logger().info("Webhook adapter created successfully");
  // The last path segment is the hook secret; it stays out of the log.
  logger().info("Webhook URL: {}/<secret>", webhook_url.substr(0, webhook_url.rfind('/')));

  console.starting("Creating detection rules...");
  // Throws the first failed rule only after all rules have been attempted. The configuration is
  // then not saved, though the organization, adapter and any created rules remain.
  team::baseline_rules::create_baseline_rules(team.oid, org_jwt, ctx.endpoints);

  console.starting("Saving configuration...");
  // Replaces the whole org entry with the oid, the name and the webhook URL that joining machines
  // use.
  config.org = config::NxOrg{team.oid, team.name, webhook_url};
  config::save_config(config);
  console.finished("Setup complete!");

  Summary summary;
  summary.org_name = team.name;
  summary.org_page_url = org_page_url(ctx.web_app_url, team.oid);
  summary.join_command = fmt::format("{} {}", resources::default_value("join_team_command"), webhook_url);
  std::string windows = resources::default_value("join_team_command_windows");
  // Replaces every "{URL}" (five bytes). The search resumes after the inserted URL, so a URL that
  // itself contains "{URL}" is not rescanned.
  for (std::size_t at = 0; (at = windows.find("{URL}", at)) != std::string::npos; at += webhook_url.size())
    windows.replace(at, 5, webhook_url);
  summary.join_command_windows = windows;
  summary.website_url = ctx.website_url;
  summary.terms_url = ctx.terms_url;
  console.raw(format_summary(summary, ctx.color));
  return config;
}

}  // namespace stelvane::team::init_team
