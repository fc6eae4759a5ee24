#include "platform/termui/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/termui/text.h"
#include "testkit/virtual_terminal.h"

namespace zedod::platform::termui {
namespace {

using testkit::VirtualTerminal;

// A renderer drawing into an emulated terminal, keeping every frame's bytes.
struct Rig {
  Rig(int rows, int cols) : vt(rows, cols) { r.Resize(cols, rows); }
  std::string Draw(std::string_view view, std::vector<std::string> printed = {}) {
    std::string bytes = r.Frame(printed, view);
    vt.Feed(bytes);
    frames.push_back(bytes);
    return bytes;
  }
  void Resize(int rows, int cols) {
    vt.Resize(rows, cols);
    r.Resize(cols, rows);
  }
  VirtualTerminal vt;
  InlineRenderer r;
  std::vector<std::string> frames;
};

std::string Lines(int from, int to, std::string_view prefix = "line ") {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += std::string(prefix) + std::to_string(i);
  }
  return out;
}

void ExpectWellFormedFrame(const std::string& bytes) {
  if (bytes.empty()) return;
  EXPECT_TRUE(bytes.starts_with(InlineRenderer::kSyncBegin)) << bytes;
  EXPECT_TRUE(bytes.ends_with(InlineRenderer::kSyncEnd)) << bytes;
  EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[3J"), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[H"), std::string::npos);
  // Never an erase below from the start of a row (maybe the screen's home,
  // where tmux would scroll the old area into the history first).
  EXPECT_EQ(bytes.find("\r\x1b[J"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("A\x1b[J"), std::string::npos) << bytes;
}

TEST(InlineRendererTest, DrawsAndRewritesOnlyChangedLines) {
  Rig rig(10, 20);
  ExpectWellFormedFrame(rig.Draw("one\ntwo\nthree"));
  EXPECT_EQ(rig.vt.ScreenText(), "one\ntwo\nthree");
  const std::string bytes = rig.Draw("one\nTWO\nthree");
  ExpectWellFormedFrame(bytes);
  EXPECT_EQ(rig.vt.ScreenText(), "one\nTWO\nthree");
  EXPECT_EQ(bytes.find("one"), std::string::npos);
  EXPECT_EQ(bytes.find("three"), std::string::npos);
  EXPECT_EQ(rig.vt.cursor_row(), 2);
}

TEST(InlineRendererTest, IdenticalViewWritesNothing) {
  Rig rig(10, 20);
  rig.Draw("a\nb");
  EXPECT_EQ(rig.Draw("a\nb"), "");
}

TEST(InlineRendererTest, GrowsAndShrinks) {
  Rig rig(10, 20);
  rig.Draw("a\nb\nc\nd");
  rig.Draw("a\nB");
  EXPECT_EQ(rig.vt.ScreenText(), "a\nB");
  rig.Draw("a\nB\nc\nd\ne");
  EXPECT_EQ(rig.vt.ScreenText(), "a\nB\nc\nd\ne");
  rig.Draw("");
  EXPECT_EQ(rig.vt.ScreenText(), "");
  rig.Draw("x");
  EXPECT_EQ(rig.vt.ScreenText(), "x");
  for (const std::string& f : rig.frames) ExpectWellFormedFrame(f);
}

TEST(InlineRendererTest, PrintedLinesGoAboveInTheSameWrite) {
  Rig rig(6, 20);
  rig.Draw("live");
  const std::string bytes = rig.Draw("live 2", {"first", "second\nthird"});
  ExpectWellFormedFrame(bytes);
  EXPECT_EQ(rig.vt.ScreenText(), "first\nsecond\nthird\nlive 2");
  rig.Draw("live 3", {Lines(0, 10)});
  const std::vector<std::string> all = rig.vt.AllLines();
  const std::vector<std::string> want = {"first",  "second", "third",  "line 0", "line 1",
                                         "line 2", "line 3", "line 4", "line 5", "line 6",
                                         "line 7", "line 8", "line 9", "live 3"};
  EXPECT_EQ(all, want);
}

TEST(InlineRendererTest, TenThousandPrintedLinesArriveInOrder) {
  Rig rig(24, 80);
  rig.Draw("status");
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<std::string> printed;
    for (int i = 0; i < 100; ++i) printed.push_back("line " + std::to_string(batch * 100 + i));
    rig.Draw("status " + std::to_string(batch), printed);
  }
  const std::vector<std::string> all = rig.vt.AllLines();
  ASSERT_EQ(all.size(), 10001u);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(all[static_cast<size_t>(i)], "line " + std::to_string(i));
  EXPECT_EQ(all.back(), "status 99");
}

