// The pieces of an upgrade run that are checked in-process: the hourly schedule,
// installation retries (with the pause replaced), release.json, digests and
// signatures.

#include "upgrade/run.hpp"

#include <chrono>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "logging/log.hpp"
#include "platform/target.hpp"
#include "support/testutil.hpp"
#include "upgrade/command.hpp"

namespace stelvane::upgrade {
namespace {

namespace fs = std::filesystem;
using stelvane::test::read_file;
using stelvane::test::TempDir;
using stelvane::test::write_file;

// poll_due is true when forced. Otherwise it is true only when now is known and at least 3600
// seconds have passed since last_poll. A last_poll ahead of now counts as no time elapsed.
TEST(PollDue, OncePerHourUnlessForced) {
  struct Case {
    bool forced;
    std::optional<std::uint64_t> now;
    std::uint64_t last_poll;
    bool due;
  };
  const std::uint64_t t = 1'800'000'000;
  // t - 3599 is one second short of an hour and t - 3600 is exactly an hour. A last_poll of 0 is
  // long past. t + 3601 after t + 1 gives exactly 3600 elapsed, so it is due.
  const Case cases[] = {
      {false, t, t - 3599, false},
      {false, t, t - 3600, true},
      {false, t, 0, true},
      {false, t, t + 1, false},  // clock turned back: elapsed counts as 0
      {false, t + 3600, t + 1, false},
      {false, t + 3601, t + 1, true},
      {false, std::nullopt, 0, false},  // the clock reads before the epoch
      {true, t, t, true},
      {true, std::nullopt, t, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(poll_due(c.forced, c.now, c.last_poll), c.due)
        << c.forced << " " << c.now.value_or(0) << " " << c.last_poll;
  }
}

// Captures the lines one logger writes while it lives.
class LogCapture {
 public:
  // Adds an ostream sink to the logger named by target and lowers its level to debug so that
  // warnings and lower levels are captured. The destructor undoes both changes.
  explicit LogCapture(const char* target) : logger_(logging::get(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Writes the level name, then the message, so a warning line starts with "warning ".
    sink_->set_pattern("%l %v");
    logger_.sinks().push_back(sink_);
    // The previous level is saved before it is changed, so the destructor can restore it.
    level_ = logger_.level();
    logger_.set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    // Removes only this capture's sink and leaves any other sinks in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(level_);
  }
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

 private:
  // Held by reference, so the logger has to outlive the capture.
  spdlog::logger& logger_;
  // The sink writes here, and lines_starting reads it back.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

TEST(InstallExecutable, FiveAttemptsFiveSecondsApartThenTheLastError) {
  TempDir dir;
  const fs::path asset = dir.path() / "asset";
  write_file(asset, "new");
  // The bin "directory" is a file: nothing can be created in it.
  write_file(dir.path() / "bin", "not a directory");
  const fs::path installed = dir.path() / "bin" / "stelvane";

  LogCapture log("stelvane::upgrade::poll");
  std::vector<std::chrono::seconds> pauses;
  try {
    // The pause callback records each wait instead of sleeping, so the test finishes at once.
    install_executable(asset, installed, [&](std::chrono::seconds s) { pauses.push_back(s); });
    FAIL() << "installed into a file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Unable to copy " + asset.string() + " to " + installed.string());
  }
  // Five attempts with a pause between each pair give four pauses of five seconds.
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(4, std::chrono::seconds(5)));
  const auto warnings = log.lines_starting("warning Unable to replace binary at " + installed.string() + " (");
  // Each failed attempt logs one warning, and the exception carries only the copy failure.
  EXPECT_EQ(warnings.size(), 5u);
  // Nothing is left behind: the blocking file is unchanged and no temporary file sits next to it.
  EXPECT_EQ(read_file(dir.path() / "bin"), "not a directory");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"asset", "bin"}));
}

TEST(InstallExecutable, ReplacesTheFileWithAnExecutableCopyAndLeavesNothingElse) {
  TempDir dir;
  const fs::path asset = dir.path() / "work" / "stelvane";
  fs::create_directories(asset.parent_path());
  write_file(asset, "new content");
  // The asset is not executable, yet the installed copy must end up with mode 0755.
  fs::permissions(asset, fs::perms(0644));
  fs::create_directories(dir.path() / "bin");
  const fs::path installed = dir.path() / "bin" / "stelvane";
  write_file(installed, "old");
  int pauses = 0;
  install_executable(asset, installed, [&](std::chrono::seconds) { ++pauses; });
  // The first attempt succeeds, so there is no pause.
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(read_file(installed), "new content");
  EXPECT_EQ(stelvane::test::file_mode(installed), 0755u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "bin")) names.push_back(e.path().filename().string());
  // Only the installed name remains in bin: the old file was replaced and nothing else was
  // created.
  EXPECT_EQ(names, std::vector<std::string>{"stelvane"});
}

