/*
 * Table-driven checks of the text helpers: percent decoding with optional plus-as-space, lowercase
 * hex encoding with decoding of either case, and trimming of a caller-chosen character set.
 */
#include "common/text.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace stelvane::common {
namespace {

using namespace std::string_literals;

// Query strings, form bodies and proxy credentials: a broken escape is kept as
// it stands, never read past the end of the text.
TEST(PercentDecode, EscapesPlusAndBrokenEscapes) {
  // A % not followed by two hex digits is copied as a literal, and scanning resumes at the next
  // character. So "%%41" gives "%" and then the decoded "A".
  struct Case {
    std::string in;
    bool plus_is_space;
    std::string out;
  } cases[] = {
      {"a%41b", false, "aAb"}, {"%e2%9c%93", false, "\xe2\x9c\x93"},
      {"%2b%2B", false, "++"}, {"%zz", false, "%zz"},
      {"%4", false, "%4"},     {"x%4", false, "x%4"},
      {"%", false, "%"},       {"%4g", false, "%4g"},
      {"%%41", false, "%A"},   {"%00", false, "\0"s},
      {"a+b", false, "a+b"},   {"a+b", true, "a b"},
      {"%2B+", true, "+ "},    {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in << " plus_is_space=" << c.plus_is_space;
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode("\x00\x0f\xf0\xff"s), "000ff0ff");
  EXPECT_EQ(hex_encode(""), "");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""s},
      {"000ff0ff", "\x00\x0f\xf0\xff"s},
      {"ABcd", "\xab\xcd"s},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"0 ", std::nullopt},
  };
  // hex_decode gives nullopt for an odd length such as "abc" or for a non-hex character in either
  // position of a pair, and an empty string for empty input.
  for (const auto& c : cases) {
    EXPECT_EQ(hex_decode(c.in), c.out) << c.in;
  }
}

TEST(Trim, DropsOnlyTheCharactersAsked) {
  struct Case {
    std::string in;
    std::string_view chars;
    std::string out;
  } cases[] = {
      {"  a b \t\r\n\v\f", kAsciiSpace, "a b"},
      {" \t\n", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"x", kAsciiSpace, "x"},
      {"\t value \n", " \t", "value \n"},
      {"--a-b--", "-", "a-b"},
  };
  // Only characters from the given set are removed, and only at the two ends. "value \n" keeps its
  // newline because the set holds only space and tab.
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in, c.chars), c.out) << c.in;
  }
}

}  // namespace
}  // namespace stelvane::common
