// PermissionPanel: the amber question whether one tool call may run, opened
// by the prompts (prompts.cpp) for the permission request at the head of the
// checker's queue. Five answers (this session, this project, all projects,
// once, deny); Enter closes the panel and runs the highlighted answer's
// callback, Esc (and Ctrl+C, delivered as Esc) denies. A command taller
// than its rows scrolls with Shift+↑/↓ under a hint line.
//
// Everything from the request reaches the screen in caret form (control
// characters and escape sequences visible, tabs expanded), never raw and
// never dropped, so the command shown is the command that runs.
//
// THREAD-SAFETY: UI thread only; the callbacks run there too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/core/model.h"
#include "cli/tui/core/scroll.h"
#include "cli/tui/panel/panel.h"
#include "permission/types.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

// The answers' callbacks; each returns the command of its answer (none, or
// the one that brings the next queued request). `dismiss` closes the panel.
struct PermissionAnswers {
  std::function<termui::Cmd()> on_allow;
  std::function<termui::Cmd()> on_session;
  std::function<termui::Cmd()> on_project;
  std::function<termui::Cmd()> on_global;
  std::function<termui::Cmd()> on_deny;
  std::function<void()> dismiss;
};

// Outside text as the panel draws it: caret form for controls and escape
// sequences, U+FFFD for invalid UTF-8, tabs expanded to stops of 8 columns;
// line feeds stay.
std::string PermissionDisplayText(std::string_view s);

class PermissionPanel final : public Panel {
 public:
  // The answers in list order.
  enum Answer { kSession = 0, kProject = 1, kGlobal = 2, kOnce = 3, kDeny = 4 };

  PermissionPanel(std::string_view cwd, PermissionAnswers answers, permission::Request req);

  // Keys only; Enter and Esc answer (dismiss first), Shift+↑/↓ scroll the
  // command as last drawn, arrows and Tab move. Pastes answer nothing.
  termui::Cmd Update(const termui::Msg& msg) override;
  // Accent rule and title, the command (the one flexible block), file and
  // reason, the five answers and the key hints; amber, no border.
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  // The command block's lines for `rows` rows of `width` columns, windowed
  // by the scroll state (which this updates), the hint line in `hint`; no
  // lines without a command.
  std::vector<std::string> RenderCommand(int width, int rows,
                                         const termui::Style& hint = termui::Style());
  // The number of wrapped command lines at `width`.
  int CommandLineCount(int width);
  // The metadata block's lines (file, reason), unstyled.
  std::vector<std::string> MetadataLines(int width) const;
  // "<tool>: <description>", displayable.
  std::string Title() const;

  const permission::Request& Request() const { return req_; }
  int Choice() const { return choice_; }
  const std::vector<std::string>& Options() const { return opts_; }
  const std::string& RelFilePath() const { return rel_file_path_; }
  const ScrollState& CmdScroll() const { return cmd_scroll_; }

 private:
  const std::vector<std::string>& WrappedCommand(int width);

  permission::Request req_;
  int choice_ = 0;
  std::vector<std::string> opts_;
  std::string rel_file_path_;
  PermissionAnswers answers_;
  ScrollState cmd_scroll_;
  bool has_command_ = false;
  std::string command_;  // displayable
  std::string reason_;   // displayable, trimmed
  // The command wrapped at the last two widths asked for (a frame asks at
  // the offered width and at the panel's): the wrap of a long command is
  // the costly part of a frame, and widths rarely change.
  struct Wrapped {
    int width = -1;
    std::vector<std::string> lines;
  };
  Wrapped wrapped_[2];
};

// The panel for `req`, with its description localized and its file path
// made relative to `cwd`.
std::shared_ptr<PermissionPanel> NewPermissionPanel(std::string_view cwd,
                                                    PermissionAnswers answers,
                                                    permission::Request req);

}  // namespace zedod::cli::tui::core
