// The session panels of the real zedod against the loopback gateway: the
// rewind picker over three turns that wrote and edited files (its screen at
// two sizes against golden captures, then code only, conversation only,
// both, and "current"); the resume picker over sessions of earlier runs,
// and the one asked for at start, which Esc ends; side questions answered
// while a turn streams, forked into a new session, cleared, and cancelled
// while they wait.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "golden.h"
#include "harness.h"
#include "terminal_run.h"
#include "testkit/tmux.h"

namespace zedod::e2e {
namespace session_panels_e2e {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::Tmux;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kUpKey = "\x1b[A";
constexpr std::string_view kRightKey = "\x1b[C";

// Answers each request from the script of the prompt given last in its
// body (the turn it belongs to), in order; a session-naming request, and
// a prompt whose script has run out, get a plain text.
class PromptScript {
 public:
  void Add(std::string prompt, std::vector<Response> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) scripts_[prompt].push_back(std::move(r));
  }
  fakegateway::FakeGateway::Handler Handler() {
    return [this](const RecordedRequest& r) {
      if (r.body.find("kebab-case") != std::string::npos) {
        return Response::Sse(TextPiecesStream({"named"}), 0);
      }
      std::lock_guard lock(mu_);
      size_t best = 0;
      std::vector<Response>* chosen = nullptr;
      for (auto& [prompt, replies] : scripts_) {
        const size_t at = r.body.rfind(prompt);
        if (at != std::string::npos && (chosen == nullptr || at > best)) {
          best = at;
          chosen = &replies;
        }
      }
      if (chosen == nullptr || chosen->empty()) {
        return Response::Sse(TextPiecesStream({"ok"}), 0);
      }
      Response next = std::move(chosen->front());
      chosen->erase(chosen->begin());
      return next;
    };
  }

 private:
  std::mutex mu_;  // guards scripts_
  std::map<std::string, std::vector<Response>> scripts_;
};

Response Calls(std::string_view id, std::string tool, std::string input) {
  return Response::Sse(ToolUsesStream(id, {ToolUse{std::move(tool), std::move(input)}}), 64);
}
Response Said(std::string text) { return Response::Sse(TextPiecesStream({std::move(text)}), 0); }

std::unique_ptr<Tmux> StartPanelsInTmux(Harness& h, int rows, int cols,
                                        std::vector<std::string> args = {}) {
  return StartZedodInTmux(h, {.args = std::move(args), .rows = rows, .cols = cols});
}

void AllowFileEdits(const Harness& h) {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": ["Write", "Edit"]}})";
}

std::string PaneOf(Tmux& t) { return t.CaptureScreen().value_or(""); }

// The tidied screen once it holds `text` and two reads in a row agree.
std::string SettledPane(Tmux& t, std::string_view text) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    std::string now = TidyPane(PaneOf(t));
    if (now == last && now.find(text) != std::string::npos) return now;
    last = std::move(now);
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

TEST(InteractiveSessionPanelsE2E, RewindRestoresCodeConversationOrBoth) {
  Harness h;
  AllowFileEdits(h);
  const std::string a = h.project() + "/a.txt";
  const std::string b = h.project() + "/b.txt";
  PromptScript script;
  script.Add("make-a",
             {Calls("w1", "Write", R"({"file_path":")" + a + R"(","content":"one\ntwo\n"})"),
              Said("done-1")});
  script.Add("edit-a",
             {Calls("e1", "Edit",
                    R"({"file_path":")" + a + R"(","old_string":"two","new_string":"2\n3"})"),
              Said("done-2")});
  script.Add("make-b",
             {Calls("w2", "Write", R"({"file_path":")" + b + R"(","content":"x\ny\nz\n"})"),
              Said("done-3")});
  h.gateway().SetHandler(script.Handler());
  auto t = StartPanelsInTmux(h, 24, 80);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("> ", 60s)) << PaneOf(*t);
  for (const auto& [prompt, done] :
       {std::pair{"make-a", "done-1"}, {"edit-a", "done-2"}, {"make-b", "done-3"}}) {
    ASSERT_TRUE(TypeLine(*t, prompt)) << PaneOf(*t);
    ASSERT_TRUE(t->WaitForText(done, 60s)) << PaneOf(*t);
  }
  ASSERT_EQ(h.ReadProjectFile("a.txt"), "one\n2\n3\n");

