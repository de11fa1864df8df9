#pragma once
// Where the program keeps its state: the configuration directory, the data
// directory (logs, upgrade state) and the bin directory holding the installed
// executable. Every path of the program's own comes from here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace stelvane::common {

namespace fs = std::filesystem;

// The value of an environment variable as taken at start-up
// (platform::environment()); unset, or set to text that is not valid UTF-8, both
// count as absent.
std::optional<std::string> env_var(platform::EnvName name);

// HOME when set and non-empty, else the home directory of the account entry.
std::optional<fs::path> home_dir();
// The per-user configuration and data directories of the platform
// (XDG_CONFIG_HOME / XDG_DATA_HOME or ~/.config, ~/.local/share on Linux;
// ~/Library/Application Support for both on macOS).
std::optional<fs::path> platform_config_dir();
std::optional<fs::path> platform_data_dir();

// Checks an override value of the environment variable `name`: absolute, no "..".
// Throws Error with the user-facing message otherwise.
void validate_override(const char* name, const std::string& value);

// Path of the configuration directory (STELVANE_CONFIG_DIR or <config>/stelvane).
fs::path config_dir();
// config_dir(), created when missing and made owner-only (0700).
fs::path secure_config_dir();
// Path of the data directory (STELVANE_DATA_DIR or <data>/stelvane).
fs::path data_dir();
// data_dir(), created when missing and made owner-only (0700).
fs::path secure_data_dir();
// <secure data dir>/<name>, a folder created and made owner-only (the module
// that keeps files there names it).
fs::path secure_data_subdir(std::string_view name);
// <bin dir>/stelvane, the bin directory being STELVANE_BIN_DIR or ~/.local/bin
// from the account database. Creates nothing.
fs::path installed_executable_path();
// The same, for a caller about to write there: the bin directory is created with
// the default mode when missing.
fs::path prepare_installed_executable_path();
// A file or directory of the machine-wide (managed) configuration that only
// root may write: `linux_path` on Linux, `mac_path` on macOS. Fixed by the
// build, never by the environment.
fs::path managed_path(const char* linux_path, const char* mac_path);
// The root-owned executable that managed hooks name: /usr/bin/stelvane when the
// package put it there, else /usr/local/bin/stelvane (the copy that a managed
// install places).
fs::path system_executable_path();
// Whether the path exists and belongs to root (links followed).
bool root_owned(const fs::path& path);

// The user name of the effective user id's account entry, when it has a
// non-empty UTF-8 one.
std::optional<std::string> account_user_name();
// Creates `path` with its parents (mode 0700) and sets its mode to 0700.
void ensure_secure_dir(const fs::path& path);

}  // namespace stelvane::common
