// The toolkit in a real pseudo-terminal: the host program (termui_host.cpp)
// driven through the forkpty and libvterm harness.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/pty_terminal.h"
#include "testkit/tmux.h"

namespace {

using zedod::testkit::PtyTerminal;
using zedod::testkit::VirtualTerminal;
using namespace std::chrono_literals;

// Starts the host program with `args` after its path; `env` entries have the form NAME=value. A
// failed start is recorded as a test failure and gives null.
std::unique_ptr<PtyTerminal> Host(std::vector<std::string> args, int rows = 24, int cols = 80,
                                  std::vector<std::string> env = {}) {
  args.insert(args.begin(), TERMUI_HOST);
  auto t = PtyTerminal::Start({args, rows, cols, env});
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : nullptr;
}

// Waits for `text` as a substring of the screen, so a prefix is enough. Rows are joined by
// newlines, which lets "a\nb" require two adjacent rows.
bool ScreenHas(PtyTerminal& t, std::string_view text) {
  return t.WaitFor(
      [&](const VirtualTerminal& vt) { return vt.ScreenText().find(text) != std::string::npos; });
}

// The writes the host logged: length, newline, bytes.
std::vector<std::string> HostWrites(const std::string& path) {
  // Lengths are needed because a write may itself contain newlines. For "5\nhello3\nabc" the first
  // newline is at 1, so five bytes are taken from 2 and the next record starts at 7, giving
  // "hello" and "abc". A tail with no newline ends the loop.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> out;
  size_t i = 0;
  while (i < all.size()) {
    const size_t nl = all.find('\n', i);
    if (nl == std::string::npos) break;
    const size_t n = std::stoul(all.substr(i, nl - i));
    out.push_back(all.substr(nl + 1, n));
    i = nl + 1 + n;
  }
  return out;
}

// The process id separates test processes running at once, whose unseeded rand() sequences are
// equal; rand() separates calls within one process.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(rand())))
      .string();
}

TEST(TermuiPtyTest, CounterRunsAndRestoresTheTerminalOnQuit) {
  auto t = Host({"counter"});
  ASSERT_TRUE(ScreenHas(*t, "count: 0"));
  EXPECT_NE(t->TtyState(), t->initial_tty_state());  // raw while running
  t->Write("+");
  ASSERT_TRUE(ScreenHas(*t, "count: 1"));
  ASSERT_TRUE(ScreenHas(*t, "key: +"));
  t->Write("+");
  ASSERT_TRUE(ScreenHas(*t, "count: 2"));
  // Both lines must be up before Enter is sent, or "key: enter" could land between them and break
  // the exact comparison below.
  ASSERT_TRUE(
      ScreenHas(*t, "key: +\nkey: +"));  // commands of separate keys may finish in any order
  t->Write("\r");
  ASSERT_TRUE(ScreenHas(*t, "last: enter"));
  ASSERT_TRUE(ScreenHas(*t, "key: enter"));  // printed above by a command, so a little later
  EXPECT_EQ(t->term().ScreenText(), "key: +\nkey: +\nkey: enter\ncount: 2 last: enter size: 80x24");
  t->Write("q");
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(t->TtyState(), t->initial_tty_state());
  EXPECT_TRUE(t->term().cursor_visible());
  // Bracketed paste must be switched off too; the tty state compared above does not cover it.
  EXPECT_NE(t->raw_log().find("\x1b[?2004l"), std::string::npos);
}

TEST(TermuiPtyTest, ErrorExitRestoresTheTerminal) {
  auto t = Host({"counter"});
  ASSERT_TRUE(ScreenHas(*t, "count: 0"));
  t->Write("e");  // the frame after this key fails to write
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
  EXPECT_EQ(t->TtyState(), t->initial_tty_state());
  // The host prints this to stderr after Run has returned, adding "error: " in front of the
  // toolkit's message.
  EXPECT_TRUE(t->WaitForText("error: program: write to the terminal: host: write refused"));
}