TEST(InlineRendererTest, WideLinesAreCutAtTheScreenWidth) {
  for (int width = 1; width <= 10; ++width) {
    Rig rig(5, width);
    const std::string view = "abcdefghijkl\n日本語日本語\ne\u0301\U0001F600x\U0001F1EF\U0001F1F5yz";
    rig.Draw(view);
    rig.Draw(view + "\nmore");
    const std::vector<std::string> screen = rig.vt.ScreenLines();
    EXPECT_EQ(screen[0], std::string("abcdefghijkl").substr(0, static_cast<size_t>(width)));
    EXPECT_EQ(screen[1], Cut("日本語日本語", width)) << width;
    EXPECT_EQ(screen[2], Cut("e\u0301\U0001F600x\U0001F1EF\U0001F1F5yz", width)) << width;
    EXPECT_EQ(screen[3], Cut("more", width));
    EXPECT_TRUE(rig.vt.Scrollback().empty()) << width;
  }
}

TEST(InlineRendererTest, TallViewStaysClippedThroughUpdates) {
  Rig rig(24, 40);
  rig.Draw("header", {"printed above"});
  for (int step = 0; step < 20; ++step) {
    const std::string view = Lines(0, 200, "row " + std::to_string(step) + " ");
    ExpectWellFormedFrame(rig.Draw(view));
    const std::vector<std::string> screen = rig.vt.ScreenLines();
    ASSERT_EQ(screen.size(), 24u);
    for (int i = 0; i < 24; ++i) {
      ASSERT_EQ(screen[static_cast<size_t>(i)],
                "row " + std::to_string(step) + " " + std::to_string(176 + i));
    }
  }
  rig.Draw("short");
  rig.Draw("short", {"after"});
  const std::vector<std::string> all = rig.vt.AllLines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "after");
  EXPECT_EQ(all.back(), "short");
  EXPECT_EQ(all[0], "printed above");
}

// A reply taller than the screen whose oldest rows are printed above the
// area as they leave it: rows already at the top of the area are not written
// again but scrolled up by the terminal as new rows open at the bottom, so a
// frame costs the new row and the moves. Every line ends in the scrollback
// or on the screen once, in order.
TEST(InlineRendererTest, PrintedRowsAlreadyAtTheTopStayWhereTheyAre) {
  const int rows = 10;
  Rig rig(rows, 30);
  const std::string mark(kCursorMark);
  const std::string box = "\x1b[35m──────\x1b[0m\n> " + mark + "\nstatus";
  rig.Draw(box, {"header"});
  auto line = [](int i) {
    // Wide characters and colour in some rows.
    return (i % 3 == 0 ? "\x1b[1m日本\x1b[0m " : "") + std::string("row ") + std::to_string(i);
  };
  constexpr int kRows = 60;
  const int room = rows - 4;
  int out = 0;  // rows printed above so far
  size_t bytes_after_fill = 0;
  for (int n = 1; n <= kRows; ++n) {
    std::vector<std::string> printed;
    for (; n - out > room; ++out) printed.push_back(line(out));
    std::string view;
    for (int i = out; i < n; ++i) view += line(i) + "\n";
    view += "\n" + box;
    const std::string bytes = rig.Draw(view, printed);
    ExpectWellFormedFrame(bytes);
    if (n > room + 1) {
      bytes_after_fill += bytes.size();
      // The printed row was on screen already: not written again.
      EXPECT_EQ(bytes.find("row " + std::to_string(out - 1) + "\x1b"), std::string::npos) << bytes;
      EXPECT_EQ(bytes.find("row " + std::to_string(out - 1) + "\r"), std::string::npos) << bytes;
    }
    std::vector<std::string> screen = rig.vt.ScreenLines();
    while (!screen.empty() && screen.back().empty()) screen.pop_back();
    ASSERT_GE(screen.size(), 2u);
    ASSERT_EQ(screen.back(), "status") << n;
    EXPECT_EQ(screen[screen.size() - 2], ">") << n;
    EXPECT_EQ(rig.vt.cursor_row(), static_cast<int>(screen.size()) - 2);
  }
  const std::vector<std::string> all = rig.vt.AllLines();
  std::vector<std::string> got;
  for (const std::string& l : all) {
    if (l.find("row ") != std::string::npos) got.push_back(l);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], StripAnsi(line(i)));
  EXPECT_EQ(all[0], "header");
  // About one row's text and the moves per frame, not the area.
  EXPECT_LT(bytes_after_fill, static_cast<size_t>(kRows - room) * 80) << bytes_after_fill;
}

