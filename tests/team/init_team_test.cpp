// init-team end to end: every sign-in path, the team list, the name prompt and the
// failures, in a real terminal (tmux) against the reference cloud over HTTPS on
// 127.0.0.1. The flow runs through a driver executable that differs from
// `stelvane init-team` only in the cloud's address (tests/drivers); the parts that
// need no cloud run the built executable itself. After a successful run the saved
// team URL is used by a real hook callback, judged by the rules init-team created.

#include "team/init_team.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "support/devcloud_server.hpp"
#include "support/signin_browser.hpp"
#include "support/testutil.hpp"
#include "support/tmux.hpp"
#include "team/baseline_rules.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
namespace login = team::init_team;

constexpr const char* kProviderTitle = "Select authentication provider:";

// The driver's path comes from the STELVANE_INIT_TEAM_DRIVER macro, fixed at compile time; the
// driver runs the same flow against the test cloud's address.
fs::path driver_exe() { return STELVANE_INIT_TEAM_DRIVER; }

// Runs the reference cloud's command-line tool on the given state directory and returns its
// standard output. A non-zero exit becomes an exception naming the first argument, so args must
// never be empty.
std::string devcloud_run(const fs::path& state, std::vector<std::string> args) {
  std::vector<std::string> argv{devcloud_exe().string(), "--state", state.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child is given PATH as /usr/bin:/bin, so curl and the usual tools resolve from the system
  // directories.
  const RunResult r = run_process(argv, {{"PATH", "/usr/bin:/bin"}});
  if (r.status != 0) throw std::runtime_error("devcloud " + args[0] + " failed: " + r.err);
  return r.out;
}

// A reference cloud with one test user, and a private user whose "browser" is a
// script that follows the sign-in with curl.
struct Cloud {
  // The order is needed: the user is written into the state before the server starts on that
  // state, and the sandbox environment is set only after the server exists, because the CA file
  // and the TLS port come from it.
  explicit Cloud(const std::vector<std::string>& user_add, const std::vector<std::string>& server_args = {}) {
    std::vector<std::string> add{"user", "add"};
    add.insert(add.end(), user_add.begin(), user_add.end());
    devcloud_run(state(), add);
    server = std::make_unique<DevCloudServer>(state(), server_args);
    // Pointing SSL_CERT_FILE at the server's CA lets the HTTPS client verify the cloud on
    // 127.0.0.1.
    sb.set_env("SSL_CERT_FILE", server->ca_file().string());
    sb.set_env("STELVANE_TEST_CLOUD", base());
    sb.set_env("STELVANE_TEST_CALLBACK_PORT", std::to_string(free_loopback_ports(30000)));
    const fs::path script = sb.root() / "browser.sh";
    // The script is browser_url_from_arg()'s lines, which define $url, followed by a curl that
    // follows redirects with the cloud's CA and saves the last page to page.html. Tests use that
    // file's existence to tell whether a browser was started.
    write_file(script, "#!/bin/sh\n" + browser_url_from_arg() + "curl -sSL --cacert " + server->ca_file().string() +
                           " -o " + (sb.root() / "page.html").string() + " \"$url\"\n");
    // owner_all makes the script executable for its owner and gives group and others no access.
    fs::permissions(script, fs::perms::owner_all);
    sb.set_env("BROWSER", script.string());
  }

  fs::path state() const { return dir.path() / "state"; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server->tls_port()); }
  // Counts organizations as the newlines in `org list` output, so each organization must take
  // exactly one newline-terminated line.
  std::size_t org_count() const {
    const std::string out = devcloud_run(state(), {"org", "list"});
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  json config() const { return json::parse(read_file(sb.config_file())); }

  // The declaration order matters: dir is built first, so state() already works in the
  // constructor. Members are destroyed in reverse, so the sandbox and then the server go before
  // the directory holding the state is removed.
  TempDir dir;
  std::unique_ptr<DevCloudServer> server;
  Sandbox sb;
};

// Creates an organization owned by the given user and returns its id, taken as the first path
// segment after the host in the printed URL.
std::string owned_org(Cloud& c, const std::string& name, const std::string& owner) {
  const std::string out = devcloud_run(
      c.state(), {"org", "create", name, "--owner", owner, "--tls-port", std::to_string(c.server->tls_port())});
  static const std::regex shape(R"(^https://[^/]+/([^/]+)/)");
  std::smatch m;
  if (!std::regex_search(out, m, shape)) throw std::runtime_error("unexpected org create output: " + out);
  return m[1];
}

// index is the number of Down presses from the first item. Per the menu checked further down, 0 is
// Google, 1 Microsoft and 2 GitHub.
void pick_provider(Tmux& t, int index) {
  t.wait_for(kProviderTitle);
  std::vector<std::string> keys(static_cast<std::size_t>(index), "Down");
  keys.push_back("Enter");
  t.keys(keys);
}

// The text and the Enter are sent separately, so Enter acts as a key press and not as typed
// characters.
void type_line(Tmux& t, const std::string& text) {
  t.type(text);
  t.keys({"Enter"});
}

// The saved team, its URL's shape, and a hook verdict through it: the rules that
// init-team created deny a destructive delete.
void expect_team_saved(Cloud& c, const std::string& name_pattern) {
  // ASSERT rather than EXPECT, because every later line reads this file and would throw if it were
  // missing.
  ASSERT_TRUE(fs::exists(c.sb.config_file()));
  // 0600 means only the owner may read or write the file that holds the team's hook URL.
  EXPECT_EQ(file_mode(c.sb.config_file()), 0600u);
  const json cfg = c.config();
  const std::string oid = cfg["org"]["oid"];
  EXPECT_TRUE(std::regex_match(cfg["org"]["name"].get<std::string>(), std::regex(name_pattern))) << cfg.dump();
  // The URL must be https, with a host ending in .hook.localhost plus a port, then the saved oid,
  // "/stelvane/" and one more segment, and nothing after that.
  EXPECT_TRUE(std::regex_match(cfg["org"]["url"].get<std::string>(),
                               std::regex("https://[^/]+\\.hook\\.localhost:[0-9]+/" + oid + "/stelvane/[^/]+")))
      << cfg.dump();
  RunOptions in;
  // The hook input is a PreToolUse Bash call of a destructive rm, which the rules created by
  // init-team are expected to deny.
  in.stdin_data = json{
      {"session_id", "s"},
      {"hook_event_name", "PreToolUse"},
      {"tool_name", "Bash"},
      {"tool_input", {{"command", "rm -rf / --no-preserve-root"}}},
      {"cwd", "/tmp"}}.dump();
  // The verdict comes back as "decision":"block" in stdout while the callback still exits 0. A
  // block is therefore not shown by the exit status.
  const RunResult r = c.sb.run({"claude-callback"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"decision\":\"block\""), std::string::npos) << r.out;
}

TEST(InitTeamEndToEnd, GoogleInTheBrowserNewUserCreatesANamedTeam) {
  Cloud c({"ada@example.com"});
  Tmux t(c.sb, driver_exe(), {}, 120, 50);
  // These timings are only printed, never asserted, so slow machines do not fail the test.
  const auto started = std::chrono::steady_clock::now();
  pick_provider(t, 0);
  t.wait_for("Enter Team Name:");
  const auto signed_in = std::chrono::steady_clock::now();
  // A user without organizations goes straight to the new team, without a list.
  EXPECT_EQ(t.output().find("Select a team:"), std::string::npos);
  // Three spaces count as empty input. The prompt reports the error and asks again, so the next
  // line still reaches it.
  type_line(t, "   ");
  t.wait_for("Error: Input cannot be empty");
  const auto named = std::chrono::steady_clock::now();
  type_line(t, "Acme");
  // When the command ends the terminal shows "EXIT:" followed by its status; the tests wait for
  // that marker and then check the digit.
  const std::string s = t.wait_for("EXIT:");
  const auto done = std::chrono::steady_clock::now();
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
  std::cout << "[ measure  ] init-team, provider chosen to name prompt (browser sign-in, profile, team list): "
            << std::chrono::duration_cast<std::chrono::milliseconds>(signed_in - started).count()
            << " ms; team name entered to summary (name check, organization, JWT, webhook, ten rules, save): "
            << std::chrono::duration_cast<std::chrono::milliseconds>(done - named).count() << " ms\n";
  const std::string out = t.output();
  // The second entry includes the colour reset after the check mark, since only ✓ is coloured.
  // "Creating team 'Acme-" stops at the dash because the rest of the name is random.
  for (const char* line :
       {"Starting authentication...", "✓\x1b[0m Authentication successful", "Setting up user profile...",
        "Loading your teams...", "Requesting access token...", "Access token received", "Creating team 'Acme-",
        "Team created", "Finalizing setup...", "Creating webhook...", "Creating detection rules...",
        "Saving configuration...", "Setup complete!", "Add other machines to this team:"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // The account is named before any team is chosen or created.
  const auto signed_in_as = out.find("  Signed in as ada@example.com");
  ASSERT_NE(signed_in_as, std::string::npos) << out;
  EXPECT_GT(signed_in_as, out.find("Authentication successful"));
  EXPECT_LT(signed_in_as, out.find("Loading your teams..."));
  // The log of this run (a hook run below starts its own).
  const std::string log = read_file(c.sb.data_dir() / "stelvane.log");
  EXPECT_NE(log.find("Creating user profile for ada@example.com"), std::string::npos) << log;
  EXPECT_NE(read_file(c.state() / "profiles.json").find("ada@example.com"), std::string::npos);
  // The hook URL acts as the team's secret, so it must never appear in the run's log.
  EXPECT_EQ(log.find(c.config()["org"]["url"].get<std::string>()), std::string::npos) << "the hook secret was logged";
  // A created team is named after the typed name, followed by a dash, eight hex digits and "-sv".
  expect_team_saved(c, "Acme-[0-9a-f]{8}-sv");
  const std::string oid = c.config()["org"]["oid"];
  EXPECT_NE(out.find(c.base() + "/app/stelvane/teams/" + oid), std::string::npos);
  EXPECT_NE(out.find("join-team " + c.config()["org"]["url"].get<std::string>()), std::string::npos);
}

// The manual sign-in: the user opens the printed address elsewhere and pastes the
// address the browser ended on.
void paste_callback(Cloud& c, Tmux& t) {
  t.wait_for("Paste the callback URL here:");
  const std::string out = t.output();
  // The sign-in address is found by its two-space indent and its /identitytoolkit path. The search
  // includes the indent so the prompt line itself cannot match.
  const auto found = out.find("  " + c.base() + "/identitytoolkit");
  ASSERT_NE(found, std::string::npos) << out;
  const auto at = found + 2;
  // The address runs to the end of its line, which in terminal output may end with \r or \n.
  const std::string uri = out.substr(at, out.find_first_of("\r\n", at) - at);
  httplib::Client client(c.base());
  client.set_ca_cert_path(c.server->ca_file().string());
  // Only the path and query are requested, with the base stripped. The cloud answers with a 302,
  // and its Location is the address a browser would end on, which the user pastes.
  const auto res = client.Get(uri.substr(c.base().size()));
  ASSERT_TRUE(res && res->status == 302) << uri;
  type_line(t, res->get_header_value("Location"));
}

TEST(InitTeamEndToEnd, MicrosoftManualSignInChoosesAnExistingTeam) {
  Cloud c({"mia@example.com"});
  const std::string oid = owned_org(c, "Existing Team", "mia@example.com");
  Tmux t(c.sb, driver_exe(), {"--no-browser"}, 120, 50);
  pick_provider(t, 1);
  paste_callback(c, t);
  std::string s = t.wait_for("Select a team:");
  EXPECT_NE(s.find("Create a new team"), std::string::npos) << s;
  EXPECT_NE(s.find("Existing Team"), std::string::npos) << s;
  // The first entry is always "Create a new team", so a single Down selects the existing team.
  t.keys({"Down", "Enter"});
  s = t.wait_for("EXIT:");
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
  const std::string out = t.output();
  EXPECT_NE(out.find("Using existing team 'Existing Team'"), std::string::npos);
  EXPECT_EQ(out.find("Enter Team Name:"), std::string::npos);
  EXPECT_FALSE(fs::exists(c.sb.root() / "page.html")) << "no browser may be started with --no-browser";
  expect_team_saved(c, "Existing Team");
  EXPECT_EQ(c.config()["org"]["oid"], oid);
  // Choosing an existing team must not create another organization, so the count stays at the one
  // made above.
  EXPECT_EQ(c.org_count(), 1u);
}

TEST(InitTeamEndToEnd, GitHubDeviceSignInThenCreateANewTeamBesideAnExistingOne) {
  // The server is started with GitHub device-flow options. The flow below then reaches the team
  // list without any pasted input.
  Cloud c({"octo@example.com"}, {"--github-auto-approve", "2", "--github-interval", "0"});
  owned_org(c, "Old Team", "octo@example.com");
  Tmux t(c.sb, driver_exe(), {"--no-browser"}, 120, 50);
  pick_provider(t, 2);
  t.wait_for("Select a team:");
  const std::string out = t.output();
  EXPECT_NE(out.find("Visit: " + c.base() + "/github/login/device"), std::string::npos);
  EXPECT_NE(out.find("Enter code: "), std::string::npos);
  // Enter on the first entry, "Create a new team"; the existing team stays, so two organizations
  // follow.
  t.keys({"Enter"});  // "Create a new team"
  t.wait_for("Enter Team Name:");
  type_line(t, "Octo Team");
  const std::string s = t.wait_for("EXIT:");
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
  expect_team_saved(c, "Octo Team-[0-9a-f]{8}-sv");
  EXPECT_EQ(c.org_count(), 2u);
}

TEST(InitTeamEndToEnd, EscAtTheTeamListEndsSuccessfullyWithoutWritingAnything) {
  Cloud c({"ada@example.com"});
  owned_org(c, "Only Team", "ada@example.com");
  Tmux t(c.sb, driver_exe(), {}, 120, 50);
  pick_provider(t, 0);
  t.wait_for("Select a team:");
  t.keys({"Escape"});
  const std::string s = t.wait_for("EXIT:");
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
  // Esc ends with status 0, but nothing is saved and no organization is created.
  EXPECT_FALSE(fs::exists(c.sb.config_file()));
  EXPECT_EQ(c.org_count(), 1u);
  EXPECT_EQ(t.output().find("Finalizing setup..."), std::string::npos);
}

TEST(InitTeamEndToEnd, ExistingOrgOptionSkipsTheListAndSavesTheCloudsName) {
  Cloud c({"ada@example.com"});
  const std::string oid = owned_org(c, "Given Team", "ada@example.com");
  // A second team ensures that, without --existing-org, a list would have been shown. Skipping it
  // therefore proves the option took effect.
  owned_org(c, "Other Team", "ada@example.com");
  Tmux t(c.sb, driver_exe(), {"--existing-org", oid}, 120, 50);
  pick_provider(t, 0);
  const std::string s = t.wait_for("EXIT:");
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
  const std::string out = t.output();
  EXPECT_NE(out.find("Looking up existing organization..."), std::string::npos);
  EXPECT_NE(out.find("Using team 'Given Team'"), std::string::npos);
  EXPECT_EQ(out.find("Loading your teams..."), std::string::npos);
  EXPECT_EQ(out.find("Enter Team Name:"), std::string::npos);
  // The saved name is the one the cloud holds for the given id, not a generated one.
  expect_team_saved(c, "Given Team");
  EXPECT_EQ(c.config()["org"]["oid"], oid);
}

TEST(InitTeamEndToEnd, AUserWithoutAnAddressGetsNoProfileButATeam) {
  Cloud c({"anon@example.com", "--no-email"});
  Tmux t(c.sb, driver_exe(), {}, 120, 50);
  pick_provider(t, 0);
  t.wait_for("Enter Team Name:");
  type_line(t, "Anon");
  const std::string s = t.wait_for("EXIT:");
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
  EXPECT_EQ(t.output().find("Setting up user profile..."), std::string::npos);
  // Without an address the account is named by its id.
  EXPECT_TRUE(std::regex_search(t.output(), std::regex("  Signed in as [A-Za-z0-9_-]+"))) << t.output();
  EXPECT_NE(
      read_file(c.sb.data_dir() / "stelvane.log").find("No email in OAuth response, skipping user profile creation"),
      std::string::npos);
  // The profile file may be absent. If it exists, it must not contain the address of this user.
  EXPECT_FALSE(fs::exists(c.state() / "profiles.json") &&
               read_file(c.state() / "profiles.json").find("anon@example.com") != std::string::npos);
  expect_team_saved(c, "Anon-[0-9a-f]{8}-sv");
}

// Failures after sign-in: the command fails with the step's error and config.json
// is never written.
TEST(InitTeamEndToEnd, FailuresLeaveNoConfiguration) {
  // The fourth baseline rule serves as the failing one: its name selects the fault's path and its
  // failure_context is the expected error text.
  const team::baseline_rules::BaselineRule& rule = team::baseline_rules::baseline_rules()[3];
  struct Row {
    std::string name;
    std::vector<std::string> server_args;
    std::string at_name_prompt;  // tmux keys typed at "Enter Team Name:"
    std::string report;
  };
  const std::vector<Row> rows = {
      {"org URLs without a hook domain",
       {"--route-fault", R"(org-urls={"status":200,"body":"{\"url\":{}}"})"},
       "Acme",
       "Error: Failed to get org URLs\n\nCaused by:\n    Hook URL not available for this organization\n"},
      {"one rule failing",
       {"--route-fault",
        "dr-rule={\"status\":500,\"body\":\"rule store down\",\"paths\":[\"" + std::string(rule.name) + "\"]}"},
       "Acme",
       "Error: " + std::string(rule.failure_context)},
      {"end of input at the name prompt", {}, "C-d", "Error: Failed to read user input\n"},
  };
  // Each row gets a fresh cloud with its own fault options, so one row's failure cannot affect the
  // next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cloud c({"ada@example.com"}, row.server_args);
    Tmux t(c.sb, driver_exe(), {}, 120, 50);
    pick_provider(t, 0);
    t.wait_for("Enter Team Name:");
    // "C-d" is a marker, not a name. It is sent as the Ctrl-D key so the prompt sees end of input
    // instead of text.
    if (row.at_name_prompt == "C-d") {
      t.keys({"C-d"});
    } else {
      type_line(t, row.at_name_prompt);
    }
    const std::string s = t.wait_for("EXIT:");
    EXPECT_NE(s.find("EXIT:1"), std::string::npos) << s;
    std::string out = t.output();
    // Terminal output uses \r\n line ends, while the expected reports use \n only. Carriage
    // returns are therefore removed before matching multi-line reports.
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_NE(out.find(row.report), std::string::npos) << out;
    EXPECT_EQ(out.find("Saving configuration..."), std::string::npos);
    // Each failure happens before the save step, so config.json must not exist.
    EXPECT_FALSE(fs::exists(c.sb.config_file()));
  }
}

// The real command, cancelled at its first question: nothing is sent anywhere.
TEST(InitTeamEndToEnd, EscAtTheProviderMenuIsAnInvalidProvider) {
  // No cloud is started here. Tmux is given only the command, so the built executable runs, once
  // under each name.
  Sandbox sb;
  for (const char* command : {"init-team", "init"}) {
    Tmux t(sb, {command});
    t.wait_for(kProviderTitle);
    const std::string menu = t.screen();
    for (const char* item : {"Google (Recommended)", "Microsoft", "GitHub", "↑↓ navigate, Enter select, Esc cancel"})
      EXPECT_NE(menu.find(item), std::string::npos) << menu;
    t.keys({"Escape"});
    const std::string s = t.wait_for("EXIT:");
    EXPECT_NE(s.find("Error: Invalid Oauth provider"), std::string::npos) << s;
    EXPECT_NE(s.find("EXIT:1"), std::string::npos) << s;
    // Cancelling at the first menu stops the run before authentication starts, so nothing is sent.
    EXPECT_EQ(t.output().find("Starting authentication..."), std::string::npos);
    EXPECT_FALSE(fs::exists(sb.config_file()));
  }
}

// The summary block byte for byte, colours off: 60 columns for short values, and
// everything widened to 70 by a 60-byte organization page address.
struct SummaryWidth {
  const char* name;
  const char* app_url;
  const char* oid;
  // The rules and the box share this width, measured in characters, not bytes.
  std::size_t width;     // of the rules; the box is as wide
  const char* box_team;  // the box's two lines, padded to its width
  const char* box_view;
};

class InitTeamSummaryWidth : public ::testing::TestWithParam<SummaryWidth> {};

// Every field is fixed except the page address, so only that address decides the width. The
// expected text is rebuilt from width: the rules are width glyphs after a two-space indent, and
// the box is a corner, width-2 dashes and a corner.
TEST_P(InitTeamSummaryWidth, FollowsTheLongestValue) {
  const SummaryWidth& c = GetParam();
  login::Summary s;
  s.org_name = "Acme-1a2b3c4d-sv";
  s.join_command =
      "bash <(curl -fsSL https://release.nexmoor.example/install.sh) join-team "
      "https://o1.hook.nexmoor.example/o1/stelvane/s3";
  s.join_command_windows =
      "$u=\"https://o1.hook.nexmoor.example/o1/stelvane/s3\"; irm https://release.nexmoor.example/join.ps1 | iex";
  s.website_url = "https://nexmoor.example";
  s.terms_url = "https://nexmoor.example/terms";
  // In the long case, app URL, "/stelvane/teams/" and the oid give 27+16+17 = 60 characters. The
  // line "  View: " plus that address is 68, which is width-2 for width 70.
  s.org_page_url = login::org_page_url(c.app_url, c.oid);

  // The piece is a multi-byte UTF-8 glyph, so it is repeated n times instead of building a string
  // of n bytes.
  const auto line = [](const char* piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The heavy rule opens and closes the summary; the light rule separates its inner sections.
  const std::string heavy = "  " + line("═", c.width) + "\n";
  const std::string light = "  " + line("─", c.width) + "\n";
  EXPECT_EQ(login::format_summary(s, false),
            "\n" + heavy +
                "\n"
                "  ✓ Setup complete!\n"
                "\n"
                "  ┌" +
                line("─", c.width - 2) + "┐\n" + c.box_team + c.box_view + "  └" + line("─", c.width - 2) +
                "┘\n"
                "\n" +
                light +
                "\n"
                "  → Add other machines to this team:\n"
                "\n"
                "  Linux/macOS:\n"
                "    bash <(curl -fsSL https://release.nexmoor.example/install.sh) join-team "
                "https://o1.hook.nexmoor.example/o1/stelvane/s3\n"
                "\n"
                "  Windows (PowerShell):\n"
                "    $u=\"https://o1.hook.nexmoor.example/o1/stelvane/s3\"; irm "
                "https://release.nexmoor.example/join.ps1 | iex\n"
                "\n" +
                light +
                "\n"
                "  Powered by Nexmoor https://nexmoor.example\n"
                "\n"
                "  Terms of Service: https://nexmoor.example/terms\n"
                "\n"
                "  TL;DR: Your data is your own—not sold, accessed, or monetized by\n"
                "  Nexmoor. Your team is created as a Community Edition Organization,\n"
                "  completely free. Only limitation is over global throughput. Data is\n"
                "  retained for 1 year unless you destroy the Organization.\n"
                "\n" +
                heavy + "\n");
}

// Each instance is named by its param's name, so failures read as ShortValues or LongPageAddress.
INSTANTIATE_TEST_SUITE_P(
    Widths, InitTeamSummaryWidth,
    ::testing::Values(SummaryWidth{"ShortValues", "https://app.nexmoor.example", "o1", 60,
                                   "  │  Team: Acme-1a2b3c4d-sv                                  │\n",
                                   "  │  View: https://app.nexmoor.example/stelvane/teams/o1     │\n"},
                      // A 60-byte page address (the trailing "/" of the app address is not doubled).
                      SummaryWidth{"LongPageAddress", "https://app.nexmoor.example/", "0123456789abcdef0", 70,
                                   "  │  Team: Acme-1a2b3c4d-sv                                            │\n",
                                   "  │  View: https://app.nexmoor.example/stelvane/teams/0123456789abcdef0│\n"}),
    [](const ::testing::TestParamInfo<SummaryWidth>& param) { return std::string(param.param.name); });

// With colour on, only ANSI styling is added: bold green ✓, bold cyan team name, bold underlined
// yellow page address, bold magenta brand name and a dim site address. With colour off, no escape
// byte appears at all.
TEST(InitTeamSummary, StylesOnlyWithColour) {
  // Aggregate initialization fills the fields in declaration order; the assertions show the first
  // is the team name and the second the page address.
  login::Summary s{"T", "https://x/stelvane/teams/o", "join", "win", "https://site", "https://terms"};
  const std::string plain = login::format_summary(s, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const std::string styled = login::format_summary(s, true);
  EXPECT_NE(styled.find("  \x1b[1;32m✓\x1b[0m Setup complete!\n"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[1;36mT\x1b[0m"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[1;4;33mhttps://x/stelvane/teams/o\x1b[0m"), std::string::npos) << styled;
  EXPECT_NE(styled.find("Powered by \x1b[1;35mNexmoor\x1b[0m \x1b[2mhttps://site\x1b[0m"), std::string::npos) << styled;
}

// Each call must draw a new random part. If the eight hex digits are uniform, the two names
// collide, and the test fails, only once in 2^32 runs.
TEST(InitTeamSummary, GeneratedNamesTakeAFreshRandomPartEachTime) {
  const std::string a = login::generated_org_name("Acme");
  const std::string b = login::generated_org_name("Acme");
  EXPECT_TRUE(std::regex_match(a, std::regex("Acme-[0-9a-f]{8}-sv"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("Acme-[0-9a-f]{8}-sv"))) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace stelvane::test