TEST(TermuiPtyTest, SigtermRestoresTheTerminal) {
  auto t = Host({"counter"});
  ASSERT_TRUE(ScreenHas(*t, "count: 0"));
  t->Write("k");  // a pushed mode is popped on the way out
  // Wait until the mode has really been pushed; a signal sent earlier could end the host with
  // nothing to pop.
  ASSERT_TRUE(t->WaitFor(
      [&](const VirtualTerminal&) { return t->raw_log().find("\x1b[>1u") != std::string::npos; }));
  t->Kill(SIGTERM);
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  // The process must still die of the signal, so that its parent sees SIGTERM and not an ordinary
  // exit after the clean-up.
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);
  EXPECT_EQ(t->TtyState(), t->initial_tty_state());
  EXPECT_NE(t->raw_log().find("\x1b[<u"), std::string::npos);
  EXPECT_TRUE(t->term().cursor_visible());
}

TEST(TermuiPtyTest, StopAndContinueRestoresThenReentersRawMode) {
  auto started = PtyTerminal::Start({{TERMUI_HOST, "counter"}, 24, 80, {}, true});
  ASSERT_TRUE(started.has_value());
  PtyTerminal& t = **started;
  ASSERT_TRUE(ScreenHas(t, "count: 0"));
  // Kept to check after SIGCONT that exactly the same raw settings come back, not merely something
  // other than cooked mode.
  const std::string raw = t.TtyState();
  ASSERT_NE(raw, t.initial_tty_state());
  t.Kill(SIGTSTP);
  // Put back: cooked mode, and the cursor shown again.
  ASSERT_TRUE(t.WaitFor([&](const VirtualTerminal& vt) {
    return t.TtyState() == t.initial_tty_state() && vt.cursor_visible();
  }));
  t.Kill(SIGCONT);
  ASSERT_TRUE(t.WaitFor([&](const VirtualTerminal&) { return t.TtyState() == raw; }));
  // The count goes from 0 to 1, which shows that input is read again and the model survived the
  // stop.
  t.Write("+");
  ASSERT_TRUE(ScreenHas(t, "count: 1"));
  t.Write("q");
  const auto st = t.WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(t.TtyState(), t.initial_tty_state());
}

TEST(TermuiPtyTest, KeysEscAndRawSequences) {
  auto t = Host({"counter"});
  ASSERT_TRUE(ScreenHas(*t, "count: 0"));
  t->Write("\x1b");
  // Waiting here keeps the lone escape byte apart from the next sequence, which also begins with
  // one.
  ASSERT_TRUE(ScreenHas(*t, "last: esc"));
  t->Write("\x1b[A");
  ASSERT_TRUE(ScreenHas(*t, "last: up"));
  t->Write("\x1b\r");
  ASSERT_TRUE(ScreenHas(*t, "last: alt+enter"));
  // Line feed and carriage return are different keys in raw mode: "\r" is enter, "\n" is ctrl+j.
  t->Write("\n");
  ASSERT_TRUE(ScreenHas(*t, "last: ctrl+j"));
  // The toolkit hands this sequence over as an UnknownCsiMsg, which the host prints with the
  // escape byte in caret form.
  t->Write("\x1b[13;2u");
  ASSERT_TRUE(t->WaitForText("csi: ^[[13;2u"));
  t->Write("\x03");
  ASSERT_TRUE(ScreenHas(*t, "last: ctrl+c"));  // raw mode: no SIGINT
}

TEST(TermuiPtyTest, OneMebibytePasteArrivesAsOneMessage) {
  auto t = Host({"counter"});
  ASSERT_TRUE(ScreenHas(*t, "count: 0"));
  std::string body(1 << 20, 'x');
  // Carriage returns at 0, 100, 200 and so on would each be an enter key if the paste were not
  // treated as a unit. They replace bytes, so the count stays at 1 << 20 = 1048576.
  for (size_t i = 0; i < body.size(); i += 100) body[i] = '\r';
  t->Write("\x1b[200~" + body + "\x1b[201~");
  ASSERT_TRUE(ScreenHas(*t, "last: paste of 1048576 runes"));
  // An ordinary key afterwards shows that the input parser has left paste mode.
  t->Write("+");
  ASSERT_TRUE(ScreenHas(*t, "key: +"));
  int pastes = 0;
  // Only the printed line equals this text in full; the live line that also contains it starts
  // with "count:".
  for (const std::string& line : t->term().AllLines()) pastes += line == "paste of 1048576 runes";
  EXPECT_EQ(pastes, 1);
}

