#include "platform/termui/textarea.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/renderer.h"
#include "platform/termui/softwrap.h"
#include "platform/termui/termquery.h"
#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

KeyMsg Key(KeyType t) {
  KeyMsg k;
  k.type = t;
  return k;
}

KeyMsg Typed(std::u32string runes, bool paste = false) {
  KeyMsg k;
  k.type = KeyType::kRunes;
  k.runes = std::move(runes);
  k.paste = paste;
  return k;
}

class TextAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForceTerminalInfo({true, ColorProfile::kTrueColor});
    ta.SetWidth(10);
    ta.SetMaxHeight(0);
    ta.SetHeight(5);
    ta.SetCursorMode(CursorMode::kStatic);
    (void)ta.Focus();
  }
  TextArea ta;
};

TEST_F(TextAreaTest, EditsByKeys) {
  (void)ta.Update(Typed(U"hello"));
  (void)ta.Update(Key(KeyType::kEnter));
  (void)ta.Update(Typed(U"wörld"));
  EXPECT_EQ(ta.Value(), "hello\nwörld");
  EXPECT_EQ(ta.Line(), 1);
  (void)ta.Update(Key(KeyType::kHome));
  (void)ta.Update(Key(KeyType::kBackspace));  // joins the lines
  EXPECT_EQ(ta.Value(), "hellowörld");
  EXPECT_EQ(ta.Column(), 5);
  (void)ta.Update(Key(KeyType::kCtrlK));
  EXPECT_EQ(ta.Value(), "hello");
  (void)ta.Update(Typed(U" big world"));
  (void)ta.Update(Key(KeyType::kCtrlW));
  EXPECT_EQ(ta.Value(), "hello big ");
  (void)ta.Update(Key(KeyType::kCtrlU));
  EXPECT_EQ(ta.Value(), "");
  ta.SetInsertNewline(false);
  (void)ta.Update(Key(KeyType::kEnter));
  EXPECT_EQ(ta.LineCount(), 1);
  // A paste keeps its line breaks; InsertString too.
  (void)ta.Update(Typed(U"a\nb\nc", true));
  ta.InsertString("\nd");
  EXPECT_EQ(ta.Value(), "a\nb\nc\nd");
  EXPECT_EQ(ta.Line(), 3);
  // Blurred, keys are ignored.
  ta.Blur();
  (void)ta.Update(Typed(U"x"));
  EXPECT_EQ(ta.Value(), "a\nb\nc\nd");
}

TEST_F(TextAreaTest, StoresTextAsGivenAndShowsItSafely) {
  const char kHostile[] = "a\x1b[2J\x1b]52;c;ZXZpbA==\a\0z";
  const std::string hostile(kHostile, sizeof kHostile - 1);
  ta.SetValue(hostile);
  EXPECT_EQ(ta.Value(), hostile);
  ta.SetValue("bad \xff\xfe");
  EXPECT_EQ(ta.Value(), "bad \uFFFD\uFFFD");
  (void)ta.Update(
      Typed(U"\x1b[31mred\x9b"
            U"1m",
            true));
  const std::string view = ta.View();
  EXPECT_EQ(SanitizeKeepSgr(view), view) << view;
  EXPECT_NE(StripAnsi(view).find("^["), std::string::npos) << view;
  EXPECT_EQ(view.find("\x1b[31m"), std::string::npos);
}

