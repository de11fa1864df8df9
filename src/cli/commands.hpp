#pragma once
// The settings commands: configure, show-configuration and debug.

#include <optional>

#include "config/loader.hpp"
#include "team/init_team.hpp"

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

// init-team's dialogue on this process's terminal, with the deployment's services.
std::optional<config::Config> init_team_on_terminal(const team::init_team::LoginArgs& args,
                                                    const config::LoadedConfig& loaded);

}  // namespace stelvane::cli
