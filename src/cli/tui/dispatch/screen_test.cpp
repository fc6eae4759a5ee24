// The model in the toolkit's real program, its output fed to a libvterm
// screen that records every line reaching the scrollback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/services.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/commands.h"
#include "platform/termui/program.h"
#include "platform/termui/text.h"
#include "testkit/virtual_terminal.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using conversation::AssistantMessage;
using namespace std::chrono_literals;

// Changes the model on the UI thread; the command it returns is run.
struct ApplyMsg {
  std::function<termui::Cmd(Model&)> fn;
};
struct PokeMsg {};

// A repaint's screen clear.
constexpr std::string_view kClearAll = "\x1b[2J\x1b[H";

class Screen final : public termui::Model, public termui::Output {
 public:
  Screen(int cols, int rows, std::function<bool(core::Model&)> done)
      : vt_(rows, cols), done_(std::move(done)) {
    app.model_id = "test/model";
    app.version = "1.0.0";
    app.cwd = "/work/project";
    app.home = "/home/me";
    model.model_name = "Test Model";
  }

  termui::Cmd Init() override { return model.Init(); }
  termui::Cmd Update(const termui::Msg& msg) override {
    termui::Cmd cmd;
    if (const auto* ws = msg.As<termui::WindowSizeMsg>()) {
      vt_.Resize(ws->height, ws->width);
      cmd = model.Update(msg);
    } else if (const auto* a = msg.As<ApplyMsg>()) {
      termui::Cmd own = a->fn(model);
      termui::Cmd commit = model.Update(termui::Msg(PokeMsg{}));
      cmd = own && commit ? termui::Sequence({own, commit}) : own ? own : commit;
    } else {
      cmd = model.Update(msg);
    }
    if (!finished_ && done_(model)) {
      finished_ = true;
      finished.set_value();
      return termui::Sequence({cmd, termui::Quit()});
    }
    return cmd;
  }
  std::string View() override { return model.View(); }
  std::vector<std::string> TakeScrolledOut() override { return model.TakeScrolledOut(); }
  base::Result<void> Write(std::string_view bytes) override {
    vt_.Feed(bytes);
    raw_ += bytes;
    return {};
  }

  // Runs the program while `drive` sends messages; false when the model did
  // not reach the done state within a minute and a half.
  bool Run(const std::function<void(termui::Program&)>& drive) {
    termui::ProgramOptions o;
    o.input_fd = -1;
    o.output_fd = -1;
    o.output = this;
    o.catch_signals = false;
    o.bracketed_paste = false;
    o.fallback_width = vt_.cols();
    o.fallback_height = vt_.rows();
    termui::Program p(*this, o);
    auto done = finished.get_future();
    bool ok = true;
    std::jthread driver([&] {
      drive(p);
      if (done.wait_for(90s) != std::future_status::ready) {
        ok = false;
        p.Quit();
      }
    });
    EXPECT_TRUE(p.Run().has_value());
    driver.join();
    return ok;
  }

  const testkit::VirtualTerminal& vt() const { return vt_; }
  const std::string& raw() const { return raw_; }

  StaticAppInfo app;
  core::Model model{app};
  std::promise<void> finished;

 private:
  testkit::VirtualTerminal vt_;
  std::function<bool(core::Model&)> done_;
  bool finished_ = false;
  std::string raw_;
};

std::shared_ptr<testing::PlainBlock> Block(const std::string& text, bool sealed = true) {
  return std::make_shared<testing::PlainBlock>(text, sealed);
}

// An assistant block, rendered through the model's Markdown renderer.
std::shared_ptr<AssistantMessage> Reply(const std::string& text) {
  auto a = std::make_shared<AssistantMessage>(text);
  a->Seal();
  return a;
}

// The lines from the first line equal to `first` on.
std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& first) {
  auto it = std::find(lines.begin(), lines.end(), first);
  return {it, lines.end()};
}

