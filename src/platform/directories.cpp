/*
 * Resolves the per-user config and data base directories; both public functions share one helper
 * and pass it their own XDG value and home-relative fallback.
 */
#include "platform/directories.hpp"

namespace stelvane::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> base(Os os, const DirectoryEnvironment& env, const std::optional<fs::path>& xdg,
                             const fs::path& below_home) {
  if (os == Os::MacOS) {
    if (!env.home) return std::nullopt;
    return *env.home / "Library" / "Application Support";
  }
  // A relative XDG value falls through, so xdg "cfg" with home /h gives /h/.config.
  if (xdg && xdg->is_absolute()) return xdg;
  if (!env.home) return std::nullopt;
  return *env.home / below_home;
}

}  // namespace

std::optional<fs::path> config_base(Os os, const DirectoryEnvironment& env) {
  return base(os, env, env.xdg_config_home, ".config");
}

std::optional<fs::path> data_base(Os os, const DirectoryEnvironment& env) {
  return base(os, env, env.xdg_data_home, fs::path(".local") / "share");
}

}  // namespace stelvane::platform
