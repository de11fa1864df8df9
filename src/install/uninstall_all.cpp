// uninstall-all: removing every trace of the program. The program's own files in
// its directories go; anything else, and every symbolic link, stays.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/atomic_file.hpp"
#include "common/build_info.hpp"
#include "common/owned_files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "config/loader.hpp"
#include "http/cert_index.hpp"
#include "install/install.hpp"
#include "install/shared.hpp"
#include "logging/logging.hpp"
#include "upgrade/command.hpp"

namespace stelvane::install {

namespace fs = std::filesystem;
using assistants::ProviderFactory;
using detail::as_error;
using detail::log;

namespace {

constexpr const char* kProgram = build::kProgramName;
using common::OwnedFile;

// Every file the program's modules leave on disk, as each module names them;
// the executable itself, and the installer's temporary copies of it, are this
// module's own (below).
const common::OwnedFiles& program_files() {
  static const common::OwnedFiles files = [] {
    common::OwnedFiles all;
    for (const common::OwnedFiles& part :
         {config::owned_files(), logging::owned_files(), upgrade::owned_files(), http::owned_files()})
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return files;
}

// The entry of `place` that `name` (of the given type) stands for, if any.
const OwnedFile* owned(OwnedFile::Place place, const std::string& name, fs::file_type type) {
  for (const OwnedFile& file : program_files()) {
    if (file.place != place) continue;
    bool match = false;
    switch (file.shape) {
      case OwnedFile::Shape::File:
        match = type == fs::file_type::regular && (name == file.name || common::is_leftover(name, file.name));
        break;
      case OwnedFile::Shape::Prefix: match = type == fs::file_type::regular && name.starts_with(file.name); break;
      case OwnedFile::Shape::Tree:
      case OwnedFile::Shape::LogFolder: match = type == fs::file_type::directory && name == file.name; break;
    }
    if (match) return &file;
  }
  return nullptr;
}

}  // namespace

fs::path normalized(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // "dir/" and "dir/." name the directory itself: without the empty last
  // component, the symbolic-link test below sees the link and not its target.
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

namespace {

bool is_regular(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

void delete_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0) throw Error::from_errno("Unable to delete " + file.string(), errno);
  log().info("{} was deleted", file.string());
}

void delete_empty_directory(const fs::path& dir) {
  if (::rmdir(dir.c_str()) != 0) throw Error::from_errno("Unable to delete directory " + dir.string(), errno);
}

// The entries of `dir` (never following links). Throws "Unable to list {dir}".
std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) throw Error::wrap("Unable to list " + dir.string(), Error(ec.message()));
  return entries;
}

// A log folder (the debug directory): its "<prefix>*<suffix>" files go, then
// the folder when empty. What stays is added to `kept`.
void clean_log_folder(const fs::path& dir, const OwnedFile& folder, std::vector<std::string>& kept) {
  bool others = false;
  for (const auto& entry : entries_of(dir)) {
    const std::string name = entry.path().filename().string();
    if (is_regular(entry) && name.starts_with(folder.file_prefix) && name.ends_with(folder.file_suffix)) {
      delete_file(entry.path());
    } else {
      kept.push_back(entry.path().string());
      others = true;
    }
  }
  if (!others) delete_empty_directory(dir);
}

}  // namespace

RemovalStatus safe_remove_directory(const fs::path& given, std::vector<std::string>* kept_out) {
  const fs::path path = normalized(given);
  const std::string p = path.string();
  log().info("Safe remove directory: {}", p);
  std::error_code ec;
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
  for (const auto& entry : entries_of(path)) {
    const std::string name = entry.path().filename().string();
    const auto type = entry.symlink_status(ec).type();
    const OwnedFile* own = owned(OwnedFile::Place::UserDirectory, name, type);
    if (own == nullptr) {
      kept.push_back(entry.path().string());
      continue;
    }
    switch (own->shape) {
      case OwnedFile::Shape::LogFolder: clean_log_folder(entry.path(), *own, kept); break;
      case OwnedFile::Shape::Tree:
        // Removed whole; links inside are removed, never followed.
        fs::remove_all(entry.path(), ec);
        if (ec) throw Error::wrap("Unable to delete directory " + entry.path().string(), Error(ec.message()));
        log().info("{} was deleted", entry.path().string());
        break;
      case OwnedFile::Shape::File:
      case OwnedFile::Shape::Prefix: delete_file(entry.path()); break;
    }
  }
  if (!kept.empty()) {
    std::sort(kept.begin(), kept.end());
    log().warn("Directory {} holds files that are not {}'s, kept: {}", p, kProgram, fmt::join(kept, ", "));
    if (kept_out != nullptr) *kept_out = std::move(kept);
    return RemovalStatus::Kept;
  }
  delete_empty_directory(path);
  log().info("Directory {} was deleted", p);
  return RemovalStatus::Deleted;
}

