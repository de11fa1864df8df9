/*
 * Runs the machine's health checks once and prints the report as indented JSON or as an aligned
 * text table, one symbol per finding with an optional fix line. The return value is the report's
 * own healthy() verdict.
 */
#include "cli/doctor.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "diagnostics/doctor.hpp"

namespace stelvane::cli {

namespace {

const char* symbol(diagnostics::Status status) {
  switch (status) {
    case diagnostics::Status::Ok: return "✓";
    case diagnostics::Status::Info: return "·";
    case diagnostics::Status::Warn: return "!";
    case diagnostics::Status::Fail: return "✗";
  }
  // Reached only for a status outside the listed enumerators, which is shown as a failure.
  return "✗";
}

}  // namespace

bool doctor(bool json) {
  diagnostics::Report report = diagnostics::run_checks();
  std::string text;
  if (json) {
    text = report.to_json().dump(2) + "\n";
  } else {
    // The id column is padded to the longest id. With ids "net" and "config", every summary starts
    // after six characters plus two spaces.
    std::size_t width = 0;
    for (const auto& f : report.findings) width = std::max(width, f.id.size());
    for (const auto& f : report.findings) {
      text += fmt::format("{} {:<{}}  {}\n", symbol(f.status), f.id, width, f.summary);
      if (!f.fix.empty()) text += fmt::format("  {:<{}}  fix: {}\n", "", width, f.fix);
    }
    text += report.healthy() ? "All checks passed.\n" : "Some checks failed.\n";
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return report.healthy();
}

}  // namespace stelvane::cli
