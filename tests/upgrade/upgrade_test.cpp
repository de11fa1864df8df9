// The upgrade as a user meets it: `stelvane upgrade` and the automatic check after
// commands, run as the built executable in a private HOME against the reference
// cloud's release site on loopback (signed releases, injected faults). The local
// deployment's executable is the one that may be pointed at that site; the
// production one must ignore every attempt to do so.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/target.hpp"
#include "support/connect_proxy.hpp"
#include "support/devcloud_server.hpp"
#include "support/testutil.hpp"

namespace stelvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The asset name depends on the host processor; it is both the download path on the site and the
// key under "checksums" in release.json.
const std::string kAsset =
    platform::host_arch() == platform::Arch::Arm64 ? "stelvane-linux-arm64" : "stelvane-linux-x64";
// These names appear in the executable-check errors: kArchName is what this machine expects, and
// kOtherArchName is what foreign_asset reports.
const std::string kArchName = platform::host_arch() == platform::Arch::Arm64 ? "arm64" : "x86_64";
const std::string kOtherArchName = platform::host_arch() == platform::Arch::Arm64 ? "x86_64" : "arm64";
// The installed executable starts with this content, so comparing against it proves that a run
// installed nothing.
constexpr const char* kOldContent = "#!/bin/sh\necho old release\n";
// A script that answers --version correctly but has no executable header, so it fails at
// "Verifying executable".
constexpr const char* kScript = "#!/bin/sh\necho stelvane 9.9.9\n";

// The executables of the two kinds of deployment.
fs::path local_exe() { return STELVANE_LOCAL_EXE; }
fs::path production_exe() { return STELVANE_PRODUCTION_EXE; }

// An executable of this machine that answers --version with "stelvane {version}":
// the stand-in release with the version written into its field.
std::string release_asset(const std::string& version) {
  // The fake release holds a fixed field after this 30-character marker; the field is
  // NUL-terminated, so the version plus its NUL must fit in what is left of 96 bytes, which allows
  // 65 characters at most.
  static const std::string marker = "STELVANE-FAKE-RELEASE-VERSION=";
  std::string bytes = read_file(STELVANE_FAKE_RELEASE);
  const std::size_t at = bytes.find(marker);
  if (at == std::string::npos || version.size() >= 96 - marker.size()) throw std::runtime_error("no version field");
  // The replacement overwrites version.size()+1 bytes, the version plus its terminating NUL, so
  // the file length does not change. For "9.9.9", six bytes after the marker are rewritten.
  bytes.replace(at + marker.size(), version.size() + 1, version + '\0');
  return bytes;
}

// The same with another processor in its ELF header.
std::string foreign_asset(const std::string& version) {
  // The file starts as a valid release of this machine, so the header's machine field is the only
  // difference the installer can object to.
  std::string bytes = release_asset(version);
  // The byte at offset 18 is switched to the other of the two machine codes, and the byte after it
  // is zeroed, so the header names the other processor.
  const unsigned char machine = static_cast<unsigned char>(bytes[18]) == 62 ? 183 : 62;
  bytes[18] = static_cast<char>(machine);
  bytes[19] = 0;
  return bytes;
}

std::string release_public_key() {
  // The key comes from the local deployment's own description, which is the key the dev cloud's
  // signing must match for verification to pass.
  return json::parse(read_file(source_dir() / "resources" / "deployments" / "local.json"))["release_public_key"];
}

