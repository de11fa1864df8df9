#pragma once
// Where a run's log lines go: standard error (--verbose), the data directory's
// stelvane.log (truncated each run), or a fresh debug file per run.

#include <filesystem>
#include <optional>
#include <string>

#include "common/owned_files.hpp"

namespace stelvane::logging {

// Sets up the process-wide logging once, before any command work. With no file
// name the lines go to standard error. Throws Error on set-up failures.
void init_logging(const std::optional<std::string>& file_name, bool debug);

// The debug folder in the data directory and the names of its files
// ("debug-<seconds>-<nonce>.log").
inline constexpr const char* kDebugFolder = "debug";
inline constexpr const char* kDebugFilePrefix = "debug-";
inline constexpr const char* kDebugFileSuffix = ".log";

// <secure data dir>/debug, created and made owner-only.
std::filesystem::path debug_log_dir();

// The run's log in the data directory: "stelvane.log".
std::string log_file_name();

struct CleanedLogs {
  unsigned long long count = 0;  // files removed
  unsigned long long bytes = 0;  // their total size
};
// The debug-clean command's work: deletes the *.log files of the debug
// directory and tells what it removed. Throws Error.
CleanedLogs clean_debug_logs();

// What logging leaves on disk: the run's log and the debug folder.
common::OwnedFiles owned_files();

// "{} bytes", "{:.1} KB" or "{:.1} MB" for a byte total.
std::string size_text(unsigned long long bytes);

}  // namespace stelvane::logging
