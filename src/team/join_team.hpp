#pragma once
// join-team: connects this machine to a team set up elsewhere. The user hands in
// the team URL that init-team printed; its shape is checked, the organization is
// recorded in config.json and the executable is placed in the bin directory. No
// network call is made.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/loader.hpp"

namespace stelvane::team {

struct Joined {
  std::string url;                     // exactly as given
  std::filesystem::path executable;    // where the executable was placed
  std::optional<std::string> placing;  // why placing it failed, when it did
  config::Config config;               // the configuration saved
};

// Validates `url` (https, a host under the deployment's hook domain, at least three
// path segments with a non-empty first one), stores the organization (oid from the
// URL, empty name, the URL exactly as given) and places the executable. Throws
// Error with the first failed check's message; a failure to place the executable
// is not an error: it is told in the result. `loaded` is the run's configuration
// (its loading error is thrown); the configuration saved is in the result.
Joined join_team(std::string_view url, const config::LoadedConfig& loaded);

}  // namespace stelvane::team
