#pragma once
// Shared by the fuzz targets: loggers switched to debug (so that the payload
// records are built, as with the debug switch on) and a check that ends the run
// with a report the fuzzer keeps.

#include <cstdio>
#include <cstdlib>

#include "logging/log.hpp"

namespace stelvane::fuzz {

// Loggers have no destination in a fuzz target; at debug level every record is
// still formatted.
inline void debug_logging(std::initializer_list<const char*> targets) {
  for (const char* target : targets) logging::get(target).set_level(spdlog::level::debug);
}

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace stelvane::fuzz
