/*
 * Tests decode_event and Session. decode_event takes one event off the front of a byte buffer and
 * reports it as a key or a mouse report. Session refuses to start without a terminal. The final
 * flag decides what happens to incomplete input: false keeps the bytes and waits for more, while
 * true resolves them into whatever they can be. Helpers build the expected events from key names.
 */
#include "tui/terminal.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "support/tui_keys.hpp"

namespace stelvane::tui {
namespace {

using testkeys::key;

Event k(const std::string& name) { return Event{Event::Kind::Key, key(name)}; }
Event mouse() { return Event{Event::Kind::Mouse, {}}; }
// Keys that are recognised but not mapped come back as KeyCode::Other.
Event other_key() { return Event{Event::Kind::Key, Key::of(KeyCode::Other)}; }

std::vector<Event> decode_all(std::string bytes) {
  std::vector<Event> out;
  while (auto ev = decode_event(bytes, true)) out.push_back(*ev);
  return out;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<Event> events;
};

TEST(DecodeEventTest, DecodesWhatTerminalsSend) {
  // Mouse reports in every encoding decode to a bare Mouse event. An unfinished sequence at the
  // end of final input becomes an escape followed by its remaining bytes as keys.
  const DecodeCase cases[] = {
      {"arrows, normal cursor keys", "\x1b[A\x1b[B\x1b[C\x1b[D", {k("up"), k("down"), k("right"), k("left")}},
      {"arrows, application cursor keys", "\x1bOA\x1bOB", {k("up"), k("down")}},
      {"arrow with modifier", "\x1b[1;5A", {k("up")}},
      {"enter as CR and as LF", "\r\n", {k("enter"), k("enter")}},
      {"lone escape", "\x1b", {k("esc")}},
      {"double escape", "\x1b\x1b", {k("esc"), k("esc")}},
      {"control keys", "\x01\x03", {k("ctrl-a"), k("ctrl-c")}},
      {"space and letters", " kJ", {k("space"), k("k"), k("J")}},
      {"multi-byte character", "\xc3\xa9", {Event{Event::Kind::Key, Key::character(0xE9)}}},
      {"tab", "\t", {k("tab")}},
      {"SGR mouse press and release", "\x1b[<0;10;5M\x1b[<0;10;5m", {mouse(), mouse()}},
      {"urxvt mouse", "\x1b[32;10;5M", {mouse()}},
      {"X10 mouse", std::string("\x1b[M") + "\x20\x21\x22", {mouse()}},
      {"function key then letter", "\x1b[15~j", {other_key(), k("j")}},
      {"escape then unfinished CSI at the end", "\x1b[", {k("esc"), k("[")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_all(c.bytes), c.events) << c.name;
  }
}

TEST(DecodeEventTest, IncompleteSequencesWaitForMoreUnlessFinal) {
  for (std::string partial : {"\x1b", "\x1b[", "\x1bO", "\x1b[1;5", "\x1b[<0;1", "\xe2\x86"}) {
    std::string buf = partial;
    // With final false, a truncated sequence yields nothing and stays whole in the buffer.
    EXPECT_FALSE(decode_event(buf, false).has_value()) << partial;
    EXPECT_EQ(buf, partial) << "nothing consumed";
  }
  // The rest arriving later completes the sequence.
  std::string buf = "\x1b";
  ASSERT_FALSE(decode_event(buf, false));
  buf += "[B";
  // The joined bytes decode as one key and are removed from the buffer.
  EXPECT_EQ(decode_event(buf, false), k("down"));
  EXPECT_TRUE(buf.empty());
}

TEST(SessionTest, RefusesWhenStandardInputIsNotATerminal) {
  // The test runner's standard input is not a terminal under ctest; make sure.
  if (isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  try {
    Session s;
    FAIL() << "session started without a terminal";
  } catch (const Error& e) {
    // The error names the failed step and carries the reason as its first cause.
    EXPECT_EQ(e.message(), "Unable to set up the terminal");
    ASSERT_FALSE(e.causes().empty());
    EXPECT_EQ(e.causes()[0], "Standard input is not a terminal");
  }
}

}  // namespace
}  // namespace stelvane::tui
