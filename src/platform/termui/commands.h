// The toolkit's built-in commands. Each is a Cmd whose message the program
// acts on itself instead of handing it to Update.
//
// Batch runs its commands concurrently and delivers their messages in any
// order. Sequence runs them one after another: each starts only after the
// previous one's message was delivered (handled by Update, or taken in by
// the program, for a Println: queued above the next frame), so the order of
// text in the scrollback is the order of the sequence. Tick fires once; when
// the message it makes is itself a tick, that one is armed on the timer's
// thread without reaching the UI thread (a poll that found nothing new).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/termui/msg.h"

namespace zedod::platform::termui {

// Concurrent commands; empty ones are dropped. Empty when none is left.
Cmd Batch(std::vector<Cmd> cmds);

// Commands in order, each after the previous one's message was delivered;
// empty ones are skipped. Empty when none is left.
Cmd Sequence(std::vector<Cmd> cmds);

// After `d`, the message `fn` makes of the time it fired.
Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn);

// Prints `text` (one or more lines) above the program, into the scrollback,
// in the same write as the next frame. Sanitised as view text is.
Cmd Println(std::string text);

// Erases the screen and draws the live area again from the top.
Cmd ClearScreen();

// Ends the program: Run returns after the last frame.
Cmd Quit();

// Sets the terminal window's title; the title is sanitised first.
Cmd SetWindowTitle(std::string title);

// Writes `bytes` to the terminal as they are, on their own, between two
// frames. For the escape sequences the UI itself must send; never for
// outside text.
Cmd RawWrite(std::string bytes);

// Writes `enter` now (as RawWrite) and registers `exit` to be written on
// every way out of the program (normal end, error, a fatal signal) and on
// suspend; `enter` is written again on resume. For terminal modes such as
// the kitty keyboard protocol.
Cmd PushTerminalMode(std::string enter, std::string exit);

// Hands the terminal to the program `argv` (searched in PATH) and waits for
// it: the UI stops reading keys, the terminal modes are undone and raw mode
// left, the program runs with the process's standard input, output and
// error; afterwards raw mode and the modes come back and the next frame is
// drawn whole. `done` turns the outcome (the start error, or a failure when
// the program ended other than with status 0) into the message Update gets.
// The UI thread waits meanwhile: nothing is drawn under the program.
Cmd ExecProcess(std::vector<std::string> argv, std::function<Msg(std::optional<base::Error>)> done);

// The messages behind the commands above; Update never sees them.
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};
struct TickMsg {
  std::chrono::nanoseconds delay;
  std::function<Msg(std::chrono::steady_clock::time_point)> fn;
};
struct PrintMsg {
  std::string text;
};
struct ClearScreenMsg {};
struct QuitMsg {};
struct RawWriteMsg {
  std::string bytes;
};
struct TerminalModeMsg {
  std::string enter;
  std::string exit;
};
struct ExecProcessMsg {
  std::vector<std::string> argv;
  std::function<Msg(std::optional<base::Error>)> done;
};

// Whether `cmd` is one of the commands above: they only wrap a value, so the
// program runs them at once instead of on a worker thread.
bool IsBuiltinCommand(const Cmd& cmd);

// The bytes that set the window title: OSC 0 with the sanitised title.
std::string WindowTitleSequence(std::string_view title);

}  // namespace zedod::platform::termui
