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

std::string locked_text(const config::Config& c, std::string_view key, std::string value) {
  if (auto path = config::locked_by(c, key)) value += fmt::format(" (locked by the administrator in {})", path->string());
  return value;
}

void print_settings_section(const config::Config& c) {
  print_section(fmt::format(" {} {} ", build::kProgramName, build::kVersion),
                {{"Fail Open", locked_text(c, "fail_open", enabled_text(c.user.fail_open))},
                 {"Audit Tool Use", locked_text(c, "audit_tool_use", enabled_text(c.user.audit_tool_use))},
                 {"Audit Prompts", locked_text(c, "audit_prompts", enabled_text(c.user.audit_prompts))},
                 {"Install ID", c.install_id},
                 {"Organization", locked_text(c, "org", c.org.name)},
                 {"Organization URL", c.org.url}});
}

}  // namespace stelvane::cli
