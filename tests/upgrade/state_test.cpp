// upgrade_state.json: its text form, the reading rules that never fail, and the
// private, whole-file save.

#include "upgrade/state.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/testutil.hpp"

namespace stelvane::upgrade {
namespace {

namespace fs = std::filesystem;

// The expected text uses a two-space indent, puts last_poll before last_upgrade, and has no
// trailing newline; the second half checks that reading never fails and falls back to zeros
// instead.
TEST(UpgradeState, TextFormAndTolerantReading) {
  EXPECT_EQ(serialize_upgrade_state({12, 34}), "{\n  \"last_poll\": 12,\n  \"last_upgrade\": 34\n}");
  // Each case gives the input text and the two values expected after parsing, with unnamed fields
  // expected as 0.
  struct Case {
    const char* text;
    std::uint64_t last_poll, last_upgrade;
  };
  // The -1, "9" and 1.5 rows also give a valid last_upgrade of 3 and still expect 0 for it, so one
  // bad field discards the whole document, not only that field. The row with 18446744073709551615
  // shows the full unsigned 64-bit range is accepted.
  const Case cases[] = {
      {"{\"last_upgrade\": 5, \"last_poll\": 4}", 4, 5},
      {"{\"last_poll\": 18446744073709551615}", 18446744073709551615ull, 0},
      {"{\"last_poll\": 9, \"other\": \"x\"}", 9, 0},
      {"{}", 0, 0},
      {"", 0, 0},
      {"not json", 0, 0},
      {"[1, 2]", 0, 0},
      {"{\"last_poll\": -1, \"last_upgrade\": 3}", 0, 0},
      {"{\"last_poll\": \"9\", \"last_upgrade\": 3}", 0, 0},
      {"{\"last_poll\": 1.5}", 0, 0},
  };
  for (const auto& c : cases) {
    const UpgradeState s = parse_upgrade_state(c.text);
    // The input text is streamed into each failure message so a failing row can be identified.
    EXPECT_EQ(s.last_poll, c.last_poll) << c.text;
    EXPECT_EQ(s.last_upgrade, c.last_upgrade) << c.text;
  }
}

TEST(UpgradeState, SavedWholeAndPrivate) {
  stelvane::test::TempDir dir;
  const fs::path data = dir.path() / "data";
  // Each change to STELVANE_DATA_DIR is followed by recapture_environment, and the paths checked
  // below follow the new directory.
  ASSERT_EQ(::setenv("STELVANE_DATA_DIR", data.c_str(), 1), 0);
  stelvane::test::recapture_environment();
  // The data directory does not exist yet, so loading yields zeros rather than an error.
  EXPECT_EQ(load_upgrade_state().last_poll, 0u);  // no file yet
  EXPECT_EQ(upgrade_state_path(), data / "upgrade_state.json");
  // An existing file with loose permissions becomes private.
  stelvane::test::write_file(data / "upgrade_state.json", "garbage");
  // The file starts as unparsable and world-readable; the save must replace its content and
  // tighten its mode.
  fs::permissions(data / "upgrade_state.json", fs::perms(0644));
  save_upgrade_state({100, 200});
  EXPECT_EQ(stelvane::test::read_file(data / "upgrade_state.json"),
            "{\n  \"last_poll\": 100,\n  \"last_upgrade\": 200\n}");
  EXPECT_EQ(stelvane::test::file_mode(data / "upgrade_state.json"), 0600u);
  // The directory the file lives in also ends up private.
  EXPECT_EQ(stelvane::test::file_mode(data), 0700u);
  const UpgradeState loaded = load_upgrade_state();
  EXPECT_EQ(loaded.last_poll, 100u);
  EXPECT_EQ(loaded.last_upgrade, 200u);
  // Nothing else is left in the directory (no temporary file).
  int entries = 0;
  // Exactly one entry shows the save left no temporary file beside the real one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1);
  ::unsetenv("STELVANE_DATA_DIR");
  stelvane::test::recapture_environment();
}

}  // namespace
}  // namespace stelvane::upgrade