// Printed lines of which only the first is the area's top row: that row
// stays, the others are written below it, then the area.
TEST(InlineRendererTest, PrintedLinesPartlyOnScreenKeepTheirOrder) {
  Rig rig(8, 20);
  rig.Draw("top\nmiddle\nbottom");
  rig.Draw("box", {"top", "other", "bottom"});
  EXPECT_EQ(rig.vt.AllLines(), (std::vector<std::string>{"top", "other", "bottom", "box"}));
  // After a resize every printed line is written again.
  rig.Draw("a\nb");
  rig.Resize(8, 30);
  rig.Draw("c", {"a"});
  EXPECT_EQ(rig.vt.ScreenLines()[static_cast<size_t>(rig.vt.cursor_row())], "c");
  const std::vector<std::string> all = rig.vt.AllLines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "a"), 1);
}

TEST(InlineRendererTest, HostileTextIsShownNotExecuted) {
  Rig rig(6, 100);
  rig.Draw("status");
  const std::string hostile =
      "a\x1b[2Jb\x1b]52;c;aGVsbG8=\a\x1b]0;pwned\a\x07ring\rcr \xff\xfe end";
  const std::string bytes = rig.Draw("live " + hostile, {"printed " + hostile});
  ExpectWellFormedFrame(bytes);
  EXPECT_EQ(bytes.find("\x1b]"), std::string::npos);
  EXPECT_EQ(bytes.find('\a'), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(bytes.find("\xff"), std::string::npos);
  EXPECT_EQ(rig.vt.title(), "");
  const std::string shown = "a^[[2Jb^[]52;c;aGVsbG8=^G^[]0;pwned^G^Gring^Mcr \uFFFD\uFFFD end";
  const std::vector<std::string> all = rig.vt.AllLines();
  EXPECT_EQ(all[0], "printed " + shown);
  EXPECT_EQ(all[1], "live " + shown);
}

TEST(InlineRendererTest, KeepsStylingAndResetsBeforeTheErase) {
  Rig rig(4, 20);
  rig.Draw("\x1b[1;31mred\x1b[0m plain\n\x1b[44mblue bg");
  const std::vector<testkit::TermCell> row0 = rig.vt.RowCells(0);
  EXPECT_TRUE(row0[0].bold);
  EXPECT_FALSE(row0[0].fg_default);
  EXPECT_FALSE(row0[4].bold);
  const std::vector<testkit::TermCell> row1 = rig.vt.RowCells(1);
  EXPECT_FALSE(row1[0].bg_default);
  EXPECT_TRUE(row1[10].bg_default);  // the erase did not paint the background
}

TEST(InlineRendererTest, PlainPaddingIsLeftToTheErase) {
  const std::string pad(30, ' ');
  struct Case {
    std::string line;
    std::string written;  // what the frame holds of the line
    bool styled_tail;     // the padding keeps its background
  };
  const Case cases[] = {
      {"plain" + pad, "plain\x1b[K", false},
      {"\x1b[1mbold\x1b[0m" + pad + "\x1b[0m", "\x1b[1mbold\x1b[0m\x1b[K", false},
      {"\x1b[1mbold\x1b[0m" + pad, "\x1b[1mbold\x1b[0m\x1b[K", false},
      {"\x1b[44mblue" + pad + "\x1b[0m", "\x1b[44mblue" + pad + "\x1b[0m\x1b[K", true},
      {"\x1b[7m" + pad + "\x1b[0m", "\x1b[7m" + pad + "\x1b[0m\x1b[K", true},
      {pad + "\x1b[0m" + pad, "\x1b[K", false},
  };
  for (const Case& c : cases) {
    Rig rig(4, 40);
    rig.Draw("top");
    const std::string bytes = rig.Draw("top\n" + c.line);
    ExpectWellFormedFrame(bytes);
    EXPECT_NE(bytes.find(c.written), std::string::npos) << c.line << "\n" << bytes;
    const std::vector<testkit::TermCell> row = rig.vt.RowCells(1);
    EXPECT_EQ(!row[10].bg_default || row[10].reverse, c.styled_tail) << c.line;
    EXPECT_TRUE(row[39].bg_default) << c.line;
  }
  // A full row of plain text keeps its last cell.
  Rig rig(4, 10);
  rig.Draw("0123456789");
  EXPECT_EQ(rig.vt.ScreenText(), "0123456789");
}

TEST(InlineRendererTest, ResizeBetweenFramesRedrawsCleanly) {
  Rig rig(10, 30);
  rig.Draw("one\ntwo\nthree", {"above"});
  rig.Resize(10, 12);
  rig.Draw("one is longer than twelve\ntwo\nthree");
  EXPECT_EQ(rig.vt.ScreenText(), "above\none is longe\ntwo\nthree");
  rig.Resize(3, 12);
  rig.Draw("one\ntwo\nthree\nfour");
  EXPECT_EQ(rig.vt.ScreenText(), "two\nthree\nfour");
  rig.Resize(8, 40);
  rig.Draw("x\ny", {"later"});
  const std::vector<std::string> all = rig.vt.AllLines();
  EXPECT_EQ(all.back(), "y");
  EXPECT_EQ(all[all.size() - 2], "x");
  EXPECT_EQ(all[all.size() - 3], "later");
  for (const std::string& f : rig.frames) ExpectWellFormedFrame(f);
}

TEST(InlineRendererTest, ClearScreenStartsAgainFromTheTop) {
  Rig rig(5, 20);
  rig.Draw("a\nb", {"p1", "p2", "p3"});
  rig.vt.Feed(rig.r.ClearScreen());
  rig.Draw("c\nd", {"again"});
  EXPECT_EQ(rig.vt.ScreenText(), "again\nc\nd");
}

// The view's cursor mark puts the terminal's cursor in that cell, shown; a
// frame that only moves the mark moves the cursor; without a mark the cursor
// is hidden. The area's rows stay exact around a cursor left mid-area.
TEST(InlineRendererTest, TheViewPlacesTheTerminalsCursor) {
  Rig rig(10, 20);
  const std::string mark(kCursorMark);
  rig.Draw("top\n> ab" + mark + "c\nstatus");
  EXPECT_EQ(rig.vt.ScreenText(), "top\n> abc\nstatus");
  EXPECT_EQ(rig.vt.cursor_row(), 1);
  EXPECT_EQ(rig.vt.cursor_col(), 4);
  EXPECT_TRUE(rig.vt.cursor_visible());
  EXPECT_EQ(rig.Draw("top\n> ab" + mark + "c\nstatus"), "");
  const std::string moved = rig.Draw("top\n> " + mark + "abc\nstatus");
  ExpectWellFormedFrame(moved);
  EXPECT_EQ(moved.find("abc"), std::string::npos) << moved;
  EXPECT_EQ(rig.vt.cursor_col(), 2);
  // Wide and caret-form cells before the mark count as the terminal counts them.
  rig.Draw("top\n> 日本\x01" + mark + "x\nstatus\nmore");
  EXPECT_EQ(rig.vt.ScreenText(), "top\n> 日本^Ax\nstatus\nmore");
  EXPECT_EQ(rig.vt.cursor_row(), 1);
  EXPECT_EQ(rig.vt.cursor_col(), 8);
  rig.Draw("printed above keeps the cursor", {"p"});
  EXPECT_FALSE(rig.vt.cursor_visible());
  rig.Draw("a\n" + mark + "b", {"p2"});
  EXPECT_EQ(rig.vt.ScreenLines()[static_cast<size_t>(rig.vt.cursor_row())], "b");
  EXPECT_TRUE(rig.vt.cursor_visible());
  EXPECT_EQ(rig.vt.cursor_col(), 0);
  rig.Draw("a\nb\nc");
  EXPECT_FALSE(rig.vt.cursor_visible());
  rig.Draw("a\n" + mark + "b\nc");
  const std::string finish = rig.r.Finish();
  rig.vt.Feed(finish);
  rig.vt.Feed("after");
  const std::vector<std::string> all = rig.vt.AllLines();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[all.size() - 4], "a");
  EXPECT_EQ(all[all.size() - 2], "c");
  EXPECT_EQ(all.back(), "after");
  for (const std::string& f : rig.frames) ExpectWellFormedFrame(f);
}

