#pragma once
// The installation-management commands as the user sees them: each runs the
// work of hooks/install and prints what it returns.

#include <optional>
#include <string>

#include "config/loader.hpp"

namespace stelvane::cli {

// install [-p PROVIDERS]: the summary and the closing message (the message box
// when the providers were picked interactively).
// `loaded` is the run's configuration.
void install_command(const std::optional<std::string>& providers, const config::LoadedConfig& loaded);
// install --system [-p PROVIDERS]: the managed install, run as root.
void install_system_command(const std::optional<std::string>& providers, const config::LoadedConfig& loaded);
// uninstall-hooks: the summary, or why there is nothing to do.
void uninstall_hooks_command();
// uninstall-hooks --system: the managed hooks' removal, run as root.
void uninstall_system_hooks_command();
// list: the banner and one section per assistant.
void list_command();
// uninstall-all [--yes]: asks for confirmation unless `yes`, removes everything
// and reports each step. Throws "Uninstall had some failures. See logs for
// details." when a step failed.
void uninstall_all_command(bool yes);

}  // namespace stelvane::cli