  // The picker: three checkpoints oldest first with their changes, then
  // "current", highlighted.
  ASSERT_TRUE(TypeLine(*t, "/rewind")) << PaneOf(*t);
  std::string screen = SettledPane(*t, "Enter confirm");
  EXPECT_NE(screen.find("make-a  (just now)\n    a.txt +2 -0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("edit-a  (just now)\n    a.txt +2 -1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("› current  (return to current input)"), std::string::npos) << screen;
  ExpectGolden("rewind_80x24.txt", screen);
  // Opened in a small terminal, the window is sized for it.
  ASSERT_TRUE(t->SendBytes("\x1b").has_value());
  ASSERT_TRUE(PollUntil([&] { return PaneOf(*t).find("Enter confirm") == std::string::npos; }));
  ASSERT_TRUE(t->Resize(14, 40).has_value());
  ASSERT_TRUE(TypeLine(*t, "/rewind")) << PaneOf(*t);
  ExpectGolden("rewind_40x14.txt", SettledPane(*t, "Enter confirm"));
  ASSERT_TRUE(t->SendBytes("\x1b").has_value());
  ASSERT_TRUE(PollUntil([&] { return PaneOf(*t).find("Enter confirm") == std::string::npos; }));
  ASSERT_TRUE(t->Resize(24, 80).has_value());

  // Enter on "current" changes nothing.
  ASSERT_TRUE(TypeLine(*t, "/rewind")) << PaneOf(*t);
  ASSERT_TRUE(t->WaitForText("Enter confirm", 60s));
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(PollUntil([&] { return PaneOf(*t).find("Enter confirm") == std::string::npos; }));
  EXPECT_EQ(h.ReadProjectFile("a.txt"), "one\n2\n3\n");

  // Code only, to before "edit-a": the file comes back byte for byte, the
  // conversation stays.
  ASSERT_TRUE(TypeLine(*t, "/rewind")) << PaneOf(*t);
  ASSERT_TRUE(t->WaitForText("Enter confirm", 60s));
  ASSERT_TRUE(t->SendBytes(std::string(kUpKey) + std::string(kUpKey)).has_value());
  ASSERT_TRUE(t->WaitForText("› edit-a", 60s)) << PaneOf(*t);
  ASSERT_TRUE(t->SendBytes(kRightKey).has_value());
  ASSERT_TRUE(t->WaitForText("← Code only →", 60s)) << PaneOf(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(PollUntil([&] { return h.ReadProjectFile("a.txt") == "one\ntwo\n"; }))
      << h.ReadProjectFile("a.txt");
  // b.txt was written after that checkpoint.
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(b); }));
  screen = TidyPane(t->Capture().value_or(""));
  EXPECT_NE(screen.find("done-3"), std::string::npos) << screen;

  // Conversation only, to before "make-b": the files stay, the prompt is
  // back in the input box.
  ASSERT_TRUE(t->SendBytes("\x15").has_value());  // an empty box first
  ASSERT_TRUE(TypeLine(*t, "/rewind")) << PaneOf(*t);
  ASSERT_TRUE(t->WaitForText("Enter confirm", 60s));
  ASSERT_TRUE(t->SendBytes(kUpKey).has_value());
  ASSERT_TRUE(t->WaitForText("› make-b", 60s)) << PaneOf(*t);
  ASSERT_TRUE(t->SendBytes(std::string(kRightKey) + std::string(kRightKey)).has_value());
  ASSERT_TRUE(t->WaitForText("← Conversation only →", 60s)) << PaneOf(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("> make-b", 60s)) << PaneOf(*t);
  EXPECT_EQ(h.ReadProjectFile("a.txt"), "one\ntwo\n");
  EXPECT_FALSE(fs::exists(b));

  // Both, to before "make-a": a.txt did not exist then.
  ASSERT_TRUE(t->SendBytes("\x15").has_value());
  ASSERT_TRUE(TypeLine(*t, "/rewind")) << PaneOf(*t);
  ASSERT_TRUE(t->WaitForText("Enter confirm", 60s));
  ASSERT_TRUE(t->SendBytes(std::string(kUpKey) + std::string(kUpKey)).has_value());
  ASSERT_TRUE(t->WaitForText("› make-a", 60s)) << PaneOf(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("> make-a", 60s)) << PaneOf(*t);
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(a); })) << h.ReadProjectFile("a.txt");
  EXPECT_EQ(PaneOf(*t).find("done-1"), std::string::npos) << PaneOf(*t);
}

std::string PtyScreen(const testkit::PtyTerminal& t) {
  std::string out;
  for (const std::string& line : t.term().ScreenLines()) out += line + "\n";
  return out;
}

// Answers each prompt with "answer to <prompt>".
fakegateway::FakeGateway::Handler EchoAnswers() {
  return [](const RecordedRequest& r) {
    for (std::string_view p : {"hostile-prompt", "second-prompt", "first-prompt"}) {
      if (r.body.find(p) != std::string::npos) {
        return Response::Sse(TextPiecesStream({"answer to " + std::string(p)}), 0);
      }
    }
    return Response::Sse(TextPiecesStream({"ok"}), 0);
  };
}

