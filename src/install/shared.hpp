#pragma once
// Internal to installation management: what install, uninstall-hooks and
// uninstall everything share.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "assistants/registry.hpp"
#include "common/error.hpp"
#include "install/install.hpp"

namespace stelvane::install::detail {

// The logger of installation management ("stelvane::hooks::install").
spdlog::logger& log();

// `s` with ASCII capitals lowered.
std::string ascii_lower(std::string_view s);

// The exception as the program's error (a foreign one keeps its text).
Error as_error(const std::exception& e);

// create, then uninstall_hook for every hook type, one result each; a provider
// that cannot be built is logged and adds no result.
void remove_provider_hooks(const assistants::ProviderFactory& factory, std::vector<InstallResult>& results);

}  // namespace stelvane::install::detail
