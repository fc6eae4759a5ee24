// The interactive session end to end: the real zedod in a pseudo-terminal,
// a temporary home and git project, the fake gateway answering the model's
// requests. A prompt streams, a Bash call is allowed at its prompt, the turn
// goes on; Esc stops a stream; Ctrl+C twice quits with the resume hint and
// the terminal put back; a later start resumes the same log; outside text
// never acts on the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::Chunk;
using fakegateway::Response;
using testkit::PtyTerminal;
using testkit::VirtualTerminal;
using namespace std::chrono_literals;

constexpr std::string_view kKittyPush = "\x1b[>1u";
constexpr std::string_view kKittyPop = "\x1b[<u";
constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";

// The scrollback and screen from the first line holding `from` to the last
// line with text, with the run's varying parts named: the temporary
// folders, the session id, durations; trailing blanks dropped.
std::string NormalisedScreen(const Harness& h, const VirtualTerminal& vt, std::string_view from) {
  std::vector<std::string> lines = vt.AllLines();
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string text;
  bool started = false;
  for (const std::string& line : lines) {
    // The resume hint after the session wraps where the binary's path
    // (whose length differs between checkouts) ends; the quit checks it.
    if (line.starts_with("To resume this session:")) break;
    started = started || line.find(from) != std::string::npos;
    if (started) text += line + "\n";
  }
  text = ReplaceAll(std::move(text), h.project(), "@PROJECT@");
  text = ReplaceAll(std::move(text), ZedodBinary(), "@ZEDOD@");
  static const std::regex kRoot("/tmp/zedod-e2e-[A-Za-z0-9]{6}");
  static const std::regex kSession(
      "[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}");
  static const std::regex kSeconds("[0-9]+(\\.[0-9]+)?m?s\\b");
  text = std::regex_replace(text, kRoot, "@ROOT@");
  text = std::regex_replace(text, kSession, "@SESSION@");
  text = std::regex_replace(text, kSeconds, "@TIME@");
  // The spinner's frame (a braille pattern, U+2800 to U+28FF) depends on
  // the moment.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xe2 && i + 2 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xfc) == 0xa0) {
      out += "@SPIN@";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where `needle` first appears among `lines`, from `from` on; -1 when not.
int LineOf(const std::vector<std::string>& lines, std::string_view needle, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  return -1;
}

// The one session log of the project.
std::string SessionLog(const Harness& h) {
  const auto files = h.SessionFiles();
  return files.size() == 1 ? Slurp(files[0]) : std::string();
}

// Waits until the session log holds `text`: the turn that wrote it has
// ended (a quit sent while it still ran would cancel it instead). False
// after half a minute.
bool WaitForLogged(const Harness& h, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (SessionLog(h).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string SessionIdOf(const Harness& h) {
  const auto files = h.SessionFiles();
  if (files.size() != 1) return "";
  return std::filesystem::path(files[0]).stem().string();
}

// The session started: the header is on screen.
void ExpectStarted(PtyTerminal& t) { ASSERT_TRUE(ScreenShows(t, "Zedod Code")) << TerminalText(t); }

// Quits, and checks what every way out must leave behind: status 0, the
// resume hint, the terminal's modes as before, the keyboard protocol popped.
void ExpectCleanQuit(const Harness& h, PtyTerminal& t) {
  EXPECT_EQ(QuitWithCtrlC(t), 0) << TerminalText(t);
  const std::string& raw = t.raw_log();
  EXPECT_EQ(t.TtyState(), t.initial_tty_state());
  EXPECT_GE(CountOf(raw, kKittyPop), CountOf(raw, kKittyPush));
  EXPECT_GT(raw.rfind(kKittyPop), raw.find(kKittyPush));
  EXPECT_GT(raw.rfind(kBracketedPasteOff), raw.rfind(kBracketedPasteOn));
  const std::string id = SessionIdOf(h);
  EXPECT_NE(raw.find("To resume this session:"), std::string::npos) << raw;
  if (!id.empty()) {
    EXPECT_NE(raw.find("--resume " + id), std::string::npos) << raw;
  }
}

class InteractiveE2E : public ::testing::Test {
 protected:
  Harness h_;
};

// A prompt whose answer calls Bash (allowed at its prompt), shows the
// output, then text: the screen at two widths, the scrollback in the order
// the blocks were committed, and the log holding what the screen showed.
TEST_F(InteractiveE2E, PromptBashPermissionOutputThenText) {
  for (int cols : {80, 40}) {
    SCOPED_TRACE(cols);
    Harness h;
    // Asked at the prompt, not by the auto-mode classifier.
    std::filesystem::create_directories(h.home() + "/.zedod");
    std::ofstream(h.home() + "/.zedod/settings.json")
        << R"({"permissions": {"defaultMode": "default"}})";
    h.gateway().Enqueue(Response::Sse(
        ToolUsesStream("b", {ToolUse{"Bash", R"j({"command":"echo from-bash-$((6*7))"})j"}}), 64));
    h.gateway().Enqueue(Response::Sse(TextStream(), 16));
    auto t = StartInTerminal(h, {.cols = cols});
    ASSERT_TRUE(t);
    ExpectStarted(*t);
    ASSERT_TRUE(TypeLine(*t, "run the echo")) << TerminalText(*t);
    // A command too complex for the rules is offered no rule to save; the
    // answers take keys once highlighted.
    ASSERT_TRUE(ScreenShows(*t, "› Allow once")) << TerminalText(*t);
    EXPECT_EQ(t->term().ScreenText().find("Allow for this project"), std::string::npos)
        << TerminalText(*t);
    t->Write("\r");  // the first choice: yes
    ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
    ASSERT_TRUE(h.gateway().WaitForRequests(2, 30s));

    // Scrollback and screen read together hold the blocks in the order they
    // were committed (waited for: a frame may be half drawn when read).
    const bool in_order = t->WaitFor([](const VirtualTerminal& vt) {
      const std::vector<std::string> lines = vt.AllLines();
      const int prompt = LineOf(lines, "run the echo");
      const int call = prompt < 0 ? -1 : LineOf(lines, "Bash(echo", prompt + 1);
      const int output = call < 0 ? -1 : LineOf(lines, "from-bash-42", call + 1);
      return output >= 0 && LineOf(lines, "Hello there!", output + 1) > output;
    });
    EXPECT_TRUE(in_order) << TerminalText(*t);
    const std::string log = SessionLog(h);
    for (std::string_view shown : {"run the echo", "from-bash-42", "Hello there!"}) {
      EXPECT_NE(log.find(shown), std::string::npos) << shown;
    }
    ExpectCleanQuit(h, *t);
    // The screen as the session left it, the hint below.
    ExpectGolden("interactive_bash_" + std::to_string(cols) + "x24.screen",
                 NormalisedScreen(h, t->term(), "run the echo"));
  }
}

// Signed in through the account API with one workspace: the session picks
// it, and the model calls go through the gateway path with its id.
// The credit feed's wait still running does not keep Ctrl+C twice from
// quitting.
TEST_F(InteractiveE2E, AccountWithOneWorkspaceIsPicked) {
  StoreLogin(h_);
  h_.gateway().SetHandler(AccountAPI([](const fakegateway::RecordedRequest& r) {
    if (r.path.starts_with("/code/api/v1/messages")) return Response::Sse(TextStream(), 0);
    return Response::Error(404, "no");
  }));
  auto t = StartInTerminal(h_, {.anthropic = false});
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  // Keys typed while the workspace panel is open are the panel's: wait for
  // the choice to be made.
  ASSERT_TRUE(ScreenShows(*t, "Solo")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "hello")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  // The turn's model call (side calls may have gone out before the choice).
  bool sent = false;
  for (const auto& r : h_.gateway().Requests()) {
    if (!r.path.starts_with("/code/api/v1/messages") ||
        r.body.find("\"hello\"") == std::string::npos) {
      continue;
    }
    sent = true;
    EXPECT_EQ(r.Header("X-Workspace-ID"), "7") << r.target;
    EXPECT_EQ(r.Header("Authorization"), "Bearer access-e2e");
  }
  EXPECT_TRUE(sent);
  ExpectCleanQuit(h_, *t);
}

// Text sent while a tool runs is shown pending and reaches the model as an
// interjection in the next request of the same turn.
TEST_F(InteractiveE2E, TypingDuringATurnReachesTheNextRequest) {
  std::filesystem::create_directories(h_.home() + "/.zedod");
  std::ofstream(h_.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": ["Bash"]}})";
  // The tool waits until the test lets it end.
  const std::string gate = h_.home() + "/go";
  const std::string wait_script = h_.home() + "/wait.sh";
  std::ofstream(wait_script) << "while [ ! -e " << gate
                             << " ]; do sleep 0.05; done\necho released\n";
  h_.gateway().Enqueue(Response::Sse(
      ToolUsesStream("w", {ToolUse{"Bash", "{\"command\":\"sh " + wait_script + "\"}"}}), 0));
  h_.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto t = StartInTerminal(h_, {});
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  ASSERT_TRUE(TypeLine(*t, "wait for it")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Bash(sh ")) << TerminalText(*t);
  t->Write("also mention zebras");
  ASSERT_TRUE(ScreenShows(*t, "> also mention zebras")) << TerminalText(*t);
  t->Write("\r");
  // Sent: the input box is empty again and the line waits, shown pending.
  ASSERT_TRUE(ScreenShows(*t, "> Type your message")) << TerminalText(*t);
  EXPECT_TRUE(ScreenShows(*t, "also mention zebras")) << TerminalText(*t);
  std::ofstream(gate) << "";
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  const auto requests = h_.gateway().Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.find("also mention zebras"), std::string::npos);
  EXPECT_NE(requests[1].body.find("also mention zebras"), std::string::npos);
  EXPECT_NE(requests[1].body.find("released"), std::string::npos);
  ExpectCleanQuit(h_, *t);
}

// Auto mode, the settings' default: the classifier model (at the same
// gateway) blocks the first Bash call and allows the second; what it was
// given holds the user's words and the command.
TEST_F(InteractiveE2E, AutoModeAsksTheClassifier) {
  const std::string first = h_.home() + "/first-ran";
  const std::string second = h_.home() + "/second-ran";
  struct Script {
    std::mutex mu;
    int main_calls = 0;
    int classifier_calls = 0;
    std::vector<std::string> classifier_bodies;
  };
  auto script = std::make_shared<Script>();
  h_.gateway().SetHandler([=](const fakegateway::RecordedRequest& r) {
    std::lock_guard lock(script->mu);
    // The classifier's requests carry the conversation as a transcript.
    if (r.body.find("\\u003ctranscript\\u003e") != std::string::npos) {
      script->classifier_bodies.push_back(r.body);
      const bool block = ++script->classifier_calls <= 2;  // both stages confirm the block
      return Response::Sse(
          TextPiecesStream(
              {block ? "<block>yes</block><reason>not asked for</reason>" : "<block>no</block>"}),
          0);
    }
    switch (++script->main_calls) {
      case 1:
        return Response::Sse(
            ToolUsesStream("x", {ToolUse{"Bash", "{\"command\":\"touch " + first + "\"}"}}), 0);
      case 2:
        return Response::Sse(
            ToolUsesStream("y", {ToolUse{"Bash", "{\"command\":\"touch " + second + "\"}"}}), 0);
      default:
        return Response::Sse(TextStream(), 0);
    }
  });
  auto t = StartInTerminal(h_, {});
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  ASSERT_TRUE(TypeLine(*t, "make the marker files")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("Hello there!", 60s)) << TerminalText(*t);
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
  std::lock_guard lock(script->mu);
  ASSERT_EQ(script->classifier_bodies.size(), 3u)
      << (script->classifier_bodies.empty() ? "" : script->classifier_bodies[0].substr(0, 400))
      << "\n"
      << TerminalText(*t);
  EXPECT_NE(script->classifier_bodies[0].find("make the marker files"), std::string::npos);
  EXPECT_NE(script->classifier_bodies[0].find("first-ran"), std::string::npos);
  EXPECT_NE(script->classifier_bodies[2].find("second-ran"), std::string::npos);
  ExpectCleanQuit(h_, *t);
}

// Esc stops a streaming answer: "Interrupted." on screen and the model call
// given up on the gateway's side. One Ctrl+C then a key does not quit.
TEST_F(InteractiveE2E, EscInterruptsAndOneCtrlCDoesNotQuit) {
  // The text block's first delta, then nothing until the client leaves.
  const std::string body = TextPiecesStream({"partial answer"});
  Response stream =
      Response::Sse(
          std::vector<Chunk>{Chunk{body.substr(0, body.find("event: content_block_stop"))}})
          .Hang();
  h_.gateway().Enqueue(std::move(stream));
  auto t = StartInTerminal(h_, {});
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  ASSERT_TRUE(TypeLine(*t, "tell me a story")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("partial answer")) << TerminalText(*t);
  t->Write("\x1b");
  ASSERT_TRUE(t->WaitForText("Interrupted.")) << TerminalText(*t);
  EXPECT_TRUE(h_.gateway().WaitForIdle(30s));

  t->Write("\x03");
  ASSERT_TRUE(ScreenShows(*t, "again to exit")) << TerminalText(*t);
  t->Write("z");
  ASSERT_TRUE(ScreenShows(*t, "z")) << TerminalText(*t);
  EXPECT_FALSE(t->WaitExit(200ms).has_value());
  ExpectCleanQuit(h_, *t);
}

// A termination signal ends the session through its own way out: the
// terminal put back, the keyboard protocol popped, the hint printed, and the
// status names the signal.
TEST_F(InteractiveE2E, TerminationSignalEndsTheSessionCleanly) {
  auto t = StartInTerminal(h_, {});
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  WaitSignalHandled(t->pid(), SIGTERM);
  t->Kill(SIGTERM);
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + SIGTERM) << *st;
  const std::string& raw = t->raw_log();
  EXPECT_EQ(t->TtyState(), t->initial_tty_state());
  EXPECT_GT(raw.rfind(kKittyPop), raw.find(kKittyPush));
  EXPECT_NE(raw.find("To resume this session:"), std::string::npos);
}

// --continue and --resume <id> show the stored conversation again, and the
// next prompt goes on in the same log, also when it is typed while the
// resumed run is still looking for work left.
TEST_F(InteractiveE2E, ContinueAndResumeGoOnInTheSameLog) {
  // Each prompt's answer names it; side calls of the session get none.
  h_.gateway().SetHandler([](const fakegateway::RecordedRequest& r) {
    // The newest question of the conversation that has no answer yet.
    const std::pair<std::string_view, std::string_view> turns[] = {
        {"question 3", "answer number 3"},
        {"question 2", "answer number 2"},
        {"first question", "first answer"}};
    for (const auto& [question, answer] : turns) {
      if (r.body.find(question) != std::string::npos && r.body.find(answer) == std::string::npos) {
        return Response::Sse(TextPiecesStream({std::string(answer)}), 0);
      }
    }
    return Response::Error(404, "no");
  });
  {
    auto t = StartInTerminal(h_, {});
    ASSERT_TRUE(t);
    ExpectStarted(*t);
    ASSERT_TRUE(TypeLine(*t, "first question")) << TerminalText(*t);
    ASSERT_TRUE(t->WaitForText("first answer")) << TerminalText(*t);
    ASSERT_TRUE(WaitForLogged(h_, "first answer"));
    ExpectCleanQuit(h_, *t);
  }
  const std::string id = SessionIdOf(h_);
  ASSERT_FALSE(id.empty());
  int turn = 2;
  std::string last_answer = "first answer";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--continue"}, std::vector<std::string>{"--resume", id}}) {
    SCOPED_TRACE(args[0]);
    const std::string answer = "answer number " + std::to_string(turn);
    auto t = StartInTerminal(h_, {.args = args});
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->WaitForText("first question")) << TerminalText(*t);
    ASSERT_TRUE(t->WaitForText(last_answer)) << TerminalText(*t);
    ASSERT_TRUE(TypeLine(*t, "question " + std::to_string(turn))) << TerminalText(*t);
    ASSERT_TRUE(t->WaitForText(answer)) << TerminalText(*t) << [&] {
      std::string seen;
      for (const auto& r : h_.gateway().Requests()) {
        seen +=
            r.path + " " + std::to_string(r.body.size()) + " q" +
            std::to_string(r.body.find("question " + std::to_string(turn)) != std::string::npos) +
            "\n";
      }
      return seen;
    }();
    ASSERT_TRUE(WaitForLogged(h_, answer)) << SessionLog(h_);
    ExpectCleanQuit(h_, *t);
    ASSERT_EQ(h_.SessionFiles().size(), 1u);
    const std::string log = SessionLog(h_);
    EXPECT_NE(log.find("first question"), std::string::npos);
    EXPECT_NE(log.find(answer), std::string::npos) << log;
    // The model saw the earlier exchange.
    const auto requests = h_.gateway().Requests();
    EXPECT_NE(requests.back().body.find("first answer"), std::string::npos);
    last_answer = answer;
    ++turn;
  }
}

// Model text and tool output carrying terminal commands appear as text: the
// window title stays, the screen is not cleared, nothing reaches the
// clipboard; invalid UTF-8, 10,000 lines of output, CJK and emoji, and a
// resize while the answer streams.
TEST_F(InteractiveE2E, HostileTextStaysTextAtAnyWidth) {
  // The user's own settings allow Bash, so no prompt interrupts.
  std::filesystem::create_directories(h_.home() + "/.zedod");
  std::ofstream(h_.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": ["Bash"]}})";
  h_.gateway().Enqueue(Response::Sse(
      ToolUsesStream(
          "h",
          {ToolUse{
              "Bash",
              R"({"command":"printf 'tool\\033]0;tooltitle\\007 \\033[2J \\377\\376 end\\n'; seq 1 10000"})"}}),
      64));
  Response text =
      Response::Sse(TextPiecesStream({"model\x1b]0;pwned\x07", " \x1b[2J", " \x1b]52;c;aGk=\x07",
                                      " 漢字かな 🎉👍🏽 done"}),
                    0);
  h_.gateway().Enqueue(std::move(text));
  auto t = StartInTerminal(h_, {.cols = 10});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor([](const VirtualTerminal& vt) { return !vt.ScreenText().empty(); }));
  ASSERT_TRUE(TypeLine(*t, "go")) << TerminalText(*t);
  t->Resize(24, 5);
  t->Resize(24, 1);
  t->Resize(24, 60);
  ASSERT_TRUE(t->WaitForText("done", 60s)) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("^[]0;pwned^G")) << TerminalText(*t);
  const std::string all = TerminalText(*t);
  EXPECT_NE(all.find("^[[2J"), std::string::npos) << all;
  EXPECT_NE(all.find("^[]52;c;aGk=^G"), std::string::npos) << all;
  EXPECT_NE(all.find("漢字"), std::string::npos) << all;
  // The tool ran: its output's escapes are text too, invalid bytes replaced.
  EXPECT_NE(all.find("^[]0;tooltitle^G"), std::string::npos) << all;
  EXPECT_NE(all.find("\xef\xbf\xbd"), std::string::npos) << all;
  EXPECT_NE(SessionLog(h_).find("10000"), std::string::npos);
  EXPECT_EQ(t->term().title().find("pwned"), std::string::npos) << t->term().title();
  EXPECT_EQ(t->term().title().find("tooltitle"), std::string::npos) << t->term().title();
  // Nothing outside wrote an escape of its own.
  const std::string& raw = t->raw_log();
  EXPECT_EQ(raw.find("\x1b]0;pwned"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b]52;"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b]0;tooltitle"), std::string::npos);
  EXPECT_EQ(raw.find("\xff\xfe"), std::string::npos);
  ExpectCleanQuit(h_, *t);
}

}  // namespace
}  // namespace zedod::e2e
