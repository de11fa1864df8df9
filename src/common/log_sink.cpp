/*
 * Keeps one process-wide sink pointer that set_log_sink replaces and log_line reads; lines logged
 * while it is null are dropped.
 */
#include "common/log_sink.hpp"

#include <atomic>

namespace stelvane::common {

namespace {

std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void log_line(LogLevel level, const char* target, std::string_view text) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, text);
}

}  // namespace stelvane::common
