#pragma once
// Console texts that commands of several layers show: the configuration section
// (title, underline, aligned "label : value" rows) and the not-logged-in notice.
// They are texts only; the front end (cli/) prints them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvane::common {

using SectionRows = std::vector<std::pair<std::string, std::string>>;

// The section as printed: newline, bold cyan title, "─" once per title byte,
// the rows padded to the longest label, newline. Colour only on a terminal.
std::string format_section(const std::string& title, const SectionRows& rows, bool color);

// The file name of the running executable, or "stelvane" when it is unknown.
std::string program_file_name();
// The notice shown when no team is configured: the banner, "  Not logged in."
// and how to create or join a team, naming `program`.
std::string not_logged_in_notice(std::string_view program);

// "enabled" or "disabled".
const char* enabled_text(bool on);

}  // namespace stelvane::common