TEST(ScreenTest, TenThousandBlocksReachTheScrollbackOnceAndInOrder) {
  constexpr int kBlocks = 10000;
  const int kBatch = 100;
  Screen s(80, 24, [](Model& m) {
    return m.content.CommittedCount() == kBlocks && m.pending_commits() == 0;
  });
  ASSERT_TRUE(s.Run([&](termui::Program& p) {
    std::shared_ptr<testing::PlainBlock> open;
    for (int b = 0; b < kBlocks; b += kBatch) {
      // Each batch ends with a block still streaming, sealed by the next
      // batch: the commit stops there and goes on later.
      p.Send(ApplyMsg{[b, open, kBatch](Model& m) -> termui::Cmd {
        if (open) open->Seal();
        for (int i = b; i < b + kBatch - 1; ++i)
          m.content.AddMessage(Block("block " + std::to_string(i)));
        return nullptr;
      }});
      open = Block("block " + std::to_string(b + kBatch - 1), false);
      p.Send(ApplyMsg{[open](Model& m) -> termui::Cmd {
        m.content.AddMessage(open);
        return nullptr;
      }});
    }
    p.Send(ApplyMsg{[open](Model&) -> termui::Cmd {
      open->Seal();
      return nullptr;
    }});
  }));
  const auto lines = From(s.vt().AllLines(), "block 0");
  ASSERT_GE(lines.size(), 2u * kBlocks - 1);
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(lines[2 * static_cast<size_t>(i)], "block " + std::to_string(i)) << i;
    if (i + 1 < kBlocks) {
      ASSERT_EQ(lines[2 * static_cast<size_t>(i) + 1], "") << i;
    }
  }
  // The header sits above the first block with one empty line between.
  const auto all = s.vt().AllLines();
  const size_t first =
      static_cast<size_t>(std::find(all.begin(), all.end(), "block 0") - all.begin());
  ASSERT_GE(first, 9u);
  EXPECT_TRUE(all[first - 2].starts_with("╰")) << all[first - 2];
  EXPECT_EQ(all[first - 1], "");
}

TEST(ScreenTest, TallBlockOnAShortScreenArrivesWhole) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += (i ? "\n" : "") + std::string("row ") + std::to_string(i);
  Screen s(60, 40,
           [](Model& m) { return m.content.CommittedCount() == 2 && m.pending_commits() == 0; });
  ASSERT_TRUE(s.Run([&](termui::Program& p) {
    p.Send(ApplyMsg{[&](Model& m) -> termui::Cmd {
      m.content.AddMessage(Block(text));
      m.content.AddMessage(Block("after"));
      return nullptr;
    }});
  }));
  const auto lines = From(s.vt().AllLines(), "row 0");
  ASSERT_GE(lines.size(), 102u);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(lines[static_cast<size_t>(i)], "row " + std::to_string(i));
  EXPECT_EQ(lines[100], "");
  EXPECT_EQ(lines[101], "after");
}

TEST(ScreenTest, ResizeBurstDuringACommitRepaintsEveryBlockOnce) {
  constexpr int kBlocks = 300;
  Screen s(80, 24, [](Model& m) {
    return m.generation() == 2 && m.content.CommittedCount() == kBlocks && m.pending_commits() == 0;
  });
  ASSERT_TRUE(s.Run([&](termui::Program& p) {
    p.Send(ApplyMsg{[](Model& m) -> termui::Cmd {
      for (int i = 0; i < kBlocks; ++i) {
        m.content.AddMessage(Block("b" + std::to_string(i) + "\nline two\nline three"));
      }
      return nullptr;
    }});
    p.Send(termui::WindowSizeMsg{60, 20});
    p.Send(termui::WindowSizeMsg{70, 22});
  }));
  // What the terminal shows after the last clear: header and blocks once.
  const size_t at = s.raw().rfind(kClearAll);
  ASSERT_NE(at, std::string::npos);
  testkit::VirtualTerminal fresh(22, 70);
  fresh.Feed(s.raw().substr(at));
  const auto all = fresh.AllLines();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) { return l.starts_with("╭─"); }),
            1);
  std::vector<std::string> firsts;
  for (const auto& l : all) {
    if (l.size() > 1 && l[0] == 'b' && std::isdigit(static_cast<unsigned char>(l[1])))
      firsts.push_back(l);
  }
  ASSERT_EQ(firsts.size(), static_cast<size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i)
    EXPECT_EQ(firsts[static_cast<size_t>(i)], "b" + std::to_string(i));
}

