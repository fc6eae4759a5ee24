// Test helpers: runs a model's commands synchronously, in the order the
// toolkit's program would, collecting what they print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/message.h"
#include "cli/tui/core/turn_host.h"
#include "cli/tui/model/model.h"
#include "message/message.h"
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

// The session side, recording what the model asks of it. No agent runs:
// turns end with `result` at once. Knows the skill "review", the plugin
// command "tools:lint" and two plugin commands named "deploy"; a
// notification whose hook type is `blocked_hook` is stopped.
class RecordingHost final : public TurnHost {
 public:
  base::Status RunTurn(std::vector<message::ContentBlock> blocks) override {
    turns.push_back(std::move(blocks));
    if (result) return base::Ok();
    return base::Fail(result.error());
  }
  base::Status RunNextAsyncInput() override {
    ++async_runs;
    return RunTurn({message::TextBlock{.text = "<async input>"}});
  }
  void CancelTurn() override { ++cancels; }
  std::string SendInterject(std::string text, std::vector<message::ContentBlock>) override {
    interjects.push_back(text);
    return "i" + std::to_string(interjects.size());
  }
  void RejectPendingInterjects(std::string_view reason) override { rejects.emplace_back(reason); }
  std::vector<message::Message> Messages() const override { return messages; }
  int64_t TurnCount() const override { return static_cast<int64_t>(turns.size()); }
  bool CreditsExhausted() const override { return credits_exhausted; }
  std::string CreditsPurchaseURL() const override { return "https://acct/workspace/w?tab=credits"; }
  std::string SessionTitle() const override { return title; }
  bool InWorktree() const override { return false; }
  std::optional<SkillInfo> FindSkill(std::string_view name) const override {
    if (name == "review") return SkillInfo{"review", "Review the diff.", "", "Review\n  the diff."};
    return std::nullopt;
  }
  PluginCommandLookup LookupPluginCommand(std::string_view name) const override {
    PluginCommandLookup out;
    if (name == "deploy") {
      out.ambiguous = {{"alpha:deploy", "alpha", "A"}, {"beta:deploy", "beta", "B"}};
    } else if (name == "lint") {
      out.match = PluginCommandInfo{"tools:lint", "tools", "Run the linter.", "Lint\tthe code."};
    }
    return out;
  }
  std::vector<SkillSummary> SkillSummaries() const override { return skill_list; }
  std::vector<PluginCommandSummary> PluginCommandSummaries() const override {
    return plugin_list;
  }
  void Notify(std::string_view t, std::string_view body) override {
    notes.push_back(std::string(t) + "|" + std::string(body));
  }
  bool ShouldNotify(std::string_view hook, std::string_view, std::string_view) override {
    return hook != blocked_hook;
  }
  void RecordUserMessage() override {}
  void RecordRunCompleted() override {}
  void RecordInterruption() override {}

  base::Status result = base::Ok();
  std::vector<std::vector<message::ContentBlock>> turns;
  std::vector<std::string> interjects;
  std::vector<std::string> rejects;
  std::vector<message::Message> messages;
  std::vector<std::string> notes;
  std::vector<SkillSummary> skill_list;  // what the command list offers
  std::vector<PluginCommandSummary> plugin_list;
  bool credits_exhausted = false;
  std::string title;
  std::string blocked_hook;
  int cancels = 0;
  int async_runs = 0;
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

// A UI model driven as the program would drive it: the box focused and the
// screen 80x24 once Start runs, a typed line submitted with Enter, what it
// prints collected. Tests connect their session sides to `m`, then Start.
struct DrivenModel {
  StaticAppInfo app;
  RecordingHost host;
  Model m{app};
  std::vector<std::string> printed;

  DrivenModel() { m.turn_host = &host; }
  void Start() {
    (void)m.composer.Focus();
    Send(platform::termui::WindowSizeMsg{80, 24});
  }
  void Send(platform::termui::Msg msg) {
    Drive(
        m, [msg] { return msg; }, printed);
  }
  void Submit(std::string_view text) {
    m.composer.SetValue(text);
    Send(platform::termui::KeyMsg{.type = platform::termui::KeyType::kEnter});
  }
  // The system blocks' texts, in order.
  std::vector<std::string> SystemTexts() const {
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      if (auto s = std::dynamic_pointer_cast<conversation::SystemMessage>(b)) {
        out.push_back(s->Text());
      }
    }
    return out;
  }
};

}  // namespace zedod::cli::tui::core::testing