TEST(TermuiPtyTest, HostileTextIsShownInCaretForm) {
  const std::string writes = TempPath("termui-writes");
  auto t = Host({"hostile"}, 24, 80, {"TERMUI_HOST_WRITES=" + writes});
  // Control bytes turn into caret form and each of the two invalid bytes into one U+FFFD, while
  // the colour sequences around "red" vanish from the text because they are let through.
  const std::string shown = "A^[[2JB^[]52;c;aGVsbG8=^GC^[]0;pwned^GD^GE^MF\uFFFD\uFFFDGred";
  ASSERT_TRUE(ScreenHas(*t, "live " + shown));
  ASSERT_TRUE(ScreenHas(*t, "printed " + shown));
  EXPECT_EQ(t->term().ScreenText(), "printed " + shown + "\nlive " + shown);
  EXPECT_EQ(t->term().title(), "");
  // The program's one OSC is its own background-colour query at start.
  std::string log = t->raw_log();
  const std::string query = "\x1b]11;?\x1b\\";
  // Equal positions mean the query occurs at most once, since both searches give npos when it is
  // absent. It is cut out so that any OSC left in the log must have come from the hostile text.
  ASSERT_EQ(log.find(query), log.rfind(query));
  if (const size_t q = log.find(query); q != std::string::npos) log.erase(q, query.size());
  // The raw log is searched because the emulator acts on such sequences and would not show them as
  // text.
  EXPECT_EQ(log.find("\x1b]"), std::string::npos);
  EXPECT_EQ(log.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(log.find('\a'), std::string::npos);
  EXPECT_EQ(log.find('\xff'), std::string::npos);
  // The red word keeps its colour.
  const auto cells = t->term().RowCells(1);
  size_t red_col = 0;  // every character before it takes one cell
  const std::string row = t->term().ScreenLines()[1];
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes. In the live row "red"
  // starts at byte 57, but each U+FFFD takes three bytes and one cell, so the column is 53.
  for (size_t i = 0; i < row.find("red"); ++i) red_col += (row[i] & 0xC0) != 0x80;
  EXPECT_EQ(cells[red_col].text, "r");
  EXPECT_FALSE(cells[red_col].fg_default);
  std::filesystem::remove(writes);
}

TEST(TermuiPtyTest, WindowTitleIsSanitised) {
  auto t = Host({"counter"});
  ASSERT_TRUE(ScreenHas(*t, "count: 0"));
  t->Write("t");
  ASSERT_TRUE(t->WaitFor([](const VirtualTerminal& vt) { return !vt.title().empty(); }));
  // A raw BEL in the text would have ended the title early at "inner"; in caret form the whole
  // string stays one title.
  EXPECT_EQ(t->term().title(), "host^[]0;inner^G title");
}

TEST(TermuiPtyTest, TenThousandPrintedLinesArriveInOrderOneWritePerFrame) {
  const std::string writes = TempPath("termui-writes");
  auto t = Host({"stream", "10000"}, 24, 80, {"TERMUI_HOST_WRITES=" + writes});
  // The host sends StreamDone as the last step of its sequence, after the 10000 prints, so "done"
  // marks the end of the stream.
  ASSERT_TRUE(ScreenHas(*t, "done"));
  const std::vector<std::string> all = t->term().AllLines();
  ASSERT_EQ(all.size(), 10001u);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(all[static_cast<size_t>(i)], "stream " + std::to_string(i));
  EXPECT_EQ(all.back(), "done");
  // Every write is one whole frame: synchronized, no full-screen erase; the
  // pseudo-terminal received exactly these writes, in order, between the
  // terminal-mode bytes.
  std::string joined;
  for (const std::string& w : HostWrites(writes)) {
    EXPECT_TRUE(w.starts_with("\x1b[?2026h")) << w.substr(0, 20);
    EXPECT_TRUE(w.ends_with("\x1b[?2026l"));
    EXPECT_EQ(w.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(w.find("\x1b[3J"), std::string::npos);
    EXPECT_EQ(w.find("\x1b[H"), std::string::npos);
    joined += w;
  }
  // Finding the joined writes as one run also shows that nothing else was written to the terminal
  // between two frames.
  EXPECT_NE(t->raw_log().find(joined), std::string::npos);
  std::filesystem::remove(writes);
}

TEST(TermuiPtyTest, TallLiveAreaStaysClippedThroughUpdates) {
  auto t = Host({"tall", "200"});
  ASSERT_TRUE(ScreenHas(*t, "tall 0 199"));
  for (int i = 1; i <= 5; ++i) {
    t->Write("+");
    // The last row carries the new count, so waiting for it avoids reading the screen of the
    // previous update.
    ASSERT_TRUE(ScreenHas(*t, "tall " + std::to_string(i) + " 199"));
    const std::vector<std::string> screen = t->term().ScreenLines();
    for (int row = 0; row < 24; ++row) {
      ASSERT_EQ(screen[static_cast<size_t>(row)],
                "tall " + std::to_string(i) + " " + std::to_string(176 + row));
    }
  }
  // In this mode the host prints nothing above the live area, so any line in the scrollback is a
  // piece of a frame that scrolled off.
  for (const std::string& l : t->term().Scrollback()) ADD_FAILURE() << l;
}

TEST(TermuiPtyTest, ResizeBetweenFramesRedrawsAtTheNewSize) {
  auto t = Host({"counter"});
  ASSERT_TRUE(ScreenHas(*t, "size: 80x24"));
  t->Write("+");
  ASSERT_TRUE(ScreenHas(*t, "key: +\ncount: 1"));
  // Resize takes rows, then columns, while the host shows width by height: 10 rows of 30 columns
  // read "30x10", of which "30x1" below is a prefix.
  t->Resize(10, 30);
  ASSERT_TRUE(ScreenHas(*t, "key: +\ncount: 1 last: + size: 30x1"));
  t->Write("+");
  ASSERT_TRUE(ScreenHas(*t, "key: +\nkey: +\ncount: 2 last: + size: 3"));
  for (const std::string& line : t->term().ScreenLines()) EXPECT_LE(line.size(), 30u);
  t->Resize(24, 80);
  ASSERT_TRUE(ScreenHas(*t, "key: +\nkey: +\ncount: 2 last: + size: 80x24"));
  // The exact match catches remains of frames drawn at the narrower size, which the substring wait
  // above would miss.
  EXPECT_EQ(t->term().ScreenText(), "key: +\nkey: +\ncount: 2 last: + size: 80x24");
}

}  // namespace

namespace {

using zedod::testkit::Tmux;

TEST(TermuiTmuxTest, RealTerminalKeysPasteResizeAndTitle) {
  auto started = Tmux::Start({TERMUI_HOST, "counter"}, 24, 80);
  ASSERT_TRUE(started.has_value()) << started.error().What();
  Tmux& t = **started;
  ASSERT_TRUE(t.WaitForText("count: 0"));
  ASSERT_TRUE(t.SendBytes("+").has_value());
  ASSERT_TRUE(t.WaitForText("count: 1"));
  ASSERT_TRUE(t.SendBytes("\x1b[13;2u").has_value());  // a CSI-u report, raw
  ASSERT_TRUE(t.WaitForText("csi: ^[[13;2u"));
  ASSERT_TRUE(t.Paste(std::string(5000, 'p')).has_value());
  ASSERT_TRUE(t.WaitForText("paste of 5000 runes"));
  ASSERT_TRUE(t.Resize(12, 50).has_value());
  ASSERT_TRUE(t.WaitForText("size: 50x12"));
  ASSERT_TRUE(t.SendBytes("t").has_value());
  bool titled = false;
  // The title is not part of the pane's text, so it is polled separately: 500 tries 20 ms apart,
  // about ten seconds of waiting.
  for (int i = 0; i < 500 && !titled; ++i) {
    auto title = t.PaneTitle();
    titled = title && *title == "host^[]0;inner^G title";
    if (!titled) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(titled);
  ASSERT_TRUE(t.SendBytes("q").has_value());
  // The host prints the key before it quits, in one sequence, so this line appears even though the
  // program is ending.
  ASSERT_TRUE(t.WaitForText("key: q"));
  auto capture = t.Capture();
  ASSERT_TRUE(capture.has_value());
  // The captured text must hold the printed lines in the order the input was sent: key, CSI
  // report, paste.
  const size_t first = capture->find("key: +");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, capture->find("csi: ^[[13;2u"));
  EXPECT_LT(capture->find("csi: ^[[13;2u"), capture->find("paste of 5000 runes"));
}

}  // namespace
