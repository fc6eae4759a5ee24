// WorktreeCleanupPanel: the question asked before a session that runs in a
// git worktree of its own ends ("exit", "quit" or a second Ctrl+C): delete
// the worktree or keep it ("Keep" preselected). Enter answers and quits the
// program, Ctrl+C keeps and quits, Esc closes the panel and the session
// goes on. The process acts on the answer after the program has ended.
//
// THREAD-SAFETY: UI thread only; the callbacks run there too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/panel/panel.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

class WorktreeCleanupPanel final : public panel::Panel {
 public:
  WorktreeCleanupPanel(std::string_view path, std::function<void()> on_delete,
                       std::function<void()> on_keep, std::function<void()> dismiss);

  termui::Cmd Update(const termui::Msg& msg) override;
  // The name and the question, the two answers ("Delete" marked danger) and
  // the key hints.
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  // The name line and the question, unstyled.
  std::vector<std::string> BodyLines() const;
  const std::string& WtName() const { return wt_name_; }
  int Choice() const { return choice_; }
  const std::vector<std::string>& Options() const { return opts_; }

 private:
  std::string wt_name_;
  int choice_ = 1;
  std::vector<std::string> opts_;
  std::function<void()> on_delete_;
  std::function<void()> on_keep_;
  std::function<void()> dismiss_;
};

}  // namespace zedod::cli::tui::core
