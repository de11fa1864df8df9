#include "common/shell_words.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/doctor.hpp"

namespace stelvane::common::shell_words {
namespace {

// The hook commands the program writes and those a user may have edited: the
// first word is the program, read as a POSIX shell reads it.
TEST(ShellWords, FirstWordUnderstandsQuotesAndEscapes) {
  struct Case {
    std::string command;
    std::optional<std::string> word;
  } cases[] = {
      {"/usr/bin/stelvane claude-callback", "/usr/bin/stelvane"},
      {"  \t/usr/bin/stelvane\tcodex-callback", "/usr/bin/stelvane"},
      {"'/home/a b/stelvane' cursor-callback", "/home/a b/stelvane"},
      {"\"/home/a b/stelvane\" x", "/home/a b/stelvane"},
      {R"("/a\"b\\c\$d" x)", R"(/a"b\c$d)"},
      {R"("/a\nb")", R"(/a\nb)"},  // inside double quotes other backslashes stay
      {R"('/a\b')", R"(/a\b)"},    // and inside single quotes every one does
      {R"(/a\ b/x y)", "/a b/x"},
      {R"('it'\''s' z)", "it's"},
      {"a'b c'\"d e\"f g", "ab cd ef"},
      {"''", ""},
      {"", ""},
      {"   ", ""},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"x\\", std::nullopt},
      {R"("a\")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_word(c.command), c.word) << c.command;
  }
}

TEST(ShellWords, FirstRawWordKeepsQuotes) {
  EXPECT_EQ(first_raw_word("  '/a b/x' y"), "'/a");
  EXPECT_EQ(first_raw_word("\t\n"), "");
}

// doctor names the program a hook runs; a quoted path is the path without its quotes.
TEST(ShellWords, DoctorReadsTheHookProgramAsTheShellDoes) {
  struct Case {
    std::string command;
    std::string program;
  } cases[] = {
      {"'/home/a b/.local/bin/stelvane' claude-callback", "/home/a b/.local/bin/stelvane"},
      {"\"/home/a b/.local/bin/stelvane\" claude-callback", "/home/a b/.local/bin/stelvane"},
      {"/opt/stelvane\tgemini-callback", "/opt/stelvane"},
      {"'/unbalanced x", "'/unbalanced"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::command_program(c.command), c.program) << c.command;
  }
}

}  // namespace
}  // namespace stelvane::common::shell_words
