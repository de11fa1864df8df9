#include "common/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace stelvane::common {
namespace {

// Text from the network on its way to a terminal or a log: nothing in it may
// steer the terminal, and a long body is cut.
TEST(PrintableText, EscapesControlsAndCutsLongText) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"plain text, with\ttab and\nnewline", 200, "plain text, with\ttab and\nnewline"},
      {"\x1b[2J\r\x7f", 200, "\\x1b[2J\\x0d\\x7f"},
      {"\x1b]0;owned\x07", 200, "\\x1b]0;owned\\x07"},
      {"caf\xc3\xa9 \xe2\x9c\x93", 200, "caf\xc3\xa9 \xe2\x9c\x93"},
      {"C1 \xc2\x9b"
       "31m",
       200, "C1 \\u009b31m"},
      {"bad \xff\xc3", 200, "bad \xef\xbf\xbd\xef\xbf\xbd"},
      {"abcdefgh", 4, "abcd…"},
      {"\xe2\x9c\x93\xe2\x9c\x93", 4, "\xe2\x9c\x93…"},  // whole characters only
      {"\x1b\x1b", 5, "\\x1b…"},                         // an escape is never cut in half
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable_text(c.in, c.max), c.out) << c.in;
  }
}

}  // namespace
}  // namespace stelvane::common
