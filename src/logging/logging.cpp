/*
 * Routes the program's log records through spdlog to one shared output chosen at start-up:
 * standard error, a truncated log file, or a new owner-only debug file. A process-wide State holds
 * that sink, the per-target levels read from SPDLOG_LEVEL, and the default level. get builds each
 * target's logger on first use from State. init_logging later swaps the sink and levels into every
 * logger already registered, so loggers made earlier are redirected as well. Lines from common/
 * reach these loggers once init_logging installs common_line. The file also deletes debug logs and
 * formats byte totals.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "common/build_info.hpp"
#include "common/error.hpp"
#include "common/log_sink.hpp"
#include "common/paths.hpp"
#include "logging/log.hpp"

namespace stelvane::logging {

namespace fs = std::filesystem;

namespace {

// Writes each formatted record straight to a file descriptor (no buffering, so
// nothing is lost when a hook process ends abruptly).
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of fd, and the destructor closes it, so the descriptor lives as long as the
  // last logger holding this sink.
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    // ::write may take only part of the buffer, so the loop advances past what was written. EINTR
    // retries the same bytes, while an error or a zero-length write drops the rest of the record.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write failures of a record are ignored
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

// "%*" in the pattern: the level in upper case, padded to five characters.
class UpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed in spdlog's level order from trace to off, so critical also prints as ERROR. The
    // padding keeps every level name five characters wide.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "ERROR", "OFF  "};
    auto text = names[static_cast<int>(msg.level)];
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

// Guarded by mutex. sinks is one list shared by every logger, and an entry in target_levels
// outranks default_level for a logger of that exact name.
struct State {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, spdlog::level::level_enum, std::less<>> target_levels;
  spdlog::level::level_enum default_level = spdlog::level::info;
};

State& state() {
  static State s;
  return s;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  // Timestamps are taken in UTC, to match the literal Z after the time in the pattern.
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<UpperLevel>('*');
  f->set_pattern("[%Y-%m-%dT%H:%M:%SZ %* %n] %v");
  return f;
}

spdlog::level::level_enum level_for(const State& s, std::string_view target) {
  // Looks up the logger name by exact match; the transparent comparator lets a string_view be
  // looked up without building a string.
  auto it = s.target_levels.find(target);
  return it != s.target_levels.end() ? it->second : s.default_level;
}

std::optional<spdlog::level::level_enum> parse_level(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "warning") text = "warn";
  if (text == "error") text = "err";
  auto lvl = spdlog::level::from_str(text);
  // from_str returns off for names it does not know, so off is accepted only when it is written as
  // "off". Examples: "Warning" becomes warn, and "verbose" gives nothing.
  if (lvl == spdlog::level::off && text != "off") return std::nullopt;
  return lvl;
}

// SPDLOG_LEVEL directives: "level" or "target=level", comma separated. Only the
// per-target ones are kept: the program's own default replaces the bare level.
void read_env_directives(State& s) {
  // With SPDLOG_LEVEL=info,net=debug only net=debug is kept. Entries without '=' or with an
  // unknown level are skipped, and a target named twice takes its last level. Entries are added to
  // target_levels and never cleared.
  auto value = common::env_var("SPDLOG_LEVEL");
  if (!value) return;
  std::stringstream in(*value);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (auto lvl = parse_level(item.substr(eq + 1))) s.target_levels[item.substr(0, eq)] = *lvl;
  }
}

int open_log_file(const fs::path& path) {
  // O_TRUNC starts the file empty on each run. O_CLOEXEC keeps the descriptor out of spawned
  // processes such as the browser opener. The 0666 mode is still narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Error::from_errno("Unable to open " + path.string() + " for writing", errno);
  return fd;
}

int open_debug_file(const fs::path& data_dir) {
  const fs::path dir = data_dir / kDebugFolder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("Unable to create debug directory: " + dir.string(), {ec.message()});
  // chmod runs even when the directory already existed, so an older, wider mode is reset to
  // owner-only.
  if (::chmod(dir.c_str(), 0700) != 0) {
    throw Error::from_errno("Unable to set permissions on debug directory: " + dir.string(), errno);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Clamped to 0, so a clock set before the epoch still yields a non-negative seconds field.
  const long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::random_device rd;
  // Two random_device draws fill 64 bits. {:08x} pads to at least eight hex digits, so runs
  // started in the same second still get different names.
  const unsigned long long nonce = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
  const fs::path path = dir / fmt::format("{}{}-{:08x}{}", kDebugFilePrefix, secs, nonce, kDebugFileSuffix);

  // O_EXCL creates a fresh owner-only file. If that exact name already exists, the existing file
  // is opened for appending instead of failing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EEXIST) throw Error::from_errno("Unable to create " + path.string() + " for writing", errno);
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw Error::from_errno("Unable to open " + path.string() + " for writing", errno);
  return fd;
}

// The lines of common/, which knows nothing of this logging, on their own targets.
void common_line(common::LogLevel level, const char* target, std::string_view text) {
  spdlog::level::level_enum lvl = spdlog::level::info;
  switch (level) {
    case common::LogLevel::Debug: lvl = spdlog::level::debug; break;
    case common::LogLevel::Info: lvl = spdlog::level::info; break;
    case common::LogLevel::Warn: lvl = spdlog::level::warn; break;
  }
  get(target).log(lvl, "{}", text);
}

}  // namespace

spdlog::logger& get(const char* target) {
  // The first lookup runs without State's lock. The second lookup, under the lock, stops two
  // threads from both registering one name, which spdlog rejects.
  if (auto existing = spdlog::get(target)) return *existing;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(target)) return *existing;
  // Each logger starts with the current sinks and level. Before init_logging the sink list is
  // empty, so records are dropped until it fills the list in.
  auto logger = std::make_shared<spdlog::logger>(target, s.sinks.begin(), s.sinks.end());
  logger->set_level(level_for(s, target));
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return *logger;
}

void init_logging(const std::optional<std::string>& file_name, bool debug) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    // Levels are set before the sink is opened, so a failing open leaves the new levels in State
    // alongside the old sinks.
    read_env_directives(s);
    s.default_level = debug ? spdlog::level::debug : spdlog::level::info;
  }

  spdlog::sink_ptr sink;
  if (!file_name) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    const fs::path data = common::secure_data_dir();
    // With debug, file_name is ignored and a new file is opened in the debug folder; otherwise the
    // named file in the data directory is truncated.
    int fd = debug ? open_debug_file(data) : open_log_file(data / *file_name);
    sink = std::make_shared<FdSink>(fd);
  }
  // The formatter is set on the sink rather than on the loggers, so every logger sharing the sink
  // writes the same pattern.
  sink->set_formatter(make_formatter());

  std::lock_guard lock(s.mutex);
  s.sinks = {sink};
  // Existing loggers get the new sink list and recomputed levels here, since get only sets them
  // when a logger is created.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks() = s.sinks;
    l->set_level(level_for(s, l->name()));
  });
  // Installed last, so lines from common/ never reach the loggers before the sink is in place.
  common::set_log_sink(common_line);
}

std::string size_text(unsigned long long bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  // Examples: 1536 bytes gives "1.5 KB", while 1048575 bytes rounds to "1024.0 KB".
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

CleanedLogs clean_debug_logs() {
  const fs::path dir = debug_log_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error("Unable to read directory: " + dir.string(), {ec.message()});

  unsigned long long total = 0, count = 0;
  // increment reports through ec, which is checked at the top of the next pass. The check after
  // the loop catches an error that ended the iteration.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error("Unable to read directory entry", {ec.message()});
    const fs::path path = it->path();
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts the target's size and the
    // link itself is removed. Directories and entries whose stat fails are skipped.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A name needs a three-character extension after its last dot, and that dot must not come
    // first. So "a.LOG" qualifies, but ".log" and "a.logs" do not. Any qualifying file is removed,
    // whatever its prefix.
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 3) continue;
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "log") continue;

    const auto size = static_cast<unsigned long long>(st.st_size);
    // Both totals saturate at the largest unsigned long long instead of wrapping.
    total = total > ~0ULL - size ? ~0ULL : total + size;
    // A failing unlink throws and stops the clean; files removed before it stay removed.
    if (::unlink(path.c_str()) != 0) throw Error::from_errno("Unable to remove log file: " + path.string(), errno);
    if (count != ~0ULL) ++count;
  }
  if (ec) throw Error("Unable to read directory entry", {ec.message()});

  return {count, total};
}

fs::path debug_log_dir() { return common::secure_data_subdir(kDebugFolder); }

std::string log_file_name() { return std::string(build::kProgramName) + ".log"; }

common::OwnedFiles owned_files() {
  using common::OwnedFile;
  return {
      {OwnedFile::Place::UserDirectory, OwnedFile::Shape::File, log_file_name(), {}, {}},
      {OwnedFile::Place::UserDirectory, OwnedFile::Shape::LogFolder, kDebugFolder, kDebugFilePrefix, kDebugFileSuffix},
  };
}

}  // namespace stelvane::logging
