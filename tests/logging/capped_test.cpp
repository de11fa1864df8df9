// What a log record shows of a payload: the payload as written, or its start and
// the exact count of what was left out.

#include "logging/capped.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace stelvane::logging {
namespace {

using nlohmann::json;

const char* const kDocuments[] = {
    "null",
    "[]",
    "{}",
    R"("text with \"quotes\", a tab\t, ü and 😀")",
    "-12.5e-3",
    R"({"a":[1,2,{"b":null,"c":[[],{}]}],"ü":"x","z":{"y":[true,false]}})",
    R"([[[[[[1]]]]],{"k":[[{"k":{}}]]}])",
};

TEST(Capped, SizeIsExactlyThatOfTheWrittenText) {
  for (const char* text : kDocuments) {
    json doc = json::parse(text);
    for (int indent : {-1, 0, 2, 4}) {
      EXPECT_EQ(dumped_size(doc, indent), doc.dump(indent).size()) << text << " indent " << indent;
      nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
      EXPECT_EQ(dumped_size(ordered, indent), ordered.dump(indent).size()) << text << " indent " << indent;
    }
  }
}

TEST(Capped, ShortTextIsUnchangedLongTextEndsWithTheCount) {
  for (const char* text : kDocuments) {
    json doc = json::parse(text);
    for (int indent : {-1, 2}) {
      const std::string full = doc.dump(indent);
      EXPECT_EQ(capped_dump(doc, indent, full.size()), full);
      for (std::size_t cap : {std::size_t{0}, std::size_t{1}, full.size() / 2, full.size() - 1}) {
        if (cap >= full.size()) continue;
        std::string out = capped_dump(doc, indent, cap);
        // Cut at a character boundary at or before the cap.
        std::size_t kept = out.find("… (");
        ASSERT_NE(kept, std::string::npos) << out;
        EXPECT_LE(kept, cap);
        EXPECT_EQ(out.substr(0, kept), full.substr(0, kept));
        EXPECT_EQ(out.substr(kept), "… (" + std::to_string(full.size() - kept) + " bytes more)") << text;
        EXPECT_EQ(capped_text(full, cap), out) << text;
      }
    }
  }
}

TEST(Capped, IndentedInsideALargerDocument) {
  json doc = json::parse(R"({"a":[1,{"b":2}]})");
  nlohmann::ordered_json outer;
  outer["x"] = doc;
  const std::string whole = outer.dump(2);
  const std::string inner = capped_dump(doc, 2, kRecordCap, 2);
  EXPECT_EQ("{\n  \"x\": " + inner + "\n}", whole);
  // Cut: the count still matches the indented text.
  const std::string cut = capped_dump(doc, 2, 10, 2);
  EXPECT_EQ(cut, inner.substr(0, 10) + "… (" + std::to_string(inner.size() - 10) + " bytes more)");
}

// 200 chains of 500 nested arrays: 200 KB of JSON whose pretty form is about
// 100 MB. The count is exact without writing that text.
TEST(Capped, DeepNestingIsCountedNotWritten) {
  const std::string chain = std::string(500, '[') + std::string(500, ']');
  std::string text = "[";
  for (int i = 0; i < 200; ++i) text += (i ? "," : "") + chain;
  text += "]";
  const json doc = json::parse(text);
  // One chain written one level deep: its own pretty text with two more spaces
  // on every line after the first.
  const std::string one = json::parse(chain).dump(2);
  const std::size_t lines = static_cast<std::size_t>(std::count(one.begin(), one.end(), '\n'));
  const std::size_t chain_inside = one.size() + 2 * lines;
  const std::size_t expected = 2 + 200 * (2 + chain_inside) + 2 * 199 + 1 + 1;
  EXPECT_EQ(dumped_size(doc, 2), expected);
  const std::string out = capped_dump(doc, 2, 1000);
  EXPECT_EQ(out.substr(1000), "… (" + std::to_string(expected - 1000) + " bytes more)");
}

}  // namespace
}  // namespace stelvane::logging
