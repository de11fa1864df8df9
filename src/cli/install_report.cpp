/*
 * Turns what the install module's runs return into console text and an exit outcome. Each command
 * calls one install entry point, switches on the returned status, and then prints either the
 * per-tool summary or why there was nothing to do. Outcomes that must show as failure are thrown
 * as Error after their explanation is printed. Uninstalling everything first asks for a typed
 * confirmation on standard input unless told not to. It then reports each removal step and any
 * directory it had to keep. Text goes out through unflushed fwrite, so callers flush before
 * handing the terminal to a message box or reading input.
 */
#include "cli/install_report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/output.hpp"
#include "common/error.hpp"
#include "common/paths.hpp"
#include "common/term.hpp"
#include "install/install.hpp"
#include "tui/components/message.hpp"

namespace stelvane::cli {

namespace fs = std::filesystem;
using common::paint;
using common::Style;

namespace {

constexpr const char* kProgram = "stelvane";

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// What a user-level Codex hook needs before it runs.
std::string codex_trust_notice() {
  return fmt::format(
      "\n{}\n",
      paint("Codex: the hook runs only after you trust it. Start codex once and choose \"Trust all and continue\" "
            "when it asks about the new hook; until then Codex skips it, and `codex exec` never asks, so it skips "
            "the hook too. A managed install (sudo stelvane install --system) needs no trust.",
            Style::Yellow));
}

void print_summary(const std::vector<install::InstallResult>& results) {
  print_banner();
  // Colour is decided once per summary from standard output, so redirected output gets plain text.
  bool color = common::color_enabled(stdout);
  for (const auto& r : results) out(install::format_result(r, color) + "\n");
}

// A directory named in the confirmation question, or why it is unknown.
std::string location_or_error(const std::function<fs::path()>& locate) {
  // A directory that cannot be located is shown as "unknown: " and the reason. The question still
  // appears and the user can still decline.
  try {
    return install::normalized(locate()).string();
  } catch (const std::exception& e) {
    return fmt::format("unknown: {}", e.what());
  }
}

// Whether the user agrees to uninstall everything. Throws when the answer cannot
// be read or input ends before any answer.
bool confirmed() {
  out(
      fmt::format("This will permanently remove:\n  - All hooks from all providers\n"
                  "  - Configuration and team settings ({})\n  - Debug logs and data directory ({})\n"
                  "  - The stelvane binary ({})\n\nAre you sure? [y/N]: ",
                  location_or_error(common::config_dir), location_or_error(common::data_dir),
                  location_or_error(common::installed_executable_path)));
  // The question must be visible before the read blocks. A failed flush stops here instead of
  // waiting on an unseen prompt.
  if (std::fflush(stdout) != 0) throw Error::from_errno("Failed to flush stdout", errno);
  char* line = nullptr;
  std::size_t cap = 0;
  errno = 0;
  // getline allocates and grows the buffer itself. It is freed right after the copy below, before
  // either throw can happen.
  ssize_t n = ::getline(&line, &cap, stdin);
  // n counts the newline too, so typing y and Enter gives the two-character answer "y\n".
  // install::confirms decides what counts as yes.
  std::string answer = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
  std::free(line);
  // A read error is told apart from plain end of input by the stream's error flag.
  if (n < 0 && std::ferror(stdin) != 0) throw Error::from_errno("Failed to read confirmation input", errno);
  // End of input before any answer: nothing happened, and a script must not take
  // that for success.
  if (n <= 0) {
    out("\n");
    throw Error("No answer to the confirmation (end of input). Nothing was removed.");
  }
  if (!install::confirms(answer)) {
    out("Aborted.\n");
    return false;
  }
  return true;
}

// Prints nothing for a directory that was not removed. When foreign files were kept, their names
// are joined with commas in a warning printed before the done line.
void print_directory(const install::UninstallAllRun::Directory& dir, const char* done) {
  if (!dir.done) return;
  if (!dir.kept.empty()) {
    out(paint(fmt::format("Warning: kept {} because it holds files that are not {}'s: {}", dir.path.string(), kProgram,
                          fmt::join(dir.kept, ", ")),
              Style::Yellow) +
        "\n");
  }
  out(done);
}

}  // namespace

void install_command(const std::optional<std::string>& providers, const config::LoadedConfig& loaded) {
  const install::InstallRun run = install::install(providers, loaded);
  // Only Installed goes on to the summary. NotLoggedIn and NothingDetected print their explanation
  // and then throw so the exit status shows failure, while Cancelled returns normally.
  switch (run.status) {
    case install::InstallRun::Status::NotLoggedIn:
      out(not_logged_in_notice(program_file_name()));
      throw Error("Not Authorized");
    case install::InstallRun::Status::NothingDetected:
      out("\n" + paint("No supported AI coding tools detected on this system.", Style::Yellow) + "\n");
      out("\nSupported tools and installation hints:\n");
      for (const auto& info : run.providers)
        out(fmt::format("  {} - {}\n", info.display_name,
                        info.install_hint.value_or("No installation hint available")));
      throw Error("No tools detected. Please install a supported AI coding tool first.");
    case install::InstallRun::Status::Cancelled: out("Installation cancelled.\n"); return;
    case install::InstallRun::Status::Installed: break;
  }
  print_summary(run.results);
  if (run.codex_needs_trust) out(codex_trust_notice());

  const char* done = "Hooks installed successfully! Your AI coding tools will now use stelvane.";
  // Providers named on the command line get a plain closing line. Otherwise they were picked in
  // the dialogue, so stdout is flushed before the message box so the summary appears first.
  if (providers) {
    out(fmt::format("\n{}\n", done));
  } else {
    std::fflush(stdout);
    tui::message_box(" Installation Complete ", done, tui::kMessageSuccess);
  }
}

void install_system_command(const std::optional<std::string>& providers, const config::LoadedConfig& loaded) {
  const install::InstallRun run = install::install_system(providers, loaded);
  print_summary(run.results);
  // When the run reports no system executable path, the message names the bare program name
  // instead.
  out(
      fmt::format("\nManaged hooks installed for every user of this machine; they run {}.\n"
                  "Users and repositories cannot switch them off. Remove them with: sudo {} uninstall-hooks --system\n",
                  run.system_executable ? run.system_executable->string() : std::string(kProgram), kProgram));
}

void uninstall_system_hooks_command() {
  const install::UninstallRun run = install::uninstall_system_hooks();
  // Only NothingInstalled is handled separately; any other status prints the summary.
  if (run.status == install::UninstallRun::Status::NothingInstalled) {
    out(paint("No managed hooks are installed.", Style::Yellow) + "\n");
    return;
  }
  print_summary(run.results);
  out("\nManaged hooks removed.\n");
}

void uninstall_hooks_command() {
  const install::UninstallRun run = install::uninstall_hooks();
  switch (run.status) {
    case install::UninstallRun::Status::NothingInstalled: {
      bool any_detected = false;
      // The message depends on whether any tool was detected at all. Detected tools are then
      // listed as available without hooks.
      for (const auto& info : run.providers) any_detected |= info.detected;
      if (any_detected) {
        out("\n" + paint(fmt::format("No {} hooks are installed in any detected tools.", kProgram), Style::Yellow) +
            "\n");
        out("\nDetected tools (hooks not installed):\n");
        for (const auto& info : run.providers)
          if (info.detected) out(fmt::format("  {} - available but hooks not installed\n", info.display_name));
      } else {
        out("\n" + paint("No supported AI coding tools detected on this system.", Style::Yellow) + "\n");
      }
      out(paint("Nothing to uninstall.", Style::Yellow) + "\n");
      return;
    }
    case install::UninstallRun::Status::Cancelled: out("Uninstallation cancelled.\n"); return;
    case install::UninstallRun::Status::Removed: break;
  }
  print_summary(run.results);
  out("\nHooks removed. Binary retained for future use.\n");
}

void list_command() {
  print_banner();
  for (const auto& section : install::list()) {
    print_section(fmt::format(" {} ({}) ", section.info.display_name, section.info.id), section.rows);
  }
}

void uninstall_all_command(bool yes) {
  // With yes set, confirmation is skipped. A declined answer returns before anything is removed,
  // and an unreadable answer throws out of confirmed().
  if (!yes && !confirmed()) return;
  const install::UninstallAllRun run = install::uninstall_everything();
  // hook_results is empty when no hooks were installed, which is reported as such rather than as a
  // failure.
  if (run.hook_results) {
    print_summary(*run.hook_results);
  } else {
    out("No hooks are currently installed.\n");
  }
  if (run.cleaned_files > 0) out(fmt::format("\nCleaned up {} temporary file(s).\n", run.cleaned_files));
  if (run.binary_removed) out(fmt::format("Binary removed: {}\n", run.binary_removed->string()));
  print_directory(run.config, "Configuration removed.\n");
  print_directory(run.data, "Data directory removed (debug logs, upgrade state).\n");
  // The failure is raised only after every step has been reported, so the user sees what did
  // succeed.
  if (!run.success) throw Error("Uninstall had some failures. See logs for details.");
  out("\n" + paint("Full cleanup complete.", Style::Green) + "\n");
}

}  // namespace stelvane::cli
