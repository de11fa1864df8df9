/*
 * Resolves the program's configuration, data and install locations from environment overrides, the
 * platform's conventional bases and the account database, and creates them. An override must be
 * valid UTF-8, absolute and free of ".." components, or an Error is thrown rather than falling
 * back to a default. Account entries are looked up once per user id and cached behind a mutex,
 * failures included, so a run's home and user name come from one entry. Configuration and data
 * directories end up mode 0700, while the bin directory gets ordinary creation modes.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/log_sink.hpp"
#include "common/utf8.hpp"
#include "platform/directories.hpp"
#include "platform/target.hpp"

namespace stelvane::common {

namespace {

constexpr const char* kLogTarget = "stelvane::common";

// The text is formatted before log_line checks for a sink, so the formatting cost is paid even
// while lines are being dropped.
template <typename... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  log_line(level, kLogTarget, fmt::format(format, std::forward<Args>(args)...));
}

// The account entry of the real user id, or an error naming what went wrong.
struct Account {
  std::string home;
  std::string name;
};

// The account database is consulted once per run and per user id: the home
// directory and the user name of a run come from the same entry.
struct AccountLookup {
  uid_t uid = 0;
  // After account_entry stores a lookup, exactly one of entry and failure holds a value.
  std::optional<Account> entry;
  std::optional<Error> failure;
};

// Starts from the size sysconf suggests, or 16384 bytes when it gives none, and doubles on each
// ERANGE (16384, 32768, 65536, ...). A missing entry or a null home is an Error, while a null user
// name becomes an empty string.
Account lookup_account(uid_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) throw Error(fmt::format("getpwuid_r failed for uid {}: {}", uid, std::strerror(rc)));
  if (result == nullptr) throw Error(fmt::format("No passwd entry found for uid {}", uid));
  if (pw.pw_dir == nullptr) throw Error("passwd entry has null home directory");
  return {pw.pw_dir, pw.pw_name != nullptr ? pw.pw_name : ""};
}

// Failures are cached as well, so a uid whose lookup failed rethrows the same Error on every later
// call without asking the database again. The search over the cache is linear in the number of
// distinct uids seen.
const Account& account_entry(uid_t uid) {
  static std::mutex mutex;
  static std::vector<AccountLookup> cache;
  std::lock_guard lock(mutex);
  auto it = std::find_if(cache.begin(), cache.end(), [uid](const AccountLookup& l) { return l.uid == uid; });
  if (it == cache.end()) {
    AccountLookup lookup{uid, std::nullopt, std::nullopt};
    try {
      lookup.entry = lookup_account(uid);
    } catch (const Error& e) {
      lookup.failure = e;
    }
    cache.push_back(std::move(lookup));
    it = std::prev(cache.end());
  }
  if (it->failure) throw *it->failure;
  return *it->entry;
}

// Uses the real user id, whereas account_user_name asks for the effective one.
const Account& account_entry() { return account_entry(::getuid()); }

// Compares whole components, so "/a/../b" is caught but "/a/..b" is not.
bool has_parent_component(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// Keeps only the permission bits, so a directory mode of 040755 prints as "0755".
std::string octal(mode_t mode) { return fmt::format("{:04o}", mode & 0777); }

// Unset, empty or non-UTF-8 values all yield nothing, because env_var already drops non-UTF-8
// values.
std::optional<fs::path> env_dir(platform::EnvName name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

// The value of one of the three directory overrides. Unset is nothing; set to
// bytes that are not UTF-8 is an error, never a quiet fall-back to the default
// directory (which would write into the user's own bin or configuration folder).
std::optional<std::string> override_var(platform::EnvName name) {
  const std::optional<std::string_view> v = platform::environment().get(name);
  if (!v) return std::nullopt;
  if (!is_valid_utf8(*v)) throw Error(fmt::format("{} is not valid UTF-8", name.text()));
  return std::string(*v);
}

// An override is used as given, without a "stelvane" subfolder, whereas a platform base gets one
// appended: a base of /home/u/.config gives /home/u/.config/stelvane.
fs::path override_or_default(platform::EnvName name, const char* log_text, std::optional<fs::path> (*platform)(),
                             const char* missing_message) {
  if (auto v = override_var(name)) {
    validate_override(name.text().data(), *v);
    log(LogLevel::Info, "{} {}: {}", log_text, name.text(), *v);
    return fs::path(*v);
  }
  auto base = platform();
  if (!base) throw Error(missing_message);
  return *base / "stelvane";
}

// Creates `path` with parents, mode 0700 for new directories.
void create_private_dirs(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  if (path.has_parent_path() && path.parent_path() != path) create_private_dirs(path.parent_path());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error::from_errno("Unable to create directory: " + path.string(), errno);
  }
  if (!fs::is_directory(path, ec)) {
    throw Error::from_errno("Unable to create directory: " + path.string(), ENOTDIR);
  }
}

void set_private_mode(const fs::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    throw Error::from_errno("Unable to set permissions on directory: " + path.string(), errno);
  }
}

// Unlike create_private_dirs, new levels get the default mode under the umask. A path that exists
// as something other than a directory is reported with the ENOTDIR text.
void create_default_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    throw Error("Unable to create " + dir.string(), {ec ? ec.message() : std::strerror(ENOTDIR)});
  }
}

}  // namespace

// Treats a non-UTF-8 value as unset, unlike override_var, which rejects it.
std::optional<std::string> env_var(platform::EnvName name) {
  const std::optional<std::string_view> v = platform::environment().get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return std::string(*v);
}

// A non-empty HOME wins. Otherwise the account entry's home is used, and a failed lookup yields
// nothing instead of throwing.
std::optional<fs::path> home_dir() {
  if (auto h = env_dir("HOME")) return h;
  try {
    auto entry = account_entry();
    if (!entry.home.empty()) return fs::path(entry.home);
  } catch (const Error&) {
  }
  return std::nullopt;
}

platform::DirectoryEnvironment directory_environment() {
  return {.home = home_dir(), .xdg_config_home = env_dir("XDG_CONFIG_HOME"), .xdg_data_home = env_dir("XDG_DATA_HOME")};
}

std::optional<fs::path> platform_config_dir() {
  return platform::config_base(platform::host_os(), directory_environment());
}

std::optional<fs::path> platform_data_dir() {
  return platform::data_base(platform::host_os(), directory_environment());
}

// Checks only the leading '/' and ".." components: "relative/dir" and "/opt/../etc" are rejected,
// while "." components and symlinks pass.
void validate_override(const char* name, const std::string& value) {
  if (value.empty() || value.front() != '/') {
    throw Error(fmt::format("{} must be an absolute path: {}", name, value));
  }
  if (has_parent_component(fs::path(value))) {
    throw Error(fmt::format("{} contains parent directory references: {}", name, value));
  }
}

fs::path config_dir() {
  return override_or_default("STELVANE_CONFIG_DIR", "Using config directory override from", platform_config_dir,
                             "Unable to determine config directory. Ensure XDG_CONFIG_HOME or HOME environment "
                             "variable is set");
}

fs::path data_dir() {
  return override_or_default("STELVANE_DATA_DIR", "Using data directory override from", platform_data_dir,
                             "Unable to determine data directory. Ensure XDG_DATA_HOME or HOME environment "
                             "variable is set");
}

// The earlier stat only feeds the log. The chmod runs unconditionally, so an existing 0755
// directory becomes 0700, but ancestors that already existed keep their modes.
void ensure_secure_dir(const fs::path& path) {
  std::error_code ec;
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  log(LogLevel::Debug, "Creating secure directory: {} (exists={})", path.string(), existed);
  create_private_dirs(path);
  if (existed && (before.st_mode & 0777) != 0700) {
    log(LogLevel::Debug, "Fixing directory permissions: {} (current={}, target=0700)", path.string(),
        octal(before.st_mode));
  }
  set_private_mode(path);
  log(LogLevel::Debug, "Directory secured with 0700 permissions: {}", path.string());
}

fs::path secure_config_dir() {
  fs::path dir = config_dir();
  ensure_secure_dir(dir);
  return dir;
}

fs::path secure_data_dir() {
  fs::path dir = data_dir();
  ensure_secure_dir(dir);
  return dir;
}

// The subfolder is chmod'ed after creation, so an existing one with wider permissions is narrowed
// to 0700 too.
fs::path secure_data_subdir(std::string_view name) {
  fs::path dir = secure_data_dir() / name;
  create_private_dirs(dir);
  set_private_mode(dir);
  return dir;
}

namespace {

// <bin dir>/stelvane; with `create`, the bin directory is created when missing.
fs::path locate_installed_executable(bool create) {
  // The executable goes directly inside the override directory, e.g. /opt/tools becomes
  // /opt/tools/stelvane.
  if (auto v = override_var("STELVANE_BIN_DIR")) {
    validate_override("STELVANE_BIN_DIR", *v);
    fs::path dir(*v);
    if (create) create_default_dirs(dir);
    log(LogLevel::Info, "Using binary directory override from STELVANE_BIN_DIR: {}", *v);
    return dir / "stelvane";
  }

  // The hooks written into assistants' files must point at the account's own
  // home, whatever HOME says in the shell that ran the command.
  const Account& entry = account_entry();
  if (entry.home.empty() || entry.home.front() != '/') {
    throw Error("Home directory path must be absolute: " + entry.home);
  }
  if (!home_dir()) throw Error("Unable to determine home directory");
  if (auto env_home = env_var("HOME"); env_home && !env_home->empty()) {
    // Canonical forms keep a symlinked home from triggering the warning; a path that cannot be
    // resolved, such as a missing one, is compared as written.
    auto canonical_or_same = [](const fs::path& p) {
      std::error_code ec;
      fs::path c = fs::canonical(p, ec);
      return ec ? p : c;
    };
    if (canonical_or_same(*env_home) != canonical_or_same(entry.home)) {
      log(LogLevel::Warn, "HOME environment variable ({}) differs from passwd entry ({}), using passwd entry",
          *env_home, entry.home);
    }
  }
  const fs::path home(entry.home);
  if (has_parent_component(home))
    throw Error("Home directory path contains parent directory references: " + entry.home);
  // For a home of /home/u this gives /home/u/.local/bin/stelvane.
  const fs::path bin = home / ".local" / "bin";
  if (create) create_default_dirs(bin);
  return bin / "stelvane";
}

}  // namespace

fs::path managed_path(const char* linux_path, const char* mac_path) {
  return fs::path(platform::host_os() == platform::Os::MacOS ? mac_path : linux_path);
}

// /usr/bin/stelvane is chosen only when it is a regular file owned by root; otherwise
// /usr/local/bin/stelvane is returned without checking that it exists.
fs::path system_executable_path() {
  fs::path packaged = "/usr/bin/stelvane";
  std::error_code ec;
  if (fs::is_regular_file(packaged, ec) && root_owned(packaged)) return packaged;
  return "/usr/local/bin/stelvane";
}

// stat follows symlinks, so the owner of the final target is tested, and a path that cannot be
// stat'ed counts as not root-owned.
bool root_owned(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

// The two entry points differ only in whether the bin directory is created.
fs::path installed_executable_path() { return locate_installed_executable(false); }

fs::path prepare_installed_executable_path() { return locate_installed_executable(true); }

// Looks up the effective user id. An empty or non-UTF-8 name, or any lookup failure, yields
// nothing.
std::optional<std::string> account_user_name() {
  try {
    const Account& entry = account_entry(::geteuid());
    if (entry.name.empty() || !is_valid_utf8(entry.name)) return std::nullopt;
    return entry.name;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace stelvane::common
