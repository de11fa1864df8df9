/*
 * Writes whole files so that the old content survives any failure, choosing per target between
 * renaming a fresh temporary file over it and rewriting it in place behind a backup copy. Every
 * system call goes through file_ops(), which returns the process-wide FileOps unless
 * testing::ScopedFileOps has installed another through the current_ops pointer. replace_file and
 * copy_file_into_place wrap their content in a Fill callback for write_file, which resolves links,
 * inspects the target and picks write_by_rename or write_in_place. The Temporary class owns each
 * created file and unlinks it on scope exit unless keep() is called.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "platform/executable.hpp"

namespace stelvane::common {

namespace fs = std::filesystem;

// The system's operations.
int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// mkostemp rewrites the trailing XXXXXX inside the string, so the caller's template becomes the
// real path; O_CLOEXEC keeps the descriptor out of child processes.
int FileOps::make_temporary(std::string& path_template) { return ::mkostemp(path_template.data(), O_CLOEXEC); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t FileOps::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
// AT_EACCESS checks against the effective user and group, matching the geteuid checks in this
// file, rather than the real ids plain access() uses.
int FileOps::access(const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); }

namespace {

// A function-local static, created on first use.
FileOps& system_ops() {
  static FileOps ops;
  return ops;
}

// Returns a reference to the pointer itself so ScopedFileOps can assign through it; null means the
// system operations.
FileOps*& current_ops() {
  static FileOps* ops = nullptr;
  return ops;
}

// Fills an open file with the new content; returns 0 or an errno value.
using Fill = std::function<int(int fd)>;

// Loops because write may take only part of the buffer: 100 bytes written as 60 then 40 drops the
// first 60 through remove_prefix. EINTR retries, and a zero-byte write returns EIO so the loop
// cannot spin forever.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = file_ops().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads the whole of an open file; returns 0 or an errno value.
int read_all(int fd, std::string& out) {
  // Reads in 64 KiB chunks until read returns 0 at end of file; out is appended to, never cleared.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = file_ops().read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// The umask can only be read by setting it, so it is set to 0 and at once restored to the value
// returned.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A bare name such as "config.json" has an empty parent, which becomes "." so that open, access
// and the template path name a real directory.
fs::path directory_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Flushes the directory so the renamed entry itself reaches storage; a directory that cannot be
// opened is skipped.
void fsync_dir(const fs::path& dir) {
  int fd = file_ops().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  file_ops().fsync(fd);  // best effort: the rename itself already happened
  file_ops().close(fd);
}

// An open file created from a template, removed again unless kept.
class Temporary {
 public:
  // Returns 0 or an errno value; `prefix` is the file name part before "XXXXXX".
  int create(const fs::path& dir, const std::string& prefix) {
    // E.g. dir "/etc/app" and prefix ".config.json_new_" give "/etc/app/.config.json_new_XXXXXX".
    std::string tmpl = (dir / (prefix + "XXXXXX")).string();
    fd_ = file_ops().make_temporary(tmpl);
    // Falls back to EIO when errno is 0, so a failure never reads as success to callers testing
    // for nonzero.
    if (fd_ < 0) return errno != 0 ? errno : EIO;
    // path_ is set only on success, so the destructor unlinks nothing when creation failed.
    path_ = std::move(tmpl);
    return 0;
  }
  // This is what removes the temporary on every throw out of write_by_rename and removes the
  // backup after a successful write_in_place.
  ~Temporary() {
    if (fd_ >= 0) file_ops().close(fd_);
    if (!path_.empty()) file_ops().unlink(path_.c_str());
  }
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Flushes and closes the file; returns 0 or an errno value.
  int finish() {
    // fsync before close so the content is on storage before a rename publishes it. If fsync
    // fails, fd_ stays open for the destructor to close; fd_ is reset even when close fails, so it
    // is never closed twice.
    if (file_ops().fsync(fd_) != 0) return errno;
    int rc = file_ops().close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  // The file stays (renamed away or kept on purpose).
  void keep() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

Error write_error(const fs::path& shown, int err) {
  return Error::from_errno("Unable to write " + shown.string(), err);
}

Error open_error(const fs::path& shown, int err) {
  return Error::from_errno("Unable to open " + shown.string() + " for writing", err);
}

// Whether the caller may write the existing file. Root passes every permission
// check, so a file without any write bit counts as read-only for root as well:
// its owner marked it so on purpose.
int writable(const fs::path& real, const struct stat& st) {
  // Falls back to EACCES when access failed without setting errno.
  if (file_ops().access(real.c_str(), W_OK) != 0) return errno != 0 ? errno : EACCES;
  // 0222 covers the owner, group and other write bits; root is refused only when all three are
  // clear.
  if (::geteuid() == 0 && (st.st_mode & 0222) == 0) return EACCES;
  return 0;
}

// old is the stat of an existing regular file, or null for a new file or a non-regular target;
// only with it are owner and group carried over.
void write_by_rename(const fs::path& real, const fs::path& shown, const Fill& fill, mode_t mode,
                     const struct stat* old) {
  Temporary tmp;
  if (int e = tmp.create(directory_of(real), temporary_prefix(real))) throw write_error(shown, e);
  // The owner first: changing it clears set-id bits that the mode then restores.
  if (old != nullptr && ::geteuid() == 0 && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    file_ops().fchown(tmp.fd(), old->st_uid, old->st_gid);  // best effort
  }
  // fchmod sets the mode exactly: mkostemp creates the file 0600, and the umask does not apply to
  // fchmod.
  if (file_ops().fchmod(tmp.fd(), mode) != 0) throw write_error(shown, errno);
  if (int e = fill(tmp.fd())) throw write_error(shown, e);
  if (int e = tmp.finish()) throw write_error(shown, e);
  // The temporary sits in real's own directory, so this is a same-filesystem rename that swaps the
  // entry in one step.
  if (file_ops().rename(tmp.path().c_str(), real.c_str()) != 0) throw write_error(shown, errno);
  // The temporary's name no longer exists after the rename, so keep() stops the destructor
  // unlinking that name.
  tmp.keep();
  fsync_dir(directory_of(real));
}

fs::path default_backup_dir() { return secure_data_dir(); }

// Truncating and rewriting the same inode keeps every hard link, the owner and the directory
// untouched, at the cost of a window where the file is partly written, covered by the backup copy.
void write_in_place(const fs::path& real, const fs::path& shown, const Fill& fill, const ReplaceOptions& options,
                    const struct stat& st, bool dir_writable) {
  // A copy of the old content first, so that a failure below never loses it.
  std::string old;
  {
    int fd = file_ops().open(real.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) throw Error::from_errno("Unable to read " + shown.string(), errno);
    int e = read_all(fd, old);
    file_ops().close(fd);
    if (e != 0) throw Error::from_errno("Unable to read " + shown.string(), e);
  }
  fs::path backup_dir;
  // A writable directory, chosen when the file has more than one link, puts the copy beside the
  // file; a read-only one uses options.backup_dir or else secure_data_dir(), whose failure is
  // wrapped with the write message.
  if (dir_writable) {
    backup_dir = directory_of(real);
  } else if (options.backup_dir) {
    backup_dir = *options.backup_dir;
  } else {
    backup_dir = with_context("Unable to write " + shown.string(), [] { return default_backup_dir(); });
  }
  Temporary backup;
  if (int e = backup.create(backup_dir, backup_prefix(real))) {
    throw Error::wrap("Unable to write " + shown.string(),
                      Error::from_errno("Unable to keep a copy of it in " + backup_dir.string(), e));
  }
  // 0600 so only the owner can read the copy, whatever the original's mode.
  int e = file_ops().fchmod(backup.fd(), 0600);
  if (e == 0) e = write_all(backup.fd(), old);
  if (e == 0) e = backup.finish();
  if (e != 0) {
    throw Error::wrap("Unable to write " + shown.string(),
                      Error::from_errno("Unable to keep a copy of it in " + backup.path(), e));
  }
  fsync_dir(backup_dir);

  // No O_CREAT: the file exists, having just been read. From the truncation on, the old content
  // lives only in the backup copy.
  int fd = file_ops().open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0);
  if (fd < 0) throw open_error(shown, errno);  // nothing changed yet; the copy goes
  // keep() disowns the backup so its destructor leaves it on disk, and the error names its path
  // beside the system message.
  auto kept_failure = [&](int err) {
    const std::string copy = backup.path();
    backup.keep();
    return Error("Unable to write " + shown.string(), {std::strerror(err), "the previous content is kept in " + copy});
  };
  e = fill(fd);
  // The mode changes only when options.mode is set and differs from the current permission bits;
  // 07777 keeps the set-id, sticky and rwx bits and drops the file type.
  if (e == 0 && options.mode && *options.mode != (st.st_mode & 07777) && file_ops().fchmod(fd, *options.mode) != 0)
    e = errno;
  if (e == 0 && file_ops().fsync(fd) != 0) e = errno;
  // close runs even after an earlier failure, but its error is recorded only when nothing failed
  // before.
  if (file_ops().close(fd) != 0 && e == 0) e = errno;
  if (e != 0) throw kept_failure(e);
  // Written: the Temporary's destructor removes the copy.
}

// Order of decisions: a missing file goes by rename with 0666 less the umask (umask 022 gives
// 0644); a non-regular file, or allow_in_place false, goes by rename keeping its mode; otherwise
// the write check, then rename when the directory is writable and the file has at most one link,
// else in place.
void write_file(const fs::path& target, const fs::path& shown, const Fill& fill, const ReplaceOptions& options) {
  const fs::path real = options.links == LinkPolicy::WriteThrough ? resolve_link_target(target) : target;

  struct stat st {};
  // lstat, so under LinkPolicy::Replace a link at the target counts as non-regular and is replaced
  // by the rename; under WriteThrough real already names the final file.
  if (::lstat(real.c_str(), &st) != 0) {
    if (errno != ENOENT) throw write_error(shown, errno);
    write_by_rename(real, shown, fill, options.mode.value_or(0666 & ~current_umask()), nullptr);
    return;
  }
  if (!S_ISREG(st.st_mode) || !options.allow_in_place) {
    // Owner and group are carried over only from a regular file, never from a link being replaced.
    write_by_rename(real, shown, fill, options.mode.value_or(st.st_mode & 07777), S_ISREG(st.st_mode) ? &st : nullptr);
    return;
  }
  if (int e = writable(real, st)) throw open_error(shown, e);
  // Both W and X on the directory are needed to create and rename entries in it.
  const bool dir_writable = file_ops().access(directory_of(real).c_str(), W_OK | X_OK) == 0;
  if (dir_writable && st.st_nlink <= 1) {
    write_by_rename(real, shown, fill, options.mode.value_or(st.st_mode & 07777), &st);
  } else {
    write_in_place(real, shown, fill, options, st, dir_writable);
  }
}

}  // namespace

FileOps& file_ops() {
  FileOps* ops = current_ops();
  return ops != nullptr ? *ops : system_ops();
}

// Follows at most 40 links, then returns the path reached. A relative link target is joined to the
// link's own directory: /a/b pointing to ../c gives /a/../c. A path that is not a link, including
// a missing one, ends the walk, so a dangling link yields the path it names.
fs::path resolve_link_target(const fs::path& path) {
  fs::path current = path;
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return current;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return current;
}

// E.g. target /x/config.json gives ".config.json_new_" and ".config.json_old_".
std::string temporary_prefix(const fs::path& target) { return "." + target.filename().string() + "_new_"; }
std::string backup_prefix(const fs::path& target) { return "." + target.filename().string() + "_old_"; }

bool is_leftover(const fs::path& entry, const fs::path& target) {
  const std::string name = entry.filename().string();
  for (const std::string& prefix : {temporary_prefix(target), backup_prefix(target)}) {
    // A leftover is a prefix plus exactly six characters, the count mkostemp fills in:
    // ".config.json_new_abc123" matches; the bare prefix or seven extra characters do not.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) return true;
  }
  return false;
}

void replace_file(const fs::path& target, std::string_view content, const ReplaceOptions& options) {
  // The lambda captures the string_view, which stays valid because write_file runs fill before
  // returning.
  write_file(
      target, target, [content](int fd) { return write_all(fd, content); }, options);
}

void copy_file_into_place(const fs::path& source, const fs::path& destination) {
  with_context("Unable to copy " + source.string() + " to " + destination.string(), [&] {
    // Closer holds the source descriptor, so every exit from the lambda, thrown or returned,
    // closes it.
    int in = file_ops().open(source.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) throw Error::from_errno("Unable to open " + source.string(), errno);
    struct Closer {
      int fd;
      ~Closer() { file_ops().close(fd); }
    } closer{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) throw Error::from_errno("Unable to stat " + source.string(), errno);
    // A directory or device is refused with EINVAL as the cause, before anything is written.
    if (!S_ISREG(st.st_mode)) throw Error::from_errno(source.string() + " is not a regular file", EINVAL);
    const Fill copy = [in](int out) {
      std::vector<char> buf(1 << 16);
      for (;;) {
        ssize_t n = file_ops().read(in, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        if (n == 0) return 0;
        if (int e = write_all(out, std::string_view(buf.data(), static_cast<size_t>(n)))) return e;
      }
    };
    // allow_in_place false forces the rename path, so the destination is never seen truncated;
    // LinkPolicy::Replace puts a new file where a link was. A copy onto itself reads from the
    // already open source while writing a new temporary, then renames over the same name.
    write_file(destination, destination, copy,
               {.mode = st.st_mode & 07777, .links = LinkPolicy::Replace, .allow_in_place = false});
  });
}

fs::path current_executable() {
  std::error_code ec;
  fs::path p = platform::running_executable(ec);
  // The system's error message becomes the cause under the fixed heading.
  if (ec) throw Error::wrap("Unable to find current exe", Error(ec.message()));
  return p;
}

namespace testing {
// Saves the pointer installed before, so nested scopes restore it in reverse order.
ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(current_ops()) { current_ops() = &ops; }
ScopedFileOps::~ScopedFileOps() { current_ops() = previous_; }
}  // namespace testing

}  // namespace stelvane::common