TEST(ReleaseInfo, VersionRequiredChecksumsOptional) {
  struct Case {
    const char* text;
    std::optional<std::string> version;  // nullopt: rejected
    std::size_t checksums;
  };
  // version must be a string. checksums may be absent, null, or an object whose values are
  // strings, and other keys are ignored. Anything else throws Error, as does text that is not a
  // JSON object.
  const Case cases[] = {
      {R"({"version":"1.2.3"})", "1.2.3", 0},
      {R"({"version":"1.2.3","checksums":null,"notes":"x"})", "1.2.3", 0},
      {R"({"version":"1.2.3","checksums":{"a":"00","b":"11"}})", "1.2.3", 2},
      {R"({"checksums":{}})", std::nullopt, 0},
      {R"({"version":7})", std::nullopt, 0},
      {R"({"version":"1","checksums":{"a":1}})", std::nullopt, 0},
      {R"({"version":"1","checksums":[]})", std::nullopt, 0},
      {R"([])", std::nullopt, 0},
      {"not json", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.version) {
      const auto info = parse_release_info(c.text);
      EXPECT_EQ(info.version, *c.version);
      EXPECT_EQ(info.checksums.size(), c.checksums);
    } else {
      EXPECT_THROW(parse_release_info(c.text), Error);
    }
  }
}

TEST(ReleaseSite, ReasonPhrasesAndAssetName) {
  // Codes without a known phrase fall back to "Unknown", and the asset name follows the host
  // architecture.
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(599), "Unknown");
  EXPECT_EQ(asset_name(),
            platform::host_arch() == platform::Arch::Arm64 ? "stelvane-linux-arm64" : "stelvane-linux-x64");
}

TEST(ReleaseSite, SignaturesVerifyOnlyTheSignedText) {
  // RFC 8032, section 7.1, test 2.
  const auto key_bytes = common::hex_decode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  ASSERT_TRUE(key_bytes);
  PublicKey key{};
  // The decoded bytes are copied into a zero-initialised fixed-size key.
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  const auto sig = common::hex_decode(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  ASSERT_TRUE(sig);
  // Only the exact signed one-byte message verifies. A different byte, the signature cut to 63
  // bytes, or one with a flipped bit all fail.
  EXPECT_TRUE(verify_signature(key, "\x72", *sig));
  EXPECT_FALSE(verify_signature(key, "\x73", *sig));
  EXPECT_FALSE(verify_signature(key, "\x72", sig->substr(0, 63)));
  std::string flipped = *sig;
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  EXPECT_FALSE(verify_signature(key, "\x72", flipped));
  // hex_decode returns nothing for an odd number of digits or for characters that are not hex.
  EXPECT_FALSE(common::hex_decode("abc"));
  EXPECT_FALSE(common::hex_decode("zz"));
}

TEST(ReleaseVersion, DottedNumbersInOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;  // sign of a <=> b; nothing: not comparable
  };
  const Case cases[] = {
      {"1.0.10", "1.0.9", 1},  {"1.0.9", "1.0.10", -1},    {"1.0.8", "1.0.8", 0},
      {"v1.0.8", "1.0.8", 0},  {"1.0.1", "1.0.8", -1},     {"2", "1.99.99", 1},
      {"1.0", "1.0.0", 0},     {"1.0.0.1", "1.0", 1},      {"v9.9.9", "1.0.8", 1},
      {"latest", "1.0.8", {}}, {"1..0", "1.0.8", {}},      {"1.0.", "1.0.8", {}},
      {"V1.0.8", "1.0.8", {}}, {"1.0.8-rc1", "1.0.8", {}}, {" 1.0.8", "1.0.8", {}},
      {"", "1.0.8", {}},       {"vv1.0.8", "1.0.8", {}},   {"1.0.99999999999999999999", "1.0.8", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto order = compare_versions(c.a, c.b);
    // Whether a pair is comparable must match before the order is checked.
    ASSERT_EQ(order.has_value(), c.order.has_value());
    if (order) {
      // (x > 0) - (x < 0) maps any result to its sign: 7 gives 1 and -3 gives -1.
      EXPECT_EQ((*order > 0) - (*order < 0), *c.order);
    }
  }
}

}  // namespace
}  // namespace stelvane::upgrade
