/*
 * Writes the front end's console output: sections formatted by the common layer, the version
 * banner, the not-logged-in notice and the settings table. A hook's answer is written straight to
 * the standard output descriptor, after flushing whatever stdout still holds.
 */
#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/term.hpp"

namespace stelvane::cli {

void print_section(const std::string& title, const SectionRows& rows) {
  fmt::print(stdout, "{}", format_section(title, rows, common::color_enabled(stdout)));
}

void print_banner() { fmt::print(stdout, "{} {}\n", build::kProgramName, build::kVersion); }

void write_answer(std::string_view text) {
  // Anything buffered in stdout must go out first so it comes before the answer bytes written
  // below.
  if (std::fflush(stdout) != 0) throw Error::from_errno("Failed to flush hook response", errno);
  // Written straight to the descriptor: a closed pipe is reported here (SIGPIPE
  // is ignored during callbacks) instead of surfacing later as a flush failure.
  while (!text.empty()) {
    // write may take fewer bytes than asked. The loop retries on EINTR and skips past what was
    // written until the whole text is out.
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno of its own, so EIO is reported for it.
    if (n <= 0) throw Error::from_errno("Failed to write hook response to stdout", n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_not_logged_in() {
  fmt::print(stdout, "{}", not_logged_in_notice(program_file_name()));
  std::fflush(stdout);
}

std::string locked_text(const config::Config& c, std::string_view key, std::string value) {
  // The suffix is added only when locked_by finds the key in the administrator's configuration,
  // and it names that file's path.
  if (auto path = config::locked_by(c, key))
    value += fmt::format(" (locked by the administrator in {})", path->string());
  return value;
}

void print_settings_section(const config::Config& c) {
  // Install ID and Organization URL are shown as they are, never with a lock marker.
  print_section(fmt::format(" {} {} ", build::kProgramName, build::kVersion),
                {{"Fail Open", locked_text(c, "fail_open", enabled_text(c.user.fail_open))},
                 {"Audit Tool Use", locked_text(c, "audit_tool_use", enabled_text(c.user.audit_tool_use))},
                 {"Audit Prompts", locked_text(c, "audit_prompts", enabled_text(c.user.audit_prompts))},
                 {"Install ID", c.install_id},
                 {"Organization", locked_text(c, "org", c.org.name)},
                 {"Organization URL", c.org.url}});
}

}  // namespace stelvane::cli
