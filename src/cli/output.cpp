#include "cli/output.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/build_info.hpp"

namespace stelvane::cli {

void print_not_logged_in() {
  fmt::print(stdout, "{}", not_logged_in_notice(program_file_name()));
  std::fflush(stdout);
}

void print_settings_section(const config::Config& c) {
  print_section(fmt::format(" {} {} ", build::kProgramName, build::kVersion),
                {{"Fail Open", enabled_text(c.user.fail_open)},
                 {"Audit Tool Use", enabled_text(c.user.audit_tool_use)},
                 {"Audit Prompts", enabled_text(c.user.audit_prompts)},
                 {"Install ID", c.install_id},
                 {"Organization", c.org.name},
                 {"Organization URL", c.org.url}});
}

}  // namespace stelvane::cli