namespace {

// A file of the bin directory named in full (the upgrade's lock): removed when it
// is not a link. Returns whether it was deleted; problems are only logged.
bool remove_named_file(const fs::path& path) {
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

int remove_temp_files(const fs::path& bin_dir) {
  int count = 0;
  std::error_code ec;
  fs::directory_iterator it(bin_dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    std::string name = entry.filename().string();
    const bool module_copy = std::any_of(program_files().begin(), program_files().end(), [&](const OwnedFile& f) {
      return f.place == OwnedFile::Place::BinDirectory && f.shape == OwnedFile::Shape::Prefix &&
             name.starts_with(f.name);
    });
    if (!module_copy && !name.starts_with(common::temporary_prefix(kProgram)) && !common::is_leftover(name, kProgram))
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
    std::optional<fs::path> self, target;
    try {
      self = fs::canonical(common::current_executable());
      target = fs::canonical(path);
    } catch (const std::exception&) {
      self.reset();
    }
    if (self && target && *self == *target) {
      log().info("Deleting self (running executable) at {}", p);
      if (::unlink(target->c_str()) != 0) throw Error::from_errno("Unable to self-delete " + p, errno);
    } else {
      if (::unlink(path.c_str()) != 0) throw Error::from_errno("Unable to delete " + p, errno);
    }
    deleted = true;
  }
  if (deleted) log().info("{} was deleted", p);
}

}  // namespace

namespace {

// One of the program's directories: its own files go, then the directory when
// nothing else is left. `what` names it in the log ("Config", "Data").
void remove_program_directory(const fs::path& located, const char* what, UninstallAllRun::Directory& outcome) {
  const fs::path dir = normalized(located);
  outcome.path = dir;
  switch (safe_remove_directory(dir, &outcome.kept)) {
    case RemovalStatus::Deleted: log().info("{} directory {} was deleted", what, dir.string()); break;
    case RemovalStatus::Missing: break;
    case RemovalStatus::NotADirectory:
      log().warn("{} path {} is not a directory, skipping removal", what, dir.string());
      break;
    case RemovalStatus::Symlink:
      throw Error(fmt::format("{} directory {} is a symlink. Refusing to remove for safety.", what, dir.string()));
    case RemovalStatus::Kept: break;
  }
  outcome.done = true;
}

}  // namespace

bool confirms(std::string_view answer) {
  const std::string a = detail::ascii_lower(common::trim(answer));
  return a == "y" || a == "yes";
}

UninstallAllRun uninstall_everything() {
  UninstallAllRun run;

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
  for (const auto& f : assistants::registry())
    if (f->detect().hooks_installed) hooked.push_back(f.get());
  if (!hooked.empty()) {
    std::vector<InstallResult> results;
    for (const ProviderFactory* f : hooked) {
      std::size_t before = results.size();
      detail::remove_provider_hooks(*f, results);
      if (results.size() == before) {
        log().warn("Provider {} returned no results — creation may have failed", f->id());
        run.success = false;
      }
    }
    for (const auto& r : results)
      if (r.error) run.success = false;
    run.hook_results = std::move(results);
  }

  // Files generated for assistants whose entry no longer lists as the program's
  // (disabled, or a configuration that became unreadable) go as well.
  for (const auto& f : assistants::registry()) {
    if (std::find(hooked.begin(), hooked.end(), f.get()) != hooked.end()) continue;
    std::unique_ptr<assistants::Provider> provider;
    try {
      provider = f->create();
    } catch (const std::exception& e) {
      log().info("Skipping generated files of {}: {}", f->id(), as_error(e).chain());
      continue;
    }
    try {
      provider->remove_generated_files();
    } catch (const std::exception& e) {
      log().error("Unable to remove files generated for {}: {}", f->id(), as_error(e).chain());
      run.success = false;
    }
  }

  // The bin directory: the upgrade's lock and temporary files, then the executable.
  if (location_error) {
    log().error("Unable to determine binary location: {}", location_error->chain());
    log().error("Skipping binary and upgrade file cleanup, continuing with config/data removal.");
    run.success = false;
  } else {
    for (const OwnedFile& file : program_files())
      if (file.place == OwnedFile::Place::BinDirectory && file.shape == OwnedFile::Shape::File)
        run.cleaned_files += remove_named_file(*bin_dir / file.name) ? 1 : 0;
    run.cleaned_files += remove_temp_files(*bin_dir);
    try {
      remove_executable(*exe);
      run.binary_removed = *exe;
    } catch (const std::exception& e) {
      log().error("Unable to delete binary: {}", as_error(e).chain());
      run.success = false;
    }
  }

  try {
    remove_program_directory(common::config_dir(), "Config", run.config);
  } catch (const std::exception& e) {
    log().error("Unable to delete config: {}", as_error(e).chain());
    run.success = false;
  }
  try {
    remove_program_directory(common::data_dir(), "Data", run.data);
  } catch (const std::exception& e) {
    log().error("Unable to delete data directory: {}", as_error(e).chain());
    run.success = false;
  }
  return run;
}

}  // namespace stelvane::install
