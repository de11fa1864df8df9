#pragma once
// The settings commands: configure, show-configuration and debug.

#include <optional>

#include "config/loader.hpp"

namespace stelvane::cli {

struct ConfigureArgs {
  std::optional<bool> fail_open;
  std::optional<bool> audit_tool_use;
  std::optional<bool> audit_prompts;
};

// Each takes the configuration the run loaded.
void configure(const ConfigureArgs& args, config::Config config);
void show_configuration(const config::Config& config);
void debug(bool disable, config::Config config);

}  // namespace stelvane::cli
