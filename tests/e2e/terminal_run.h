// The real zedod in a pseudo-terminal: the program started in a Harness's
// project and home, pointed at its fake gateway, with a screen to read
// (testkit/pty_terminal.h). For the interactive session's end-to-end tests.
//
// One test thread drives a run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
#include "testkit/pty_terminal.h"
#include "testkit/tmux.h"

namespace zedod::e2e {

struct TerminalRunOptions {
  std::vector<std::string> args;
  int rows = 24;
  int cols = 80;
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  // --anthropic with the gateway's URL and a key; false: the account path,
  // with ZEDOD_API_BASE_URL at the gateway and a stored login (StoreLogin).
  bool anthropic = true;
  // Another copy of the program to run; empty: ZedodBinary().
  std::string binary;
};

// Starts zedod in a terminal of the given size; null (with a test failure)
// when it cannot start.
std::unique_ptr<testkit::PtyTerminal> StartInTerminal(Harness& h, TerminalRunOptions options);

// Starts zedod --anthropic against the gateway in tmux (the Harness's project
// and home); `path_prefix` goes in front of PATH. Null (with a test failure)
// when tmux cannot start.
struct TmuxRunOptions {
  std::vector<std::string> args;
  int rows = 24;
  int cols = 80;
  std::vector<std::string> env;  // NAME=value, added before the program
  std::string path_prefix;
};
std::unique_ptr<testkit::Tmux> StartZedodInTmux(Harness& h, TmuxRunOptions options);

// A stored login for the account path: a token that does not expire soon.
void StoreLogin(const Harness& h);

// Answers the account API's user and workspace calls (one workspace, "Solo",
// id 7) and hands every other request to `models`.
fakegateway::FakeGateway::Handler AccountAPI(fakegateway::FakeGateway::Handler models);

// Every line the terminal holds, the scrollback's first, each ended by a
// line feed: for a failure's message.
std::string TerminalText(const testkit::PtyTerminal& t);

// Whether `text` is on the screen (not the scrollback) within the wait.
bool ScreenShows(testkit::PtyTerminal& t, std::string_view text);

// Waits until no turn runs: the status bar shows the idle mode hint, which
// a turn replaces until it has wholly ended (its answer can be on the screen
// before). A slash command typed before then is an interjection, or sees the
// turn's state unfinished.
bool WaitIdle(testkit::PtyTerminal& t);
// The same on a tmux pane's visible screen.
bool WaitIdle(testkit::Tmux& t);

// Types `line` into the input box, waits until the box shows it, and sends
// it with Enter (keys that arrive together may be read as a paste); false
// when the box never showed it. In tmux the wait is for the pane's capture
// (scrollback included, wrapped lines joined) and lasts up to a minute.
bool TypeLine(testkit::PtyTerminal& t, std::string_view line);
bool TypeLine(testkit::Tmux& t, std::string_view line);

// Asks `pred` every 20 ms until it holds; false when it has not within `limit`.
bool PollUntil(const std::function<bool()>& pred,
               std::chrono::seconds limit = std::chrono::seconds(60));

// A tmux capture as the goldens hold it: each line's trailing blanks and the
// trailing empty lines removed, the random part of the run's temporary
// folder named (in as many characters, so a box keeps its shape).
std::string TidyPane(const std::string& capture);

// Quits with Ctrl+C twice (no turn may be running: a press stops a turn
// first) and waits for the end; the exit status (-1 when it did not end).
int QuitWithCtrlC(testkit::PtyTerminal& t);

// An Anthropic stream answering `pieces` as one text block, a text_delta
// each (escaped as JSON: control characters travel as \u escapes).
std::string TextPiecesStream(const std::vector<std::string>& pieces);

// How many times `needle` occurs in `hay`.
std::size_t CountOf(std::string_view hay, std::string_view needle);

}  // namespace zedod::e2e
