#pragma once
// Where each platform keeps per-user configuration and data.

#include <filesystem>
#include <optional>

#include "platform/target.hpp"

namespace stelvane::platform {

// What the rules look at; a variable that is unset or unusable is empty.
struct DirectoryEnvironment {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> xdg_config_home;
  std::optional<std::filesystem::path> xdg_data_home;
};

// The per-user base directories (the program's own folder goes below them).
// macOS: ~/Library/Application Support for both. Linux: the XDG variable when it
// is an absolute path, else ~/.config and ~/.local/share. Empty when there is no
// home directory to fall back on.
std::optional<std::filesystem::path> config_base(Os os, const DirectoryEnvironment& env);
std::optional<std::filesystem::path> data_base(Os os, const DirectoryEnvironment& env);

}  // namespace stelvane::platform
