/*
 * Drives the interactive menu: a full-screen picker yields an Action and the loop runs the
 * matching command. Most actions wait for a key press and then return to the picker. Team set-up
 * and the hook installation end the menu after installing. A set-up that saved a configuration
 * hands that configuration to the installation instead of the one loaded at start. Set-up failures
 * are printed and the menu resumes, while failures inside then_wait reach the caller after the key
 * press. RawMode puts the terminal in non-canonical mode only for the duration of that wait.
 */
#include "cli/menu.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/install_report.hpp"
#include "cli/module_commands.hpp"
#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/term.hpp"
#include "config/loader.hpp"
#include "logging/log.hpp"
#include "resources/resources.hpp"
#include "signin/signin.hpp"
#include "team/init_team.hpp"
#include "tui/components/message.hpp"
#include "tui/components/select.hpp"
#include "tui/terminal.hpp"

namespace stelvane::cli {

namespace {

enum class Action { InitTeam, JoinTeam, InstallHooks, RemoveHooks, ListHooks, ShowConfiguration, UninstallAll, Quit };

struct MenuItem {
  const char* label;
  char hot_key;
  Action action;
};

// Array order is screen order. ask_action gives each item its index as its value, so the chosen
// index maps straight back into this array.
constexpr MenuItem kItems[] = {
    {"Initialize Team", 'i', Action::InitTeam},
    {"Join Team", 'j', Action::JoinTeam},
    {"Install Hooks", 'h', Action::InstallHooks},
    {"Remove Hooks", 'u', Action::RemoveHooks},
    {"List Hooks", 'l', Action::ListHooks},
    {"Show Configuration", 'c', Action::ShowConfiguration},
    {"Uninstall Everything", 'e', Action::UninstallAll},
    {"Quit", 'q', Action::Quit},
};

std::optional<Action> ask_action() {
  tui::Select picker;
  picker.title = "What would you like to do?";
  // Each entry gets the item's label, its index, its hot key as a code point, and true as the last
  // field.
  for (std::size_t i = 0; i < std::size(kItems); ++i)
    picker.items.push_back({kItems[i].label, i, static_cast<char32_t>(kItems[i].hot_key), true});
  picker.hint = "↑↓/keys navigate, Enter select, Esc cancel";
  picker.footer = std::string(build::kVersion);
  const auto chosen = with_context("Failed to read menu selection", [&] { return tui::select(picker); });
  // A cancelled picker yields no action, which run_menu treats like Quit.
  if (!chosen) return std::nullopt;
  return kItems[*chosen].action;
}

// Raw terminal input without the full-screen takeover, so that what the action
// printed stays visible while the program waits.
class RawMode {
 public:
  RawMode() {
    // If standard input is not a terminal, tcgetattr fails and active_ stays false. The destructor
    // then restores nothing, and reads run in the input's own mode.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // Without ICANON, bytes arrive without waiting for Enter, and without ECHO the key does not
    // appear on screen. VMIN 1 with VTIME 0 makes each read block until at least one byte is
    // there.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// "Press any key to continue..." and the first key press. Never fails: an input
// that cannot be read ends the wait.
void wait_for_key() {
  std::cout << "\nPress any key to continue..." << std::flush;
  {
    // Scoped to this block so the terminal is restored before the closing newline is printed.
    RawMode raw;
    std::string pending;
    char buf[64];
    bool pressed = false;
    while (!pressed) {
      // Up to 64 bytes per read, since a single key press can arrive as a multi-byte escape
      // sequence.
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of input or a read error ends the wait instead of failing.
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // Bytes build up in pending until decode_event yields a whole event. Events other than key
      // presses are skipped and the wait goes on.
      while (auto event = tui::decode_event(pending, true)) {
        if (event->kind == tui::Event::Kind::Key) {
          pressed = true;
          break;
        }
      }
    }
  }
  std::cout << "\n" << std::flush;
}

// The organization's page in the web application, when a team is configured and
// a browser may be opened here. Never fails.
void open_dashboard(const config::LoadedConfig& loaded) {
  try {
    const config::Config& config = loaded.get();
    // Nothing happens without an organization oid or a usable browser. Any exception, including
    // one from loading the configuration, only reaches the debug log.
    if (config.org.oid.empty() || !signin::browser_usable()) return;
    signin::open_browser(
        team::init_team::org_page_url(std::string(resources::deployment_value("web_app_url")), config.org.oid));
  } catch (const std::exception& e) {
    logging::get("stelvane").debug("dashboard not opened: {}", e.what());
  }
}

// After a team was created or joined: the hooks, then the team's page.
void install_after_setup(const config::LoadedConfig& loaded) {
  install_command(std::nullopt, loaded);
  open_dashboard(loaded);
}

// Runs `action`, waits for a key whatever its result, then passes its failure on.
template <class F>
void then_wait(F&& action) {
  // The wait comes before the rethrow so the action's output can be read before the error ends the
  // menu.
  try {
    action();
  } catch (...) {
    wait_for_key();
    throw;
  }
  wait_for_key();
}

bool team_configured(const config::LoadedConfig& loaded) {
  try {
    const config::Config& config = loaded.get();
    // A team needs both an oid and a URL; a configuration that fails to load counts as no team.
    return !config.org.oid.empty() && !config.org.url.empty();
  } catch (const std::exception&) {
    return false;
  }
}

void report(const char* prefix, const std::exception& e) {
  std::fflush(stdout);
  // An Error is printed with its whole chain of context, and any other exception with its what()
  // text only.
  const auto* error = dynamic_cast<const Error*>(&e);
  std::cerr << prefix << (error != nullptr ? error->chain() : std::string(e.what())) << "\n" << std::flush;
}

}  // namespace

void run_menu(MenuOutcome& outcome, const config::LoadedConfig& loaded) {
  while (true) {
    const std::optional<Action> action = ask_action();
    if (!action || *action == Action::Quit) return;
    switch (*action) {
      case Action::InitTeam: {
        std::optional<config::Config> saved;
        try {
          saved = init_team_on_terminal(team::init_team::LoginArgs{}, loaded);
        } catch (const std::exception& e) {
          report("Login failed: ", e);
          wait_for_key();
          continue;
        }
        // When set-up saved no configuration, the installation uses the one loaded at start.
        install_after_setup(saved ? config::LoadedConfig::of(std::move(*saved)) : loaded);
        return;
      }
      case Action::JoinTeam: {
        std::cout << common::paint("Enter the team URL:", common::Style::BoldCyan) << " " << std::flush;
        std::string line;
        // End of input while waiting for the URL throws and ends the menu.
        if (!std::getline(std::cin, line)) throw Error("Failed to read team URL");
        // A line of only whitespace returns to the menu. Otherwise the URL is trimmed at both
        // ends, so " abc \r" becomes "abc".
        const auto first = line.find_first_not_of(" \t\r\n\v\f");
        if (first == std::string::npos) continue;
        const std::string url = line.substr(first, line.find_last_not_of(" \t\r\n\v\f") - first + 1);
        std::optional<config::Config> saved;
        try {
          saved = join_team_command(url, loaded);
        } catch (const std::exception& e) {
          report("Failed to join team: ", e);
          wait_for_key();
          continue;
        }
        install_after_setup(config::LoadedConfig::of(std::move(*saved)));
        return;
      }
      case Action::InstallHooks:
        // Installation is offered only once a team is configured. Otherwise a warning box is shown
        // and the menu comes back.
        if (team_configured(loaded)) {
          install_command(std::nullopt, loaded);
          return;
        }
        tui::message_box(" Not Logged In ", "Please initialize or join a team first", tui::kMessageWarning);
        continue;
      case Action::RemoveHooks: then_wait([] { uninstall_hooks_command(); }); continue;
      // Listing failures are swallowed here, so this action always comes back to the menu after
      // the key press.
      case Action::ListHooks: try { list_command();
        } catch (const std::exception&) {
        }
        wait_for_key();
        continue;
      case Action::ShowConfiguration: then_wait([&loaded] { show_configuration(loaded.get()); }); continue;
      case Action::UninstallAll: {
        std::optional<std::size_t> confirmed;
        try {
          confirmed = with_context("Failed to read confirmation", [] {
            return tui::choose("Confirm Uninstall", {"Yes, uninstall everything", "Cancel"},
                               "This will permanently remove all hooks, configuration, data, and the binary. This "
                               "cannot be undone.");
          });
        } catch (const std::exception& e) {
          // A failure to show or read the dialogue is only logged as a warning, and the menu comes
          // back.
          logging::get("stelvane").warn("{}", e.what());
          continue;
        }
        // Only the first choice, index 0, goes ahead; Cancel or leaving the dialogue returns to
        // the menu.
        if (!confirmed || *confirmed != 0) continue;
        // Set before the uninstall runs, so the caller sees it even when the uninstall throws.
        outcome.uninstalled_everything = true;
        then_wait([] { uninstall_all_command(true); });
        continue;
      }
      case Action::Quit: return;
    }
  }
}

}  // namespace stelvane::cli
