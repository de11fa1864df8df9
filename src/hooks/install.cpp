/*
 * Installs, lists and removes the program's hooks in each AI coding assistant, and places or
 * deletes the program's own executable. install checks for a team first, collects discovery info
 * from every registered factory, takes provider IDs from a comma list or an interactive picker,
 * copies the executable into place, then installs each hook type of each chosen provider and
 * prints one result line per hook. uninstall_hooks removes hooks only. uninstall_everything also
 * removes generated files, upgrade leftovers, the executable and the configuration and data
 * directories, deleting within those directories only entries it recognises as its own and
 * refusing symbolic links. A failing step is logged and remembered so later steps still run, and
 * one error at the end reports it.
 */
#include "hooks/install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>
#include <sys/stat.h>

#include "common/atomic_file.hpp"
#include "common/build_info.hpp"
#include "common/console.hpp"
#include "common/paths.hpp"
#include "common/term.hpp"
#include "config/loader.hpp"
#include "logging/log.hpp"
#include "tui/components/message.hpp"
#include "tui/components/multiselect.hpp"

namespace stelvane::hooks::install {

namespace fs = std::filesystem;
using common::paint;
using common::Style;
using providers::ProviderFactory;
using providers::ProviderInfo;

namespace {

constexpr const char* kProgram = build::kProgramName;
constexpr const char* kPickerHint = "↑↓ navigate, Space toggle, Enter confirm, Esc cancel";
// Lives in the executable's directory; uninstall_everything removes it along with the temporary
// upgrade copies.
constexpr const char* kLockFileName = ".stelvane.upgrade.lock";
// Entries in the bin directory starting with this are removed by remove_temp_files.
constexpr const char* kUpgradeCopyPrefix = "stelvane_upgrade_";

spdlog::logger& log() { return logging::get("stelvane::hooks::install"); }

// Writes the text as it stands, with no newline added and no check of the write's result.
void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// An all-whitespace input gives an empty view. The result points into s, so s must outlive it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Only ASCII A to Z are lowered and other bytes are left as they are, so "ALL" and " All " both
// match "all" after trim.
std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// An Error is kept with its whole chain; any other exception becomes an Error holding only what().
Error as_error(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

std::string chain_of(const std::exception& e) { return as_error(e).chain(); }

void print_summary(const std::vector<InstallResult>& results) {
  common::print_banner();
  // Colour is decided once from stdout and applied to every line.
  bool color = common::color_enabled(stdout);
  for (const auto& r : results) out(format_result(r, color) + "\n");
}

// create, then uninstall_hook for every hook type; a provider that cannot be
// built adds no result.
void remove_provider_hooks(const ProviderFactory& factory, std::vector<InstallResult>& results) {
  // A provider that cannot be created is only logged and adds no result; uninstall_everything
  // detects this by the result count not changing.
  std::unique_ptr<providers::Provider> provider;
  try {
    provider = factory.create();
  } catch (const std::exception& e) {
    log().warn("Failed to create provider {}: {}", factory.id(), chain_of(e));
    return;
  }
  for (std::string_view type : factory.hook_types()) {
    InstallResult r{std::string(factory.display_name()), std::string(type), std::nullopt};
    try {
      provider->uninstall_hook(type);
    } catch (const std::exception& e) {
      r.error = as_error(e);
    }
    results.push_back(std::move(r));
  }
}

// Unlike removal, a creation failure here is reported as one result with hook type "*", so it
// shows in the summary. A failing hook type is recorded and the next types are still tried.
void install_provider_hooks(const ProviderFactory& factory, std::vector<InstallResult>& results) {
  std::unique_ptr<providers::Provider> provider;
  try {
    provider = factory.create();
  } catch (const std::exception& e) {
    results.push_back({std::string(factory.display_name()), "*", as_error(e)});
    return;
  }
  for (std::string_view type : factory.hook_types()) {
    InstallResult r{std::string(factory.display_name()), std::string(type), std::nullopt};
    try {
      provider->install_hook(type);
    } catch (const std::exception& e) {
      r.error = as_error(e);
    }
    results.push_back(std::move(r));
  }
}

// install_state picks the flag that preselects an item, hooks_installed for uninstalling and
// detected for installing; the same value fills both boolean fields of the item. Both callers read
// an empty result as cancellation.
std::optional<std::vector<ProviderInfo>> pick_providers(const std::vector<ProviderInfo>& infos, const char* title,
                                                        bool install_state) {
  tui::MultiSelect<ProviderInfo> ms;
  ms.title = title;
  ms.hint = kPickerHint;
  ms.at_least_one = true;
  for (const auto& info : infos) {
    bool on = install_state ? info.hooks_installed : info.detected;
    ms.items.push_back({providers::status_label(info, install_state), info, on, on});
  }
  return tui::multi_select(ms);
}

}  // namespace

std::string format_result(const InstallResult& result, bool color) {
  // Name and hook type are padded to 20 columns; longer values are not cut and push the status to
  // the right.
  std::string line = fmt::format("{:<20} {:<20} ", result.name, result.hook_type);
  if (!result.error) return line + common::styled("[SUCCESS]", Style::Green, color);
  return line + common::styled("[FAILURE]", Style::Red, color) + " " + result.error->message();
}

// "all", in any case and after trimming, means every detected tool, and throws when there is none.
// Otherwise the text is split on commas, each piece trimmed and empty pieces dropped: " a, ,b "
// gives {"a","b"}, while ", ," throws. Duplicates are kept. The first ID without a factory throws,
// before anything is installed.
std::vector<std::string> parse_provider_ids(std::string_view providers, const std::vector<ProviderInfo>& discovered) {
  std::string_view text = trim(providers);
  std::vector<std::string> ids;
  if (ascii_lower(text) == "all") {
    for (const auto& info : discovered)
      if (info.detected) ids.emplace_back(info.id);
    if (ids.empty()) throw Error("No supported AI coding tools detected");
    return ids;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // For the last piece comma is npos, and substr takes everything from start to the end.
    std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ids.empty()) throw Error("No provider IDs specified");
  for (const auto& id : ids)
    if (providers::find_factory(id) == nullptr) throw Error("Unknown provider ID: " + id);
  return ids;
}

void place_executable(const fs::path& destination) {
  log().info("Install location {}", destination.string());
  const fs::path current = common::current_executable();
  // Compares path values, not file identity, so only an identical spelling counts as already
  // installed.
  if (current == destination) {
    log().info("already installed at {}", destination.string());
    return;
  }
  std::error_code ec;
  // symlink_status makes a dangling link count as existing; the flag only changes what is logged.
  bool existed = fs::exists(fs::symlink_status(destination, ec));
  // The new copy is renamed over the old file: every hook command keeps pointing
  // at a complete executable while it is replaced.
  common::copy_file_into_place(current, destination);
  if (existed) log().info("removed existing binary at {}", destination.string());
  log().info("copied to {}", destination.string());
}

void install(const std::optional<std::string>& providers_text) {
  config::Config cfg = config::load_config();
  // Without a team a notice is printed and install throws before any tool is looked at.
  if (cfg.org.oid.empty() || cfg.org.url.empty()) {
    out(common::not_logged_in_notice(common::program_file_name()));
    throw Error("Not Authorized");
  }

  const auto& registry = providers::registry();
  std::vector<ProviderInfo> infos;
  // Discovery runs once per factory in registry order; the list serves both the "all" keyword and
  // the picker.
  for (const auto& f : registry) infos.push_back(f->discover());

  std::vector<std::string> chosen;
  if (providers_text) {
    chosen = parse_provider_ids(*providers_text, infos);
  } else {
    bool any = false;
    for (const auto& info : infos) any |= info.detected;
    // With nothing detected, each tool's install hint is printed and install throws, so the picker
    // never opens with nothing preselected.
    if (!any) {
      out("\n" + paint("No supported AI coding tools detected on this system.", Style::Yellow) + "\n");
      out("\nSupported tools and installation hints:\n");
      for (const auto& info : infos)
        out(fmt::format("  {} - {}\n", info.display_name,
                        info.install_hint.value_or("No installation hint available")));
      throw Error("No tools detected. Please install a supported AI coding tool first.");
    }
    auto picked = pick_providers(infos, "Select AI coding tools to install hooks for:", false);
    if (!picked) {
      out("Installation cancelled.\n");
      return;
    }
    for (const auto& info : *picked) chosen.emplace_back(info.id);
  }

  // A cancelled picker or a bad ID list returns or throws before this point, so nothing is copied.
  // The executable is placed before any hook is written.
  place_executable(common::prepare_installed_executable_path());

  std::vector<InstallResult> results;
  for (const auto& id : chosen) install_provider_hooks(*providers::find_factory(id), results);
  // Per-hook failures appear only in this summary; install does not throw because of them.
  print_summary(results);

  const char* done = "Hooks installed successfully! Your AI coding tools will now use stelvane.";
  // With IDs given on the command line, the closing message is plain text; otherwise a message box
  // is shown, after flushing stdout so the summary comes out first.
  if (providers_text) {
    out(fmt::format("\n{}\n", done));
  } else {
    std::fflush(stdout);
    tui::message_box(" Installation Complete ", done, tui::kMessageSuccess);
  }
}

void uninstall_hooks() {
  const auto& registry = providers::registry();
  std::vector<ProviderInfo> infos;
  // Uses detect() rather than discover(), and its hooks_installed decides whether there is
  // anything to remove.
  for (const auto& f : registry) infos.push_back(f->detect());

  bool any_installed = false, any_detected = false;
  for (const auto& info : infos) {
    any_installed |= info.hooks_installed;
    any_detected |= info.detected;
  }
  if (!any_installed) {
    if (any_detected) {
      out("\n" + paint(fmt::format("No {} hooks are installed in any detected tools.", kProgram), Style::Yellow) +
          "\n");
      out("\nDetected tools (hooks not installed):\n");
      for (const auto& info : infos)
        if (info.detected) out(fmt::format("  {} - available but hooks not installed\n", info.display_name));
    } else {
      out("\n" + paint("No supported AI coding tools detected on this system.", Style::Yellow) + "\n");
    }
    out(paint("Nothing to uninstall.", Style::Yellow) + "\n");
    return;
  }

  auto picked = pick_providers(infos, "Select AI coding tools to uninstall hooks from:", true);
  if (!picked) {
    out("Uninstallation cancelled.\n");
    return;
  }
  std::vector<InstallResult> results;
  for (const auto& info : *picked) remove_provider_hooks(*providers::find_factory(info.id), results);
  print_summary(results);
  // Only hooks are removed; the executable, configuration and data stay.
  out("\nHooks removed. Binary retained for future use.\n");
}

// Errors from creating a provider or listing its hooks become rows of its section, so one broken
// tool does not stop the listing of the others.
void list() {
  common::print_banner();
  for (const auto& f : providers::registry()) {
    ProviderInfo info = f->discover();
    common::SectionRows rows;
    if (!info.detected) {
      rows.emplace_back("Status", "not detected");
      if (info.install_hint) rows.emplace_back("Hint", *info.install_hint);
    } else {
      std::unique_ptr<providers::Provider> provider;
      std::vector<providers::HookEntry> hooks;
      bool failed = false;
      try {
        provider = f->create();
      } catch (const std::exception& e) {
        rows.emplace_back("Error", fmt::format("creating provider: {}", e.what()));
        failed = true;
      }
      if (!failed) {
        try {
          hooks = provider->list_hooks();
        } catch (const std::exception& e) {
          rows.emplace_back("Error", fmt::format("listing hooks: {}", e.what()));
          failed = true;
        }
      }
      if (!failed && hooks.empty()) rows.emplace_back("Status", "no hooks installed");
      // Each hook becomes one row: its type, then the matcher and command separated by a space.
      for (const auto& h : hooks) rows.emplace_back(h.hook_type, h.matcher + " " + h.command);
    }
    common::print_section(fmt::format(" {} ({}) ", info.display_name, info.id), rows);
  }
}

// For example, "/a/b/" keeps an empty last component after lexically_normal; the loop strips it to
// "/a/b". The has_relative_path test stops at "/", which would otherwise lose its root.
fs::path normalized(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // "dir/" and "dir/." name the directory itself: without the empty last
  // component, the symbolic-link test below sees the link and not its target.
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

namespace {

// The program's own names in its configuration and data directories.
constexpr const char* kOwnFiles[] = {"config.json", "stelvane.log", "upgrade_state.json"};
// Handled by clean_debug_dir, which keeps anything inside that is not a debug-*.log file.
constexpr const char* kDebugDir = "debug";
// The index of the trusted-certificate bundle: a cache the program alone fills.
constexpr const char* kCertIndexDir = "ca-index";

// Matches an exact own name, or a name that is_leftover relates to one of them.
bool is_own_file(const std::string& name) {
  for (const char* own : kOwnFiles) {
    if (name == own || common::is_leftover(name, own)) return true;
  }
  return false;
}

// "debug-1.log" matches; "debug.log" and "debug-1.txt" do not.
bool is_debug_log(const std::string& name) { return name.starts_with("debug-") && name.ends_with(".log"); }

// symlink_status makes a link to a regular file count as not regular, and an error gives a
// non-regular type, so both are kept.
bool is_regular(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

void delete_file(const fs::path& file) {
  // unlink removes the directory entry itself; a link is removed, never its target.
  if (::unlink(file.c_str()) != 0) throw Error::from_errno("Unable to delete " + file.string(), errno);
  log().info("{} was deleted", file.string());
}

void delete_empty_directory(const fs::path& dir) {
  // rmdir fails on a directory that is not empty, and that failure is thrown.
  if (::rmdir(dir.c_str()) != 0) throw Error::from_errno("Unable to delete directory " + dir.string(), errno);
}

// The entries of `dir` (never following links). Throws "Unable to list {dir}".
std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
  // Collects every entry before the callers delete anything, so deleting does not disturb the
  // iteration. An error part way through throws and discards the partial list.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) throw Error::wrap("Unable to list " + dir.string(), Error(ec.message()));
  return entries;
}

// The debug directory: its debug-*.log files go, then the directory when empty.
// What stays is added to `kept`.
void clean_debug_dir(const fs::path& dir, std::vector<std::string>& kept) {
  // kept receives full paths. Any entry left behind keeps the directory.
  bool others = false;
  for (const auto& entry : entries_of(dir)) {
    if (is_regular(entry) && is_debug_log(entry.path().filename().string())) {
      delete_file(entry.path());
    } else {
      kept.push_back(entry.path().string());
      others = true;
    }
  }
  if (!others) delete_empty_directory(dir);
}

}  // namespace

// Returns a status instead of throwing for a missing path, a link or a non-directory; stat,
// listing and deletion errors throw. kept_out is filled only when the result is Kept.
RemovalStatus safe_remove_directory(const fs::path& given, std::vector<std::string>* kept_out) {
  const fs::path path = normalized(given);
  const std::string p = path.string();
  log().info("Safe remove directory: {}", p);
  std::error_code ec;
  // symlink_status makes a link to a directory report Symlink rather than be followed. not_found
  // is tested before ec because a missing path also sets ec.
  fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) {
    log().warn("Directory {} doesn't exist", p);
    return RemovalStatus::Missing;
  }
  if (ec) throw Error::wrap("Unable to stat " + p, Error(ec.message()));
  if (st.type() == fs::file_type::symlink) {
    log().warn("Refusing to remove symlink at {} - this could be an attack", p);
    return RemovalStatus::Symlink;
  }
  if (st.type() != fs::file_type::directory) {
    log().warn("{} exists but is not a directory", p);
    return RemovalStatus::NotADirectory;
  }

  // Only the program's own files go; the directory follows when nothing else is
  // left in it. Links are never followed nor removed.
  std::vector<std::string> kept;
  // Three kinds of entry are deleted: the debug directory's logs, the certificate index as a
  // whole, and regular files with own names. Anything else, including a link named config.json, is
  // kept.
  for (const auto& entry : entries_of(path)) {
    const std::string name = entry.path().filename().string();
    // A failing status gives a type that matches none of the branches, so the entry is kept.
    const auto type = entry.symlink_status(ec).type();
    if (name == kDebugDir && type == fs::file_type::directory) {
      clean_debug_dir(entry.path(), kept);
    } else if (name == kCertIndexDir && type == fs::file_type::directory) {
      // Removed whole; links inside are removed, never followed.
      fs::remove_all(entry.path(), ec);
      if (ec) throw Error::wrap("Unable to delete directory " + entry.path().string(), Error(ec.message()));
      log().info("{} was deleted", entry.path().string());
    } else if (type == fs::file_type::regular && is_own_file(name)) {
      delete_file(entry.path());
    } else {
      kept.push_back(entry.path().string());
    }
  }
  if (!kept.empty()) {
    // Sorted so the warning lists the kept entries in a stable order; the directory itself stays
    // in place.
    std::sort(kept.begin(), kept.end());
    log().warn("Directory {} holds files that are not {}'s, kept: {}", p, kProgram, fmt::join(kept, ", "));
    if (kept_out != nullptr) *kept_out = std::move(kept);
    return RemovalStatus::Kept;
  }
  // Reached only when nothing was kept. An entry that appeared since the listing makes rmdir fail,
  // and that throws.
  delete_empty_directory(path);
  log().info("Directory {} was deleted", p);
  return RemovalStatus::Deleted;
}

namespace {

// The directories uninstall everything cleans, as the confirmation names them.
std::string location_or_error(const std::function<fs::path()>& locate) {
  // A location that cannot be determined shows up as "unknown: <reason>", so the prompt can still
  // be printed.
  try {
    return normalized(locate()).string();
  } catch (const std::exception& e) {
    return fmt::format("unknown: {}", e.what());
  }
}

}  // namespace

void uninstall_all_command(bool yes) {
  // yes skips the question and goes straight to removal.
  if (!yes) {
    out(
        fmt::format("This will permanently remove:\n  - All hooks from all providers\n"
                    "  - Configuration and team settings ({})\n  - Debug logs and data directory ({})\n"
                    "  - The stelvane binary ({})\n\nAre you sure? [y/N]: ",
                    location_or_error(common::config_dir), location_or_error(common::data_dir),
                    location_or_error(common::installed_executable_path)));
    // Flushed so the question is visible before the blocking read.
    if (std::fflush(stdout) != 0) throw Error::from_errno("Failed to flush stdout", errno);
    char* line = nullptr;
    std::size_t cap = 0;
    // Reset so a read error reported below carries the read's own errno.
    errno = 0;
    ssize_t n = ::getline(&line, &cap, stdin);
    // The count includes the newline, which trim removes below.
    std::string answer = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
    std::free(line);
    // A read error throws with errno; a plain end of input is handled below.
    if (n < 0 && std::ferror(stdin) != 0) throw Error::from_errno("Failed to read confirmation input", errno);
    // End of input before any answer: nothing happened, and a script must not take
    // that for success.
    if (n <= 0) {
      out("\n");
      throw Error("No answer to the confirmation (end of input). Nothing was removed.");
    }
    // Only "y" or "yes", in any case and with surrounding whitespace, goes ahead; an empty line
    // aborts.
    std::string a = ascii_lower(trim(answer));
    if (a != "y" && a != "yes") {
      out("Aborted.\n");
      return;
    }
  }
  uninstall_everything();
}

namespace {

// The lock file of the upgrade: removed when it is a plain file. Returns whether
// it was deleted; problems are only logged.
bool remove_lock_file(const fs::path& path) {
  // Never throws: a missing path, a stat failure, a link or a failed unlink each log and return
  // false, and only true adds to the cleanup count.
  const std::string p = path.string();
  log().info("Safe remove file: {}", p);
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) {
    log().warn("{} doesn't exist", p);
    return false;
  }
  if (ec) {
    log().warn("Unable to stat {}: {}", p, ec.message());
    return false;
  }
  if (st.type() == fs::file_type::symlink) {
    log().warn("Refusing to remove symlink at {} - this could be an attack", p);
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    log().warn("Unable to delete {}: {}", p, std::strerror(errno));
    return false;
  }
  log().info("{} was deleted", p);
  return true;
}

// Matches names with the upgrade-copy prefix, the temporary prefix, or a leftover of the program's
// name. A directory that cannot be opened gives 0, an iteration error stops the loop, and failed
// unlinks are skipped silently; only successful deletions are counted.
int remove_temp_files(const fs::path& bin_dir) {
  int count = 0;
  std::error_code ec;
  fs::directory_iterator it(bin_dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    std::string name = entry.filename().string();
    if (!name.starts_with(kUpgradeCopyPrefix) && !name.starts_with(common::temporary_prefix(kProgram)) &&
        !common::is_leftover(name, kProgram))
      continue;
    std::error_code sec;
    fs::file_status st = fs::symlink_status(entry, sec);
    if (sec) continue;
    if (st.type() == fs::file_type::symlink) {
      log().warn("Refusing to remove symlink {}: potential attack", entry.string());
      continue;
    }
    if (::unlink(entry.c_str()) != 0) continue;
    log().info("Removed temp file: {}", entry.string());
    ++count;
  }
  return count;
}

void remove_executable(const fs::path& path) {
  const std::string p = path.string();
  log().info("Uninstall location {}", p);
  std::error_code ec;
  // A missing executable is only logged and the "Binary removed" line is still printed; a stat
  // error or a link throws.
  fs::file_status st = fs::symlink_status(path, ec);
  bool deleted = false;
  if (st.type() == fs::file_type::not_found) {
    log().warn("{} doesn't exist", p);
  } else if (ec) {
    throw Error::wrap("Unable to stat " + p, Error(ec.message()));
  } else if (st.type() == fs::file_type::symlink) {
    log().warn("Refusing to remove symlink at {} - this could be an attack", p);
    throw Error("Path " + p + " is a symlink. Refusing to remove for safety.");
  } else {
    // If either path cannot be resolved, self is reset and the given path is unlinked instead.
    std::optional<fs::path> self, target;
    try {
      self = fs::canonical(common::current_executable());
      target = fs::canonical(path);
    } catch (const std::exception&) {
      self.reset();
    }
    if (self && target && *self == *target) {
      log().info("Deleting self (running executable) at {}", p);
      // On Linux the running program's file can be unlinked; the process keeps running from its
      // open image.
      if (::unlink(target->c_str()) != 0) throw Error::from_errno("Unable to self-delete " + p, errno);
    } else {
      if (::unlink(path.c_str()) != 0) throw Error::from_errno("Unable to delete " + p, errno);
    }
    deleted = true;
  }
  if (deleted) log().info("{} was deleted", p);
  out(fmt::format("Binary removed: {}\n", p));
}

}  // namespace

namespace {

// Lists the kept entries after the directory, in yellow.
std::string kept_warning(const fs::path& dir, const std::vector<std::string>& kept) {
  return paint(fmt::format("Warning: kept {} because it holds files that are not {}'s: {}", dir.string(), kProgram,
                           fmt::join(kept, ", ")),
               Style::Yellow) +
         "\n";
}

}  // namespace

void uninstall_everything() {
  bool success = true;

  // The location is resolved first, but a failure here is only recorded, so hooks, generated files
  // and both directories are still removed.
  std::optional<fs::path> exe, bin_dir;
  std::optional<Error> location_error;
  try {
    exe = normalized(common::installed_executable_path());
    if (!exe->has_parent_path()) throw Error("Binary path has no parent directory: " + exe->string());
    bin_dir = exe->parent_path();
  } catch (const std::exception& e) {
    location_error = as_error(e);
  }

  // Hooks of every assistant that has them.
  std::vector<const ProviderFactory*> hooked;
  // Selected by detect().hooks_installed, the same test uninstall_hooks uses.
  for (const auto& f : providers::registry())
    if (f->detect().hooks_installed) hooked.push_back(f.get());
  if (hooked.empty()) {
    out("No hooks are currently installed.\n");
  } else {
    std::vector<InstallResult> results;
    for (const ProviderFactory* f : hooked) {
      std::size_t before = results.size();
      remove_provider_hooks(*f, results);
      // remove_provider_hooks adds nothing when the provider cannot be created, so an unchanged
      // count marks that failure.
      if (results.size() == before) {
        log().warn("Provider {} returned no results — creation may have failed", f->id());
        success = false;
      }
    }
    for (const auto& r : results)
      if (r.error) success = false;
    print_summary(results);
  }

  // Files generated for assistants whose entry no longer lists as the program's
  // (disabled, or a configuration that became unreadable) go as well.
  for (const auto& f : providers::registry()) {
    // Tools whose hooks were just removed are skipped. For the rest, a creation failure is only
    // logged and does not count as a failure; a failure to remove generated files does.
    if (std::find(hooked.begin(), hooked.end(), f.get()) != hooked.end()) continue;
    std::unique_ptr<providers::Provider> provider;
    try {
      provider = f->create();
    } catch (const std::exception& e) {
      log().info("Skipping generated files of {}: {}", f->id(), chain_of(e));
      continue;
    }
    try {
      provider->remove_generated_files();
    } catch (const std::exception& e) {
      log().error("Unable to remove files generated for {}: {}", f->id(), chain_of(e));
      success = false;
    }
  }

  // The bin directory: the upgrade's lock and temporary files, then the executable.
  if (location_error) {
    log().error("Unable to determine binary location: {}", location_error->chain());
    log().error("Skipping binary and upgrade file cleanup, continuing with config/data removal.");
    success = false;
  } else {
    // The lock file first, then the temporary files, counted together in one message; the
    // executable goes last in this step.
    int cleaned = remove_lock_file(*bin_dir / kLockFileName) ? 1 : 0;
    cleaned += remove_temp_files(*bin_dir);
    if (cleaned > 0) out(fmt::format("\nCleaned up {} temporary file(s).\n", cleaned));
    try {
      remove_executable(*exe);
    } catch (const std::exception& e) {
      log().error("Unable to delete binary: {}", chain_of(e));
      success = false;
    }
  }

  // Configuration directory.
  try {
    fs::path dir = normalized(common::config_dir());
    std::vector<std::string> kept;
    // Symlink throws inside the try, so it is logged and marks failure without the "removed" line.
    // Missing and Kept still print it, Kept after its warning.
    switch (safe_remove_directory(dir, &kept)) {
      case RemovalStatus::Deleted: log().info("Config directory {} was deleted", dir.string()); break;
      case RemovalStatus::Missing: break;
      case RemovalStatus::NotADirectory:
        log().warn("Config path {} is not a directory, skipping removal", dir.string());
        break;
      case RemovalStatus::Symlink:
        throw Error("Config directory " + dir.string() + " is a symlink. Refusing to remove for safety.");
      case RemovalStatus::Kept: out(kept_warning(dir, kept)); break;
    }
    out("Configuration removed.\n");
  } catch (const std::exception& e) {
    log().error("Unable to delete config: {}", chain_of(e));
    success = false;
  }

  // Data directory.
  try {
    fs::path dir = normalized(common::data_dir());
    std::vector<std::string> kept;
    // Same handling as the configuration directory, with its own messages.
    switch (safe_remove_directory(dir, &kept)) {
      case RemovalStatus::Deleted: log().info("Data directory {} was deleted", dir.string()); break;
      case RemovalStatus::Missing: break;
      case RemovalStatus::NotADirectory:
        log().warn("Data path {} is not a directory, skipping removal", dir.string());
        break;
      case RemovalStatus::Symlink:
        throw Error("Data directory " + dir.string() + " is a symlink. Refusing to remove for safety.");
      case RemovalStatus::Kept: out(kept_warning(dir, kept)); break;
    }
    out("Data directory removed (debug logs, upgrade state).\n");
  } catch (const std::exception& e) {
    log().error("Unable to delete data directory: {}", chain_of(e));
    success = false;
  }

  // One error after every step has run, so a script sees the failure; the details are only in the
  // log.
  if (!success) throw Error("Uninstall had some failures. See logs for details.");
  out("\n" + paint("Full cleanup complete.", Style::Green) + "\n");
}

}  // namespace stelvane::hooks::install
