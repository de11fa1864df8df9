#pragma once
// The front end's own console output: the settings section and the
// not-logged-in notice; the texts shared with other layers are in
// common/console.hpp.

#include "common/console.hpp"
#include "config/loader.hpp"

namespace stelvane::cli {

using common::enabled_text;
using common::format_section;
using common::not_logged_in_notice;
using common::print_banner;
using common::print_section;
using common::program_file_name;
using common::SectionRows;

// Prints not_logged_in_notice(program_file_name()) to standard output.
void print_not_logged_in();

// The settings section printed by configure and show-configuration.
// `value`, followed by "(locked by the administrator in {path})" when the
// administrator's configuration sets `key`.
std::string locked_text(const config::Config& c, std::string_view key, std::string value);
void print_settings_section(const config::Config& config);

}  // namespace stelvane::cli
