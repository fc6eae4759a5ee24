/*
 * Builds the commands: each factory wraps its values in a small function object, and calling that
 * object copies the values into the matching message. Calls are const, so a command can be run
 * more than once. IsBuiltinCommand recognises the objects by their exact type, which means a new
 * command needs its struct here and an entry there.
 */
#include "platform/termui/commands.h"

#include <algorithm>

#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

// Calling an empty std::function throws, so empty commands are removed before they are wrapped.
std::vector<Cmd> NonEmpty(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  return cmds;
}

// The built-in commands as named function objects, so the program can tell
// them apart from the model's own and run them at once.
struct BatchCmd {
  std::vector<Cmd> cmds;
  Msg operator()() const { return BatchMsg{cmds}; }
};
struct SequenceCmd {
  std::vector<Cmd> cmds;
  Msg operator()() const { return SequenceMsg{cmds}; }
};
struct TickCmd {
  std::chrono::nanoseconds d;
  std::function<Msg(std::chrono::steady_clock::time_point)> fn;
  Msg operator()() const { return TickMsg{d, fn}; }
};
struct PrintCmd {
  std::string text;
  Msg operator()() const { return PrintMsg{text}; }
};
struct ClearScreenCmd {
  Msg operator()() const { return ClearScreenMsg{}; }
};
struct QuitCmd {
  Msg operator()() const { return QuitMsg{}; }
};
struct RawWriteCmd {
  std::string bytes;
  Msg operator()() const { return RawWriteMsg{bytes}; }
};
struct TerminalModeCmd {
  std::string enter;
  std::string exit;
  Msg operator()() const { return TerminalModeMsg{enter, exit}; }
};
struct ExecProcessCmd {
  std::vector<std::string> argv;
  std::function<Msg(std::optional<base::Error>)> done;
  Msg operator()() const { return ExecProcessMsg{argv, done}; }
};

}  // namespace

// target() matches only the exact stored type and gives null for an empty command, so nullptr is
// not built in.
bool IsBuiltinCommand(const Cmd& cmd) {
  return cmd.target<BatchCmd>() != nullptr || cmd.target<SequenceCmd>() != nullptr ||
         cmd.target<TickCmd>() != nullptr || cmd.target<PrintCmd>() != nullptr ||
         cmd.target<ClearScreenCmd>() != nullptr || cmd.target<QuitCmd>() != nullptr ||
         cmd.target<RawWriteCmd>() != nullptr || cmd.target<TerminalModeCmd>() != nullptr ||
         cmd.target<ExecProcessCmd>() != nullptr;
}

Cmd Batch(std::vector<Cmd> cmds) {
  cmds = NonEmpty(std::move(cmds));
  if (cmds.empty()) return nullptr;
  // A single command comes back unwrapped: Batch({nullptr, Quit()}) is the quit command itself,
  // and a lone model command is not reported as built in.
  if (cmds.size() == 1) return cmds.front();
  return BatchCmd{std::move(cmds)};
}

Cmd Sequence(std::vector<Cmd> cmds) {
  cmds = NonEmpty(std::move(cmds));
  if (cmds.empty()) return nullptr;
  // Unlike in Batch, a single command stays wrapped here.
  return SequenceCmd{std::move(cmds)};
}

Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  return TickCmd{d, std::move(fn)};
}

Cmd Println(std::string text) { return PrintCmd{std::move(text)}; }

Cmd ClearScreen() { return ClearScreenCmd{}; }

Cmd Quit() { return QuitCmd{}; }

std::string WindowTitleSequence(std::string_view title) {
  std::string clean = Sanitize(title);
  // Line feeds and tabs still present after Sanitize become spaces, keeping the title on one line
  // before BEL closes the sequence.
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  std::replace(clean.begin(), clean.end(), '\t', ' ');
  return "\x1b]0;" + clean + "\a";
}

// The title is sanitised when the command is built, not when it runs.
Cmd SetWindowTitle(std::string title) { return RawWriteCmd{WindowTitleSequence(title)}; }

Cmd RawWrite(std::string bytes) { return RawWriteCmd{std::move(bytes)}; }

Cmd PushTerminalMode(std::string enter, std::string exit) {
  return TerminalModeCmd{std::move(enter), std::move(exit)};
}

}  // namespace zedod::platform::termui

namespace zedod::platform::termui {

Cmd ExecProcess(std::vector<std::string> argv,
                std::function<Msg(std::optional<base::Error>)> done) {
  return ExecProcessCmd{std::move(argv), std::move(done)};
}

}  // namespace zedod::platform::termui
