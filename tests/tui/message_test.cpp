/*
 * Checks the frame that draw_message_box renders for a theme, title, message, kind and terminal
 * size, with no terminal involved. The tests check the exact rows of the box, the styles of its
 * border, text and prompt, and how a short terminal limits the box. Expected rows are built with
 * the shared pad and rep helpers and compared against non_empty_rows, which lists each row that
 * has visible content together with its y.
 */
#include "tui/components/message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tui_components.hpp"

namespace stelvane::tui {
namespace {

using testframe::pad;
using testframe::rep;
using testframe::Row;

TEST(MessageBoxFrameTest, HalfWidthBoxWithWrappedMessageAndPrompt) {
  const std::string msg = "Hooks installed successfully! Your AI coding tools will now use stelvane.";
  // The box is 6 rows high: top border, two message lines, a blank row, the prompt and the bottom
  // border. It therefore starts at row (24 - 6) / 2 = 9. The top border is 1 + 23 title columns +
  // 15 dashes + 1 = 40 columns.
  Frame f = draw_message_box(Theme{}, " Installation Complete ", msg, kMessageSuccess, 80, 24);
  // 50 % of 80 = 40 columns, 20 on each side; the message wraps to 38 columns.
  auto lines = wrap_text(msg, 38);
  ASSERT_EQ(lines.size(), 2u);
  const std::string l(20, ' ');
  std::vector<Row> expected = {
      {9, l + "┌ Installation Complete " + rep("─", 15) + "┐"},
      {10, l + "│" + pad(lines[0], 38) + "│"},
      {11, l + "│" + pad(lines[1], 38) + "│"},
      {12, l + "│" + std::string(38, ' ') + "│"},
      {13, l + "│" + pad("Press any key to continue", 38) + "│"},
      {14, l + "└" + rep("─", 38) + "┘"},
  };
  EXPECT_EQ(testframe::non_empty_rows(f), expected);
  Theme t;
  // Column 20 is the left border and column 21 the first interior column. The border and message
  // take the kind's style, and the prompt takes the hint style.
  EXPECT_EQ(f.at(20, 9).style, t.success);
  EXPECT_EQ(f.at(21, 9).style, t.success);
  EXPECT_EQ(f.at(21, 10).style, t.success);
  EXPECT_EQ(f.at(21, 13).style, t.hint);
}

TEST(MessageBoxFrameTest, OtherKindsUseTheWarningStyle) {
  // Kinds 0, 1 and 3 all fall back to the warning style for both the border and the message text.
  for (int kind : {0, 1, 3}) {
    Frame f = draw_message_box(Theme{}, "T", "careful", kind, 80, 24);
    auto rows = testframe::non_empty_rows(f);
    // The five rows are the top border, the message, a blank row, the prompt and the bottom
    // border.
    ASSERT_EQ(rows.size(), 5u);
    int x = testframe::column_of(f, rows[1].y, "careful");
    EXPECT_EQ(f.at(x, rows[1].y).style, Theme{}.warning) << kind;
    EXPECT_EQ(f.at(20, rows[0].y).style, Theme{}.warning) << kind;
  }
}

TEST(MessageBoxFrameTest, ShortTerminalKeepsThePromptOnTheLastInnerRow) {
  std::string msg;
  for (int i = 0; i < 30; ++i) msg += "word" + std::to_string(i) + " ";
  // Thirty words wrap to more lines than a 10-row terminal can hold, so the box is cut to 8 rows.
  Frame f = draw_message_box(Theme{}, "T", msg, kMessageSuccess, 80, 10);
  auto rows = testframe::non_empty_rows(f);
  ASSERT_EQ(rows.size(), 8u);
  // rows[7] is the bottom border, so the prompt stays on the row just above it and the message
  // lines lose room instead.
  EXPECT_NE(rows[6].text.find(kPressAnyKey), std::string::npos) << rows[6].text;
}

}  // namespace
}  // namespace stelvane::tui
