#pragma once
// Diagnostic lines of the bottom layer. common/ knows nothing of the program's
// logging: the logging set-up installs a sink here once the run's log
// destination is open, and until then the lines are dropped (the quiet start of
// a run, before it knows where its log goes).

#include <string_view>

namespace stelvane::common {

enum class LogLevel { Debug, Info, Warn };

using LogSink = void (*)(LogLevel level, const char* target, std::string_view text);

void set_log_sink(LogSink sink);

// Hands one line to the installed sink, if any.
void log_line(LogLevel level, const char* target, std::string_view text);

}  // namespace stelvane::common
