#pragma once
// Installation management: installing the program's hooks into the assistants
// (and placing the executable in the bin directory), removing them, listing what
// is installed, and removing every trace of the program. The commands return what
// they did; cli/install_report prints it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistants/registry.hpp"
#include "common/error.hpp"
#include "config/loader.hpp"

namespace stelvane::install {

// One summary line of install or uninstall-hooks.
struct InstallResult {
  std::string name;       // the provider's display name
  std::string hook_type;  // the hook type handled, or "*" for the whole provider
  std::optional<Error> error;
  // Set when nothing was done, and why (an assistant without a managed layer).
  std::optional<std::string> skipped;
};

// "{name:<20} {hook_type:<20} [SUCCESS]", "... [FAILURE] {outermost message}" or
// "... [SKIPPED] {why}", the verdict coloured when `color` is set.
std::string format_result(const InstallResult& result, bool color);

// The provider ids named by an install --providers value, in the order given.
// "all" (any ASCII case, surrounding white space allowed) means every detected
// provider in registry order. Throws Error for an empty list, an unknown id or an
// "all" that finds nothing.
std::vector<std::string> parse_provider_ids(std::string_view providers,
                                            const std::vector<assistants::ProviderInfo>& discovered);

// What the install command did; cli/ prints it.
struct InstallRun {
  enum class Status {
    NotLoggedIn,      // no team configuration: nothing was done
    NothingDetected,  // interactive, and no assistant was found: nothing was done
    Cancelled,        // the picker was cancelled: nothing was done
    Installed,        // the executable was placed and `results` are the hooks' outcomes
  };
  Status status = Status::Installed;
  // The discovery records in registry order (for the hints of NothingDetected).
  std::vector<assistants::ProviderInfo> providers;
  std::vector<InstallResult> results;
  // Codex's hook went into the user's layer: Codex runs it only once the user
  // has trusted it.
  bool codex_needs_trust = false;
  // The managed install: the executable the managed hooks name.
  std::optional<std::filesystem::path> system_executable;
};
// The install command's work: requires a team configuration, chooses the
// providers (from `providers`, or with the picker when absent), places the
// executable and installs every hook type of each chosen provider. `loaded` is
// the run's configuration. Throws the configuration's, the choice's and the
// placing's errors.
InstallRun install(const std::optional<std::string>& providers, const config::LoadedConfig& loaded);

// The managed install (install --system), run as root: places the root-owned
// executable unless the package's is there, and installs every hook type of each
// chosen assistant (`providers`, or every assistant when absent) into its
// managed layer; an assistant without one gets a skipped result. The hooks fail
// closed when `loaded` (the run's configuration) has fail_open off. Throws when
// not run as root, and the choice's and the placing's errors.
InstallRun install_system(const std::optional<std::string>& providers, const config::LoadedConfig& loaded);

// configure's follow-up when fail_open changes: the program's hooks already
// installed, in every layer this process may write (the managed layers only as
// root), are brought in step with `fail_closed` where the assistant has the
// switch. One result per assistant and layer touched.
std::vector<InstallResult> refresh_fail_closed(bool fail_closed);

// What the uninstall-hooks command did; cli/ prints it.
struct UninstallRun {
  enum class Status {
    NothingInstalled,  // no detected assistant has the program's hooks
    Cancelled,         // the picker was cancelled
    Removed,           // `results` are the hooks' outcomes
  };
  Status status = Status::Removed;
  // The detection records in registry order.
  std::vector<assistants::ProviderInfo> providers;
  std::vector<InstallResult> results;
};
// The uninstall-hooks command's work: the picker of providers with hooks, then
// removal.
UninstallRun uninstall_hooks();
// uninstall-hooks --system: removes the program's hooks from every managed layer
// that holds some. Throws when not run as root.
UninstallRun uninstall_system_hooks();

// One assistant as the list command shows it.
struct ListSection {
  assistants::ProviderInfo info;
  // "label" and "value" rows: the status and hint, the error, or one per hook.
  std::vector<std::pair<std::string, std::string>> rows;
};
// The list command's sections, one per provider in registry order; never fails.
std::vector<ListSection> list();

// Copies the running executable to `destination` without ever leaving the
// destination missing or half-written (nothing happens when the running executable
// is the destination).
void place_executable(const std::filesystem::path& destination);

// `path` normalised lexically, without a trailing separator or "." component, so
// that a symbolic link named with "link/" or "link/." is seen as the link itself.
std::filesystem::path normalized(const std::filesystem::path& path);

// Kept: the program's files are gone but the directory holds other entries.
enum class RemovalStatus { Deleted, Missing, NotADirectory, Symlink, Kept };
// Deletes the program's own files in the directory at `path` (what the modules
// name as theirs: config.json, stelvane.log, upgrade_state.json, their temporary
// files, the debug directory with its debug-*.log files, the certificate index),
// then the directory when it is left empty. A
// symbolic link there, or anywhere inside, is never followed nor removed. Entries
// that stay are returned through `kept`. Throws Error when the path cannot be
// inspected or a file cannot be deleted.
RemovalStatus safe_remove_directory(const std::filesystem::path& path, std::vector<std::string>* kept = nullptr);

// Whether a confirmation answer agrees: "y" or "yes" in any case, surrounding
// white space allowed.
bool confirms(std::string_view answer);

// What uninstall everything did, step by step; cli/ prints it.
struct UninstallAllRun {
  // The hook removals; unset when no assistant had the program's hooks.
  std::optional<std::vector<InstallResult>> hook_results;
  // Lock and temporary files of the upgrade removed from the bin directory.
  int cleaned_files = 0;
  // The executable's path once its removal ended without error (it may have been
  // missing already).
  std::optional<std::filesystem::path> binary_removed;
  // One of the program's directories: whether its step ended without error, and
  // the entries kept because they are not the program's.
  struct Directory {
    std::filesystem::path path;
    bool done = false;
    std::vector<std::string> kept;
  };
  Directory config;
  Directory data;
  // False when any step failed (each failure is logged).
  bool success = true;
};
// Removes every hook, the executable and the upgrade's leftovers in the bin
// directory, the configuration directory and the data directory. Keeps going
// after failures and reports every step.
UninstallAllRun uninstall_everything();

}  // namespace stelvane::install