bool any_starting_with(const fs::path& dir, const std::string& prefix) {
  // rfind(prefix, 0) only matches at position 0, so this is a starts-with test.
  for (const auto& name : names_in(dir))
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// A private user with an installed (old) executable and a release site.
struct Site {
  // The constructor starts a dev cloud whose state lives in a private temporary directory. It
  // points the sandbox's environment at that cloud's TLS port, its CA file and the release key. It
  // also installs the old script, executable by its owner and readable by everyone.
  Site() {
    cloud_ = std::make_unique<DevCloudServer>(cloud_dir_.path() / "state");
    sb_.set_env("SLV_UPGRADE_URL", base_url());
    sb_.set_env("SSL_CERT_FILE", cloud_->ca_file().string());
    sb_.set_env("SLV_RELEASE_PUBLIC_KEY", release_public_key());
    fs::create_directories(sb_.bin_dir());
    write_file(installed(), kOldContent);
    fs::permissions(installed(), fs::perms(0755));
  }

  // Releases are fetched over TLS; set_faults uses the cloud's separate plain HTTP port instead.
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(cloud_->tls_port()); }
  fs::path installed() const { return sb_.bin_dir() / "stelvane"; }
  fs::path releases() const { return cloud_->state() / "releases"; }

  // Publishes `content` (by default a release that knows itself as `version`).
  void publish(const std::string& version, const std::optional<std::string>& content = std::nullopt) {
    const fs::path asset = cloud_dir_.path() / "asset";
    // The exact bytes are kept so tests can check that the installed file equals what was
    // published.
    published_ = content ? *content : release_asset(version);
    write_file(asset, published_);
    // Publishing is done by the devcloud tool on the same state directory the server serves, run
    // with a minimal PATH.
    const RunResult r = run_process({devcloud_exe().string(), "--state", cloud_->state().string(), "release", "publish",
                                     "--version", version, "--asset", asset.string()},
                                    {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Edits release.json by hand; signs the result unless `sign` is false.
  void edit_release(const std::function<void(json&)>& edit, bool sign = true) {
    json doc = json::parse(read_file(releases() / "release.json"));
    edit(doc);
    // The edited document is written back with dump(2).
    write_file(releases() / "release.json", doc.dump(2));
    // Without re-signing, the existing release.json.sig no longer matches the edited document,
    // which is how the tampering case is built.
    if (!sign) return;
    const RunResult r = run_process({devcloud_exe().string(), "--state", cloud_->state().string(), "release", "sign"},
                                    {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void set_faults(const json& faults) {
    // Faults are injected through the cloud's plain HTTP control endpoint; a missing answer or any
    // status other than 200 fails the test.
    httplib::Client c("127.0.0.1", cloud_->http_port());
    const auto res = c.Put("/_devcloud/release-faults", faults.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
  }

  // This reads the upgrade state file the executable wrote in the sandbox, so it throws if that
  // file is missing or not JSON.
  json state() const { return json::parse(read_file(sb_.upgrade_state_file())); }

  // Runs the local deployment's executable, which honours SLV_UPGRADE_URL.
  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const {
    // Only the local build is run here; the production build is run directly in its own test
    // because it must ignore SLV_UPGRADE_URL.
    std::vector<std::string> argv{local_exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return sb_.run_program(argv, options);
  }

  std::string published_;

  // cloud_dir_ is declared before cloud_, so the directory outlives the server that keeps its
  // state in it. sb_ is declared after cloud_, so the constructor can read the cloud's port and CA
  // file when configuring it.
  TempDir cloud_dir_;
  std::unique_ptr<DevCloudServer> cloud_;
  Sandbox sb_;
};

// Each test gets a fresh Site, with its own cloud, sandbox and installed old executable.
class UpgradeTest : public ::testing::Test, public Site {};

TEST_F(UpgradeTest, FromACopyOutsideTheBinDirectoryInstallsTheNewerRelease) {
  publish("9.9.9");
  // This timestamp is taken before the run so the recorded installation time can be bounded from
  // below.
  const auto before = unix_now();
  const RunResult r = run({"upgrade"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Current version: " + built_version() +
                       "\nChecking for updates...\nLatest version:  9.9.9\n"
                       "Upgrading from " +
                       built_version() +
                       " to 9.9.9...\nDownloading update...\nVerifying checksum...\nVerifying executable...\n"
                       "Installing...\n"
                       "Successfully upgraded from " +
                       built_version() + " to 9.9.9.\n");
  EXPECT_EQ(read_file(installed()), published_);
  EXPECT_EQ(file_mode(installed()), 0755u);
  // The bin directory holds only the executable, so the staged replacement was renamed into place
  // and the lock file was removed.
  EXPECT_EQ(names_in(sb_.bin_dir()), std::vector<std::string>{"stelvane"});  // no replacement file, no lock
  // The download and verification happen in a temporary directory named upgrade_…, which must be
  // gone after success.
  EXPECT_FALSE(any_starting_with(sb_.root(), "upgrade_")) << "the working directory was left behind";
  // Both fields hold the installation time; the state file is private.
  const json s = state();
  EXPECT_EQ(s["last_poll"], s["last_upgrade"]);
  EXPECT_GE(s["last_upgrade"].get<unsigned long long>(), before);
  EXPECT_EQ(file_mode(sb_.upgrade_state_file()), 0600u);
  // Searching for a newline from the last character only checks whether the file ends in one, and
  // it must not.
  EXPECT_EQ(read_file(sb_.upgrade_state_file()).find('\n', read_file(sb_.upgrade_state_file()).size() - 1),
            std::string::npos);
}

TEST_F(UpgradeTest, FromTheInstalledExecutableADetachedCopyFinishesTheJob) {
  publish("9.9.9");
  // Running the real local executable from the installed path is what makes the upgrade take the
  // detached-copy route.
  fs::copy_file(local_exe(), installed(), fs::copy_options::overwrite_existing);
  // Off, so that nothing but the detached copy contends for the lock.
  sb_.write_config("https://o1.hook.nexmoor.example/o1/stelvane/s");
  // With -v, the copy it spawns is reported on standard error.
  const RunResult r = sb_.run_program({installed().string(), "-v", "upgrade"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Current version: " + built_version() +
                       "\nSpawning upgrade process in background...\nUpgrade process started.\n");
  // The copy beside the executable that was started; this process fetched nothing.
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex("executing " + sb_.bin_dir().string() + "/stelvane_upgrade_[0-9a-f]{8}\n")))
      << r.err;
  EXPECT_EQ(r.err.find("Downloading"), std::string::npos) << r.err;

  // The detached copy keeps running after this process returns, so the test polls for up to 60
  // seconds. It waits until the installed file matches and the copy has removed itself.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         (read_file(installed()) != published_ || names_in(sb_.bin_dir()) != std::vector<std::string>{"stelvane"}))
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(installed()), published_);
  EXPECT_EQ(file_mode(installed()), 0755u);
  // The copy deleted its own file and released its lock.
  EXPECT_EQ(names_in(sb_.bin_dir()), std::vector<std::string>{"stelvane"});
  const json s = state();
  EXPECT_EQ(s["last_poll"], s["last_upgrade"]);
}

// One run of `upgrade` against a release site prepared by `prepare`.
struct OutcomeCase {
  // name is passed to SCOPED_TRACE so failures identify the case; prepare runs against a fresh
  // Site before the command.
  const char* name;
  std::function<void(Site&)> prepare;
  std::vector<std::string> args;
  int status;
  // Only a suffix is compared because the earlier lines depend on built_version and on where the
  // run stopped.
  std::string out_suffix;  // standard output ends with this
  std::string err_regex;   // standard error matches this ("" = empty)
  // installs decides whether the installed file must equal the published bytes or still be
  // kOldContent, and whether the state file may change.
  bool installs;
};

TEST(UpgradeOutcome, EachReleaseGivesItsOutcome) {
  // The site's port is chosen at run time, so error regexes match any port.
  const std::string asset_url = R"(https://127\.0\.0\.1:\d+/)" + kAsset;
  // Temporary working directories are named upgrade_ plus six characters; errors about
  // release.json and checksums name files inside them.
  const std::string work = R"(/upgrade_[A-Za-z0-9]{6}/)";
  const std::vector<OutcomeCase> cases = {
      {"same version",
       [](Site& t) { t.publish(built_version()); },
       {"upgrade"},
       0,
       "Latest version:  " + built_version() + "\nAlready on latest version (" + built_version() + ").\n",
       "",
       false},
      {"same version forced",
       [](Site& t) { t.publish(built_version()); },
       {"upgrade", "--force"},
       0,
       "Force reinstalling version " + built_version() +
           "...\nDownloading update...\nVerifying checksum...\nVerifying executable...\nInstalling...\n"
           "Successfully reinstalled version " +
           built_version() + ".\n",
       "",
       true},
      // An upgrade never goes back, forced or not; versions are dotted numbers.
      {"older version",
       [](Site& t) { t.publish("1.0.7"); },
       {"upgrade"},
       0,
       "Latest version:  1.0.7\nNot installed: the published version 1.0.7 is older than this version " +
           built_version() + " (an upgrade never goes back).\n",
       "",
       false},
      {"older version forced",
       [](Site& t) { t.publish("1.0.1"); },
       {"upgrade", "--force"},
       0,
       "Not installed: the published version 1.0.1 is older than this version " + built_version() +
           " (an upgrade never goes back).\n",
       "",
       false},
      {"older by numbers, newer as text",
       [](Site& t) { t.publish("1.0.10"); },
       {"upgrade"},
       0,
       "Successfully upgraded from " + built_version() + " to 1.0.10.\n",
       "",
       true},
      {"v-prefixed version",
       [](Site& t) { t.publish("v" + built_version()); },
       {"upgrade"},
       0,
       "Already on latest version (" + built_version() + ").\n",
       "",
       false},
      {"v-prefixed newer version",
       [](Site& t) { t.publish("v9.9.9"); },
       {"upgrade"},
       0,
       "Successfully upgraded from " + built_version() + " to v9.9.9.\n",
       "",
       true},
      {"not a version",
       [](Site& t) { t.publish("latest"); },
       {"upgrade"},
       1,
       "Latest version:  latest\n",
       R"(Error: Unable to use the release at https://127\.0\.0\.1:\d+/release\.json: its version "latest" is not a dotted version number
)",
       false},
      // Only an executable of this machine that knows itself as the release is installed.
      {"script asset",
       [](Site& t) { t.publish("9.9.9", kScript); },
       {"upgrade"},
       1,
       "Verifying executable...\n",
       "Error: Unable to install " + asset_url + ": it is not an executable for ELF " + kArchName +
           "\n\nCaused by:\n    It has no 64-bit ELF or Mach-O executable header\n",
       false},
      {"another processor's executable",
       [](Site& t) { t.publish("9.9.9", foreign_asset("9.9.9")); },
       {"upgrade"},
       1,
       "Verifying executable...\n",
       "Error: Unable to install " + asset_url + ": it is not an executable for ELF " + kArchName +
           "\n\nCaused by:\n    It is an executable for ELF " + kOtherArchName + "\n",
       false},
      {"an executable of another version",
       [](Site& t) { t.publish("9.9.9", release_asset("9.9.7")); },
       {"upgrade"},
       1,
       "Verifying executable...\n",
       "Error: Unable to install " + asset_url +
           ": running it with --version did not print version 9\\.9\\.9\n\nCaused by:\n    it printed "
           "\"stelvane 9\\.9\\.7\"\n",
       false},
      {"no version",
       [](Site& u) {
         u.publish("9.9.9");
         // Removing "version" after signing and then re-signing makes the signature valid, so the
         // failure comes from reading the document, not from verifying it.
         u.edit_release([](json& d) { d.erase("version"); });
       },
       {"upgrade"},
       1,
       "Checking for updates...\n",
       "Error: Unable to deserialize .*" + work + "release\\.json\n\nCaused by:\n    missing field `version`\n",
       false},
      {"asset 404",
       [](Site& u) {
         u.publish("9.9.9");
         u.set_faults({{"asset_status", 404}});
       },
       {"upgrade"},
       1,
       "Downloading update...\n",
       "Error: " + asset_url + " returned 404 \\(Not Found\\)\n",
       false},
      {"asset 503",
       [](Site& u) {
         u.publish("9.9.9");
         u.set_faults({{"asset_status", 503}});
       },
       {"upgrade"},
       1,
       "Downloading update...\n",
       "Error: " + asset_url + " returned 503 \\(Service Unavailable\\)\n",
       false},
      {"upper-case checksum",
       [](Site& u) {
         u.publish("9.9.9");
         u.edit_release([](json& d) {
           // Uppercasing the hex checksum and re-signing shows the comparison is case-sensitive:
           // the error prints the expected digits in upper case and the computed ones in lower
           // case.
           std::string sum = d["checksums"][kAsset];
           for (auto& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           d["checksums"][kAsset] = sum;
         });
       },
       {"upgrade"},
       1,
       "Verifying checksum...\n",
       "Error: Checksum mismatch for .*" + work + "stelvane: expected [0-9A-F]{64}, got [0-9a-f]{64}\n",
       false},
      {"truncated asset",
       [](Site& u) {
         u.publish("9.9.9");
         // The truncate fault cuts the download short, and the shortened file is caught by its
         // checksum.
         u.set_faults({{"truncate", true}});
       },
       {"upgrade"},
       1,
       "Verifying checksum...\n",
       "Error: Checksum mismatch for .*\n",
       false},
      {"wrong checksum",
       [](Site& u) {
         u.publish("9.9.9");
         // The expected error shows an all-zero checksum, so this fault replaces the published
         // checksum rather than the asset.
         u.set_faults({{"wrong_checksum", true}});
       },
       {"upgrade"},
       1,
       "Verifying checksum...\n",
       "Error: Checksum mismatch for .*: expected 0{64}, got .*\n",
       false},
      {"no checksum",
       [](Site& u) {
         u.publish("9.9.9");
         // Removing the whole "checksums" key refuses the install and names the override variable
         // in the message.
         u.edit_release([](json& d) { d.erase("checksums"); });
       },
       {"upgrade"},
       1,
       "Verifying checksum...\n",
       "Error: No checksum available for " + kAsset +
           "\\. This is a security risk\\. Set SLV_ALLOW_MISSING_CHECKSUM=1 to override \\(not recommended\\)\\.\n",
       false},
      {"no checksum, allowed",
       [](Site& u) {
         u.publish("9.9.9");
         // Here "checksums" is an empty object and the variable is "0"; this case expects the
         // upgrade to install.
         u.edit_release([](json& d) { d["checksums"] = json::object(); });
         u.sb_.set_env("SLV_ALLOW_MISSING_CHECKSUM", "0");
       },
       {"upgrade"},
       0,
       "Successfully upgraded from " + built_version() + " to 9.9.9.\n",
       "",
       true},
      {"tampered release.json",
       [](Site& u) {
         u.publish("9.9.9");
         // Unlike the previous case, the document is not re-signed, so the signature check rejects
         // it before the checksum rule is reached.
         u.edit_release([](json& d) { d["checksums"] = json::object(); }, false);
         u.sb_.set_env("SLV_ALLOW_MISSING_CHECKSUM", "1");
       },
       {"upgrade"},
       1,
       "Checking for updates...\n",
       R"(Error: Unable to verify https://127\.0\.0\.1:\d+/release\.json: the signature at https://127\.0\.0\.1:\d+/release\.json\.sig does not match the release key
)",
       false},
      {"missing signature",
       [](Site& u) {
         u.publish("9.9.9");
         // Removing the signature file makes the site answer 404 for it, and the upgrade stops at
         // "Checking for updates".
         fs::remove(u.releases() / "release.json.sig");
       },
       {"upgrade"},
       1,
       "Checking for updates...\n",
       R"(Error: Unable to verify https://127\.0\.0\.1:\d+/release\.json: no signature at https://127\.0\.0\.1:\d+/release\.json\.sig

Caused by:
    https://127\.0\.0\.1:\d+/release\.json\.sig returned 404 \(Not Found\)
)",
       false},
      // The local deployment carries its own key: without the variable a
      // signature is still required.
      {"no key in the environment, no signature",
       [](Site& u) {
         u.publish("9.9.9");
         fs::remove(u.releases() / "release.json.sig");
         // Even with no key in the environment, the same failure is expected: the local build has
         // its own key and still requires a signature.
         u.sb_.unset_env("SLV_RELEASE_PUBLIC_KEY");
       },
       {"upgrade"},
       1,
       "Checking for updates...\n",
       R"(Error: Unable to verify https://127\.0\.0\.1:\d+/release\.json: no signature at https://127\.0\.0\.1:\d+/release\.json\.sig

Caused by:
    https://127\.0\.0\.1:\d+/release\.json\.sig returned 404 \(Not Found\)
)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Site, so published releases, faults and environment changes never
    // carry into the next case.
    Site site;
    // The local name sb_ lets the assertions below read the same as in the fixture tests.
    Sandbox& sb_ = site.sb_;
    c.prepare(site);
    // The state file is captured before the run so failed or non-installing cases can be shown to
    // leave it byte for byte unchanged.
    const std::string state_before = read_file(sb_.upgrade_state_file());
    const RunResult r = site.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The size check comes first so the compare never starts at a position before the beginning of
    // the output.
    EXPECT_TRUE(r.out.size() >= c.out_suffix.size() &&
                r.out.compare(r.out.size() - c.out_suffix.size(), c.out_suffix.size(), c.out_suffix) == 0)
        << r.out;
    if (c.err_regex.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err_regex))) << r.err;
    }
    EXPECT_EQ(read_file(site.installed()), c.installs ? site.published_ : kOldContent);
    // After every outcome, success or failure, the bin directory holds only the executable and the
    // working directory is gone.
    EXPECT_EQ(names_in(sb_.bin_dir()), std::vector<std::string>{"stelvane"});
    EXPECT_FALSE(any_starting_with(sb_.root(), "upgrade_"));
    if (!c.installs) {
      EXPECT_EQ(read_file(sb_.upgrade_state_file()), state_before);
    }
  }
}

TEST_F(UpgradeTest, MalformedOverridesAreErrorsNotFallbacks) {
  publish("9.9.9");
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"SLV_UPGRADE_URL", "http://127.0.0.1:1", "SLV_UPGRADE_URL must be an https address without a path: "},
      {"SLV_UPGRADE_URL", "https://127.0.0.1:1/releases", "SLV_UPGRADE_URL must be an https address without a path: "},
      {"SLV_RELEASE_PUBLIC_KEY", "abcd", "SLV_RELEASE_PUBLIC_KEY must be 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The current value is kept and restored right after the run, so later cases and later tests
    // see the valid setting again. at() relies on the constructor having set both variables.
    const std::string kept = sb_.env().at(c.name);
    sb_.set_env(c.name, c.value);
    const RunResult r = run({"upgrade"});
    sb_.set_env(c.name, kept);
    EXPECT_EQ(r.status, 1);
    // rfind at position 0 tests that the error starts with the expected text; the rejected value
    // follows it in the message.
    EXPECT_EQ(r.err.rfind(std::string("Error: ") + c.error, 0), 0u) << r.err;
    // A malformed override is an error that stops the run, not a fallback to the built-in site, so
    // nothing is installed.
    EXPECT_EQ(read_file(installed()), kOldContent);
  }
}

// Holds the upgrade lock the way another upgrading process does.
class HeldLock {
 public:
  HeldLock(const fs::path& path, const std::string& content) {
    // O_CLOEXEC keeps the executable spawned by the test from inheriting this descriptor. Because
    // flock locks belong to the open file description, an inherited descriptor would keep the lock
    // held on the child's side.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a lock that is already taken throw instead of blocking the test.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("unable to lock");
    // The content is written after locking, the way an upgrading process records itself in the
    // lock file.
    if (::write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      throw std::runtime_error("unable to write");
  }
  // Closing the descriptor releases the flock, so each loop iteration's lock ends with its scope.
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// The id of a process that has exited and been reaped.
pid_t dead_pid() {
  // A short-lived /bin/true is spawned with an empty environment and reaped, so its pid names a
  // process that is no longer running.
  pid_t pid = -1;
  char program[] = "/bin/true";
  char* const argv[] = {program, nullptr};
  char* const envp[] = {nullptr};
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) throw std::runtime_error("unable to start true");
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(UpgradeTest, ALockHeldElsewhereIsNeverTakenOver) {
  // Publishing the built version means any run that got past the lock would report no upgrade; the
  // lock decides the outcome here.
  publish(built_version());
  const fs::path lock = sb_.bin_dir() / ".stelvane.upgrade.lock";
  const std::string stale = std::to_string(dead_pid());
  struct Case {
    const char* name;
    std::string content;
    bool stale_warning;
  };
  // Only the dead pid, padded with a space and a newline, produces the stale warning. Garbage,
  // empty content and a live pid written with a plus sign are all reported without it.
  const Case cases[] = {{"dead pid", " " + stale + "\n", true},
                        {"garbage", "not a pid", false},
                        {"empty", "", false},
                        {"live pid", "+" + std::to_string(::getpid()), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first so the held lock writes exactly the case's content into a fresh
    // file.
    fs::remove(lock);
    HeldLock held(lock, c.content);
    const RunResult r = run({"-v", "upgrade"});
    // Finding the lock held counts as success, with status 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Another upgrade is already in progress.\n");
    EXPECT_NE(r.err.find("Upgrade already in progress (lock held by another process)"), std::string::npos) << r.err;
    EXPECT_EQ(
        r.err.find("Stale lock detected (PID " + stale + " not running), waiting for OS cleanup") != std::string::npos,
        c.stale_warning)
        << r.err;
    // The losing process neither truncates nor rewrites a lock file it could not lock.
    EXPECT_EQ(read_file(lock), c.content);
  }
}

TEST_F(UpgradeTest, ALockFileLeftByADeadProcessIsTakenNormally) {
  publish("9.9.9");
  const fs::path lock = sb_.bin_dir() / ".stelvane.upgrade.lock";
  // The file exists and names a dead pid, but nobody holds a flock on it, so the run acquires it
  // without calling it stale.
  write_file(lock, std::to_string(dead_pid()));
  const RunResult r = run({"-v", "upgrade"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Successfully upgraded from " + built_version() + " to 9.9.9."), std::string::npos);
  EXPECT_NE(r.err.find("Acquired upgrade lock"), std::string::npos);
  EXPECT_EQ(r.err.find("Stale lock"), std::string::npos);
  EXPECT_FALSE(fs::exists(lock));  // deleted at release
}

TEST_F(UpgradeTest, TwoUpgradesAtOnceOneRunsTheOtherGivesUp) {
  publish("9.9.9");
  // Delaying the site's answers by 1.5 seconds keeps the first run holding the lock long enough
  // for the second to arrive.
  set_faults({{"delay_ms", 1500}});
  const fs::path lock = sb_.bin_dir() / ".stelvane.upgrade.lock";
  RunResult first;
  std::thread t([&] { first = run({"upgrade"}); });
  // The first holds the lock (its pid is in the file) while it waits for the site.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loop waits up to 20 seconds until the lock file exists and holds the first run's pid, so
  // the second run starts only once the lock is held.
  while (std::chrono::steady_clock::now() < deadline && (!fs::exists(lock) || read_file(lock).empty()))
    std::this_thread::sleep_for(10ms);
  const RunResult second = run({"upgrade"});
  // The thread is joined before first is read, since the thread writes it.
  t.join();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Another upgrade is already in progress.\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Successfully upgraded from " + built_version() + " to 9.9.9."), std::string::npos)
      << first.out;
  EXPECT_EQ(read_file(installed()), published_);
}

// The automatic check after an ordinary command (show-configuration here).
TEST_F(UpgradeTest, TheAutomaticCheckRunsOncePerHour) {
  publish("9.9.9");
  // The 404 makes a due check fail at the download, so running it leaves the installed file
  // untouched while still leaving traces on standard error.
  set_faults({{"asset_status", 404}});  // a due run fails at the download
  struct Case {
    const char* name;
    long long last_poll_offset;  // relative to now
    std::optional<std::string> force;
    bool due;
  };
  // -3500 seconds is not due and -3600 is, so an elapsed time of exactly one hour counts. A
  // last_poll 600 seconds in the future is treated as not due. An empty SLV_FORCE_UPGRADE still
  // forces a check one second after the last.
  const Case cases[] = {
      {"59 minutes ago", -3500, std::nullopt, false},
      {"an hour ago", -3600, std::nullopt, true},
      {"never", 0, std::nullopt, true},  // 0 means last_poll = 0
      {"clock turned back", 600, std::nullopt, false},
      {"just now, forced by an empty SLV_FORCE_UPGRADE", -1, std::string(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = unix_now();
    // An offset of 0 means last_poll is written as 0 itself, not as the current time.
    const unsigned long long last = c.last_poll_offset == 0 ? 0 : now + c.last_poll_offset;
    // last_upgrade is set to 7 so the test can show the check never changes it, whether it ran or
    // not.
    sb_.write_upgrade_state(last, 7);
    if (c.force) {
      sb_.set_env("SLV_FORCE_UPGRADE", *c.force);
    } else {
      sb_.unset_env("SLV_FORCE_UPGRADE");
    }
    const RunResult r = run({"-v", "show-configuration"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("time to upgrade") != std::string::npos, c.due) << r.err;
    const json s = state();
    EXPECT_EQ(s["last_upgrade"], 7);
    if (c.due) {
      // Advanced before the run, although the download failed.
      EXPECT_GE(s["last_poll"].get<unsigned long long>(), now);
      EXPECT_TRUE(std::regex_search(r.err, std::regex("upgrade failure: https://127\\.0\\.0\\.1:\\d+/" + kAsset +
                                                      " returned 404 \\(Not Found\\)")))
          << r.err;
    } else {
      // A check that is not due leaves last_poll exactly as written.
      EXPECT_EQ(s["last_poll"], last);
    }
    EXPECT_EQ(read_file(installed()), kOldContent);
    EXPECT_EQ(names_in(sb_.bin_dir()), std::vector<std::string>{"stelvane"});
    // Nothing is printed on the terminal by an automatic run.
    EXPECT_EQ(r.out.find("Checking for updates"), std::string::npos);
  }
}

TEST_F(UpgradeTest, TheAutomaticCheckFollowsFailedCommandsButNotCallbacksOrUninstallAll) {
  publish("9.9.9");
  // A failing command: the check still runs and installs; the exit status stays 1.
  sb_.write_upgrade_state(0);
  RunResult r = run({"join-team", "not-a-team-url"});
  EXPECT_EQ(r.status, 1);
  // Despite the command's failure, the automatic check installed the new release, and it printed
  // no progress text.
  EXPECT_EQ(read_file(installed()), published_);
  EXPECT_EQ(r.out.find("Checking for updates"), std::string::npos) << r.out;

  // auto_upgrade off: nothing happens even when due.
  write_file(installed(), kOldContent);
  // This configuration turns automatic upgrades off.
  sb_.write_config("https://o1.hook.nexmoor.example/o1/stelvane/s");
  sb_.write_upgrade_state(0);
  r = run({"show-configuration"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The state file stays exactly as written, so even the poll time is not recorded.
  EXPECT_EQ(read_file(sb_.upgrade_state_file()), "{\n  \"last_poll\": 0,\n  \"last_upgrade\": 0\n}");
  // Removing the configuration turns automatic upgrades back on for the callback part.
  fs::remove(sb_.config_file());

  // Callbacks never check.
  sb_.write_upgrade_state(0);
  RunOptions event;
  // The hook event is fed on standard input.
  event.stdin_data = R"({"hook_event_name":"Stop"})";
  r = run({"claude-callback"}, event);  // not signed in: the hook itself fails
  EXPECT_EQ(r.err, "Error: not authorized\n");
  EXPECT_EQ(read_file(sb_.upgrade_state_file()), "{\n  \"last_poll\": 0,\n  \"last_upgrade\": 0\n}");
  EXPECT_EQ(read_file(installed()), kOldContent);

  // uninstall-all removes the data directory; a check would have written it anew.
  r = run({"uninstall-all", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(sb_.data_dir()));
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(UpgradeTest, TheAutomaticCheckNeverGoesBackEither) {
  publish("1.0.1");
  sb_.write_upgrade_state(0);
  const RunResult r = run({"-v", "show-configuration"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("time to upgrade"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Release 1.0.1 is older than the running version " + built_version() + "; nothing installed"),
            std::string::npos)
      << r.err;
  // The asset is never requested when the release is older.
  EXPECT_EQ(r.err.find("Downloading: https://127.0.0.1:" + std::to_string(cloud_->tls_port()) + "/" + kAsset),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(installed()), kOldContent);
}

// The lock file is truncated and written once locked: whatever stands at its
// name that is not a plain file of the user's own is refused before that.
TEST_F(UpgradeTest, ALockFileThatIsNotAPlainFileOfOursIsNeverWritten) {
  publish("9.9.9");
  const fs::path lock = sb_.bin_dir() / ".stelvane.upgrade.lock";
  const fs::path victim = sb_.root() / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;  // the start of the error
  };
  // A symbolic link is refused at open and reported differently from the other kinds, which are
  // refused by the check made after opening.
  const std::string link_error = "Unable to open lock file " + lock.string() + ": it is a symbolic link";
  const std::string kind_error =
      "Unable to use lock file " + lock.string() + ": it is not a regular file of yours with a single name";
  std::vector<Case> cases = {
      {"symbolic link", [&] { fs::create_symlink(victim, lock); }, link_error},
      {"dangling symbolic link", [&] { fs::create_symlink(sb_.root() / "nothing", lock); }, link_error},
      {"hard link", [&] { fs::create_hard_link(victim, lock); }, kind_error},
      {"directory", [&] { fs::create_directory(lock); }, "Unable to open lock file " + lock.string()},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, kind_error},
  };
  // Only root can give a file to another owner, so this case is added only when the test runs as
  // root.
  if (::geteuid() == 0) {
    cases.push_back({"someone else's file",
                     [&] {
                       write_file(lock, "victim");
                       // The file is handed to another user and group id, so its owner is not the
                       // running user.
                       ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                     },
                     kind_error});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(victim, "victim");
    c.plant();
    // The command, and the automatic check after an ordinary command.
    RunResult r = run({"upgrade"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: " + c.error, 0), 0u) << r.err;
    // The same planted file is then tried through the forced automatic check after list, where the
    // failure is logged instead of ending the command.
    sb_.write_upgrade_state(0);
    sb_.set_env("SLV_FORCE_UPGRADE", "1");
    r = run({"-v", "list"});
    sb_.unset_env("SLV_FORCE_UPGRADE");
    EXPECT_NE(r.err.find("upgrade failure: " + c.error), std::string::npos) << r.err;
    // In every case the victim file keeps its content, and the dangling link's target is never
    // created.
    EXPECT_EQ(read_file(victim), "victim");
    EXPECT_FALSE(fs::exists(sb_.root() / "nothing"));
    EXPECT_EQ(read_file(installed()), kOldContent);
    std::error_code ec;
    // remove_all with an error code handles each kind left at the lock path, including a
    // directory, without throwing.
    fs::remove_all(lock, ec);
    fs::remove(victim, ec);
  }
}

// What a session could do before: point the executable at any release site with
// an environment variable. A production executable asks its own release site
// (here through a refusing proxy on loopback, which records where it was asked
// to go) and never the one the environment names.
TEST_F(UpgradeTest, AProductionBuildTakesItsReleaseSiteOnlyFromItsDeployment) {
  publish("9.9.9");
  // The proxy refuses every connection but records the host and port each CONNECT asked for.
  ConnectProxy proxy(ConnectProxy::Mode::Refuse);
  sb_.set_env("https_proxy", proxy.url());
  const std::string built_site =
      json::parse(read_file(source_dir() / "resources" / "deployments" / "production.json"))["upgrade_url"];
  // The production site's host is the URL without its scheme, and its requests are expected on
  // port 443.
  const std::string built_host = built_site.substr(std::string("https://").size());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool forced;
  };
  const Case cases[] = {{"upgrade command", {"-v", "upgrade"}, false},
                        {"automatic check after list", {"-v", "list"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sb_.write_upgrade_state(0);
    // The forced variable makes the automatic check after list due regardless of the state file.
    if (c.forced) sb_.set_env("SLV_FORCE_UPGRADE", "1");
    std::vector<std::string> argv{production_exe().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = sb_.run_program(argv);
    // The variable is removed after each run so the next case starts unforced.
    sb_.unset_env("SLV_FORCE_UPGRADE");
    EXPECT_NE(r.err.find("SLV_UPGRADE_URL is ignored: this build takes its release site and key from its deployment"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Downloading: " + built_site + "/release.json"), std::string::npos) << r.err;
    // The local site's port never appears, so the environment's site was not contacted.
    EXPECT_EQ(r.err.find("127.0.0.1:" + std::to_string(cloud_->tls_port())), std::string::npos) << r.err;
    EXPECT_EQ(read_file(installed()), kOldContent);
  }
  // The upgrade command is followed by the (due) automatic check: one or two requests each.
  const auto seen = proxy.seen();
  // Each case makes at least one request through the proxy, so at least two are recorded.
  ASSERT_GE(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s.target, built_host + ":443");
}

TEST_F(UpgradeTest, AnEndlessReleaseDocumentFailsQuicklyWithinItsLimit) {
  // GNU time reports the peak resident size (KiB) on the last line of standard error.
  auto peak_kib = [](const RunResult& r) {
    // The search for the newline starts at size-2 to skip the trailing newline, so the number
    // after the previous newline is the peak size time printed.
    return std::stoul(r.err.substr(r.err.find_last_of('\n', r.err.size() - 2) + 1));
  };
  // The same executable doing nothing much is the baseline: a sanitizer build
  // starts far larger than a plain one.
  const unsigned long baseline =
      peak_kib(sb_.run_program({"/usr/bin/time", "-f", "%M", local_exe().string(), "--version"}));
  publish("9.9.9");
  // The endless fault makes the site stream release.json without end.
  set_faults({{"endless", true}});
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = sb_.run_program({"/usr/bin/time", "-f", "%M", local_exe().string(), "upgrade"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(Error: https://127\.0\.0\.1:\d+/release\.json)"))) << r.err;
  // The run must end by hitting the size limit, well within 20 seconds, not by waiting on the
  // stream.
  EXPECT_LT(took, 20s);
  // The 1 MiB limit on the document, held at most a few times over, never the
  // endless stream.
  EXPECT_LT(peak_kib(r), baseline + 48u * 1024)
      << "peak resident size in KiB: " << peak_kib(r) << ", baseline " << baseline;
  EXPECT_EQ(read_file(installed()), kOldContent);
}

}  // namespace
}  // namespace stelvane::test
