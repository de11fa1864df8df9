/*
 * Attaches one shared ostream sink to each named logger and lowers each logger to debug; the
 * destructor removes that sink again. All loggers write into one string stream, so lines from
 * different targets interleave in the order they were written. text returns the raw output, and
 * lines splits it.
 */
#pragma once
// Collects the lines that some loggers write while the object lives, each as
// "{level} {target} {message}", at every level down to debug.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "logging/log.hpp"

namespace stelvane::test {

class LogCapture {
 public:
  explicit LogCapture(std::vector<const char*> targets) : targets_(std::move(targets)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // For example, a debug message "hi" on logger "net" becomes "debug net hi".
    sink_->set_pattern("%l %n %v");
    for (const char* t : targets_) {
      auto& logger = logging::get(t);
      logger.sinks().push_back(sink_);
      logger.set_level(spdlog::level::debug);
    }
  }
  ~LogCapture() {
    for (const char* t : targets_) {
      auto& sinks = logging::get(t).sinks();
      // The sink is removed by shared_ptr identity, and any other sinks the logger has are kept.
      std::erase(sinks, sink_);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return stream_.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    // Split on '\n'; a trailing newline gives no empty last element.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // Only pointers are kept, so the names must outlive the object.
  std::vector<const char*> targets_;
  std::ostringstream stream_;
  // The sink holds a reference to stream_; members are destroyed in reverse order, so sink_ goes
  // before stream_.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace stelvane::test
