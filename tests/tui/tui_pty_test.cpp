// The UI model on a real pseudo-terminal (tui_host.cpp): start-up screen,
// the keyboard protocol's push and pop on every way out, keys reaching the
// input box.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakegateway/fake_gateway.h"
#include "testkit/pty_terminal.h"

namespace {

using zedod::testkit::PtyTerminal;
using zedod::testkit::VirtualTerminal;

// The first sequence pushes a keyboard mode with flag 1 onto the terminal's stack and the second
// pops one entry, so a push left without its pop would keep the changed key encoding on after the
// host has gone.
constexpr std::string_view kPush = "\x1b[>1u";
constexpr std::string_view kPop = "\x1b[<u";

// Each `env` entry is a "NAME=value" string. A failed start is recorded here and gives null, so a
// test must check the pointer before using it.
std::unique_ptr<PtyTerminal> StartHost(int rows = 24, int cols = 80,
                                       std::vector<std::string> env = {}) {
  auto t = PtyTerminal::Start({{TUI_HOST}, rows, cols, env});
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : nullptr;
}

// Waits for the text instead of sampling the screen once. Text that is already on screen matches
// at once, so a step proves something only if its text was absent before.
bool Shows(PtyTerminal& t, std::string_view text) {
  return t.WaitFor(
      [&](const VirtualTerminal& vt) { return vt.ScreenText().find(text) != std::string::npos; });
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Started: the header, the input box and the status bar are on screen and
// the keyboard protocol was pushed once.
void ExpectStarted(PtyTerminal& t) {
  // A failed ASSERT returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(Shows(t, "manual approve"));
  ASSERT_TRUE(Shows(t, "Zedod Code"));
  ASSERT_TRUE(Shows(t, "git(main)"));
  EXPECT_EQ(Count(t.raw_log(), kPush), 1u);
}

TEST(TuiPtyTest, CtrlCTwiceQuitsAndPopsTheKeyboardProtocol) {
  auto t = StartHost();
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  t->Write("\x03");
  // Waiting for the hint makes sure the first press was handled before the second is sent.
  ASSERT_TRUE(Shows(*t, "press ctrl+c again to exit"));
  t->Write("\x03");
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(Count(t->raw_log(), kPop), 1u);
  // With one push and one pop in the log, this comparison proves their order.
  EXPECT_GT(t->raw_log().rfind(kPop), t->raw_log().find(kPush));
  EXPECT_EQ(t->TtyState(), t->initial_tty_state());
}

TEST(TuiPtyTest, SignalsPopTheKeyboardProtocolToo) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto t = StartHost();
    ASSERT_TRUE(t);
    ExpectStarted(*t);
    t->Kill(sig);
    const auto st = t->WaitExit();
    ASSERT_TRUE(st.has_value());
    // The host must still die of the signal itself, not exit with a code, after it has written the
    // pop and restored the terminal settings.
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == sig);
    EXPECT_EQ(Count(t->raw_log(), kPop), 1u);
    EXPECT_GT(t->raw_log().rfind(kPop), t->raw_log().find(kPush));
    EXPECT_EQ(t->TtyState(), t->initial_tty_state());
  }
}

TEST(TuiPtyTest, AltEnterAndCtrlJBreakTheLineAndTheBoxGrows) {
  auto t = StartHost();
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  t->Write("one");
  ASSERT_TRUE(Shows(*t, "> one"));
  t->Write("\x1b\r");  // Alt+Enter
  t->Write("two");
  // The prompt mark directly before "two" shows that a new line began; without the break the box
  // would read "> onetwo".
  ASSERT_TRUE(Shows(*t, "> two"));
  t->Write("\n");  // Ctrl+J
  t->Write("three");
  ASSERT_TRUE(Shows(*t, "three"));
  const auto screen = t->term().ScreenText();
  const size_t one = screen.find("> one");
  const size_t two = screen.find("two");
  const size_t three = screen.find("three");
  ASSERT_NE(one, std::string::npos) << screen;
  EXPECT_LT(one, two);
  // If "two" were missing, its offset would be npos, the largest value: the check above would pass
  // and this one fail.
  EXPECT_LT(two, three);
  // Enter sends the three lines: the box is empty again, so "!" switches
  // it to shell mode.
  t->Write("\r");
  t->Write("!");
  ASSERT_TRUE(Shows(*t, "Enter bash command"));
}

TEST(TuiPtyTest, ALargeBracketedPasteReachesTheBox) {
  auto t = StartHost();
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  std::string paste = "\x1b[200~";
  paste += std::string(1 << 20, 'p');
  // The end marker follows 1,048,576 filler characters, so seeing it in the box shows that the
  // paste was taken in to its last byte.
  paste += "END\x1b[201~";
  t->Write(paste);
  ASSERT_TRUE(Shows(*t, "pppEND"));
  t->Write("\x03\x03");
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

TEST(TuiPtyTest, ChineseTexts) {
  auto t = StartHost(24, 80, {"TUI_HOST_LANGUAGE=zh"});
  ASSERT_TRUE(t);
  // ExpectStarted waits for English status text, so this test waits for the Chinese one instead.
  ASSERT_TRUE(Shows(*t, "手动确认"));
  t->Write("\x03");
  ASSERT_TRUE(Shows(*t, "再按一次 ctrl+c 退出"));
}

// The host's application owns a real agent: a turn started at launch goes to
// the gateway, and its events reach the UI program while the screen stays up.
TEST(TuiPtyTest, TheHostsAgentRunsATurnAgainstTheGateway) {
  // Declared before the terminal, so it is destroyed after it and outlives the host that calls it.
  zedod::fakegateway::FakeGateway gateway;
  gateway.Enqueue(zedod::fakegateway::Response::Sse(
      zedod::fakegateway::WireBody("anthropic-messages/basic_response.txt"), 7));
  char dir_template[] = "/tmp/tui-host-events-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const std::string events = (dir / "events").string();
  auto t = StartHost(24, 80,
                     {"TUI_HOST_GATEWAY=" + gateway.BaseUrl(), "TUI_HOST_PROMPT=say hello",
                      "TUI_HOST_EVENTS=" + events, "TUI_HOST_CWD=" + dir.string()});
  ASSERT_TRUE(t);
  ExpectStarted(*t);
  // Reads the file afresh on each call, and gives an empty string while the host has not created
  // it yet.
  auto read_events = [&] {
    std::ostringstream s;
    s << std::ifstream(events).rdbuf();
    return s.str();
  };
  EXPECT_TRUE(t->WaitFor([&](const VirtualTerminal&) {
    return read_events().find("USAGE_UPDATE") != std::string::npos;
  }));
  // The wait above ends on the last expected event, so the whole list can be compared exactly: an
  // extra, missing or reordered event fails.
  EXPECT_EQ(read_events(),
            "TEXT_MESSAGE_START\nTEXT_MESSAGE_CONTENT\nTEXT_MESSAGE_CONTENT\n"
            "TEXT_MESSAGE_CONTENT\nTEXT_MESSAGE_END\nUSAGE_UPDATE\n");
  ASSERT_EQ(gateway.Requests().size(), 1u);
  EXPECT_NE(gateway.Requests()[0].body.find("say hello"), std::string::npos);
  t->Write("typed");
  ASSERT_TRUE(Shows(*t, "> typed"));
  t->Write("\x03\x03");
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  // Removed only after the host has exited, since it works in this folder and appends its events
  // there.
  std::filesystem::remove_all(dir);
}

}  // namespace
