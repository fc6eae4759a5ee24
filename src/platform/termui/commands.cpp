#include "platform/termui/commands.h"

#include <algorithm>

#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

std::vector<Cmd> NonEmpty(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  return cmds;
}

}  // namespace

Cmd Batch(std::vector<Cmd> cmds) {
  cmds = NonEmpty(std::move(cmds));
  if (cmds.empty()) return nullptr;
  if (cmds.size() == 1) return cmds.front();
  return [cmds = std::move(cmds)] { return Msg(BatchMsg{cmds}); };
}

Cmd Sequence(std::vector<Cmd> cmds) {
  cmds = NonEmpty(std::move(cmds));
  if (cmds.empty()) return nullptr;
  return [cmds = std::move(cmds)] { return Msg(SequenceMsg{cmds}); };
}

Cmd Tick(std::chrono::nanoseconds d,
         std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  return [d, fn = std::move(fn)] { return Msg(TickMsg{d, fn}); };
}

Cmd Println(std::string text) {
  return [text = std::move(text)] { return Msg(PrintMsg{text}); };
}

Cmd ClearScreen() {
  return [] { return Msg(ClearScreenMsg{}); };
}

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

std::string WindowTitleSequence(std::string_view title) {
  std::string clean = Sanitize(title);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  std::replace(clean.begin(), clean.end(), '\t', ' ');
  return "\x1b]0;" + clean + "\a";
}

Cmd SetWindowTitle(std::string title) {
  return [seq = WindowTitleSequence(title)] { return Msg(RawWriteMsg{seq}); };
}

Cmd RawWrite(std::string bytes) {
  return [bytes = std::move(bytes)] { return Msg(RawWriteMsg{bytes}); };
}

Cmd PushTerminalMode(std::string enter, std::string exit) {
  return [enter = std::move(enter), exit = std::move(exit)] {
    return Msg(TerminalModeMsg{enter, exit});
  };
}

}  // namespace zedod::platform::termui