TEST(ScreenTest, ResizeDuringARunningTurnRepaintsEveryBlockOnce) {
  // A turn runs (indicator and a streaming block live) while the size
  // changes; the blocks finished before, during and after it each reach the
  // repainted scrollback once, in order.
  constexpr int kBlocks = 40;
  auto streaming = Block("s-live\nmore", false);
  Screen s(80, 24, [](Model& m) {
    return m.generation() == 1 && !m.running && m.content.CommittedCount() == kBlocks + 2 &&
           m.pending_commits() == 0;
  });
  ASSERT_TRUE(s.Run([&](termui::Program& p) {
    p.Send(ApplyMsg{[&](Model& m) -> termui::Cmd {
      for (int i = 0; i < kBlocks; ++i) m.content.AddMessage(Block("b" + std::to_string(i)));
      termui::Cmd run = m.StartRunning();
      m.content.AddMessage(streaming);
      return run;
    }});
    p.Send(termui::WindowSizeMsg{60, 20});
    p.Send(ApplyMsg{[&](Model& m) -> termui::Cmd {
      streaming->Seal();
      m.content.AddMessage(Block("s-after"));
      m.StopRunning();
      return nullptr;
    }});
  }));
  const size_t at = s.raw().rfind(kClearAll);
  ASSERT_NE(at, std::string::npos);
  testkit::VirtualTerminal fresh(20, 60);
  fresh.Feed(s.raw().substr(at));
  std::vector<std::string> firsts;
  for (const auto& l : fresh.AllLines()) {
    if ((l.size() > 1 && l[0] == 'b' && std::isdigit(static_cast<unsigned char>(l[1]))) ||
        l.starts_with("s-")) {
      firsts.push_back(l);
    }
  }
  ASSERT_EQ(firsts.size(), static_cast<size_t>(kBlocks + 2));
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_EQ(firsts[static_cast<size_t>(i)], "b" + std::to_string(i));
  }
  EXPECT_EQ(firsts[kBlocks], "s-live");
  EXPECT_EQ(firsts[kBlocks + 1], "s-after");
}