// A reply streaming into a live area taller than its room: the rows above
// the newest line move up by one each time a line is added, between a notice
// that changes and an input box that does not. The terminal moves them; a
// frame writes the new line, the notice and the moves, the screen stays
// exact and nothing reaches the scrollback.
TEST(InlineRendererTest, RowsThatMoveAreMovedByTheTerminal) {
  const int rows = 12;
  Rig rig(rows, 40);
  const std::string mark(kCursorMark);
  auto view_of = [&](int n) {
    // n words, five a line; the area shows the notice, the last 7 lines,
    // the box and the status line.
    std::vector<std::string> lines;
    for (int i = 0; i < n; i += 5) {
      std::string line = "\x1b[1m*\x1b[0m";
      for (int j = i; j < std::min(n, i + 5); ++j) line += " w" + std::to_string(10000 + j);
      lines.push_back(line);
    }
    std::string v;
    const int keep = 7;
    const int hidden = std::max(0, static_cast<int>(lines.size()) - keep);
    v += "… " + std::to_string(hidden) + " more lines above\n";
    for (size_t i = static_cast<size_t>(hidden); i < lines.size(); ++i) v += lines[i] + "\n";
    for (int pad = static_cast<int>(lines.size()); pad < keep; ++pad) v += "\n";
    v += "\x1b[35m────────────────\x1b[0m\n> " + mark + "\nstatus";
    return v;
  };
  size_t streamed_bytes = 0;
  size_t answer_bytes = 0;
  for (int n = 1; n <= 200; ++n) {
    const std::string view = view_of(n);
    const std::string bytes = rig.Draw(view);
    ExpectWellFormedFrame(bytes);
    std::vector<std::string> want = SplitLines(StripAnsi(view));
    for (std::string& l : want) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
    }
    std::vector<std::string> screen = rig.vt.ScreenLines();
    screen.resize(want.size());
    ASSERT_EQ(screen, want) << "after " << n << " words";
    EXPECT_EQ(rig.vt.cursor_row(), 9);  // the prompt row
    EXPECT_EQ(rig.vt.cursor_col(), 2);
    if (n > 40) {
      streamed_bytes += bytes.size();
      answer_bytes += 7;
      if (n % 5 == 1) {
        // A new line: the seven rows above it moved up by one.
        EXPECT_NE(bytes.find("\x1b[1M"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find("\x1b[1L"), std::string::npos) << bytes;
      }
    }
  }
  EXPECT_TRUE(rig.vt.Scrollback().empty());
  // Each frame costs the new word and the moves, not the rows on screen.
  EXPECT_LT(streamed_bytes, answer_bytes * 12) << streamed_bytes;
}

