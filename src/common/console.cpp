/*
 * Builds console texts as strings for the caller to print: a titled section of aligned label and
 * value rows, the running program's file name, the not-logged-in notice and an on/off word. Colour
 * is applied through styled and switched by the caller's flag.
 */
#include "common/console.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/build_info.hpp"
#include "common/term.hpp"

namespace stelvane::common {

std::string format_section(const std::string& title, const SectionRows& rows, bool color) {
  std::string out = "\n";
  out += styled(title, Style::BoldCyan, color) + "\n";
  std::string rule;
  // One "─" per byte of the title, so "Team" gets four; a title with multi-byte UTF-8 characters
  // gets a longer rule than it shows.
  for (size_t i = 0; i < title.size(); ++i) rule += "\u2500";
  out += styled(rule, Style::Blue, color) + "\n";
  size_t width = 0;
  // Width is the longest label in bytes: with labels "id" and "server" it is 6, so "id" gets four
  // padding spaces. With no rows, only the title and rule are printed.
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [label, value] : rows) {
    out += "  " + styled(label, Style::BoldCyan, color) + std::string(width - label.size(), ' ') + " " +
           styled(":", Style::BrightBlack, color) + " " + styled(value, Style::White, color) + "\n";
  }
  out += "\n";
  return out;
}

std::string program_file_name() {
  // Any std::exception from the lookup, or an empty file name, falls back to the built-in program
  // name.
  try {
    std::string name = current_executable().filename().string();
    if (!name.empty()) return name;
  } catch (const std::exception&) {
  }
  return build::kProgramName;
}

std::string not_logged_in_notice(std::string_view program) {
  return fmt::format(
      "{} {}\n\n  Not logged in.\n\n  Run `{} init-team` to create a new team, or\n"
      "  Run `{} join-team <URL>` to join an existing team.\n\n",
      build::kProgramName, build::kVersion, program, program);
}

const char* enabled_text(bool on) { return on ? "enabled" : "disabled"; }

}  // namespace stelvane::common