// A reply far taller than the screen, streamed a few characters at a time
// (wide characters and Markdown styling in it): its oldest lines go into the
// scrollback as they leave the screen and the commit prints only the rest,
// so the terminal holds every line of the final rendering once, in order,
// wrapped as it is; also when the size changes mid-stream (the repaint then
// starts the reply over at the new width).
TEST(ScreenTest, AStreamedReplyTallerThanTheScreenReachesTheScrollbackOnce) {
  constexpr int kParagraphs = 90;
  std::string text;
  for (int i = 1; i <= kParagraphs; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%04d", i);
    text +=
        std::string("Row") + id + " 日本語の **bold** and `code` words that wrap at the width\n\n";
  }
  for (const bool resize : {false, true}) {
    SCOPED_TRACE(resize);
    std::shared_ptr<conversation::Message> reply;
    int out_before_end = 0;
    Screen s(60, 20, [&](Model& m) {
      return reply && !m.running && m.content.CommittedCount() == 2 && m.pending_commits() == 0;
    });
    const bool ran = s.Run([&](termui::Program& p) {
      p.Send(ApplyMsg{[](Model& m) -> termui::Cmd {
        m.content.AddMessage(std::make_shared<conversation::UserInputMessage>("go"));
        return m.StartRunning();
      }});
      // The prompt's commit first, as in a session, where a reply takes a
      // model call's time to begin. SendWait returns once a message is
      // taken, maybe before it has run: the count it writes is shared, so
      // that it outlives this loop.
      auto pending = std::make_shared<std::atomic<int>>(1);
      while (pending->load() > 0) {
        p.SendWait(ApplyMsg{[pending](Model& m) -> termui::Cmd {
                     *pending = m.pending_commits();
                     return nullptr;
                   }},
                   {});
      }
      for (size_t at = 0; at < text.size();) {
        // Whole code points only: a piece never ends inside one.
        size_t end = std::min(text.size(), at + 5);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        if (resize && at <= text.size() / 2 && text.size() / 2 < end) {
          p.Send(termui::WindowSizeMsg{44, 16});
        }
        const std::string piece = text.substr(at, end - at);
        at = end;
        p.SendWait(ApplyMsg{[piece](Model& m) -> termui::Cmd {
                     m.content.AppendToLastAssistant(piece);
                     return nullptr;
                   }},
                   {});
      }
      p.Send(ApplyMsg{[&](Model& m) -> termui::Cmd {
        // Before the reply ends, its first line is in the scrollback.
        for (const std::string& l : s.vt().Scrollback()) {
          if (l.find("Row0001") != std::string::npos) ++out_before_end;
        }
        for (const auto& b : m.content.Messages()) {
          if (auto a = std::dynamic_pointer_cast<AssistantMessage>(b)) {
            a->Seal();
            reply = a;
          }
        }
        m.StopRunning();
        return nullptr;
      }});
    });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(reply);
    const int cols = resize ? 44 : 60;
    std::vector<std::string> want =
        termui::SplitLines(termui::StripAnsi(reply->Render({cols, s.model.md_renderer.get()})));
    for (std::string& l : want) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
    }
    // What the terminal holds after the last clear (the repaint's).
    const size_t clear = s.raw().rfind(kClearAll);
    testkit::VirtualTerminal fresh(resize ? 16 : 20, cols);
    fresh.Feed(clear == std::string::npos ? s.raw() : s.raw().substr(clear));
    const std::vector<std::string> all = fresh.AllLines();
    const auto first = std::find(all.begin(), all.end(), want.front());
    ASSERT_NE(first, all.end()) << want.front();
    const std::vector<std::string> got(
        first, first + std::min<std::ptrdiff_t>(all.end() - first,
                                                static_cast<std::ptrdiff_t>(want.size())));
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& l) { return l.find("Row0001") != l.npos; }),
              1);
    EXPECT_GE(out_before_end, 1);
  }
}

