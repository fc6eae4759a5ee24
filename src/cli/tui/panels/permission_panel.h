// PermissionPanel: the amber question whether one tool call may run, opened
// by the prompts (prompts.cpp) for the permission request at the head of the
// checker's queue. Five answers (this session, this project, all projects,
// once, deny); Enter closes the panel and runs the highlighted answer's
// callback, Esc (and Ctrl+C, delivered as Esc) denies. A command taller
// than its rows scrolls with Shift+↑/↓, and a hint says so whenever any of
// it is hidden; where the rows are too few to show the reason apart, the
// reason scrolls under the command.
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

#include "cli/tui/core/scroll.h"
#include "cli/tui/panel/panel.h"
#include "permission/types.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

// The answers' callbacks; each returns the command of its answer (none, or
// the one that brings the next queued request). `dismiss` closes the panel.
// An answer without a callback is not offered: the prompts leave out the
// three that save a rule when the rule would change nothing.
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

class PermissionPanel final : public panel::Panel, public panel::HeldAnswersPanel {
 public:
  // The answers in list order (those offered keep it).
  enum Answer { kSession = 0, kProject = 1, kGlobal = 2, kOnce = 3, kDeny = 4 };

  PermissionPanel(std::string_view cwd, PermissionAnswers answers, permission::Request req);

  // Keys only; Enter and Esc answer (dismiss first), Shift+↑/↓ scroll the
  // command as last drawn, arrows and Tab move. Pastes answer nothing.
  termui::Cmd Update(const termui::Msg& msg) override;
  // Accent rule and title, the command (the one flexible block), file and
  // reason, the five answers and the key hints; amber, no border. Rows too
  // few for the command beside the reason: the reason scrolls under the
  // command and the blank line above the keys gives its row to them.
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  // The command block's lines for `rows` rows of `width` columns, windowed
  // by the scroll state (which this updates). Whenever lines are hidden a
  // hint in `hint` says how many and how to scroll to them: on a row of its
  // own under them, or, with one row, in its short form on that row, the
  // lines then wrapped narrower to leave it room so that scrolling still
  // shows every character. `with_reason`: the reason scrolls under the
  // command (the panel has too few rows to show it apart). No lines without
  // a command (or a reason to scroll).
  std::vector<std::string> RenderCommand(int width, int rows,
                                         const termui::Style& hint = termui::Style(),
                                         bool with_reason = false);
  // The number of wrapped command lines at `width`.
  int CommandLineCount(int width);
  // The metadata block's lines (the file, wrapped under its label, and the
  // reason), unstyled; none when `with_reason` is false, both then
  // scrolling under the command.
  std::vector<std::string> MetadataLines(int width, bool with_reason = true) const;
  // "<tool>: <description>", displayable.
  std::string Title() const;

  // Held answers take no key (the prompts hold them while the panel is
  // new on the screen) and show no highlight.
  void SetAnswersHeld(bool held) override { answers_held_ = held; }
  bool AnswersHeld() const override { return answers_held_; }

  const permission::Request& Request() const { return req_; }
  int Choice() const { return choice_; }
  // The labels of the answers offered, and which answers they are.
  const std::vector<std::string>& Options() const { return opts_; }
  const std::vector<Answer>& Offered() const { return offered_; }
  const std::string& RelFilePath() const { return rel_file_path_; }
  const ScrollState& CmdScroll() const { return cmd_scroll_; }

 private:
  // The wrapped lines that scroll at `width`: the command's, and with
  // `with_reason` a blank line and the reason's after them. `bare`: for a
  // row too narrow for the labels beside the text, each label is the start
  // of its text and no line is indented.
  struct Wrapped {
    int width = -1;
    bool with_reason = false;
    bool bare = false;
    int command_lines = 0;
    std::vector<std::string> lines;
  };
  // Valid until the next call.
  const Wrapped& Scrolled(int width, bool with_reason, bool bare = false);
  // The reason's lines under its label; none without a reason.
  std::vector<std::string> ReasonLines(int width) const;
  // The file's lines under its label; none without a file.
  std::vector<std::string> FileLines(int width) const;
  // The label before the command's first line.
  std::string CommandLabel() const;
  // Whether a window of one row at `width` shows the lines bare.
  bool OneRowBare(int width) const;
  // The width at which lines are wrapped for a window of one row, leaving
  // room for the short hint beside them.
  int OneRowWrapWidth(int width, bool with_reason);

  permission::Request req_;
  int choice_ = 0;
  bool answers_held_ = false;
  std::vector<std::string> opts_;
  std::vector<Answer> offered_;
  std::string rel_file_path_;
  PermissionAnswers answers_;
  ScrollState cmd_scroll_;
  // The command, or what the call sends or changes (permission_details.h),
  // under the label of `command_label_key_`.
  bool has_command_ = false;
  std::string command_label_key_ = "permission.command";
  std::string command_;  // displayable
  std::string file_;     // the relative file path, displayable
  std::string reason_;   // displayable, trimmed
  // The lines wrapped at the last widths asked for (a frame asks at the
  // offered width and at the panel's, with and without the reason, and a
  // window of one row at narrower ones): the wrap of a long command is the
  // costly part of a frame, and widths rarely change.
  Wrapped wrapped_[6];
};

// The panel for `req`, with its description localized and its file path
// made relative to `cwd`.
std::shared_ptr<PermissionPanel> NewPermissionPanel(std::string_view cwd,
                                                    PermissionAnswers answers,
                                                    permission::Request req);

}  // namespace zedod::cli::tui::core
