// Test helpers: runs a model's commands synchronously, in the order the
// toolkit's program would, collecting what they print.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/tui/conversation/message.h"
#include "cli/tui/core/model.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core::testing {

// A block that prints its text as is (no Markdown), finished once sealed:
// for tests of the commit and the layout, whose fixtures are plain lines.
class PlainBlock final : public conversation::Message {
 public:
  explicit PlainBlock(std::string text, bool sealed = true)
      : text_(std::move(text)), sealed_(sealed) {}
  void Seal() { sealed_ = true; }
  bool IsComplete() const override { return sealed_; }
  conversation::MessageKind Kind() const override { return conversation::MessageKind::kAssistant; }
  std::string Render(const conversation::RenderContext&) override { return text_; }

 private:
  std::string text_;
  bool sealed_;
};

// Runs `cmd`, handing model messages to `m` and running what Update returns;
// printed texts go to `out`, raw writes and screen clears as "<raw>" and
// "<clear>". Timers are dropped.
inline void Drive(Model& m, const platform::termui::Cmd& cmd, std::vector<std::string>& out) {
  namespace termui = platform::termui;
  if (!cmd) return;
  const termui::Msg msg = cmd();
  if (!msg) return;
  if (const auto* s = msg.As<termui::SequenceMsg>()) {
    for (const auto& c : s->cmds) Drive(m, c, out);
  } else if (const auto* b = msg.As<termui::BatchMsg>()) {
    for (const auto& c : b->cmds) Drive(m, c, out);
  } else if (const auto* p = msg.As<termui::PrintMsg>()) {
    out.push_back(p->text);
  } else if (msg.Is<termui::RawWriteMsg>()) {
    out.push_back("<raw>");
  } else if (msg.Is<termui::ClearScreenMsg>()) {
    out.push_back("<clear>");
  } else if (!msg.Is<termui::TickMsg>()) {
    Drive(m, m.Update(msg), out);
  }
}

// The steps of a Sequence command, for running them one at a time.
inline std::vector<platform::termui::Cmd> Steps(const platform::termui::Cmd& cmd) {
  const auto msg = cmd();
  const auto* s = msg.As<platform::termui::SequenceMsg>();
  return s == nullptr ? std::vector<platform::termui::Cmd>{cmd} : s->cmds;
}

}  // namespace zedod::cli::tui::core::testing
