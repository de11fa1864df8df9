#pragma once
// The one module that writes whole files: config.json, every assistant's
// configuration file, the reference cloud's state, the upgrade's files and the
// installed executable all go through here.
//
// How a file is written follows the rule careful editors use: write a temporary
// file beside the target and rename it over the target only when that is
// invisible to the user; otherwise write in place.
//
// - Rename (the normal case): the new content goes to a temporary file in the
//   target's own directory, is flushed to storage and renamed over the target; the
//   directory is flushed too. A reader sees either the old file or the new one, and
//   a failure leaves the old file untouched and no temporary file behind. The new
//   file keeps the old one's mode and, when running as root, its owner and group.
// - In place: when the directory is not writable, or the file has more than one
//   hard link (a rename would split them), a copy of the old content is written
//   first (next to the file when the directory allows it, else in the backup
//   directory), then the file itself is truncated and rewritten and the copy is
//   removed. A failure keeps the copy and names it in the error, so the old content
//   is never lost.
// - A file the user cannot write (including a file without any write permission
//   bit, even for root) is refused with "Unable to open {path} for writing".
//
// Temporary files and backup copies share one naming rule: a dot, the target's
// file name, "_new_" (temporary) or "_old_" (backup), and six random characters.
// `is_leftover` recognises them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace stelvane::common {

// What to do with a symbolic link at the target.
enum class LinkPolicy {
  WriteThrough,  // keep the link; write the file it finally names
  Replace,       // replace the link itself by the new file (the link's target stays)
};

struct ReplaceOptions {
  // Mode for the file. Unset: an existing file keeps its mode, a new file gets
  // 0666 less the umask.
  std::optional<mode_t> mode{};
  LinkPolicy links = LinkPolicy::WriteThrough;
  // Whether an in-place write is allowed when a rename would not be invisible.
  // When false the rename is always used (an executable that may be running is
  // never rewritten in place).
  bool allow_in_place = true;
  // Where the copy of the old content goes for an in-place write in a directory
  // that is not writable. Unset: the program's data directory.
  std::optional<std::filesystem::path> backup_dir{};
};

// Replaces the file at `target` with `content` as described above. Throws
// Error("Unable to write {path}") with the system error as cause on failure, or
// Error("Unable to open {path} for writing") for a file the user cannot write.
void replace_file(const std::filesystem::path& target, std::string_view content, const ReplaceOptions& options = {});

// Copies the regular file `source` to `destination` by rename (never in place), so
// that the destination is never missing nor half-written: the copy carries the
// source's permission bits, and a symbolic link at the destination is replaced by
// the file itself (the link's target is left alone). Copying a file onto itself is
// harmless. Throws Error("Unable to copy {source} to {destination}") with the
// system error as cause.
void copy_file_into_place(const std::filesystem::path& source, const std::filesystem::path& destination);

// Resolves a chain of symbolic links at `path` to the file finally named (which
// need not exist yet). Non-link paths are returned unchanged.
std::filesystem::path resolve_link_target(const std::filesystem::path& path);

// Name prefixes of the temporary file and the backup copy made for `target`:
// "." + file name + "_new_" and "." + file name + "_old_".
std::string temporary_prefix(const std::filesystem::path& target);
std::string backup_prefix(const std::filesystem::path& target);

// Whether the directory entry `entry` is a temporary file or backup copy left
// behind for `target` (same directory or not: only the names are compared).
bool is_leftover(const std::filesystem::path& entry, const std::filesystem::path& target);

// The path of the running executable (all links resolved). Throws Error when the
// system cannot tell it.
std::filesystem::path current_executable();

// The file operations the writer performs, behind a small interface so that tests
// can substitute a failing one. Each returns what the system call of the same name
// returns and leaves errno set on failure.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  // mkostemp on `path_template` (ending in "XXXXXX"), which it fills in.
  virtual int make_temporary(std::string& path_template);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual ssize_t read(int fd, void* data, size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchown(int fd, uid_t uid, gid_t gid);
  // faccessat(AT_FDCWD, path, mode, AT_EACCESS)
  virtual int access(const char* path, int mode);
};

// The operations in use: the system's unless a test installed others.
FileOps& file_ops();

namespace testing {
// Installs `ops` for the lifetime of this object (tests only; not thread-safe).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};
}  // namespace testing

}  // namespace stelvane::common