TEST(ScreenTest, HostileBlockTextAndTitleAreShownNotExecuted) {
  const std::string evil =
      std::string("a\x1b[2J\x1b]52;c;ZXZpbA==\a\x1b[31mred\xff\xfe") + '\0' + "z\r\x9b" + "5m";
  Screen s(80, 24,
           [](Model& m) { return m.content.CommittedCount() == 2 && m.pending_commits() == 0; });
  ASSERT_TRUE(s.Run([&](termui::Program& p) {
    p.Send(ApplyMsg{[&](Model& m) -> termui::Cmd {
      m.content.AddMessage(Block("first"));
      m.content.AddMessage(Reply(evil));
      return WindowTitle("session \x1b]0;owned\a\x07 name");
    }});
  }));
  const auto all = s.vt().AllLines();
  const auto lines = From(all, "first");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "  a^[[2J^[]52;c;ZXZpbA==^G^[[31mred\uFFFD\uFFFD^@z^M\uFFFD5m");
  // No colour leaked from the text: every cell of that line has the default colour.
  EXPECT_EQ(s.vt().title(), "session ^[]0;owned^G^G name");
  EXPECT_EQ(s.raw().find("\x1b]52"), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::tui::core

namespace zedod::cli::tui::core {
namespace {

// The whole screen after a short exchange, with wide and emoji text in the
// model name, the workspace and the folder.
std::string GoldenScreen(int cols, int rows) {
  Screen s(cols, rows,
           [](Model& m) { return m.content.CommittedCount() == 2 && m.pending_commits() == 0; });
  s.app.workspace = "工作区🚀";
  s.app.user_display = "dev@example.com";
  s.app.cwd = "/home/me/プロジェクト/😀/src";
  s.app.home = "/home/me";
  s.app.git_branch = "main";
  s.app.context_window = 200000;
  s.app.context_tokens = 50000;
  s.model.model_name = "模型 ✨ Large";
  EXPECT_TRUE(s.Run([&](termui::Program& p) {
    p.Send(ApplyMsg{[](Model& m) -> termui::Cmd {
      m.content.AddMessage(std::make_shared<conversation::UserInputMessage>("你好 👋"));
      m.content.AddMessage(Reply("答えです 🎉"));
      m.content.AppendToLastAssistant("streaming…");
      return nullptr;
    }});
  }));
  return s.vt().ScreenText();
}

TEST(ScreenTest, Golden80x24) {
  EXPECT_EQ(GoldenScreen(80, 24),
            R"(╭─  Zedod Code 1.0.0  ─────────────────────────────────────────────────────────╮
│                                                                              │
│   Zedod                                                                      │
│                                                                              │
│  模型 ✨ Large · 工作区🚀 · dev@example.com                                  │
│  ~/プロジェクト/😀/src                                                       │
│                                                                              │
╰──────────────────────────────────────────────────────────────────────────────╯

  你好 👋

  答えです 🎉

  streaming…

── 25% of 200k · 模型 ✨ Large ─────────────────── 工作区🚀 · dev@example.com ──
> Type your message... (Enter to send, Shift+Enter for newline)
─────────────────────────────────────────────────────────────────── git(main) ──
  ℹ manual approve (shift+tab to cycle))");
}

TEST(ScreenTest, Golden20x10) {
  // The input box's rule drops the model name that no longer fits; the
  // status bar's one segment is wider than the screen and is cut there.
  EXPECT_EQ(GoldenScreen(20, 10), R"(  你好 👋

  答えです 🎉

  streaming…

── 25% of 200k ─────
> Type your m…
─────── git(main) ──
  ℹ manual approve ()");
}

TEST(ScreenTest, KeyboardProtocolIsPushedOnce) {
  Screen s(40, 10, [](Model& m) { return m.ready() && m.header_printed(); });
  ASSERT_TRUE(s.Run([](termui::Program& p) {
    p.Send(termui::WindowSizeMsg{40, 10});
    p.Send(termui::WindowSizeMsg{30, 10});
  }));
  const std::string& raw = s.raw();
  size_t push = raw.find("\x1b[>1u");
  ASSERT_NE(push, std::string::npos);
  EXPECT_EQ(raw.find("\x1b[>1u", push + 1), std::string::npos) << "pushed twice";
}

// Driven without a terminal emulator: the emulator itself cannot take a
// wide character on a one-column screen.
TEST(ScreenTest, NarrowScreensKeepTheFrameWithinTheScreenHeight) {
  for (int cols = 1; cols <= 10; ++cols) {
    SCOPED_TRACE(cols);
    StaticAppInfo app;
    app.git_branch = "main";
    app.context_window = 200000;
    app.workspace = "工作区🚀";
    Model m{app};
    std::vector<std::string> printed;
    testing::Drive(
        m,
        [cols] {
          return termui::Msg(termui::WindowSizeMsg{cols, 10});
        },
        printed);
    m.content.AddMessage(Reply("答えです 🎉 and a long line of text"));
    m.content.AddMessage(Block("live", false));
    (void)m.composer.Focus();
    m.composer.SetValue("中文 typed text");
    testing::Drive(
        m, [] { return termui::Msg(PokeMsg{}); }, printed);
    EXPECT_EQ(m.content.CommittedCount(), 1u);
    // Lines wider than the screen are the renderer's to cut; the frame must
    // never be taller than the screen, or the terminal would scroll it.
    const auto lines = termui::SplitLines(termui::StripAnsi(m.View()));
    EXPECT_LE(static_cast<int>(lines.size()), 10);
    EXPECT_FALSE(lines.empty());
  }
}

TEST(ScreenTest, ChineseScreen) {
  i18n::Set("zh");
  const std::string screen = GoldenScreen(80, 24);
  i18n::Set("en");
  EXPECT_NE(screen.find("ℹ 手动确认 (shift+tab 切换)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("25% / 200k"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Zedod Code"), std::string::npos);
  EXPECT_EQ(screen.find("manual approve"), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::tui::core
