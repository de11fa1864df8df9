#pragma once
// One upgrade run and what it needs: the cross-process upgrade lock, the cleanup
// of leftover upgrade copies, the release site (release.json, its signature and
// the platform's asset), verified downloads and the atomic replacement of the
// installed executable.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stelvane::upgrade::poll {

namespace fs = std::filesystem;

struct UpgradeOutcome {
  enum class Kind { AlreadyLatest, Upgraded, Reinstalled, Older, Spawned, LockHeld };
  Kind kind = Kind::AlreadyLatest;
  // AlreadyLatest and Reinstalled: the version in `to`; Upgraded: from -> to;
  // Older (nothing installed: an upgrade never goes back): running `from`,
  // published `to`.
  std::string from;
  std::string to;
};

// An exclusive advisory lock on ".stelvane.upgrade.lock" beside the installed
// executable. Released exactly once: by release() or at destruction.
class UpgradeLock {
 public:
  UpgradeLock(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  UpgradeLock(UpgradeLock&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  UpgradeLock& operator=(UpgradeLock&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::move(other.path_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;
  ~UpgradeLock() { release(); }

  const fs::path& path() const { return path_; }
  // Deletes the lock file, then closes it (which drops the lock).
  void release();

 private:
  fs::path path_;
  int fd_;
};

// Takes the upgrade lock without waiting. nullopt: another process holds it.
// The lock file is opened without following a link and must be a regular file
// of the user's own with no other name; anything else is an Error before the
// file is locked, truncated or written. Throws Error when the lock file cannot
// be opened or locked.
std::optional<UpgradeLock> acquire_upgrade_lock();

// Deletes every "stelvane_upgrade_*" entry beside the running executable. Never
// fails; nothing is logged.
void remove_upgrade_copies();

// "stelvane-{os}-{arch}" for this build ("stelvane-linux-x64", "stelvane-linux-arm64").
std::string asset_name();

using PublicKey = std::array<unsigned char, 32>;

// Where releases come from and how they are authenticated.
struct ReleaseSite {
  std::string base_url;          // no trailing slash
  std::optional<PublicKey> key;  // when set, release.json must carry a valid signature
};

// The built-in release site. A deployment whose `release_site_overrides` is
// "honoured" (the local one: tests, demo) also reads two environment variables:
//   SLV_UPGRADE_URL         another https site address (no path);
//   SLV_RELEASE_PUBLIC_KEY  a release key (64 hexadecimal digits), used only when
//                           the build carries none: it can require signatures,
//                           never replace the build's own key.
// Every other deployment ignores them (with a warning in the log), so nothing in
// the environment can redirect its upgrades. Throws Error for a malformed
// override where they are honoured.
ReleaseSite release_site();

// A version as dotted numbers ("1.0.10"; one leading "v" allowed), or nothing
// for any other text.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Orders two versions number by number (missing numbers count as 0): negative
// when a < b, 0 when equal, positive when a > b; nothing when either is not a
// version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Verifies an Ed25519 signature (64 bytes) of `message`.
bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature);

struct ReleaseInfo {
  std::string version;
  std::map<std::string, std::string> checksums;
};
// Parses release.json text. Throws Error with the parser's message (a missing
// "version", a checksum that is not text).
ReleaseInfo parse_release_info(std::string_view text);

// The standard reason phrase of an HTTP status code, or "Unknown".
std::string_view reason_phrase(int status);

// SHA-256 of a file's content as 64 lower-case hexadecimal digits, read 8192
// bytes at a time.
std::string sha256_file(const fs::path& path);

// The most release.json and its signature may hold.
inline constexpr std::size_t kDocumentLimit = std::size_t{1} << 20;
// The most an asset may hold: a generous multiple of the running executable's
// size (with a floor for small development builds).
std::size_t asset_limit();

// GET `address` (30-second deadline, redirects followed, an answer longer than
// `limit` bytes refused) into `destination`, which is written, synced and
// closed before this returns. Throws Error.
void download_file(const std::string& address, const fs::path& destination, std::size_t limit = kDocumentLimit);

// Sets mode 0755. Throws Error("Unable to make {path} executable").
void make_executable(const fs::path& path);

// How install_executable waits between attempts (replaceable in tests).
using Pause = std::function<void(std::chrono::seconds)>;

// Replaces `installed` with a copy of `asset` (mode 0755, synced, renamed into
// place), up to five attempts 5 seconds apart. Throws the last attempt's Error.
void install_executable(const fs::path& asset, const fs::path& installed, const Pause& pause = {});

// One upgrade run; the caller holds the upgrade lock. From the installed
// executable itself it hands the run to a detached copy (Spawned); otherwise it
// checks, downloads, verifies and installs the release in this process. With
// `verbose` it prints its progress on standard output, otherwise nothing.
UpgradeOutcome run_upgrade(bool force, bool verbose);

}  // namespace stelvane::upgrade::poll
