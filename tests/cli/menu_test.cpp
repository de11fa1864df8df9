// The interactive menu (`stelvane` without a command) in a real terminal: leaving
// it, the notice without a team, the join prompt, a failed join, the uninstall
// confirmation, and no automatic upgrade check after "Uninstall Everything".

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.hpp"
#include "support/tmux.hpp"

namespace stelvane::test {
namespace {

constexpr const char* kMenuTitle = "What would you like to do?";

// A hot key moves the cursor to its item; Enter chooses it.
void choose(Tmux& t, const std::string& hot_key) {
  t.type(hot_key);
  t.keys({"Enter"});
}

// Back at the menu after an action, then Esc: the program ends with status 0.
void leave_with_esc(Tmux& t) {
  t.wait_for(kMenuTitle);
  t.keys({"Escape"});
  const std::string s = t.wait_for("EXIT:");
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
}

TEST(MenuTest, ShowsTheEightItemsAndEscLeavesWithAnUpgradeCheck) {
  Sandbox sb;
  // The check after the menu is forced, so its trace (the poll state) shows it ran.
  sb.set_env("SLV_FORCE_UPGRADE", "1");
  // A production build asks its own release site: through a closed loopback port.
  sb.set_env("https_proxy", "http://127.0.0.1:9");
  fs::remove(sb.upgrade_state_file());
  Tmux t(sb, {});
  const std::string s = t.wait_for(kMenuTitle);
  for (const char* item :
       {"Initialize Team", "Join Team", "Install Hooks", "Remove Hooks", "List Hooks", "Show Configuration",
        "Uninstall Everything", "Quit", "1.0.8", "↑↓/keys navigate, Enter select, Esc cancel"})
    EXPECT_NE(s.find(item), std::string::npos) << item << "\n" << s;
  leave_with_esc(t);
  EXPECT_TRUE(fs::exists(sb.upgrade_state_file()));
}

TEST(MenuTest, QuitByHotKeyLeavesWithZero) {
  Sandbox sb;
  Tmux t(sb, {});
  t.wait_for(kMenuTitle);
  choose(t, "q");
  const std::string s = t.wait_for("EXIT:");
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
}

TEST(MenuTest, AFailedInitializeTeamIsReportedAndTheMenuComesBackAfterAKey) {
  Sandbox sb;
  Tmux t(sb, {});
  t.wait_for(kMenuTitle);
  choose(t, "i");
  t.wait_for("Select authentication provider:");
  t.keys({"Escape"});
  const std::string s = t.wait_for("Press any key to continue...");
  EXPECT_NE(s.find("Login failed: Invalid Oauth provider"), std::string::npos) << s;
  t.type("x");
  leave_with_esc(t);
  EXPECT_FALSE(fs::exists(sb.config_file()));
}

TEST(MenuTest, InstallHooksWithoutATeamShowsTheNoticeAndInstallsNothing) {
  Sandbox sb;
  fs::create_directories(sb.home() / ".claude");
  Tmux t(sb, {});
  t.wait_for(kMenuTitle);
  choose(t, "h");
  const std::string box = t.wait_for(" Not Logged In ");
  EXPECT_NE(box.find("Please initialize or join a team first"), std::string::npos) << box;
  t.keys({"Enter"});
  leave_with_esc(t);
  EXPECT_FALSE(fs::exists(sb.home() / ".claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(sb.bin_dir() / "stelvane"));
}

TEST(MenuTest, JoinTeamWithAnEmptyAnswerReturnsToTheMenu) {
  Sandbox sb;
  Tmux t(sb, {});
  t.wait_for(kMenuTitle);
  choose(t, "j");
  t.wait_for("Enter the team URL:");
  t.type("   ");
  t.keys({"Enter"});
  leave_with_esc(t);
  EXPECT_FALSE(fs::exists(sb.config_file()));
  EXPECT_EQ(t.output().find("Failed to join team"), std::string::npos);
}

TEST(MenuTest, AFailedJoinIsReportedAndTheMenuComesBackAfterAKey) {
  Sandbox sb;
  Tmux t(sb, {});
  t.wait_for(kMenuTitle);
  choose(t, "j");
  t.wait_for("Enter the team URL:");
  t.type("http://o1.hook.nexmoor.example/o1/stelvane/secret");
  t.keys({"Enter"});
  const std::string s = t.wait_for("Press any key to continue...");
  EXPECT_NE(s.find("Failed to join team: "), std::string::npos) << s;
  // The screen stays until a key arrives.
  EXPECT_EQ(t.pane_value("#{alternate_on}"), "0");
  t.type("x");
  leave_with_esc(t);
  EXPECT_FALSE(fs::exists(sb.config_file()));
}

TEST(MenuTest, JoiningATeamInstallsOpensTheDashboardAndLeaves) {
  Sandbox sb;
  fs::create_directories(sb.home() / ".claude");
  const fs::path opened = sb.root() / "opened.txt";
  const fs::path browser = sb.root() / "browser.sh";
  write_file(browser, "#!/bin/sh\necho \"$1\" >> " + opened.string() + "\n");
  fs::permissions(browser, fs::perms::owner_all);
  sb.set_env("BROWSER", browser.string());
  Tmux t(sb, {});
  t.wait_for(kMenuTitle);
  choose(t, "j");
  t.wait_for("Enter the team URL:");
  t.type("https://o1.hook.nexmoor.example/o1/stelvane/secret");
  t.keys({"Enter"});
  // The install picker of the install command, Claude Code detected and ticked.
  t.wait_for("Select AI coding tools to install hooks for:");
  t.keys({"Enter"});
  t.wait_for("Press any key to continue");
  t.keys({"Enter"});
  const std::string s = t.wait_for("EXIT:");
  EXPECT_NE(s.find("EXIT:0"), std::string::npos) << s;
  EXPECT_NE(read_file(sb.config_file()).find("https://o1.hook.nexmoor.example/o1/stelvane/secret"), std::string::npos);
  EXPECT_NE(read_file(sb.home() / ".claude" / "settings.json").find("claude-callback"), std::string::npos);
  // The team's page, opened once the hooks are in.
  for (int i = 0; i < 200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fs::exists(opened) ? read_file(opened) : "", "https://app.nexmoor.example/stelvane/teams/o1\n");
}

TEST(MenuTest, UninstallEverythingAsksFirstAndSkipsTheUpgradeCheck) {
  Sandbox sb;
  sb.write_config("https://o1.hook.nexmoor.example/o1/stelvane/secret");
  sb.set_env("SLV_FORCE_UPGRADE", "1");
  // A production build asks its own release site: through a closed loopback port.
  sb.set_env("https_proxy", "http://127.0.0.1:9");
  Tmux t(sb, {});
  t.wait_for(kMenuTitle);
  // Cancel keeps everything.
  choose(t, "e");
  std::string s = t.wait_for("Confirm Uninstall");
  EXPECT_NE(s.find("Yes, uninstall everything"), std::string::npos) << s;
  EXPECT_NE(s.find("This will permanently remove all hooks"), std::string::npos) << s;
  t.keys({"Down", "Enter"});
  t.wait_for(kMenuTitle);
  EXPECT_TRUE(fs::exists(sb.config_file()));
  // Yes removes it; the menu comes back after a key.
  choose(t, "e");
  t.wait_for("Confirm Uninstall");
  t.keys({"Enter"});
  t.wait_for("Press any key to continue...");
  EXPECT_FALSE(fs::exists(sb.config_file()));
  t.type("x");
  leave_with_esc(t);
  // A check would have recorded its poll in the data directory.
  EXPECT_FALSE(fs::exists(sb.upgrade_state_file()));
}

}  // namespace
}  // namespace stelvane::test
