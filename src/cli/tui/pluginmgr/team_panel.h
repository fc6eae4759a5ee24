// TeamPanel: the panel of "/team-tasks". It shows the session's own team
// task with its actions ("Set task", or "Edit description" and "Mark as
// done"), and the repository's tasks in progress grouped by user, the
// user's own first: a menu of actions on the user's other tasks and a
// read-only view of colleagues' tasks. The table scrolls with Shift+↑↓.
//
// Service calls never run in Update: each action returns a command that
// runs on a toolkit worker, calls the team-task service (and the session's
// intent extractor), then fetches the list again and yields
// PresenceTeamMsg, which the UI model hands back to the open team panel
// (SetTasks, SetError). A list that arrives while the user edits a
// description updates the tasks and leaves the edit open.
//
// Opened by the /team-tasks handler (cmd_team.cpp). THREAD-SAFETY: UI
// thread only; the commands it returns read only what they captured.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/presence/task.h"
#include "cli/tui/core/team_host.h"
#include "cli/tui/panel/focus_ring.h"
#include "cli/tui/panel/panel.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

// One row of the task table.
struct TeamTaskRow {
  std::string name;  // the user's label on a group's first row, else empty
  std::string desc;
  std::string branch;
  std::string ago;
  bool is_mine = false;
  int task_idx = 0;
};

// The column widths of the name, description and branch cells.
struct TeamColumns {
  int name = 0;
  int desc = 0;
  int branch = 0;
  friend bool operator==(const TeamColumns&, const TeamColumns&) = default;
};

// Own tasks first, then by lower-cased name, by e-mail, newest heartbeat
// first (an unparsable heartbeat counts as the earliest). Stable.
std::vector<presence::Task> SortTeamTasks(std::vector<presence::Task> tasks,
                                          std::string_view my_email);
// The table's rows, grouped by e-mail in order of first appearance; their
// texts made safe to draw (termui::SanitizeLine).
std::vector<TeamTaskRow> TeamRows(const std::vector<presence::Task>& tasks,
                                  std::string_view my_email);
TeamColumns TeamColumnWidths(const std::vector<TeamTaskRow>& rows, int width);
// The fetch every action ends with: the repository's tasks in progress.
termui::Msg FetchTeamTasks(const base::Context& ctx, const presence::Client& client,
                           const std::string& repo_url);

class PanelInput;

// The focus ring holds one input, the description editor ("team.edit").
class TeamPanel final : public panel::Panel, public panel::PanelBase {
 public:
  enum class Phase { kMain = 0, kEdit = 1, kActions = 2, kReadOnly = 3 };

  explicit TeamPanel(TeamPanelDeps deps);

  // A fetched list: loading and the error end. From the main list, the menu
  // or the read-only view it returns to the top of the main list; an edit
  // under way stays open.
  void SetTasks(std::vector<presence::Task> tasks);
  // A failed fetch (the text sanitised by the caller); shown until the next
  // list.
  void SetError(std::string text);

  termui::Cmd Update(const termui::Msg& msg) override;
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  bool loading() const { return loading_; }
  Phase phase() const { return phase_; }
  int choice() const { return choice_; }
  int scroll() const { return scroll_; }
  const std::vector<presence::Task>& tasks() const { return tasks_; }
  std::string edit_text() const;
  const std::string& edit_target() const { return edit_target_; }

 private:
  std::string CurrentTaskID() const;
  int TopActions() const { return CurrentTaskID().empty() ? 1 : 2; }
  int SelectableCount() const { return TopActions() + static_cast<int>(rows_.size()); }
  int SelectedRow() const;
  // The task of the row under the cursor.
  const presence::Task* SelectedTask() const;
  bool IsMine(const presence::Task& t) const { return t.user_email == deps_.my_email; }
  void Rebuild();
  void ScrollBy(int delta);
  void EnsureChoiceVisible();
  void RemoveTask(const std::string& id);
  void EnterEdit(std::string text, std::string target);
  termui::Cmd CommitEdit();
  void CancelEdit();
  // A command: `work` on a worker, then the list again.
  termui::Cmd ThenRefetch(std::function<void(const base::Context&)> work) const;

  termui::Cmd MainKey(const termui::KeyMsg& key);
  termui::Cmd ActionKey(const termui::KeyMsg& key);
  termui::Cmd EditUpdate(const termui::Msg& msg);

  std::vector<std::string> SessionLines(const panel::PanelTheme& theme) const;
  std::vector<std::string> ActionLines(const panel::PanelTheme& theme) const;
  std::vector<std::string> ReadOnlyLines() const;
  std::vector<std::string> ListLines(const panel::BlockRenderContext& ctx);

  TeamPanelDeps deps_;
  bool loading_ = true;
  std::vector<presence::Task> tasks_;
  std::vector<TeamTaskRow> rows_;  // rebuilt with tasks_
  std::optional<std::string> err_;
  Phase phase_ = Phase::kMain;
  int choice_ = 0;
  int action_idx_ = 0;
  int scroll_ = 0;
  int viewport_ = 0;
  std::shared_ptr<PanelInput> edit_input_;  // the description being written
  std::string edit_target_;                 // the task whose description it is; "" for a new one
};

}  // namespace zedod::cli::tui::core
