/*
 * Runs one self-upgrade of the installed executable. run_upgrade picks one of two paths. If this
 * process is the installed executable, hand_off copies it to a "stelvane_upgrade_" file beside it,
 * releases the caller's lock and starts the copy detached as `upgrade`. Otherwise run_here fetches
 * release.json into a temporary WorkDir, checks its signature when the site has a key, compares
 * versions, downloads and verifies the platform asset, installs it with retries and records the
 * poll and upgrade times. Steps go to an optional progress sink, and one process-wide random
 * generator names both work directories and copies.
 */
#include "upgrade/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "common/atomic_file.hpp"
#include "common/build_info.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/fileio.hpp"
#include "common/json_input.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "logging/log.hpp"
#include "platform/descriptor.hpp"
#include "platform/process.hpp"
#include "platform/target.hpp"
#include "resources/resources.hpp"
#include "upgrade/executable.hpp"
#include "upgrade/lock.hpp"
#include "upgrade/state.hpp"

namespace stelvane::upgrade {

namespace {

// install_executable makes this many attempts with kInstallPause between them, so a replacement
// that keeps failing gives up after four pauses, 20 seconds in all.
constexpr int kInstallAttempts = 5;
constexpr std::chrono::seconds kInstallPause{5};
// The deadline download_file sets on every request: release.json, its signature and the asset.
constexpr std::chrono::seconds kDownloadTimeout{30};
// When this variable is present, verify_checksum logs a warning and goes on for an asset with no
// checksum entry instead of throwing.
constexpr const char* kAllowMissingChecksum = "SLV_ALLOW_MISSING_CHECKSUM";
constexpr const char* kUpgradeUrlOverride = "SLV_UPGRADE_URL";
constexpr const char* kPublicKeyOverride = "SLV_RELEASE_PUBLIC_KEY";
// A release's asset may be this many times the size of the running executable.
constexpr std::size_t kAssetLimitFactor = 8;
// 64 MiB. asset_limit returns the larger of this and 8 times the running executable's size: a 20
// MiB executable allows 160 MiB, a 5 MiB one gets the 64 MiB floor.
constexpr std::size_t kAssetLimitFloor = std::size_t{64} << 20;
// How long a downloaded release may take to tell its version.
constexpr std::chrono::seconds kVersionDeadline{10};

// Every function in this file except hand_off's first message logs under this name.
spdlog::logger& log() { return logging::get("stelvane::upgrade::poll"); }

// The system error text for an errno value, as an error of its own.
Error system_error(int err) { return Error(std::generic_category().message(err)); }

// Tells `progress` (when set) that a step begins.
void tell(const ProgressSink& progress, Progress::Step step, std::string version = {}, std::string from = {}) {
  // With an empty sink nothing is built or called, which is what makes a run quiet.
  if (progress) progress(Progress{step, std::move(version), std::move(from)});
}

// Seeded once per process from random_device; WorkDir names and random_hex32 both draw from it.
std::mt19937& rng() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}

// Eight zero-padded lower-case hex digits, e.g. 42 gives "0000002a".
std::string random_hex32() { return fmt::format("{:08x}", static_cast<std::uint32_t>(rng()())); }

using platform::Fd;

// A fresh directory "upgrade_XXXXXX" in the temporary directory, removed with its
// content when the run ends.
class WorkDir {
 public:
  // Uses TMPDIR only when it is set and non-empty; otherwise /tmp.
  WorkDir() {
    fs::path base = "/tmp";
    if (auto tmp = common::env_var("TMPDIR"); tmp && !tmp->empty()) base = *tmp;
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    // mkdir fails with EEXIST when the name is taken, so the loop draws six new characters and
    // tries again. Any other error ends the run, and the directory is made with mode 0700 so only
    // this user can read it.
    for (;;) {
      std::string name = "upgrade_";
      for (int i = 0; i < 6; ++i) name += kChars[pick(rng())];
      fs::path candidate = base / name;
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        path_ = std::move(candidate);
        return;
      }
      if (errno != EEXIST) throw Error::from_errno("Unable to create a temp directory", errno);
    }
  }
  // Errors are ignored so the destructor never throws. Because it also runs during unwinding, the
  // downloads are removed on every exit from run_here.
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Only text of exactly 64 characters that hex-decodes is taken, giving the 32 key bytes. Anything
// else, such as a deployment value of "none", gives no key.
std::optional<PublicKey> parse_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  const auto bytes = common::hex_decode(hex);
  if (!bytes) return std::nullopt;
  PublicKey key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

// Checks that release.json was signed with the release key before anything in
// it is used. `document` is the exact text downloaded.
void verify_release(const ReleaseSite& site, const std::string& metadata_address, const std::string& document,
                    const fs::path& workdir) {
  // Without a key nothing is fetched or checked and the document is used unsigned. With a key the
  // signature comes from the same address plus ".sig", limited to kDocumentLimit.
  if (!site.key) return;
  const std::string signature_address = metadata_address + ".sig";
  const fs::path signature_file = workdir / "release.json.sig";
  with_context(fmt::format("Unable to verify {}: no signature at {}", metadata_address, signature_address),
               [&] { download_file(signature_address, signature_file); });
  std::string text = common::read_file(signature_file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // 64 bytes of Ed25519 signature, written as 128 hex digits.
  const auto signature = common::hex_decode(text);
  if (!signature || signature->size() != 64)
    throw Error(
        fmt::format("Unable to verify {}: the signature at {} is malformed", metadata_address, signature_address),
        {"A signature is 128 hexadecimal digits"});
  // Checked against the exact downloaded text, so any change to the bytes of release.json, even
  // whitespace, fails verification.
  if (!verify_signature(*site.key, document, *signature))
    throw Error(fmt::format("Unable to verify {}: the signature at {} does not match the release key", metadata_address,
                            signature_address));
  log().info("Signature verified for {}", metadata_address);
}

void verify_checksum(const ReleaseInfo& release, const std::string& asset, const fs::path& file) {
  // Looked up by asset_name(), e.g. "stelvane-linux-x64".
  const auto entry = release.checksums.find(asset);
  if (entry == release.checksums.end()) {
    if (common::env_var(kAllowMissingChecksum)) {
      log().warn("No checksum available for {}, proceeding anyway ({} is set)", asset, kAllowMissingChecksum);
      return;
    }
    throw Error(
        fmt::format("No checksum available for {}. This is a security risk. Set {}=1 to override (not "
                    "recommended).",
                    asset, kAllowMissingChecksum));
  }
  const std::string computed = common::sha256_file(file);
  // The computed digest must equal the release.json entry as exact text.
  if (computed != entry->second)
    throw Error(fmt::format("Checksum mismatch for {}: expected {}, got {}", file.string(), entry->second, computed));
  log().info("Checksum verified for {}", file.string());
}

// Starts `copy upgrade [--force]` in a new session with its standard streams on
// the null device; it is not waited for.
void spawn_detached(const fs::path& copy, bool force) {
  // The copy gets its own path as the first argument and runs the `upgrade` command, passing
  // --force on.
  std::vector<std::string> args{copy.string(), "upgrade"};
  if (force) args.emplace_back("--force");
  // A session of its own: no controlling terminal, none of the terminal's signals.
  pid_t pid = 0;
  const int rc = platform::spawn_detached(args, platform::Detach::Session, platform::Lookup::Path, pid);
  // A nonzero rc is treated as an errno value for the message.
  if (rc != 0) throw Error::from_errno("Unable to start " + copy.string(), rc);
}

// The copy's current executable is not the installed one, so its own run_upgrade reaches run_here.
UpgradeOutcome hand_off(bool force, UpgradeLock& lock, const ProgressSink& progress, const fs::path& current) {
  logging::get("stelvane::upgrade").info("spawning upgrade process");
  tell(progress, Progress::Step::CurrentVersion, build::kVersion);
  tell(progress, Progress::Step::Spawning);
  const fs::path dir = current.parent_path();
  if (dir.empty()) throw Error("Unable to get parent directory of current executable");
  // E.g. "stelvane_upgrade_0000002a" in the installed executable's directory; a later
  // remove_upgrade_copies deletes it by its prefix.
  const fs::path copy = dir / (std::string(kCopyPrefix) + random_hex32());
  common::copy_file_into_place(current, copy);
  make_executable(copy);
  log().info("executing {}", copy.string());
  // The copy takes the lock as its first step: held here until then, it would
  // find the run still in progress and end without upgrading.
  lock.release();
  // The lock is already released here, so if spawning throws, the lock is not held on return.
  spawn_detached(copy, force);
  return {UpgradeOutcome::Kind::Spawned, {}, {}};
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives 0, not a wrapped huge value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

UpgradeOutcome run_here(bool force, const ProgressSink& progress) {
  const ReleaseSite site = release_site();
  const std::string asset = asset_name();
  const std::string metadata_address = site.base_url + "/release.json";
  const std::string asset_address = site.base_url + "/" + asset;
  const std::string version = build::kVersion;

  tell(progress, Progress::Step::CurrentVersion, version);
  tell(progress, Progress::Step::Checking);
  // Made after the first progress steps. Its directory and everything downloaded into it live
  // until this function returns or throws.
  WorkDir work;

  const fs::path metadata_file = work.path() / "release.json";
  // Uses the default limit, kDocumentLimit (1 MiB).
  download_file(metadata_address, metadata_file);
  const std::string document =
      with_context("Unable to read " + metadata_file.string(), [&] { return common::read_file(metadata_file); });
  // Runs before parsing, so no field of the document is read before its signature is checked.
  verify_release(site, metadata_address, document, work.path());
  const ReleaseInfo release =
      with_context("Unable to deserialize " + metadata_file.string(), [&] { return parse_release_info(document); });
  tell(progress, Progress::Step::LatestVersion, release.version);

  // E.g. release "1.0.10" against running "1.0.9" gives positive (10 > 9), so this is an upgrade;
  // "v1.2" against "1.2.0" gives 0, the same version.
  const auto order = compare_versions(release.version, version);
  if (!order)
    throw Error(fmt::format("Unable to use the release at {}: its version \"{}\" is not a dotted version number",
                            metadata_address, release.version));
  // An older release is never installed, even with force.
  if (*order < 0) {
    log().info("Release {} is older than the running version {}; nothing installed", release.version, version);
    return {UpgradeOutcome::Kind::Older, version, release.version};
  }
  const bool same = *order == 0;
  if (same && !force) {
    log().info("Already on latest version {}", release.version);
    return {UpgradeOutcome::Kind::AlreadyLatest, {}, version};
  }
  if (same) {
    log().info("Force upgrade: reinstalling version {}", version);
    tell(progress, Progress::Step::Reinstalling, version);
  } else {
    log().info("Upgrading from {} to {}", version, release.version);
    tell(progress, Progress::Step::Upgrading, release.version, version);
  }

  tell(progress, Progress::Step::Downloading);
  // Saved under the program's name inside the work directory.
  const fs::path downloaded = work.path() / build::kProgramName;
  download_file(asset_address, downloaded, asset_limit());
  tell(progress, Progress::Step::VerifyingChecksum);
  verify_checksum(release, asset, downloaded);
  // Only an executable of this machine that knows itself as the release
  // replaces the installed one.
  tell(progress, Progress::Step::VerifyingExecutable);
  // The header check comes before the file is made executable, and the version check runs it with
  // a 10-second deadline against release.version.
  executable::check_header(downloaded, asset_address);
  make_executable(downloaded);
  executable::check_version(downloaded, asset_address, release.version, work.path(), kVersionDeadline);

  const fs::path installed = common::prepare_installed_executable_path();
  tell(progress, Progress::Step::Installing);
  install_executable(downloaded, installed);

  // The state changes only after a successful install; both times get the same value.
  const std::uint64_t now = now_seconds();
  UpgradeState state = load_upgrade_state();
  state.last_poll = now;
  state.last_upgrade = now;
  // The executable is already replaced, so a failed save is only logged and the outcome is still
  // returned.
  try {
    save_upgrade_state(state);
  } catch (const std::exception& e) {
    log().warn("unable to save upgrade state: {}", e.what());
  }
  if (same) return {UpgradeOutcome::Kind::Reinstalled, {}, release.version};
  return {UpgradeOutcome::Kind::Upgraded, version, release.version};
}

}  // namespace

// Every failure is silent. An unknown executable path or an unreadable directory returns early, an
// iteration error stops the loop, and each removal error is ignored.
void remove_upgrade_copies() {
  fs::path exe;
  try {
    exe = common::current_executable();
  } catch (const std::exception&) {
    return;
  }
  const fs::path dir = exe.parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.starts_with(kCopyPrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::string asset_name() {
  return platform::asset_name(build::kProgramName, platform::host_os(), platform::host_arch());
}

ReleaseSite release_site() {
  ReleaseSite site;
  // Only the exact value "honoured" lets the environment in; any other value uses the built-in
  // address and deployment key.
  if (resources::deployment_value("release_site_overrides") != "honoured") {
    site.base_url = resources::default_value("upgrade_url");
    site.key = parse_key(resources::deployment_value("release_public_key"));
    // Each variable is only warned about when it is set; its value is never read.
    for (const platform::EnvName name : {platform::EnvName(kUpgradeUrlOverride), platform::EnvName(kPublicKeyOverride)})
      if (platform::environment().get(name))
        log().warn("{} is ignored: this build takes its release site and key from its deployment", name.text());
    return site;
  }
  if (auto url = common::env_var(kUpgradeUrlOverride)) {
    const bool https = url->starts_with("https://") && url->size() > 8;
    const bool plain = url->find_first_of("/?#@ ", 8) == std::string::npos;
    if (!https || !plain)
      throw Error(fmt::format("{} must be an https address without a path: {}", kUpgradeUrlOverride, *url));
    site.base_url = *url;
  } else {
    site.base_url = resources::default_value("upgrade_url");
  }

  const std::string_view built_in = resources::deployment_value("release_public_key");
  std::optional<PublicKey> override_key;
  if (const auto text = common::env_var(kPublicKeyOverride)) {
    override_key = parse_key(*text);
    if (!override_key) throw Error(fmt::format("{} must be 64 hexadecimal digits", kPublicKeyOverride));
  }
  // A built-in key always wins. The override only causes a warning, and only when it differs.
  if (built_in != "none") {
    site.key = parse_key(built_in);
    if (override_key && override_key != site.key)
      log().warn("{} is ignored: this build carries its own release key", kPublicKeyOverride);
  } else {
    // With no built-in key, the override if given makes signatures required; if absent, site.key
    // stays empty and none are checked.
    site.key = override_key;
  }
  return site;
}

// Removes at most one leading 'v', then splits on '.'. Every part must be a non-empty run of ASCII
// digits that fits in 64 bits, so "1..2", "1.", "" and "1.0-rc" all give nothing, and "v1.0.10"
// gives [1, 0, 10].
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t value = 0;
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    numbers.push_back(value);
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse_version(a);
  const auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  // The shorter list is padded with zeros: "1.2" equals "1.2.0", and "1.10" is above "1.9" because
  // 10 > 9 numerically.
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const std::uint64_t p = i < x->size() ? (*x)[i] : 0;
    const std::uint64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// If the executable cannot be found or stat fails, the size stays 0 and the floor applies.
std::size_t asset_limit() {
  struct stat st {};
  std::size_t size = 0;
  try {
    if (::stat(common::current_executable().c_str(), &st) == 0) size = static_cast<std::size_t>(st.st_size);
  } catch (const std::exception&) {
  }
  return std::max(kAssetLimitFloor, size * kAssetLimitFactor);
}

// Any setup failure returns false rather than throwing. Init passes a null digest, as Ed25519
// signs the whole message in the one-shot EVP_DigestVerify; only a result of exactly 1 is a match.
bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Needs a top-level object with a string "version". "checksums" may be absent or null, which gives
// an empty map; otherwise it must be an object whose every value is a string. E.g.
// {"version":"1.2.0","checksums":{"stelvane-linux-x64":"…"}}.
ReleaseInfo parse_release_info(std::string_view text) {
  const auto doc = common::json_input::parse(text);
  if (!doc.is_object()) throw Error("expected a JSON object");
  const auto version = doc.find("version");
  if (version == doc.end()) throw Error("missing field `version`");
  if (!version->is_string()) throw Error("field `version` is not a string");
  ReleaseInfo info{version->get<std::string>(), {}};
  if (const auto sums = doc.find("checksums"); sums != doc.end() && !sums->is_null()) {
    if (!sums->is_object()) throw Error("field `checksums` is not an object");
    for (const auto& [name, value] : sums->items()) {
      if (!value.is_string()) throw Error("checksum of `" + name + "` is not a string");
      info.checksums[name] = value.get<std::string>();
    }
  }
  return info;
}

// Used for download_file's error text: a 404 reads "… returned 404 (Not Found)".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Unknown";
  }
}

// The destination is opened and truncated before the request, so an existing file is emptied even
// when the request fails. Mode 0666 is reduced by the umask.
void download_file(const std::string& address, const fs::path& destination, std::size_t limit) {
  Fd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw Error::from_errno("Unable to open " + destination.string() + " for writing", errno);
  log().info("Downloading: {}", address);

  http::Request req;
  req.url = address;
  req.header("User-Agent", std::string(resources::user_agent()));
  req.timeout = kDownloadTimeout;
  req.follow_redirects = true;
  // The client is given the limit, and the body size is checked again after the response.
  req.max_response_bytes = limit;
  const http::Response res = with_context(address + " failed", [&] { return http::request(req); });
  if (!res.ok()) throw Error(fmt::format("{} returned {} ({})", address, res.status, reason_phrase(res.status)));
  if (res.body.size() > limit) throw Error(fmt::format("{} sent more than {} bytes", address, limit));

  std::size_t done = 0;
  // Loops over partial writes and retries after EINTR; any other write error throws with the
  // system text.
  while (done < res.body.size()) {
    const ssize_t n = ::write(fd.get(), res.body.data() + done, res.body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // On storage before anything reads it back (the digest, the installation).
  if (::fsync(fd.get()) != 0) throw system_error(errno);
  // release() hands the descriptor over so Fd does not close it a second time, and a failing close
  // is reported.
  if (::close(fd.release()) != 0) throw system_error(errno);
}

void make_executable(const fs::path& path) {
  log().info("making {} executable", path.string());
  if (::chmod(path.c_str(), 0755) != 0)
    throw Error::from_errno("Unable to make " + path.string() + " executable", errno);
}

// Each attempt sets mode 0755 on the asset and copies it into place; a failure is logged, and
// attempts 1–4 pause before retrying while attempt 5 rethrows. Tests can pass a pause that does
// not sleep.
void install_executable(const fs::path& asset, const fs::path& installed, const Pause& pause) {
  for (int attempt = 1;; ++attempt) {
    try {
      // An installed path with no directory part fails on every attempt, so it too is retried.
      if (installed.parent_path().empty()) throw Error("Unable to get destination directory");
      // The copy carries the asset's mode, so the file is executable from the
      // moment it appears under the installed name.
      make_executable(asset);
      common::copy_file_into_place(asset, installed);
      log().info("Successfully installed new binary at {}", installed.string());
      return;
    } catch (const Error& e) {
      log().warn("Unable to replace binary at {} ({})", installed.string(), e.chain());
      if (attempt >= kInstallAttempts) throw;
    }
    if (pause) {
      pause(kInstallPause);
    } else {
      std::this_thread::sleep_for(kInstallPause);
    }
  }
}

// The two paths are compared as fs::path values, so only an equal path counts as the installed
// executable and leads to hand_off.
UpgradeOutcome run_upgrade(bool force, UpgradeLock& lock, const ProgressSink& progress) {
  const fs::path installed = common::prepare_installed_executable_path();
  const fs::path current = common::current_executable();
  if (current == installed) return hand_off(force, lock, progress, current);
  return run_here(force, progress);
}

}  // namespace stelvane::upgrade
