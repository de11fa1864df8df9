#pragma once
// One upgrade run and what it needs: the cleanup of leftover upgrade copies, the
// release site (release.json, its signature and the platform's asset), verified
// downloads and the atomic replacement of the installed executable. The run
// holds the lock of upgrade/lock.hpp; its state is upgrade/state.hpp.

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

namespace stelvane::upgrade {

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

// The name prefix of the upgrade's copies of the executable, in the bin directory.
inline constexpr std::string_view kCopyPrefix = "stelvane_upgrade_";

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

// A step of a run, told as it begins (what the `upgrade` command shows).
struct Progress {
  enum class Step {
    CurrentVersion,  // `version`: the running version
    Spawning,        // the run is handed to a detached copy
    Checking,
    LatestVersion,  // `version`: the published one
    Reinstalling,   // `version`: the running version, installed again (force)
    Upgrading,      // `from` -> `version`
    Downloading,
    VerifyingChecksum,
    VerifyingExecutable,
    Installing,
  };
  Step step;
  std::string version;
  std::string from;
};
// Receives the steps of a run; an empty one makes the run quiet.
using ProgressSink = std::function<void(const Progress&)>;

class UpgradeLock;

// One upgrade run under `lock`, which the caller holds. From the installed
// executable itself it hands the run to a detached copy (Spawned), releasing the
// lock first so that the copy can take it; otherwise it checks, downloads,
// verifies and installs the release in this process. Each step is told to
// `progress` when set.
UpgradeOutcome run_upgrade(bool force, UpgradeLock& lock, const ProgressSink& progress = {});

}  // namespace stelvane::upgrade
