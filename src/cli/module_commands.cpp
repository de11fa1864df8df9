/*
 * Connects the upgrade, debug-log cleaning and team-joining modules to the console. Each command
 * calls its module once and turns the returned record into lines. The upgrade passes a callback so
 * every progress step is printed and flushed as it happens, ahead of the final outcome line.
 */
#include "cli/module_commands.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/term.hpp"
#include "logging/logging.hpp"
#include "team/join_team.hpp"
#include "upgrade/command.hpp"

namespace stelvane::cli {

namespace {

void print_line(const std::string& line) {
  // Flushed per line so progress shows while the upgrade is still working.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string progress_line(const upgrade::Progress& p) {
  using Step = upgrade::Progress::Step;
  switch (p.step) {
    case Step::CurrentVersion: return fmt::format("Current version: {}", p.version);
    case Step::Spawning: return "Spawning upgrade process in background...";
    case Step::Checking: return "Checking for updates...";
    case Step::LatestVersion: return fmt::format("Latest version:  {}", p.version);
    case Step::Reinstalling: return fmt::format("Force reinstalling version {}...", p.version);
    case Step::Upgrading: return fmt::format("Upgrading from {} to {}...", p.from, p.version);
    case Step::Downloading: return "Downloading update...";
    case Step::VerifyingChecksum: return "Verifying checksum...";
    case Step::VerifyingExecutable: return "Verifying executable...";
    case Step::Installing: return "Installing...";
  }
  // A step outside the listed enumerators prints an empty line.
  return {};
}

std::string outcome_line(const upgrade::UpgradeOutcome& outcome) {
  using Kind = upgrade::UpgradeOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Upgraded: return fmt::format("Successfully upgraded from {} to {}.", outcome.from, outcome.to);
    case Kind::Reinstalled: return fmt::format("Successfully reinstalled version {}.", outcome.to);
    case Kind::AlreadyLatest: return fmt::format("Already on latest version ({}).", outcome.to);
    // Here `to` is the published version and `from` the running one, so the message names them in
    // that order.
    case Kind::Older:
      return fmt::format(
          "Not installed: the published version {} is older than this version {} (an upgrade never goes back).",
          outcome.to, outcome.from);
    case Kind::Spawned: return "Upgrade process started.";
    case Kind::LockHeld: return "Another upgrade is already in progress.";
  }
  return {};
}

}  // namespace

void upgrade_command(bool force) {
  const upgrade::UpgradeOutcome outcome =
      upgrade::run_upgrade_command(force, [](const upgrade::Progress& p) { print_line(progress_line(p)); });
  print_line(outcome_line(outcome));
}

void debug_clean_command() {
  const logging::CleanedLogs cleaned = logging::clean_debug_logs();
  if (cleaned.count > 0) {
    // size_text renders the removed byte total shown in parentheses.
    fmt::print("Removed {} debug log file(s) ({})\n", cleaned.count, logging::size_text(cleaned.bytes));
  } else {
    fmt::print("No debug log files to clean.\n");
  }
}

config::Config join_team_command(std::string_view url, const config::LoadedConfig& loaded) {
  team::Joined joined = team::join_team(url, loaded);
  // Failing to place the executable is reported on standard error but does not stop the join. The
  // success text and the configuration follow regardless.
  if (joined.placing) {
    std::fputs(
        fmt::format("Unable to install stelvane @ {} ({})\n", joined.executable.string(), *joined.placing).c_str(),
        stderr);
  }
  std::string out = "Joined team successfully!\n\n";
  out += common::paint(fmt::format("\nTeam URL: {}", joined.url), common::Style::Green) + "\n\n";
  out += "Run to set up hooks for your AI coding tools:\n\n";
  // The next step names the executable path that the join reported, so the command can be run as
  // printed.
  out += common::paint(fmt::format("{} install", joined.executable.string()), common::Style::Cyan) + "\n\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  // The configuration is moved out, since joined is not used again.
  return std::move(joined.config);
}

}  // namespace stelvane::cli
