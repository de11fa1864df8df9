#pragma once
// The interactive menu shown when the command line names no command: a
// full-screen picker that leads through team set-up, hook installation and
// removal, the configuration and uninstalling everything, and comes back after
// each action until the user leaves. Every action runs the same code as the
// matching command.

#include "config/loader.hpp"

namespace stelvane::cli {

// What the caller needs to know after the menu.
struct MenuOutcome {
  // "Uninstall Everything" ran: the program is gone, so no automatic upgrade check.
  bool uninstalled_everything = false;
};

// Runs the menu until it is left, with the run's configuration (`loaded`); team
// set-up hands the configuration it saved to the hook installation that follows.
// Throws Error when an action that ends the menu fails; `outcome` is filled in on
// every path.
void run_menu(MenuOutcome& outcome, const config::LoadedConfig& loaded);

}  // namespace stelvane::cli