TEST_F(TextAreaTest, PlaceholderAndPrompt) {
  ta.SetPlaceholder("Type here");
  ta.SetPrompt("> ");
  ta.SetHeight(2);
  const std::vector<std::string> rows = SplitLines(StripAnsi(ta.View()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "> Type here ");
  EXPECT_EQ(rows[1], ">           ");
  ta.SetValue("x");
  EXPECT_EQ(StripAnsi(ta.View()).find("Type"), std::string::npos);
  // A hint longer than the rows shown ends in an ellipsis.
  ta.SetValue("");
  ta.SetHeight(1);
  struct Case {
    const char* placeholder;
    const char* row;
  };
  for (const Case& c : {Case{"Auto mode: project edits", "> Auto mode…"},
                        Case{"漢字漢字漢字漢字", "> 漢字漢字… "}, Case{"Type here", "> Type here "}}) {
    ta.SetPlaceholder(c.placeholder);
    EXPECT_EQ(StripAnsi(ta.View()), c.row);
  }
}

// A box that grows after a line break shows the text from its first line,
// with no blank row under the cursor; shrinking keeps the cursor in sight.
TEST_F(TextAreaTest, GrowingShowsTheFirstLinesAgain) {
  ta.SetPrompt("> ");
  ta.SetHeight(1);
  ta.SetValue("one\ntwo\nthree");
  ta.SetHeight(3);
  std::vector<std::string> rows = SplitLines(StripAnsi(ta.View()));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].starts_with("> one"));
  EXPECT_TRUE(rows[2].starts_with("> three"));
  ta.SetHeight(1);
  rows = SplitLines(StripAnsi(ta.View()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("> three"));
  ta.SetValue("a\nb\nc\nd");  // taller than the box: the cursor's rows stay
  ta.SetHeight(2);
  rows = SplitLines(StripAnsi(ta.View()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("> c"));
  EXPECT_TRUE(rows[1].starts_with("> d"));
}

// The rows the view draws are the soft wrap's lines, and the cursor sits on
// the last one, for each case of the line count table.
TEST_F(TextAreaTest, ViewRowsFollowTheSharedWrap) {
  struct Case {
    std::u32string text;
    int width;
  };
  const Case cases[] = {
      {U"", 5},         {U"abcde", 5},       {U"abcdefgh", 5},
      {U"ab cdefg", 5}, {U"hello world", 5}, {U"中文中文中", 5},
      {U"中文中文", 8}, {U"a b c d e f", 4},
  };
  for (const Case& c : cases) {
    ta.Reset();
    ta.SetWidth(c.width);
    (void)ta.Update(Typed(c.text, true));
    const int n = CountWrapLines(c.text, c.width);
    EXPECT_EQ(ta.GetLineInfo().height, n);
    ta.SetHeight(n);
    const std::vector<std::string> rows = SplitLines(ta.View());
    ASSERT_EQ(static_cast<int>(rows.size()), n);
    EXPECT_NE(rows.back().find("\x1b[7m"), std::string::npos) << rows.back();
    for (const std::string& r : rows) EXPECT_EQ(StringWidth(r), c.width);
    ta.SetHeight(n + 3);
    EXPECT_EQ(SplitLines(ta.View()).size(), static_cast<size_t>(n + 3));
  }
}

// In blink mode the cursor's cell carries the mark for the terminal's own
// cursor (which the terminal blinks): no timer, no reverse-video cell; the
// static mode draws the cell; a blurred area shows no cursor at all.
TEST_F(TextAreaTest, BlinkModeMarksTheCellForTheTerminalsCursor) {
  ta.SetCursorMode(CursorMode::kBlink);
  EXPECT_FALSE(ta.Focus());
  EXPECT_FALSE(ta.BlinkCmd());
  ta.SetPrompt("> ");
  struct Case {
    std::u32string typed;
    int lefts;
    int row, col;  // of the mark, in the view
  };
  const Case cases[] = {
      {U"", 0, 0, 2},       {U"abc", 0, 0, 5},         {U"abc", 1, 0, 4},
      {U"中文x", 1, 0, 6},  {U"abcdefghijk", 0, 1, 3}, {U"abcdefghij", 0, 1, 2},
      {U"ab\ncd", 2, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed.begin(), c.typed.end()));
    ta.Reset();
    (void)ta.Update(Typed(c.typed, true));
    for (int i = 0; i < c.lefts; ++i) (void)ta.Update(Key(KeyType::kLeft));
    const std::vector<std::string> rows = SplitLines(ta.View());
    int found = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      const size_t at = rows[r].find(kCursorMark);
      if (at == std::string::npos) continue;
      ++found;
      EXPECT_EQ(static_cast<int>(r), c.row);
      EXPECT_EQ(StringWidth(rows[r].substr(0, at)), c.col);
      EXPECT_EQ(StringWidth(rows[r]), 12);  // the mark takes no cell
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(ta.View().find("\x1b[7m"), std::string::npos);
  }
  EXPECT_FALSE(ta.Update(Msg(BlinkMsg{})));
  ta.SetPlaceholder("Ask anything");
  ta.Reset();
  EXPECT_NE(ta.View().find(std::string("> ") + std::string(kCursorMark)), std::string::npos);
  ta.Blur();
  EXPECT_FALSE(ta.CursorVisible());
  EXPECT_EQ(ta.View().find(kCursorMark), std::string::npos);
  ta.SetCursorMode(CursorMode::kStatic);
  EXPECT_FALSE(ta.Focus());
  EXPECT_TRUE(ta.CursorVisible());
  EXPECT_EQ(ta.View().find(kCursorMark), std::string::npos);
  EXPECT_NE(ta.View().find("\x1b[7m"), std::string::npos);
}

