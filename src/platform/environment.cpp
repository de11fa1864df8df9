/*
 * Copies a fixed list of environment variables into one string, with an offset span per variable,
 * and serves a process-wide current copy. environment() captures the real environment once, on
 * first use; install_environment() makes a supplied copy current and keeps it in a deque, so
 * earlier references stay valid.
 */
#include "platform/environment.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace stelvane::platform {

Environment Environment::capture() {
  // The one place the program reads its own environment.
  std::array<const char*, kEnvironmentVariables.size()> found{};
  std::size_t total = 0;
  for (std::size_t i = 0; i < kEnvironmentVariables.size(); ++i) {
    found[i] = std::getenv(kEnvironmentVariables[i].data());
    if (found[i] != nullptr) total += std::strlen(found[i]);
  }
  Environment env;
  // Summing the lengths first lets the appends below run without reallocating.
  env.bytes_.reserve(total);
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] == nullptr) continue;
    // Spans hold offsets rather than pointers, so they stay valid when env is moved out.
    env.spans_[i] = {env.bytes_.size(), std::strlen(found[i])};
    env.bytes_ += found[i];
  }
  return env;
}

std::optional<std::string_view> Environment::get(EnvName name) const {
  const Span& span = spans_[name.index()];
  if (span.offset == kUnset) return std::nullopt;
  return std::string_view(bytes_).substr(span.offset, span.size);
}

namespace {

std::atomic<const Environment*> current{nullptr};

}  // namespace

const Environment& environment() {
  if (const Environment* env = current.load(std::memory_order_acquire)) return *env;
  static const Environment captured = Environment::capture();
  const Environment* expected = nullptr;
  // This succeeds only if nothing was installed meanwhile, so an installed copy wins over the
  // captured one.
  current.compare_exchange_strong(expected, &captured, std::memory_order_acq_rel);
  return *current.load(std::memory_order_acquire);
}

void install_environment(Environment env) {
  static std::mutex mutex;
  static std::deque<Environment> installed;
  const std::lock_guard lock(mutex);
  installed.push_back(std::move(env));
  current.store(&installed.back(), std::memory_order_release);
}

}  // namespace stelvane::platform
