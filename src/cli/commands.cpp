/*
 * Implements the terminal commands that change or show settings, and the start of team setup.
 * configure and debug take the configuration by value, refuse keys the administrator locked,
 * change the user settings, save them and print the result; configure also brings installed hooks
 * in step with fail_open. show_configuration only prints. init_team_on_terminal points init-team
 * at the terminal's streams.
 */
#include "cli/commands.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "common/error.hpp"
#include "common/paths.hpp"
#include "common/term.hpp"
#include "config/loader.hpp"
#include "install/install.hpp"
#include "logging/logging.hpp"

namespace stelvane::cli {

namespace {

// Throws when the administrator locked `key`.
void refuse_locked(const config::Config& c, const char* key) {
  if (auto path = config::locked_by(c, key)) {
    throw Error(fmt::format("Unable to change {}: the administrator (root) locked it in {}", key, path->string()));
  }
}

}  // namespace

void configure(const ConfigureArgs& args, config::Config c) {
  if (args.fail_open) refuse_locked(c, "fail_open");
  if (args.audit_tool_use) refuse_locked(c, "audit_tool_use");
  if (args.audit_prompts) refuse_locked(c, "audit_prompts");
  if (args.fail_open) c.user.fail_open = *args.fail_open;
  if (args.audit_tool_use) c.user.audit_tool_use = *args.audit_tool_use;
  if (args.audit_prompts) c.user.audit_prompts = *args.audit_prompts;
  config::save_config(c);
  print_settings_section(c);
  // Installed hooks that carry the assistant's fail-closed switch follow fail_open
  // (also when it is set to the value it had, which repairs hooks out of step).
  if (args.fail_open) {
    const bool color = common::color_enabled(stdout);
    // Hooks receive the inverse of fail_open: --fail-open false refreshes them with fail-closed
    // on. When no hook is refreshed, no heading is printed.
    const auto results = install::refresh_fail_closed(!c.user.fail_open);
    if (!results.empty()) {
      fmt::print("\nInstalled hooks brought in step with Fail Open {}:\n", enabled_text(c.user.fail_open));
      for (const auto& r : results) fmt::print("{}\n", install::format_result(r, color));
    }
  }
}

void show_configuration(const config::Config& c) {
  print_settings_section(c);
  print_section("---- Other Settings",
                {{"Debug Mode", locked_text(c, "debug", enabled_text(c.user.debug))},
                 {"Auto Upgrade", locked_text(c, "auto_upgrade", enabled_text(c.user.auto_upgrade))}});
}

void debug(bool disable, config::Config c) {
  // Checked for both enabling and disabling, so a locked debug switch cannot be turned either way.
  refuse_locked(c, "debug");
  c.user.debug = !disable;
  config::save_config(c);
  if (disable) {
    fmt::print("Debug mode disabled.\n");
    return;
  }
  fmt::print("Debug mode enabled. Payloads will be logged to:\n");
  fmt::print("  {}\n", logging::debug_log_dir().string());
  fmt::print("\nWarning: Debug logs may contain sensitive information.\n");
  fmt::print("Disable debug mode when done: stelvane debug --disable\n");
  fmt::print("\nDebug log location: {}\n", logging::debug_log_dir().string());
  fmt::print("\nNote: Debug logs accumulate over time. Run 'stelvane debug-clean' to remove old logs.\n");
}

std::optional<config::Config> init_team_on_terminal(const team::init_team::LoginArgs& args,
                                                    const config::LoadedConfig& loaded) {
  team::init_team::Context ctx = team::init_team::Context::deployment();
  // The login step shares init-team's streams and color choice, so its prompts and output reach
  // the same terminal.
  ctx.in = ctx.auth.in = &std::cin;
  ctx.out = ctx.auth.out = &std::cout;
  ctx.color = ctx.auth.color = common::color_enabled(stdout);
  return team::init_team::init_team(args, loaded, ctx);
}

}  // namespace stelvane::cli