TEST_F(TextAreaTest, LargeValuesStayUsable) {
  // A 1 MiB paste as one message.
  std::u32string paste;
  while (paste.size() < (1u << 20)) paste += U"some pasted words here\n";
  ta.SetWidth(80);
  ta.SetHeight(10);
  (void)ta.Update(Typed(paste, true));
  EXPECT_EQ(ta.Value().size(), paste.size());
  EXPECT_EQ(SplitLines(ta.View()).size(), 10u);

  // 10,000 lines: typing at the end shows the end; going up scrolls.
  std::string big;
  for (int i = 0; i < 10000; ++i) big += "line " + std::to_string(i) + "\n";
  big += "last";
  ta.SetValue(big);
  (void)ta.Update(Typed(U"!"));
  EXPECT_EQ(ta.Line(), 10000);
  std::string view = StripAnsi(ta.View());
  EXPECT_NE(view.find("last!"), std::string::npos);
  EXPECT_NE(view.find("line 9999"), std::string::npos);
  for (int i = 0; i < 20; ++i) (void)ta.Update(Key(KeyType::kUp));
  view = StripAnsi(ta.View());
  EXPECT_NE(view.find("line 9980"), std::string::npos) << view;
  EXPECT_EQ(view.find("last!"), std::string::npos);
  // A narrower box re-lays out on the empty size message.
  ta.SetWidth(4);
  (void)ta.Update(WindowSizeMsg{});
  EXPECT_EQ(SplitLines(ta.View()).size(), 10u);
}

TEST_F(TextAreaTest, UpAndDownMoveByDisplayLine) {
  ta.SetWidth(5);
  ta.SetValue("abcdefghij");  // "abcde" / "fghij" / cursor
  EXPECT_EQ(ta.GetLineInfo().row_offset, 2);
  (void)ta.Update(Key(KeyType::kUp));
  EXPECT_EQ(ta.GetLineInfo().row_offset, 1);
  (void)ta.Update(Key(KeyType::kUp));
  EXPECT_EQ(ta.GetLineInfo().row_offset, 0);
  EXPECT_EQ(ta.Line(), 0);
  (void)ta.Update(Key(KeyType::kUp));
  EXPECT_EQ(ta.Column(), 0);
  (void)ta.Update(Key(KeyType::kDown));
  EXPECT_EQ(ta.GetLineInfo().row_offset, 1);
  EXPECT_EQ(ta.GetLineInfo().start_column, 5);
}

TEST_F(TextAreaTest, MaxHeightCapsHeight) {
  ta.SetMaxHeight(3);
  ta.SetHeight(10);
  EXPECT_EQ(ta.Height(), 3);
  ta.SetHeight(0);
  EXPECT_EQ(ta.Height(), 1);
}

}  // namespace
}  // namespace zedod::platform::termui
