#pragma once
// The commands whose work is done by a module below the front end (upgrade,
// debug-clean, join-team): each runs the module and prints what it returns.

#include <string_view>

#include "config/loader.hpp"

namespace stelvane::cli {

// upgrade [--force]: the steps as they happen, then the outcome's line.
void upgrade_command(bool force);

// debug-clean: how many debug logs went and their size, or that there were none.
void debug_clean_command();

// join-team URL: the team URL and the next step; a failure to place the
// executable on standard error first. Throws Error as team::join_team does;
// returns the configuration saved.
config::Config join_team_command(std::string_view url, const config::LoadedConfig& loaded);

}  // namespace stelvane::cli
