// The interactive session, the real zedod against the loopback gateway,
// where the live area meets the terminal: the input box's cursor is the
// terminal's own, placed in the box with a blinking shape that is undone at
// the end; in tmux, a streamed reply much taller than the screen, redrawn as
// it grows, ends in the scrollback with every line once and in order under
// one input box, its first lines there while it still streams, also across a
// resize; a pasted prompt far larger than the model's window is
// refused without its lines ever reaching the scrollback, and nothing is
// sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "terminal_run.h"
#include "testkit/pty_terminal.h"
#include "testkit/tmux.h"
#include "testkit/virtual_terminal.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using testkit::Tmux;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::unique_ptr<Tmux> StreamTmux(Harness& h, std::vector<std::string> extra) {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default"}})";
  return StartZedodInTmux(h, {.args = std::move(extra)});
}

std::string Capture(Tmux& t) { return t.Capture().value_or(""); }

// The capture once two reads a little apart agree and `done` holds.
std::string Settled(Tmux& t, std::string_view done) {
  std::string last;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < end;) {
    std::string now = Capture(t);
    if (now == last && now.find(done) != std::string::npos) return now;
    last = std::move(now);
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// "Row0001" and so on.
std::string RowId(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", i);
  return std::string("Row") + buf;
}

// A reply of `rows` paragraphs "RowNNNN<middle> goes on.", the last one
// ending in " ends.", as text pieces of a few words.
std::vector<std::string> RowPieces(int rows, std::string_view middle) {
  std::vector<std::string> pieces;
  for (int i = 1; i <= rows; ++i) {
    pieces.push_back(RowId(i));
    pieces.emplace_back(middle);
    pieces.push_back(i == rows ? " ends." : " goes on.\n\n");
  }
  return pieces;
}

// Each row "RowNNNN<shown>" of `rows` in `all` once, in order.
void ExpectRowsOnceInOrder(const std::string& all, int rows, std::string_view shown) {
  size_t at = 0;
  for (int i = 1; i <= rows; ++i) {
    const std::string row = RowId(i) + std::string(shown);
    EXPECT_EQ(CountOf(all, row), 1u) << row << "\n" << all;
    const size_t next = all.find(row, at);
    ASSERT_NE(next, std::string::npos) << row << " out of order\n" << all;
    at = next;
  }
}

TEST(InteractiveStreamE2E, TheTerminalsCursorSitsInTheBoxAndBlinks) {
  Harness h;
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  auto cursor_at = [&](std::string_view before) {
    return t->WaitFor([&](const testkit::VirtualTerminal& vt) {
      if (!vt.cursor_visible()) return false;
      const std::vector<std::string> rows = vt.ScreenLines();
      const std::string& row = rows[static_cast<size_t>(vt.cursor_row())];
      return row.starts_with(std::string(before)) &&
             vt.cursor_col() == static_cast<int>(before.size());
    });
  };
  ASSERT_TRUE(cursor_at("> ")) << t->term().ScreenText();
  t->Write("abc");
  ASSERT_TRUE(cursor_at("> abc")) << t->term().ScreenText();
  t->Write("\x1b[D");  // left
  EXPECT_TRUE(cursor_at("> ab")) << t->term().ScreenText();
  EXPECT_NE(t->raw_log().find("\x1b[1 q"), std::string::npos);
  // The box no longer draws a cursor cell of its own.
  EXPECT_EQ(t->raw_log().find("\x1b[7m \x1b[0m"), std::string::npos);
  t->Write("\x15");  // Ctrl+U
  ASSERT_TRUE(cursor_at("> ")) << t->term().ScreenText();
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
  const std::string& log = t->raw_log();
  const size_t reset = log.rfind("\x1b[0 q");
  ASSERT_NE(reset, std::string::npos);
  EXPECT_GT(reset, log.rfind("\x1b[1 q"));
  EXPECT_TRUE(t->term().cursor_visible());
}

TEST(InteractiveStreamE2E, ATallStreamedReplyReachesTheScrollbackOnceInOrder) {
  Harness h;
  auto t = StreamTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("git(", 60s)) << Capture(*t);

  // 120 paragraphs, streamed a word at a time: five screens' worth.
  constexpr int kLines = 120;
  h.gateway().Enqueue(
      Response::Sse(TextPiecesStream(RowPieces(kLines, " of the long streamed reply")), 128, 1ms));
  ASSERT_TRUE(t->SendBytes("tell me a long story").has_value());
  ASSERT_TRUE(t->WaitForText("> tell me a long story", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());

  const std::string all = Settled(*t, "Row0120 of the long streamed reply ends.");
  ExpectRowsOnceInOrder(all, kLines, " of the long streamed reply");
  EXPECT_EQ(CountOf(all, "tell me a long story"), 1u) << all;
  EXPECT_EQ(CountOf(all, "manual approve"), 1u) << all;
  EXPECT_EQ(CountOf(all, "more lines above"), 0u) << all;
}

// While a reply much taller than the screen still streams, its first lines
// are already in the scrollback (not hidden under a notice); a resize in the
// middle repaints it at the new width, and at the end every line is there
// once, in order, with its wide characters.
TEST(InteractiveStreamE2E, AStreamedReplyFillsTheScrollbackAsItGoesAcrossAResize) {
  Harness h;
  auto t = StreamTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("git(", 60s)) << Capture(*t);

  constexpr int kLines = 200;
  h.gateway().Enqueue(
      Response::Sse(TextPiecesStream(RowPieces(kLines, " 日本 of the **long** reply")), 64, 2ms));
  ASSERT_TRUE(t->SendBytes("tell me a long story").has_value());
  ASSERT_TRUE(t->WaitForText("> tell me a long story", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());

  ASSERT_TRUE(t->WaitForText(RowId(60), 60s)) << Capture(*t);
  const std::string mid = Capture(*t);
  if (mid.find(RowId(kLines) + " 日本 of the long reply ends.") == std::string::npos) {
    EXPECT_EQ(CountOf(mid, RowId(1) + " 日本 of the long reply goes on."), 1u) << mid;
    EXPECT_EQ(CountOf(mid, "more lines above"), 0u) << mid;
  }
  ASSERT_TRUE(t->Resize(30, 64).has_value());

  const std::string all = Settled(*t, RowId(kLines) + " 日本 of the long reply ends.");
  ExpectRowsOnceInOrder(all, kLines, " 日本 of the long reply");
  EXPECT_EQ(CountOf(all, "tell me a long story"), 1u) << all;
  EXPECT_EQ(CountOf(all, "more lines above"), 0u) << all;
}

TEST(InteractiveStreamE2E, AHugePastedPromptIsRefusedBeforeItIsEchoed) {
  Harness h;
  // 30,000 tokens of window; the paste is about 100,000.
  auto t = StreamTmux(h, {"--context-window", "30000"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("git(", 60s)) << Capture(*t);
  std::string paste;
  for (int i = 0; i < 6000; ++i)
    paste += "pasted line " + std::to_string(100000 + i) + " of many\n";
  ASSERT_TRUE(t->Paste(paste).has_value());
  ASSERT_TRUE(t->WaitForText("[Pasted text #1", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  const std::string all = Settled(*t, "The context is too large");
  EXPECT_NE(all.find("The context is too large"), std::string::npos) << all;
  EXPECT_EQ(all.find("pasted line"), std::string::npos) << all.substr(0, 4000);
  EXPECT_TRUE(h.gateway().Requests().empty());
  // The prompt is still in the history: Up brings the placeholder back.
  ASSERT_TRUE(t->SendBytes("\x1b[A").has_value());
  EXPECT_TRUE(t->WaitForText("[Pasted text #1", 30s)) << Capture(*t);
}

}  // namespace
}  // namespace zedod::e2e
