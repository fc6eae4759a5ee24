/*
 * Shows the team's running tasks and lets the user set, edit and complete their own. SetTasks
 * sorts the tasks and derives rows_, whose task_idx values point into tasks_, so each change to
 * tasks_ is followed by Rebuild. Keys go through Update to the handler of the current phase;
 * changes are made to the local list at once, while a returned command does the service work and
 * fetches the list again. Drawing is part of the loop too: ListLines sets viewport_, which
 * scrolling and keeping the cursor in view rely on.
 */
#include "cli/tui/pluginmgr/team_panel.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "cli/i18n/i18n.h"
#include "cli/presence/client.h"
#include "cli/tui/core/images.h"
#include "cli/tui/core/info_host.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panels/panel_input.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace team_detail {

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters fall outside 'A' to 'Z' and
// pass through, so names stay valid text but are not folded beyond ASCII.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An unparsable heartbeat counts as the earliest time.
base::TimePoint Heartbeat(const presence::Task& t) {
  auto parsed = base::ParseRFC3339(t.last_heartbeat);
  return parsed ? *parsed : base::TimePoint::min();
}

// Cuts, then pads to the same width, so that the separators after the cells line up from row to
// row.
std::string Cell(std::string_view text, int width) {
  return termui::PadRight(termui::Truncate(text, width), width);
}

// "  " + mark + " " + label; the mark and label selected or plain.
std::string OptionLine(std::string_view label, bool selected, const panel::OptionStyle& s) {
  const termui::Style& style = selected ? s.selected : s.normal;
  return "  " + style.Render(selected ? s.marker : " ") + " " + style.Render(label);
}

}  // namespace team_detail

// Orders the user's own tasks first, then by name without regard to ASCII case, then by e-mail,
// then by newest heartbeat. The e-mail keeps two people of the same name apart. Tasks equal in all
// four keep their incoming order, as the sort is stable.
std::vector<presence::Task> SortTeamTasks(std::vector<presence::Task> tasks,
                                          std::string_view my_email) {
  if (tasks.size() < 2) return tasks;
  struct Keyed {
    bool mine;
    std::string name;
    base::TimePoint beat;
    presence::Task task;
  };
  // The keys are worked out once per task, so names are not lowered and heartbeats not parsed
  // again at each comparison.
  std::vector<Keyed> keyed;
  keyed.reserve(tasks.size());
  for (presence::Task& t : tasks) {
    const bool mine = t.user_email == my_email;
    std::string name = team_detail::Lower(t.user_name);
    const base::TimePoint beat = team_detail::Heartbeat(t);
    // Name and heartbeat are read from the task above, before it is moved from here.
    keyed.push_back({mine, std::move(name), beat, std::move(t)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.mine != b.mine) return a.mine;
    if (a.name != b.name) return a.name < b.name;
    if (a.task.user_email != b.task.user_email) return a.task.user_email < b.task.user_email;
    // Later times come first, so a task with an unparsable heartbeat, held as the minimum time,
    // ends up last among its owner's tasks.
    return a.beat > b.beat;
  });
  std::vector<presence::Task> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.task));
  return out;
}