// Runs of rows moving down (an area growing above a fixed box) and up (one
// shrinking), with rows on both sides that must stay: every screen exact.
TEST(InlineRendererTest, MovedRunsLeaveTheOtherRowsInPlace) {
  struct Case {
    std::vector<std::string> before, after;
  };
  const Case cases[] = {
      {{"head", "r1 text long enough", "r2 text long enough", "r3 text long enough", "box",
        "status"},
       {"head", "new row inserted here", "r1 text long enough", "r2 text long enough",
        "r3 text long enough", "box", "status"}},
      {{"head", "r1 text long enough", "r2 text long enough", "r3 text long enough", "box",
        "status"},
       {"head", "r2 text long enough", "r3 text long enough", "box", "status"}},
      {{"a", "b", "r1 text long enough", "r2 text long enough", "r3 text long enough", "z"},
       {"a", "b", "r2 text long enough", "r3 text long enough", "fresh", "z"}},
      {{"r1 text long enough", "r2 text long enough", "r3 text long enough"},
       {"x", "y", "r1 text long enough", "r2 text long enough", "r3 text long enough"}},
  };
  for (const Case& c : cases) {
    for (int rows : {5, 8, 20}) {
      Rig rig(rows, 30);
      auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& l : v) s += (s.empty() ? "" : "\n") + l;
        return s;
      };
      rig.Draw("", {"above 1", "above 2"});
      rig.Draw(join(c.before));
      const std::string bytes = rig.Draw(join(c.after));
      ExpectWellFormedFrame(bytes);
      std::vector<std::string> want = c.after;
      if (static_cast<int>(want.size()) > rows) {
        want.erase(want.begin(), want.end() - rows);
      }
      std::vector<std::string> screen = rig.vt.ScreenLines();
      while (!screen.empty() && screen.back().empty()) screen.pop_back();
      ASSERT_GE(screen.size(), want.size()) << rows;
      screen.erase(screen.begin(), screen.end() - static_cast<long>(want.size()));
      EXPECT_EQ(screen, want) << rows << "\n" << bytes;
      const std::vector<std::string> all = rig.vt.AllLines();
      EXPECT_EQ(std::count(all.begin(), all.end(), "above 1"), 1) << rows;
      EXPECT_EQ(std::count(all.begin(), all.end(), "r3 text long enough"), 1) << rows;
    }
  }
}

