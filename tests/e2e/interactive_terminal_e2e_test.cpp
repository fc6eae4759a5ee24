// The interactive session's terminal handling end to end, the real zedod in
// a pseudo-terminal: a hang-up still puts the terminal back and pops the
// keyboard protocol; Alt+Enter and Ctrl+J break the line and the
// lines go out as one prompt, "!" on an empty box is the shell mode, a
// large bracketed paste reaches the box as a placeholder and Ctrl+C twice
// still quits; the box grows to six lines (golden screens at three widths);
// the Chinese catalogue; a session stopped before its answer goes on with
// the answer at --resume; messages queued with Tab during a turn, one taken
// back and edited, run in order after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using testkit::PtyTerminal;
using namespace std::chrono_literals;

constexpr std::string_view kPush = "\x1b[>1u";
constexpr std::string_view kPop = "\x1b[<u";

// How many model requests carry `needle`.
size_t RequestsWith(Harness& h, std::string_view needle) {
  size_t n = 0;
  for (const auto& r : h.gateway().Requests()) n += r.body.find(needle) != std::string::npos;
  return n;
}

// The user's own settings: ask at the prompt (not the auto-mode reviewer).
void AskAtThePrompt(const Harness& h) {
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default"}})";
}

// A hang-up (the terminal closed) ends the session through its own way out
// as SIGTERM does (InteractiveE2E covers that one).
TEST(InteractiveTerminalE2E, AHangUpRestoresTheTerminal) {
  Harness h;
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << TerminalText(*t);
  WaitSignalHandled(t->pid(), SIGHUP);
  t->Kill(SIGHUP);
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  // The status names the signal.
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + SIGHUP) << *st;
  const std::string& raw = t->raw_log();
  EXPECT_EQ(CountOf(raw, kPush), 1u);
  EXPECT_GE(CountOf(raw, kPop), 1u);
  EXPECT_GT(raw.rfind(kPop), raw.find(kPush));
  EXPECT_EQ(t->TtyState(), t->initial_tty_state());
}

TEST(InteractiveTerminalE2E, LineBreaksPasteAndShellMode) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << TerminalText(*t);

  t->Write("one");
  ASSERT_TRUE(ScreenShows(*t, "one")) << TerminalText(*t);
  t->Write("\x1b\r");  // Alt+Enter
  t->Write("two");
  ASSERT_TRUE(ScreenShows(*t, "two")) << TerminalText(*t);
  t->Write("\n");  // Ctrl+J
  t->Write("three");
  ASSERT_TRUE(ScreenShows(*t, "three")) << TerminalText(*t);
  const std::string screen = t->term().ScreenText();
  const size_t one = screen.find("one");
  const size_t two = screen.find("two");
  const size_t three = screen.find("three");
  ASSERT_NE(one, std::string::npos) << screen;
  EXPECT_LT(one, two) << screen;
  EXPECT_LT(two, three) << screen;
  // The three lines go out as one prompt.
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  EXPECT_GE(RequestsWith(h, "one\\ntwo\\nthree"), 1u);
  // The box is empty again: "!" switches it to the shell mode once the turn
  // has ended (during a turn it is typed, and taken back here).
  bool bash_mode = false;
  for (int i = 0; i < 20 && !bash_mode; ++i) {
    t->Write("!");
    bash_mode = t->WaitFor(
        [](const testkit::VirtualTerminal& vt) {
          return vt.ScreenText().find("Enter bash command") != std::string::npos;
        },
        std::chrono::seconds(1));
    if (!bash_mode) t->Write("\x7f");
  }
  ASSERT_TRUE(bash_mode) << TerminalText(*t);
  // A megabyte pasted at once arrives whole, as one placeholder.
  std::string paste = "\x1b[200~";
  paste += std::string(1 << 20, 'p');
  paste += "END\x1b[201~";
  t->Write(paste);
  ASSERT_TRUE(ScreenShows(*t, "[Pasted text #1 +1 lines]")) << TerminalText(*t);
  // Ctrl+C twice quits with text in the box too.
  t->Write("\x03\x03");
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(t->TtyState(), t->initial_tty_state());
  EXPECT_EQ(RequestsWith(h, "pppEND"), 0u);
}

