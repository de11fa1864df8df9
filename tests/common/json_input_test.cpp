// The reader of outside JSON: a depth limit applied while reading, and repeated
// keys refused on request.

#include "common/json_input.hpp"

#include <gtest/gtest.h>

namespace stelvane::common::json_input {
namespace {

std::string nested(int depth, const std::string& open, const std::string& close, const std::string& middle = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += middle;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonInput, DepthIsBoundedWhileReading) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(kMaxDepth, "[", "]"), true},
      {nested(kMaxDepth + 1, "[", "]"), false},
      {nested(kMaxDepth, R"({"a":)", "}", "0"), true},
      {nested(kMaxDepth + 1, R"({"a":)", "}", "0"), false},
      {R"({"a":)" + nested(kMaxDepth, "[", "]") + "}", false},
      // Far deeper than any stack: refused without reading further.
      {nested(1000000, "[", "]"), false},
      // Unbalanced and truncated: refused at the limit as well.
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.accepted) {
      EXPECT_NO_THROW(parse(c.text));
      EXPECT_TRUE(try_parse(c.text).has_value());
    } else {
      EXPECT_THROW(parse(c.text), DepthError);
      EXPECT_FALSE(try_parse(c.text).has_value());
    }
  }
  try {
    parse(nested(600, "[", "]"));
    FAIL();
  } catch (const DepthError& e) {
    EXPECT_STREQ(e.what(), "JSON nested deeper than 512 levels");
  }
}

TEST(JsonInput, RepeatedKeysAreRefusedOnlyWhenAsked) {
  const Options strict{.reject_duplicate_keys = true};
  const std::string repeated = R"({"success": false, "success": true})";
  EXPECT_EQ(parse(repeated)["success"], true);
  try {
    parse(repeated, strict);
    FAIL();
  } catch (const DuplicateKeyError& e) {
    EXPECT_EQ(e.message(), "duplicate field `success`");
    EXPECT_EQ(e.key(), "success");
  }
  // The first key repeated is the one named, however deep.
  try {
    parse(R"({"a": [{"k": 1, "k": 2}], "b": 1, "b": 2})", strict);
    FAIL();
  } catch (const DuplicateKeyError& e) {
    EXPECT_EQ(e.key(), "k");
  }
  EXPECT_FALSE(try_parse(repeated, strict).has_value());
  // The same key in different objects is not a repetition.
  EXPECT_NO_THROW(parse(R"({"a": {"k": 1}, "b": {"k": 2}, "k": [{"k": 3}]})", strict));
  EXPECT_THROW(parse(R"({"a": [{"k": 1, "k": 2}]})", strict), Error);
}

TEST(JsonInput, SyntaxErrorsCarryTheReadersMessage) {
  try {
    parse("{nope");
    FAIL();
  } catch (const DepthError&) {
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("parse error at line 1, column 3"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(try_parse("{nope").has_value());
  EXPECT_FALSE(try_parse("").has_value());
}

}  // namespace
}  // namespace stelvane::common::json_input