// A changed row whose start is plain text is rewritten from the first
// changed cell; a start with a wide or combining character is not trusted.
TEST(InlineRendererTest, ChangedRowsAreRewrittenFromTheFirstChange) {
  struct Case {
    std::string before, after;
    bool from_change;
  };
  const Case cases[] = {
      {"\x1b[1mbold\x1b[0m streamed words so", "\x1b[1mbold\x1b[0m streamed words so far", true},
      {"\x1b[32mgreen streamed words", "\x1b[32mgreen streamed wordy\x1b[0m", true},
      {"plain text that is long", "plain text", true},
      {"日本語 streamed words so", "日本語 streamed words so far", false},
      {"cafe\u0301 streamed wo", "cafe streamed words", false},
      {"cafe streamed words", "cafe\u0301 streamed words", false},
      {"short", "shorter", false},
  };
  for (const Case& c : cases) {
    Rig rig(6, 40);
    rig.Draw("top\n" + c.before + "\nbottom");
    const std::string bytes = rig.Draw("top\n" + c.after + "\nbottom");
    ExpectWellFormedFrame(bytes);
    EXPECT_EQ(rig.vt.ScreenText(), "top\n" + StripAnsi(c.after) + "\nbottom") << c.after;
    EXPECT_EQ(bytes.find('G') != std::string::npos, c.from_change) << c.after << "\n" << bytes;
    if (c.from_change && !StripAnsi(c.after).empty()) {
      const std::vector<testkit::TermCell> row = rig.vt.RowCells(1);
      Rig fresh(6, 40);
      fresh.Draw("top\n" + c.after + "\nbottom");
      const std::vector<testkit::TermCell> want = fresh.vt.RowCells(1);
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(row[i].bold, want[i].bold) << c.after << " cell " << i;
        EXPECT_EQ(row[i].fg_default, want[i].fg_default) << c.after << " cell " << i;
      }
    }
  }
}

TEST(InlineRendererTest, GoldenScreens) {
  struct Case {
    int rows, cols;
    std::vector<std::string> printed;
    std::string view;
    std::string screen;
  };
  const Case cases[] = {
      {24,
       80,
       {"› hello", "● Reading file src/main.cpp…"},
       "╭──────╮\n│ 日本 │\n╰──────╯\n\tstatus: ok ✔",
       "› hello\n● Reading file src/main.cpp…\n╭──────╮\n│ 日本 │\n╰──────╯\n        status: ok ✔"},
      {10,
       20,
       {"a long printed line that wraps in the terminal"},
       "live line that is far too wide for twenty cells\n❤\uFE0F flag \U0001F1EF\U0001F1F5 end",
       "a long printed line\nthat wraps in the te\nrminal\nlive line that is fa\n❤\uFE0F flag "
       "\U0001F1EF\U0001F1F5 end"},
  };
  for (const Case& c : cases) {
    Rig rig(c.rows, c.cols);
    rig.Draw(c.view, c.printed);
    EXPECT_EQ(rig.vt.ScreenText(), c.screen);
  }
}

}  // namespace
}  // namespace zedod::platform::termui