TEST(InteractiveTerminalE2E, TheChineseCatalogue) {
  Harness h;
  AskAtThePrompt(h);
  std::ofstream(h.home() + "/.zedod/language") << "zh\n";
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "手动确认")) << TerminalText(*t);
  t->Write("\x03");
  ASSERT_TRUE(ScreenShows(*t, "再按一次 ctrl+c 退出")) << TerminalText(*t);
  t->Write("\x03");
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

// A session ended while its model call hung: the prompt is in the log
// without an answer. Resumed, the stored exchange is shown, the run goes on
// by itself and its answer follows the replay.
TEST(InteractiveTerminalE2E, AnUnansweredPromptIsAnsweredOnResume) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"We replayed the earlier exchange."}), 0));
  h.gateway().Enqueue(Response::Sse(std::vector<fakegateway::Chunk>{}).Hang());
  {
    auto t = StartInTerminal(h, {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << TerminalText(*t);
    ASSERT_TRUE(TypeLine(*t, "what did we do before?")) << TerminalText(*t);
    ASSERT_TRUE(t->WaitForText("We replayed the earlier exchange.")) << TerminalText(*t);
    ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
    ASSERT_TRUE(TypeLine(*t, "carry on please")) << TerminalText(*t);
    ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal&) {
      return RequestsWith(h, "carry on please") > 0;
    })) << TerminalText(*t);
    t->Kill(SIGTERM);
    ASSERT_TRUE(t->WaitExit().has_value());
  }
  const auto files = h.SessionFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string id = std::filesystem::path(files[0]).stem().string();
  ASSERT_NE(Slurp(files[0]).find("carry on please"), std::string::npos);

  const size_t before = h.gateway().Requests().size();
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Carrying on there!"}), 0));
  auto t = StartInTerminal(h, {.args = {"--resume", id}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Carrying on there!")) << TerminalText(*t);
  const std::string all = TerminalText(*t);
  const size_t asked = all.find("what did we do before?");
  const size_t replayed = all.find("We replayed the earlier exchange.");
  const size_t pending = all.find("carry on please");
  const size_t answer = all.find("Carrying on there!");
  ASSERT_NE(asked, std::string::npos) << all;
  ASSERT_NE(replayed, std::string::npos) << all;
  ASSERT_NE(pending, std::string::npos) << all;
  EXPECT_LT(asked, replayed);
  EXPECT_LT(replayed, pending);
  EXPECT_LT(pending, answer) << all;
  // The continued run sent the whole stored conversation, the unanswered
  // prompt last.
  const auto reqs = h.gateway().Requests();
  ASSERT_GT(reqs.size(), before);
  bool continued = false;
  for (size_t i = before; i < reqs.size(); ++i) {
    continued = continued || (reqs[i].body.find("carry on please") != std::string::npos &&
                              reqs[i].body.find("We replayed the earlier") != std::string::npos);
  }
  EXPECT_TRUE(continued);
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}


// Tab during a turn queues the box for the next turn; Shift+Left takes the
// last queued message back into the box; edited and queued again, it runs
// after the other one once the turn has ended.
TEST(InteractiveTerminalE2E, QueuedMessagesTakenBackAndEditedRunInOrder) {
  Harness h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<std::atomic<bool>>(false);
  h.gateway().SetHandler([released, held](const fakegateway::RecordedRequest& r) {
    // The first turn's call waits until the test lets it answer.
    if (r.body.find("start the work") != std::string::npos &&
        r.body.find("alpha one") == std::string::npos) {
      *held = true;
      released.wait();
    }
    return Response::Sse(TextStream(), 0);
  });
  struct Releaser {
    std::promise<void>& p;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Releaser() { Now(); }
  } releaser{release};

  auto t = StartInTerminal(h, {.env = {{"TMUX", ""}, {"TERM_PROGRAM", "xterm"}}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "start the work")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal&) { return held->load(); }));

  t->Write("alpha one");
  ASSERT_TRUE(ScreenShows(*t, "> alpha one")) << TerminalText(*t);
  t->Write("\t");
  ASSERT_TRUE(ScreenShows(*t, "→ queued alpha one")) << TerminalText(*t);
  t->Write("beta two");
  ASSERT_TRUE(ScreenShows(*t, "> beta two")) << TerminalText(*t);
  t->Write("\t");
  ASSERT_TRUE(ScreenShows(*t, "→ queued beta two")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Alt+↑ to edit last queued")) << TerminalText(*t);

  t->Write("\x1b[1;2D");  // Shift+Left
  ASSERT_TRUE(ScreenShows(*t, "> beta two")) << TerminalText(*t);
  EXPECT_EQ(t->term().ScreenText().find("→ queued beta two"), std::string::npos)
      << TerminalText(*t);
  t->Write(" edited");
  ASSERT_TRUE(ScreenShows(*t, "> beta two edited")) << TerminalText(*t);
  t->Write("\t");
  ASSERT_TRUE(ScreenShows(*t, "→ queued beta two edited")) << TerminalText(*t);
  // Nothing reached the model while the turn ran.
  EXPECT_EQ(RequestsWith(h, "alpha one"), 0u);

  releaser.Now();
  ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal& vt) {
    std::string all;
    for (const std::string& line : vt.AllLines()) all += line + "\n";
    return RequestsWith(h, "beta two edited") > 0 && CountOf(all, "Hello there!") >= 3 &&
           vt.ScreenText().find("→ queued") == std::string::npos;
  })) << TerminalText(*t);

  // The queued messages ran as turns of their own, in queue order, each
  // after the one before had its answer.
  const auto reqs = h.gateway().Requests();
  size_t alpha = reqs.size();
  size_t beta = reqs.size();
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (alpha == reqs.size() && reqs[i].body.find("alpha one") != std::string::npos) alpha = i;
    if (beta == reqs.size() && reqs[i].body.find("beta two edited") != std::string::npos) beta = i;
  }
  ASSERT_LT(alpha, reqs.size());
  ASSERT_LT(beta, reqs.size());
  EXPECT_LT(alpha, beta);
  EXPECT_EQ(reqs[alpha].body.find("beta two"), std::string::npos);
  EXPECT_NE(reqs[beta].body.find("alpha one"), std::string::npos);
  EXPECT_EQ(RequestsWith(h, "\"beta two\""), 0u);  // only the edited text was sent
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

