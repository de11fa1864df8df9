/*
 * Tests the single-choice picker in two parts. SelectState moves a cursor over SelectItem rows on
 * decoded keys and reports Pending, Chosen or Cancelled. draw_select renders a Select and its
 * state into a Frame while updating a scroll offset held by the caller. The layout checks cover
 * centring, the title in the top border, the footer in the bottom border, hint wrapping, styles, a
 * 15-row window and short terminals. The last test checks that empty lists return before any
 * terminal is touched.
 */
#include "tui/components/select.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tui_components.hpp"
#include "support/tui_keys.hpp"

namespace stelvane::tui {
namespace {

using testframe::pad;
using testframe::rep;
using testframe::Row;

SelectItem item(std::string label, bool selectable = true, std::optional<char32_t> hot = std::nullopt) {
  // Every item gets value 0, since these tests check the cursor index rather than the chosen
  // value.
  return SelectItem{std::move(label), 0, hot, selectable};
}

struct KeyCase {
  const char* name;
  std::vector<SelectItem> items;
  // The starting cursor index handed to SelectState, which may be out of range.
  std::size_t initial;
  std::vector<std::string> keys;
  std::size_t cursor;
  SelectState::Outcome outcome;
};

TEST(SelectStateTest, KeySequences) {
  using O = SelectState::Outcome;
  // skip2 starts with two unselectable items, hot mixes lower- and upper-case hot keys with one
  // unselectable item, and none has no selectable item at all.
  std::vector<SelectItem> skip2 = {item("a", false), item("b", false), item("c"), item("d"), item("e")};
  std::vector<SelectItem> hot = {item("Yes", true, U'y'), item("No", true, U'n'), item("Off", false, U'o'),
                                 item("Other", true, U'O')};
  std::vector<SelectItem> none = {item("a", false), item("b", false)};
  // Navigation skips unselectable items, but the initial cursor may rest on one, and enter does
  // nothing there. Hot keys match either case and skip unselectable items: "o" passes "Off" at
  // index 2 and lands on "Other" at 3. An initial index of 99 is clamped to 4, the last index of
  // skip2.
  const KeyCase cases[] = {
      {"down skips unselectable items", skip2, 0, {"down"}, 2, O::Pending},
      {"enter on an unselectable item does nothing", skip2, 0, {"enter"}, 0, O::Pending},
      {"j moves down, k moves up", skip2, 2, {"j", "j", "k"}, 3, O::Pending},
      {"up wraps from the first selectable to the last", skip2, 2, {"up"}, 4, O::Pending},
      {"down wraps from the last to the first selectable", skip2, 4, {"down"}, 2, O::Pending},
      {"enter chooses a selectable item", skip2, 0, {"down", "down", "enter"}, 3, O::Chosen},
      {"esc cancels", skip2, 3, {"esc"}, 3, O::Cancelled},
      {"ctrl-c cancels", skip2, 3, {"ctrl-c"}, 3, O::Cancelled},
      {"hot key moves without choosing", hot, 0, {"n"}, 1, O::Pending},
      {"upper-case hot key finds the lower-case one", hot, 0, {"N"}, 1, O::Pending},
      {"lower-case key finds an upper-case hot key, skipping unselectable", hot, 0, {"o"}, 3, O::Pending},
      {"unknown character changes nothing", hot, 1, {"z", "space", "tab", "left"}, 1, O::Pending},
      {"hot key then enter chooses", hot, 0, {"N", "enter"}, 1, O::Chosen},
      {"no selectable item: the cursor stays", none, 1, {"down", "up", "enter"}, 1, O::Pending},
      {"initial index is clamped to the last item", skip2, 99, {}, 4, O::Pending},
  };
  for (const auto& c : cases) {
    SelectState st(c.items, c.initial);
    O last = O::Pending;
    for (const auto& k : testkeys::keys(c.keys)) {
      last = st.handle(k);
      // Stop at the first finished outcome so that later keys cannot move the cursor.
      if (last != O::Pending) break;
    }
    EXPECT_EQ(st.cursor(), c.cursor) << c.name;
    EXPECT_EQ(last, c.outcome) << c.name;
  }
}

Select three_items() {
  Select s;
  s.title = "Pick one";
  s.items = {item("Alpha"), item("Beta", false), item("Gamma")};
  return s;
}

TEST(SelectFrameTest, BoxIsCentredWithRowsAndHint) {
  Select s = three_items();
  SelectState st(s.items, 0);
  std::size_t scroll = 0;
  // The box is 7 rows high and starts at row (24 - 7) / 2 = 8 with integer division. The title
  // takes 8 of the 46 interior columns, and 38 dashes fill the rest.
  Frame f = draw_select(s, st, scroll, 80, 24);
  // 60 % of 80 columns, 16 on each side; 3 rows + 1 hint line + 3 = 7 rows high.
  const std::string l(16, ' ');
  std::vector<Row> expected = {
      {8, l + "┌Pick one" + rep("─", 38) + "┐"},
      {9, l + "│" + pad("> Alpha", 46) + "│"},
      {10, l + "│" + pad("  Beta", 46) + "│"},
      {11, l + "│" + pad("  Gamma", 46) + "│"},
      {12, l + "│" + std::string(46, ' ') + "│"},
      {13, l + "│" + pad("↑↓ navigate, Enter select, Esc cancel", 46) + "│"},
      {14, l + "└" + rep("─", 46) + "┘"},
  };
  EXPECT_EQ(testframe::non_empty_rows(f), expected);

  Theme t;
  // Column 16 is the left border and column 17 the first interior column. Column 19 skips the
  // two-column marker to land on the label.
  EXPECT_EQ(f.at(16, 8).style, t.border);
  EXPECT_EQ(f.at(17, 8).style, t.title);
  EXPECT_EQ(f.at(17, 9).style, t.cursor_row);
  EXPECT_EQ(f.at(19, 10).style, t.unavailable_row);
  EXPECT_EQ(f.at(19, 11).style, t.normal_row);
  EXPECT_EQ(f.at(17, 13).style, t.hint);
}

TEST(SelectFrameTest, UnavailableStyleWinsOnTheCursorRow) {
  Select s = three_items();
  // An initial index of 1 puts the cursor on the unselectable Beta.
  SelectState st(s.items, 1);
  std::size_t scroll = 0;
  Frame f = draw_select(s, st, scroll, 80, 24);
  EXPECT_EQ(testframe::trimmed(f)[10], std::string(16, ' ') + "│" + pad("> Beta", 46) + "│");
  // The row gets the "> " marker but the unavailable style, not the cursor style.
  EXPECT_EQ(f.at(17, 10).style, Theme{}.unavailable_row);
}

TEST(SelectFrameTest, FooterIsRightAlignedInTheBottomBorder) {
  Select s = three_items();
  s.footer = "v2.3.4";
  SelectState st(s.items, 0);
  std::size_t scroll = 0;
  Frame f = draw_select(s, st, scroll, 80, 24);
  // The 46 interior columns minus the 6-column footer leave 40 dashes. Column 16 + 1 + 40 = 57 is
  // the footer's first character.
  EXPECT_EQ(testframe::trimmed(f)[14], std::string(16, ' ') + "└" + rep("─", 40) + "v2.3.4┘");
  EXPECT_EQ(f.at(57, 14).style, Theme{}.hint);
}

TEST(SelectFrameTest, TwentyItemsShowFifteenRowsAndScrollWithTheCursor) {
  Select s;
  s.title = "Many";
  for (int i = 0; i < 20; ++i) s.items.push_back(item("item " + std::to_string(i)));
  SelectState st(s.items, 0);
  std::size_t scroll = 0;
  // At 100 columns the interior is 58 wide, and only 15 of the 20 items fit in the window.
  Frame f = draw_select(s, st, scroll, 100, 40);
  auto rows = testframe::non_empty_rows(f);
  // 15 rows + 1 hint + 3.
  ASSERT_EQ(rows.size(), 19u);
  // rows[0] is the top border, so rows[15] is the fifteenth item, item 14.
  EXPECT_NE(rows[15].text.find("item 14"), std::string::npos);
  // Cursor 15 falls past the window of items 0 to 14, so the window scrolls by one to items 1 to
  // 15, with the cursor on the last visible row.
  for (int i = 0; i < 15; ++i) st.handle(Key::of(KeyCode::Down));
  f = draw_select(s, st, scroll, 100, 40);
  rows = testframe::non_empty_rows(f);
  EXPECT_NE(rows[1].text.find("  item 1 "), std::string::npos) << rows[1].text;
  EXPECT_NE(rows[15].text.find("> item 15"), std::string::npos) << rows[15].text;
  // Wrapping to the first item scrolls back to the top.
  for (int i = 0; i < 5; ++i) st.handle(Key::of(KeyCode::Down));
  f = draw_select(s, st, scroll, 100, 40);
  rows = testframe::non_empty_rows(f);
  EXPECT_NE(rows[1].text.find("> item 0"), std::string::npos) << rows[1].text;
}

TEST(SelectFrameTest, ShortTerminalLimitsTheBoxAndKeepsTheCursorVisible) {
  Select s;
  s.title = "Short";
  for (int i = 0; i < 12; ++i) s.items.push_back(item("row " + std::to_string(i)));
  // The cursor starts on the last of 12 items, below the point where an unscrolled list would end.
  SelectState st(s.items, 11);
  std::size_t scroll = 0;
  // A 10-row terminal leaves room for an 8-row box at y 1. The list window shrinks so that the
  // hint still fits and the cursor row stays visible.
  Frame f = draw_select(s, st, scroll, 80, 10);
  auto rows = testframe::non_empty_rows(f);
  ASSERT_EQ(rows.size(), 8u);  // 10 rows - 2
  EXPECT_EQ(rows.front().y, 1);
  EXPECT_NE(rows.front().text.find("┌Short"), std::string::npos);
  EXPECT_NE(rows.back().text.find("└"), std::string::npos);
  bool cursor_shown = false;
  for (const auto& r : rows) cursor_shown |= r.text.find("> row 11") != std::string::npos;
  EXPECT_TRUE(cursor_shown);
  EXPECT_NE(rows[rows.size() - 2].text.find("↑↓ navigate"), std::string::npos);
}

TEST(SelectFrameTest, LongHintIsWrappedAndGrowsTheBox) {
  Select s = three_items();
  s.hint = "This removes every hook, the configuration and the data directory of the program. Continue?";
  SelectState st(s.items, 0);
  std::size_t scroll = 0;
  Frame f = draw_select(s, st, scroll, 80, 24);
  auto lines = wrap_text(*s.hint, 46);
  ASSERT_EQ(lines.size(), 2u);
  auto rows = testframe::non_empty_rows(f);
  // Top border, three items, a blank row, two hint lines and the bottom border.
  ASSERT_EQ(rows.size(), 3u + 2u + 3u);
  EXPECT_EQ(rows[5].text, std::string(16, ' ') + "│" + pad(lines[0], 46) + "│");
  EXPECT_EQ(rows[6].text, std::string(16, ' ') + "│" + pad(lines[1], 46) + "│");
}

TEST(SelectTest, EmptyListReturnsNothingWithoutATerminal) {
  // Standard input is not a terminal here: touching it would throw.
  EXPECT_EQ(select(Select{}), std::nullopt);
  // choose with no options returns nothing in the same way.
  EXPECT_EQ(choose("t", {}), std::nullopt);
}

}  // namespace
}  // namespace stelvane::tui