TEST(InteractiveSessionPanelsE2E, ResumePicksAStoredSessionAndTheStartPickerQuitsOnEsc) {
  Harness h;
  h.gateway().SetHandler(EchoAnswers());
  for (const std::string prompt :
       {"first-prompt", "second-prompt", "hostile-prompt \x1b]0;pwned\x07\xff 漢字🙂\nnext"}) {
    const RunResult r = h.Run({.args = {"-p", prompt}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The first session was last written three minutes ago.
  ASSERT_EQ(h.SessionFiles().size(), 3u);
  for (const std::string& f : h.SessionFiles()) {
    const std::string path = fs::path(f).is_absolute() ? f : h.SessionsDir() + "/" + f;
    if (Slurp(path).find("answer to first-prompt") != std::string::npos) {
      fs::last_write_time(path, fs::file_time_type::clock::now() - 3min);
    }
  }

  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << PtyScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/resume"));
  ASSERT_TRUE(ScreenShows(*t, "first-prompt  (3m ago)")) << PtyScreen(*t);
  std::string screen = PtyScreen(*t);
  EXPECT_NE(screen.find("Resume session:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("› hostile-prompt ^[]0;pwned^G\uFFFD 漢字🙂 next  (just now)"),
            std::string::npos)
      << screen;
  EXPECT_LT(screen.find("second-prompt  (just now)"), screen.find("first-prompt  (3m ago)"));
  EXPECT_EQ(t->term().title().find("pwned"), std::string::npos);
  // The newest is highlighted; the oldest is two down. Enter replays it.
  t->Write("\x1b[B\x1b[B");
  ASSERT_TRUE(ScreenShows(*t, "› first-prompt")) << PtyScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "answer to first-prompt")) << PtyScreen(*t);
  EXPECT_EQ(PtyScreen(*t).find("Resume session:"), std::string::npos);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);

  // Asked for at start, the picker ends the program on Esc.
  auto start = StartInTerminal(h, {.args = {"--resume"}});
  ASSERT_TRUE(start);
  ASSERT_TRUE(ScreenShows(*start, "Resume session:")) << PtyScreen(*start);
  start->Write("\x1b");
  const auto st = start->WaitExit(60s);
  ASSERT_TRUE(st.has_value()) << PtyScreen(*start);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

// A Markdown side answer with a table and fenced code, sent slowly.
std::string SideAnswer(std::string_view tag) {
  return "| key | value |\n|---|---|\n| " + std::string(tag) +
         " | 漢字🙂 |\n\n```sh\necho side\n```\n\nside-answer-" + std::string(tag);
}

TEST(InteractiveSessionPanelsE2E, SideQuestionsAnswerWhileATurnStreamsThenForkAndClear) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find("kebab-case") != std::string::npos) {
      return Response::Sse(TextPiecesStream({"named"}), 0);
    }
    for (std::string_view tag : {"SIDE-THREE", "SIDE-TWO", "SIDE-ONE"}) {
      if (r.body.find(tag) != std::string::npos) {
        return Response::Sse(TextPiecesStream({SideAnswer(tag)}), 48, 40ms);
      }
    }
    std::vector<std::string> pieces(40, "streaming ");
    pieces.push_back("main-done");
    return Response::Sse(TextPiecesStream(pieces), 64, 60ms);
  });
  auto t = StartInTerminal(h, {.rows = 30, .cols = 80});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << PtyScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "long-turn"));
  ASSERT_TRUE(ScreenShows(*t, "streaming")) << PtyScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/btw SIDE-ONE what?"));
  ASSERT_TRUE(ScreenShows(*t, "side-answer-SIDE-ONE")) << PtyScreen(*t);
  std::string screen = PtyScreen(*t);
  EXPECT_NE(screen.find("echo side"), std::string::npos) << screen;
  EXPECT_NE(screen.find("│ SIDE-ONE"), std::string::npos) << screen;
  // The main turn went on meanwhile and ends on its own.
  ASSERT_TRUE(t->WaitForText("main-done", 60s)) << PtyScreen(*t);
  const size_t before = h.SessionFiles().size();

  // f: a new session holding the side question and its answer.
  ASSERT_TRUE(ScreenShows(*t, "f to fork")) << PtyScreen(*t);
  t->Write("f");
  std::string forked;
  ASSERT_TRUE(t->WaitFor(
      [&](const testkit::VirtualTerminal&) {
        for (const std::string& f : h.SessionFiles()) {
          const std::string path = fs::path(f).is_absolute() ? f : h.SessionsDir() + "/" + f;
          const std::string log = Slurp(path);
          if (h.SessionFiles().size() > before && log.find("SIDE-ONE what?") != std::string::npos &&
              log.find("side-answer-SIDE-ONE") != std::string::npos) {
            forked = path;
            return true;
          }
        }
        return false;
      },
      60s))
      << PtyScreen(*t);

  // x keeps the newest question only.
  ASSERT_TRUE(TypeLine(*t, "/btw SIDE-TWO now?"));
  ASSERT_TRUE(ScreenShows(*t, "side-answer-SIDE-TWO")) << PtyScreen(*t);
  ASSERT_TRUE(ScreenShows(*t, "x to clear")) << PtyScreen(*t);
  t->Write("x");
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find("x to clear") == std::string::npos;
  })) << PtyScreen(*t);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find("side-answer-SIDE-TWO") == std::string::npos;
  })) << PtyScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/btw SIDE-THREE then?"));
  ASSERT_TRUE(ScreenShows(*t, "side-answer-SIDE-THREE")) << PtyScreen(*t);
  const std::vector<std::string> rows = t->term().ScreenLines();
  size_t newest = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].starts_with("/btw SIDE-THREE then?")) newest = i;
  }
  ASSERT_TRUE(newest >= 2 && newest < rows.size()) << PtyScreen(*t);
  EXPECT_TRUE(rows[newest - 1].starts_with("/btw SIDE-TWO now?")) << PtyScreen(*t);
  EXPECT_TRUE(rows[newest - 2].starts_with("───")) << PtyScreen(*t);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find("side-answer-SIDE-THREE") == std::string::npos;
  })) << PtyScreen(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveSessionPanelsE2E, EscWhileASideQuestionWaitsClosesItsConnection) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find("SIDE-WAIT") == std::string::npos) {
      return Response::Sse(TextPiecesStream({"ok"}), 0);
    }
    return Response::Sse(std::vector<fakegateway::Chunk>{}).Hang();
  });
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << PtyScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/btw SIDE-WAIT?"));
  ASSERT_TRUE(ScreenShows(*t, "Answering…")) << PtyScreen(*t);
  ASSERT_TRUE(t->WaitFor(
      [&](const testkit::VirtualTerminal&) {
        for (const auto& r : h.gateway().Requests()) {
          if (r.body.find("SIDE-WAIT") != std::string::npos) return true;
        }
        return false;
      },
      60s));
  // Enter does not close a panel still waiting; Esc does and cancels.
  t->Write("\r");
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find("Answering…") == std::string::npos;
  })) << PtyScreen(*t);
  EXPECT_TRUE(h.gateway().WaitForIdle(30s));
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// A 10,000-line side answer with raw escape sequences, scrolled while the
// terminal is resized: nothing in it reaches the terminal as a sequence,
// and the panel keeps answering keys at every size.
TEST(InteractiveSessionPanelsE2E, AHugeHostileSideAnswerScrollsThroughResizes) {
  Harness h;
  std::string answer =
      "top \x1b]0;pwned\x07 \x1b]8;;http://evil.example/\x07link\x1b]8;;\x07 "
      "\x1b[2J\x1b[31mred\n\n";
  for (int i = 0; i < 10000; ++i) answer += "row " + std::to_string(i) + "\n";
  h.gateway().SetHandler([answer](const RecordedRequest& r) {
    if (r.body.find("SIDE-HUGE") == std::string::npos) {
      return Response::Sse(TextPiecesStream({"ok"}), 0);
    }
    return Response::Sse(TextPiecesStream({answer}), 0);
  });
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << PtyScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/btw SIDE-HUGE?"));
  ASSERT_TRUE(ScreenShows(*t, "more lines below")) << PtyScreen(*t);
  EXPECT_NE(PtyScreen(*t).find("^[]0;pwned^G"), std::string::npos) << PtyScreen(*t);
  const struct { int rows, cols; } sizes[] = {{14, 30}, {6, 10}, {10, 3}, {24, 80}};
  for (const auto& s : sizes) {
    t->Write("\x1b[B\x1b[B");
    t->Resize(s.rows, s.cols);
  }
  ASSERT_TRUE(ScreenShows(*t, "more lines above")) << PtyScreen(*t);
  EXPECT_EQ(t->term().title().find("pwned"), std::string::npos) << t->term().title();
  EXPECT_EQ(t->raw_log().find("\x1b]8;;http://evil"), std::string::npos);
  EXPECT_EQ(t->raw_log().find("\x1b]0;pwned"), std::string::npos);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    return vt.ScreenText().find("more lines above") == std::string::npos;
  })) << PtyScreen(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace session_panels_e2e
}  // namespace zedod::e2e
