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
using common::program_file_name;
using common::SectionRows;

// format_section of the rows on standard output (colour on a terminal only).
void print_section(const std::string& title, const SectionRows& rows);

// "stelvane 1.0.8" and a newline.
void print_banner();

// A callback's answer to its assistant, on standard output. Throws "Failed to
// write hook response to stdout" or "Failed to flush hook response".
void write_answer(std::string_view text);

// Prints not_logged_in_notice(program_file_name()) to standard output.
void print_not_logged_in();

// The settings section printed by configure and show-configuration.
// `value`, followed by "(locked by the administrator in {path})" when the
// administrator's configuration sets `key`.
std::string locked_text(const config::Config& c, std::string_view key, std::string value);
void print_settings_section(const config::Config& config);

}  // namespace stelvane::cli