// Builds the table's rows, grouped by e-mail, with the name only on the first row of a group. For
// owners a, b, a the rows have task_idx 0, 2, 1: a row's position need not be its task's. The
// indexes hold only for the vector passed in.
std::vector<TeamTaskRow> TeamRows(const std::vector<presence::Task>& tasks,
                                  std::string_view my_email) {
  // Groups in order of their e-mail's first appearance.
  std::vector<std::string> emails;
  for (const presence::Task& t : tasks) {
    // Searching by e-mail keeps one person's tasks in one group even when they carry different
    // user names and were sorted apart.
    if (std::find(emails.begin(), emails.end(), t.user_email) == emails.end()) {
      emails.push_back(t.user_email);
    }
  }
  std::vector<TeamTaskRow> rows;
  rows.reserve(tasks.size());
  for (const std::string& email : emails) {
    bool first = true;
    for (size_t i = 0; i < tasks.size(); ++i) {
      const presence::Task& t = tasks[i];
      if (t.user_email != email) continue;
      TeamTaskRow r;
      r.is_mine = t.user_email == my_email;
      if (first) {
        r.name = r.is_mine ? i18n::T("team.you")
                           : termui::SanitizeLine(t.user_name.empty() ? t.user_email : t.user_name);
      }
      first = false;
      r.desc =
          t.description.empty() ? i18n::T("team.no_task") : termui::SanitizeLine(t.description);
      r.branch = t.branch.empty() ? "-" : termui::SanitizeLine(t.branch);
      // An unparsable heartbeat comes back as it was sent.
      r.ago = termui::SanitizeLine(RelativeTime(t.last_heartbeat));
      r.task_idx = static_cast<int>(i);
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// Fits name, description and branch into the width left by the age column, widths counted in
// terminal columns. Name and branch take their natural width within limits, and the description
// gets the rest. With width 80, an age of 6, name 10, branch 12 and description 50, avail is 61
// and the result is 10, 39, 12, which fills it.
TeamColumns TeamColumnWidths(const std::vector<TeamTaskRow>& rows, int width) {
  int widest_name = 0, widest_desc = 0, widest_branch = 0, widest_age = 0;
  for (const TeamTaskRow& r : rows) {
    widest_name = std::max(widest_name, termui::StringWidth(r.name));
    widest_desc = std::max(widest_desc, termui::StringWidth(r.desc));
    widest_branch = std::max(widest_branch, termui::StringWidth(r.branch));
    widest_age = std::max(widest_age, termui::StringWidth(r.ago));
  }
  // The 13 columns are the fixed parts of a row in ListLines: two spaces, a one-column marker and
  // a space make 4, and three separators of 3 columns make 9. The floor of 24 keeps the sums below
  // workable on very narrow screens.
  const int avail = std::max(width - widest_age - 13, 24);
  int n = std::clamp(widest_name, 8, 18);
  int b = std::clamp(widest_branch, 10, 28);
  int rest = avail - n - b;
  if (rest < 12) {
    // The branch gives way first, if 8 columns remain for it; otherwise the name, if 6 remain.
    // With avail 40, name 18 and branch 28, the branch drops to 10. With avail 30, name 18 and
    // branch 10, the branch would get 0, so the name drops to 8. Either way the description gets
    // 12.
    if (const int b2 = avail - n - 12; b2 >= 8) {
      b = b2;
    } else if (const int n2 = avail - b - 12; n2 >= 6) {
      n = n2;
    }
    rest = avail - n - b;
  }
  int d = widest_desc < 12 ? 12 : std::min(widest_desc, std::max(rest, 12));
  // Applies when neither column could shrink: with avail 26, name 8 and branch 10, the description
  // goes from 12 to 8, and the three add up to 26 again.
  if (n + d + b > avail && avail - n - b >= 8) d = avail - n - b;
  return {n, d, b};
}

// Asks only for tasks in progress, which is why a completed task is gone after the next fetch. A
// failure travels in the message next to an empty list, so the receiver must look at the error
// first.
termui::Msg FetchTeamTasks(const base::Context& ctx, const presence::Client& client,
                           const std::string& repo_url) {
  presence::GetTasksFilter filter;
  filter.repo_url = repo_url;
  filter.status = std::string(presence::kStatusInProgress);
  auto tasks = client.GetTasks(ctx, filter);
  if (!tasks) return PresenceTeamMsg{{}, tasks.error()};
  return PresenceTeamMsg{std::move(*tasks), std::nullopt};
}

// The input's id must be the one EnterEdit passes to FocusOn, and the input has to be registered
// before it can be focused.
TeamPanel::TeamPanel(TeamPanelDeps deps) : deps_(std::move(deps)) {
  edit_input_ = std::make_shared<PanelInput>(PanelInputOptions{
      .id = "team.edit",
      .placeholder = i18n::T("team.edit_placeholder"),
      .focused_color = panel::DefaultPanelTheme("team").palette.accent,
      .images_disabled = true,
  });
  RegisterFocusable(edit_input_);
}

std::string TeamPanel::edit_text() const { return edit_input_->Value(); }

std::string TeamPanel::CurrentTaskID() const {
  return deps_.intent ? deps_.intent->CurrentTaskID() : std::string();
}

void TeamPanel::Rebuild() { rows_ = TeamRows(tasks_, deps_.my_email); }

// Takes a fetched list and clears the loading and error views. Outside an edit the panel goes back
// to the top of the main view, since an open action or read-only view refers to a row that may now
// hold another task.
void TeamPanel::SetTasks(std::vector<presence::Task> tasks) {
  loading_ = false;
  err_.reset();
  tasks_ = SortTeamTasks(std::move(tasks), deps_.my_email);
  Rebuild();
  // An edit can survive a new list because edit_target_ holds a task id, not a row number.
  if (phase_ == Phase::kEdit) {
    // The edit goes on; the cursor stays within the new list.
    choice_ = std::clamp(choice_, 0, std::max(SelectableCount() - 1, 0));
    EnsureChoiceVisible();
    return;
  }
  choice_ = 0;
  scroll_ = 0;
  phase_ = Phase::kMain;
}

// The tasks, the phase and any text being edited are kept behind the error view; the next SetTasks
// removes the error.
void TeamPanel::SetError(std::string text) {
  loading_ = false;
  err_ = std::move(text);
}

// The cursor runs through the session's actions first and the table after them. With 2 actions,
// choice_ 1 gives -1 and choice_ 3 gives row 1.
int TeamPanel::SelectedRow() const {
  const int r = choice_ - TopActions();
  return r >= 0 && r < static_cast<int>(rows_.size()) ? r : -1;
}

// The pointer leads into tasks_ and is good only until that vector changes; copy what is needed
// before calling RemoveTask or SetTasks.
const presence::Task* TeamPanel::SelectedTask() const {
  const int r = SelectedRow();
  if (r < 0) return nullptr;
  const int idx = rows_[r].task_idx;
  return idx >= 0 && idx < static_cast<int>(tasks_.size()) ? &tasks_[idx] : nullptr;
}

// Moves the view and leaves the cursor where it is, even if its row goes out of sight. With 10
// rows and a viewport of 4 the furthest start is 6, so the last page stays full. A viewport of 0
// means there is nothing to scroll.
void TeamPanel::ScrollBy(int delta) {
  if (viewport_ <= 0) return;
  const int max_start = std::max(static_cast<int>(rows_.size()) - viewport_, 0);
  scroll_ = std::clamp(scroll_ + delta, 0, max_start);
}

// Scrolls just far enough to show the selected row. With scroll_ 0 and a viewport of 4, row 5
// makes scroll_ 2, and rows 2 to 5 are shown. On a session action the view stays put.
void TeamPanel::EnsureChoiceVisible() {
  const int r = SelectedRow();
  if (r < 0 || viewport_ <= 0) return;
  if (r < scroll_) scroll_ = r;
  if (r >= scroll_ + viewport_) scroll_ = r - viewport_ + 1;
}

// An id that is not in the list removes nothing. If the cursor now points past the end it steps
// back by one, which lands on the new last entry when a single row has gone.
void TeamPanel::RemoveTask(const std::string& id) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(),
                         [&](const presence::Task& t) { return t.id == id; });
  if (it != tasks_.end()) tasks_.erase(it);
  Rebuild();
  if (choice_ >= SelectableCount() && choice_ > 0) --choice_;
  EnsureChoiceVisible();
}

// An empty target means the text becomes the session's new task; otherwise it names the task whose
// description is edited. Old text and attachments are cleared first, so nothing of an earlier edit
// shows up when text is empty.
void TeamPanel::EnterEdit(std::string text, std::string target) {
  edit_input_->ClearAttachments();
  edit_input_->ResetBuffer();
  if (!text.empty()) edit_input_->SetValue(text);
  edit_target_ = std::move(target);
  phase_ = Phase::kEdit;
  (void)FocusOn("team.edit");
}

// Also used by CommitEdit to close the input. It hands the focus back to the panel; edit_target_
// stays as it was, and EnterEdit sets it anew each time.
void TeamPanel::CancelEdit() {
  edit_input_->ClearAttachments();
  edit_input_->ResetBuffer();
  FocusPanelSelf();
  phase_ = Phase::kMain;
}

// Wraps a change so that the fetch runs after it in the same command and can see its result.
// Everything is captured by value and the panel itself is not, so the command does not depend on
// the panel still being open. Without a client the work is still done, and an empty message comes
// back.
termui::Cmd TeamPanel::ThenRefetch(std::function<void(const base::Context&)> work) const {
  return [work = std::move(work), ctx = deps_.ctx, client = deps_.client,
          repo = deps_.repo_url]() -> termui::Msg {
    work(ctx);
    if (!client) return {};
    return FetchTeamTasks(ctx, *client, repo);
  };
}

// Blank text leaves the edit open. For an existing task the new description goes into the local
// list first and shows at once; the fetch after the update then replaces it with what the service
// holds. Without a client only the local list changes.
termui::Cmd TeamPanel::CommitEdit() {
  const std::string text(base::TrimSpace(edit_input_->ValueWithExpandedPastes()));
  if (text.empty()) return nullptr;  // the edit stays open
  termui::Cmd cmd;
  if (!edit_target_.empty()) {
    for (presence::Task& t : tasks_) {
      if (t.id == edit_target_) {
        t.description = text;
        break;
      }
    }
    Rebuild();
    if (deps_.client) {
      cmd = ThenRefetch([client = deps_.client, id = edit_target_, text](const base::Context& ctx) {
        presence::UpdateTaskRequest req;
        req.description = text;
        (void)client->UpdateTask(ctx, id, std::move(req));
      });
    }
  } else if (deps_.intent) {
    cmd = ThenRefetch(
        [intent = deps_.intent, text](const base::Context& ctx) { intent->SetIntent(ctx, text); });
  }
  // Comes last because it empties the input; the commands above hold their own copies of the text
  // and the id.
  CancelEdit();
  return cmd;
}

termui::Cmd TeamPanel::EditUpdate(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  // Enter and Esc end the edit; they never reach the text.
  if (key != nullptr && !key->paste && key->type == termui::KeyType::kEnter) return CommitEdit();
  if (key != nullptr && key->type == termui::KeyType::kEsc) {
    CancelEdit();
    return nullptr;
  }
  auto [cmd, routed] = RouteIfComponentFocused(msg);
  return routed ? cmd : nullptr;
}

// Handles the list with the session's actions on top. Moving the cursor also scrolls to it, while
// Shift with Up or Down scrolls alone.
termui::Cmd TeamPanel::MainKey(const termui::KeyMsg& key) {
  switch (key.type) {
    case termui::KeyType::kDown:
    case termui::KeyType::kTab:
      if (choice_ < SelectableCount() - 1) ++choice_;
      EnsureChoiceVisible();
      return nullptr;
    case termui::KeyType::kUp:
    case termui::KeyType::kShiftTab:
      if (choice_ > 0) --choice_;
      EnsureChoiceVisible();
      return nullptr;
    case termui::KeyType::kShiftDown:
      ScrollBy(1);
      return nullptr;
    case termui::KeyType::kShiftUp:
      ScrollBy(-1);
      return nullptr;
    case termui::KeyType::kEsc:
      if (deps_.dismiss) deps_.dismiss();
      return nullptr;
    case termui::KeyType::kEnter:
      break;
    default:
      return nullptr;
  }
  const std::string current = CurrentTaskID();
  if (choice_ < TopActions()) {
    // Without a session task the top action sets one, so the edit starts with empty text and no
    // target.
    if (current.empty()) {
      EnterEdit("", "");
      return nullptr;
    }
    // With a session task, 0 edits its description and the other action marks it done, in the
    // order SessionLines draws them.
    if (choice_ == 0) {
      std::string desc;
      for (const presence::Task& t : tasks_) {
        if (t.id == current) desc = t.description;
      }
      EnterEdit(std::move(desc), current);
      return nullptr;
    }
    termui::Cmd cmd;
    if (deps_.intent) {
      cmd = ThenRefetch(
          [intent = deps_.intent](const base::Context& ctx) { intent->CompleteTask(ctx); });
    }
    // The task leaves the table at once, before the command has run. If the service still reports
    // it in progress, the fetch that follows brings it back.
    RemoveTask(current);
    return cmd;
  }
  const presence::Task* task = SelectedTask();
  if (task == nullptr) return nullptr;
  // One's own task opens the action menu, starting at "mark done"; someone else's can only be
  // looked at.
  if (IsMine(*task)) {
    action_idx_ = 0;
    phase_ = Phase::kActions;
  } else {
    phase_ = Phase::kReadOnly;
  }
  return nullptr;
}

// Works on the menu of one's own task, with 0 for marking it done and 1 for editing it, as
// ActionLines draws them. The table cursor does not move meanwhile, so SelectedTask still finds
// the task the menu was opened for.
termui::Cmd TeamPanel::ActionKey(const termui::KeyMsg& key) {
  switch (key.type) {
    case termui::KeyType::kDown:
    case termui::KeyType::kTab:
      if (action_idx_ == 0) ++action_idx_;
      return nullptr;
    case termui::KeyType::kUp:
    case termui::KeyType::kShiftTab:
      if (action_idx_ > 0) --action_idx_;
      return nullptr;
    case termui::KeyType::kShiftDown:
      ScrollBy(1);
      return nullptr;
    case termui::KeyType::kShiftUp:
      ScrollBy(-1);
      return nullptr;
    case termui::KeyType::kEsc:
      phase_ = Phase::kMain;
      return nullptr;
    case termui::KeyType::kEnter:
      break;
    default:
      return nullptr;
  }
  const presence::Task* task = SelectedTask();
  if (task == nullptr || !IsMine(*task)) {
    phase_ = Phase::kMain;
    return nullptr;
  }
  if (action_idx_ == 1) {
    EnterEdit(task->description, task->id);
    return nullptr;
  }
  // A copy is needed: RemoveTask erases the element task points to, and the command uses the id
  // later still.
  const std::string id = task->id;
  termui::Cmd cmd;
  if (deps_.client) {
    // The list is fetched again after the patch: a patch that failed
    // brings the task back instead of hiding it.
    cmd = ThenRefetch([client = deps_.client, id](const base::Context& ctx) {
      presence::UpdateTaskRequest req;
      req.status = std::string(presence::kStatusCompleted);
      (void)client->UpdateTask(ctx, id, std::move(req));
    });
  }
  // The session forgets the task only if it is the one being completed; finishing another of the
  // user's tasks leaves the session's own in place.
  if (deps_.intent && deps_.intent->CurrentTaskID() == id) deps_.intent->ClearCurrentTask(id);
  RemoveTask(id);
  phase_ = Phase::kMain;
  return cmd;
}

termui::Cmd TeamPanel::Update(const termui::Msg& msg) {
  // The input's images are off: it drops the picture.
  if (msg.Is<ClipboardImageMsg>()) return edit_input_->Update(msg);
  const auto* key = msg.As<termui::KeyMsg>();
  // Messages other than keys matter only to the input, so they are passed on during an edit and
  // dropped while the loading or error view covers it.
  if (key == nullptr)
    return phase_ == Phase::kEdit && !loading_ && !err_ ? EditUpdate(msg) : nullptr;
  // Behind the loading and error views only Esc acts: it closes the panel.
  if (loading_ || err_) {
    if (key->type == termui::KeyType::kEsc && !key->paste && deps_.dismiss) deps_.dismiss();
    return nullptr;
  }
  // Has to come before the paste check below, or pasted text would never reach the input.
  if (phase_ == Phase::kEdit) return EditUpdate(msg);
  if (key->paste) return nullptr;
  switch (phase_) {
    case Phase::kMain:
      return MainKey(*key);
    case Phase::kActions:
      return ActionKey(*key);
    case Phase::kReadOnly:
      if (key->type == termui::KeyType::kEnter || key->type == termui::KeyType::kEsc) {
        phase_ = Phase::kMain;
      } else if (key->type == termui::KeyType::kShiftDown) {
        ScrollBy(1);
      } else if (key->type == termui::KeyType::kShiftUp) {
        ScrollBy(-1);
      }
      return nullptr;
    case Phase::kEdit:
      break;
  }
  return nullptr;
}

// Looks up the session's task by id at each call, so a changed id or description shows without any
// notice. A task that is not in the list, or has no text, gets the "no description" wording.
std::vector<std::string> TeamPanel::SessionLines(const panel::PanelTheme& theme) const {
  const panel::OptionStyle& s = theme.options;
  const std::string current = CurrentTaskID();
  // The cursor is marked here only in the main view; in the action menu it would appear beside the
  // menu's own marker.
  const bool main = phase_ == Phase::kMain;
  std::vector<std::string> out;
  if (current.empty()) {
    out = panel::PanelTextLines(i18n::T("team.no_session_task"));
    out.push_back(team_detail::OptionLine(i18n::T("team.set_task"), main && choice_ == 0, s));
    return out;
  }
  std::string desc;
  for (const presence::Task& t : tasks_) {
    if (t.id == current) desc = t.description;
  }
  if (desc.empty()) desc = i18n::T("team.no_description");
  out = panel::PanelTextLines(i18n::T("team.session_task", termui::SanitizeLine(desc)));
  out.push_back(team_detail::OptionLine(i18n::T("team.edit_desc"), main && choice_ == 0, s));
  out.push_back(team_detail::OptionLine(i18n::T("team.mark_done"), main && choice_ == 1, s));
  return out;
}

// Checks the selection and the owner again and gives no lines if they do not fit, so the menu is
// never drawn for someone else's task.
std::vector<std::string> TeamPanel::ActionLines(const panel::PanelTheme& theme) const {
  const presence::Task* task = SelectedTask();
  if (task == nullptr || !IsMine(*task)) return {};
  const std::string desc =
      task->description.empty() ? i18n::T("team.no_task") : termui::SanitizeLine(task->description);
  std::vector<std::string> out = panel::PanelTextLines(i18n::T("team.task_label", desc));
  out.push_back(
      team_detail::OptionLine(i18n::T("team.mark_done"), action_idx_ == 0, theme.options));
  out.push_back(
      team_detail::OptionLine(i18n::T("team.edit_desc"), action_idx_ == 1, theme.options));
  return out;
}

std::vector<std::string> TeamPanel::ReadOnlyLines() const {
  const presence::Task* task = SelectedTask();
  if (task == nullptr) return {};
  const std::string desc =
      task->description.empty() ? i18n::T("team.no_task") : termui::SanitizeLine(task->description);
  std::vector<std::string> out = panel::PanelTextLines(i18n::T("team.task_label", desc));
  out.push_back(
      i18n::T("team.owner",
              termui::SanitizeLine(task->user_name.empty() ? task->user_email : task->user_name)));
  out.push_back(
      i18n::T("team.branch", task->branch.empty() ? "-" : termui::SanitizeLine(task->branch)));
  // A task without a status counts as active, the same as one in progress; other statuses are
  // shown as sent, made fit for one line.
  const bool active = task->status.empty() || task->status == presence::kStatusInProgress;
  out.push_back(i18n::T(
      "team.status", active ? i18n::T("team.status_active") : termui::SanitizeLine(task->status)));
  return out;
}

// Not const, because drawing settles the scroll state: it stores how many rows fit and pulls
// scroll_ back into range after the list has shrunk or the screen has grown. With height 10 and a
// header of 2 lines, 8 rows are visible, and 20 tasks allow scroll_ up to 12.
std::vector<std::string> TeamPanel::ListLines(const panel::BlockRenderContext& ctx) {
  const panel::PanelTheme& theme = *ctx.theme;
  std::vector<std::string> out;
  for (const std::string& l :
       panel::PanelTextLines(i18n::T("team.list_header", static_cast<int>(tasks_.size())))) {
    // Blank lines are left unstyled, so that no colour codes are put on an empty row.
    out.push_back(base::TrimSpace(l).empty() ? l : theme.panel_accent.Render(l));
  }
  const int header = static_cast<int>(out.size());
  if (rows_.empty()) {
    viewport_ = 0;
    for (const std::string& l : panel::PanelTextLines(i18n::T("team.no_active_tasks"))) {
      out.push_back(base::TrimSpace(l).empty() ? l : theme.text_primary.Render(l));
    }
    return out;
  }
  viewport_ = std::max(ctx.height - header, 0);
  if (viewport_ == 0) return out;
  const int total = static_cast<int>(rows_.size());
  scroll_ = std::clamp(scroll_, 0, std::max(total - viewport_, 0));
  // Measured over all rows, not just the visible ones, so the columns do not jump while scrolling.
  const TeamColumns cols = TeamColumnWidths(rows_, ctx.width);
  const int selected = SelectedRow();
  const panel::OptionStyle& s = theme.options;
  for (int i = scroll_; i < std::min(total, scroll_ + viewport_); ++i) {
    const TeamTaskRow& r = rows_[i];
    const bool sel = i == selected;
    const termui::Style& style = sel ? s.selected : s.normal;
    out.push_back("  " + style.Render(sel ? s.marker : " ") + " " +
                  style.Render(team_detail::Cell(r.name, cols.name)) + " · " +
                  style.Render(team_detail::Cell(r.desc, cols.desc)) + " · " +
                  theme.text_secondary.Render(team_detail::Cell(r.branch, cols.branch)) + " · " +
                  theme.text_secondary.Render(r.ago));
  }
  return out;
}

// The order of the checks decides what wins: loading hides an error, and both hide an edit, as in
// Update, where keys do not reach the input behind them.
panel::PanelSpec TeamPanel::Spec(const panel::PanelContext& ctx) {
  panel::PanelSpec spec = panel::NewPanelSpec("team", {});
  if (loading_) {
    spec.blocks.push_back(
        panel::NewBodyBlock(panel::PanelTextLines(i18n::T("team.loading")), true));
    return spec;
  }
  if (err_) {
    spec.blocks.push_back(
        panel::NewStatusBlock("danger", panel::PanelTextLines(i18n::T("team.error", *err_)), true));
    return spec;
  }
  if (phase_ == Phase::kEdit) {
    const std::string label = i18n::T(edit_target_.empty() ? "team.new_task" : "team.edit_desc");
    spec.blocks.push_back(
        panel::NewBodyBlock(panel::PanelTextLines(i18n::T("team.edit_prompt_label", label)), true));
    spec.blocks.push_back(panel::NewInputBlock(edit_input_, ctx.width));
    spec.blocks.push_back(
        panel::NewFooterBlock(panel::PanelTextLines(i18n::T("team.edit_footer"))));
    return spec;
  }
  // The session's task and its actions.
  const std::vector<std::string> session = SessionLines(spec.theme);
  panel::PanelBlock head;
  head.kind = "header";
  // The height comes from one call to SessionLines and the text from another at drawing time, so
  // the number of lines must not depend on the theme.
  head.desired_height = static_cast<int>(session.size());
  head.essential = true;
  // The render functions hold a pointer to this panel, so the spec must not be drawn after the
  // panel is gone.
  head.render = [this](const panel::BlockRenderContext& ctx) { return SessionLines(*ctx.theme); };
  spec.blocks.push_back(std::move(head));
  // The table.
  panel::PanelBlock list;
  list.kind = "body";
  // Used only to ask for a height. ListLines counts the header's real lines when it works out the
  // viewport.
  const int header_lines = 2;
  list.desired_height =
      header_lines +
      (rows_.empty()
           ? static_cast<int>(panel::PanelTextLines(i18n::T("team.no_active_tasks")).size())
           : static_cast<int>(rows_.size()));
  list.min_height = 1;
  list.flex = 1;
  list.render = [this](const panel::BlockRenderContext& ctx) { return ListLines(ctx); };
  spec.blocks.push_back(std::move(list));
  // The menu or the details come below the table, which stays visible with its selected row
  // marked.
  if (phase_ == Phase::kActions) {
    const std::vector<std::string> actions = ActionLines(spec.theme);
    panel::PanelBlock block;
    block.kind = "options";
    block.desired_height = static_cast<int>(actions.size());
    block.essential = true;
    block.render = [this](const panel::BlockRenderContext& ctx) { return ActionLines(*ctx.theme); };
    spec.blocks.push_back(std::move(block));
  } else if (phase_ == Phase::kReadOnly) {
    spec.blocks.push_back(panel::NewMetadataBlock(ReadOnlyLines(), true));
  }
  const char* footer = phase_ == Phase::kActions    ? "team.footer_action"
                       : phase_ == Phase::kReadOnly ? "team.footer_readonly"
                                                    : "team.footer_main";
  spec.blocks.push_back(panel::NewFooterBlock(panel::PanelTextLines(i18n::T(footer))));
  return spec;
}

}  // namespace zedod::cli::tui::core