// The last `n` lines of the screen's text (trailing blanks and blank lines
// removed) once it shows `want` and two reads 300 ms apart agree; empty when
// it never settles.
std::string SettledBottom(PtyTerminal& t, size_t n, std::string_view want) {
  auto bottom = [&] {
    std::vector<std::string> lines;
    std::istringstream in(t.term().ScreenText());
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(std::move(line));
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
      out += lines[i] + "\n";
    }
    return out;
  };
  std::string last;
  for (int i = 0; i < 100; ++i) {
    (void)t.WaitFor([](const testkit::VirtualTerminal&) { return false; }, 300ms);
    std::string now = bottom();
    if (!now.empty() && now == last && now.find(want) != std::string::npos) return now;
    last = std::move(now);
  }
  return {};
}

// A long prompt grows the box to six lines and no further, at any width.
TEST(InteractiveTerminalE2E, TheBoxGrowsToSixLines) {
  std::string text;
  for (int i = 0; i < 14; ++i) text += "the quick brown fox jumps over the lazy dog ";
  text += "END";
  for (int cols : {80, 20, 5}) {
    SCOPED_TRACE(cols);
    Harness h;
    AskAtThePrompt(h);
    auto t = StartInTerminal(h, {.rows = 24, .cols = cols});
    ASSERT_TRUE(t);
    // The header wraps at narrow widths and may have scrolled away.
    ASSERT_TRUE(t->WaitForText(cols >= 20 ? "Zedod Code" : "Z")) << TerminalText(*t);
    t->Write(text);
    // At five columns the box is one cell wide: "END" stands in three rows.
    const std::string got = SettledBottom(*t, 10, cols >= 20 ? "END" : "");
    ASSERT_FALSE(got.empty());
    ExpectGolden("composer_six_lines_" + std::to_string(cols) + "x24.screen", got);
    // Narrower, the exit hint does not fit in the status bar.
    if (cols == 80) {
      EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
    }
  }
}

}  // namespace
}  // namespace zedod::e2e
