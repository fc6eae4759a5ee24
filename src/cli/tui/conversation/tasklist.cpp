// The task list block: header (running indicator or idle line), progress
// bar, the window of tasks and the expand hint.
#include <algorithm>

#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/indicator.h"
#include "cli/tui/conversation/styles.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

namespace termui = platform::termui;

bool IsTerminalIn(const std::vector<std::string>& terminal, std::string_view id) {
  return std::find(terminal.begin(), terminal.end(), id) != terminal.end();
}

// Names the blockers that have not finished, or returns an empty string when none is left. An id
// that belongs to no listed task is not in `terminal` and therefore still shows: with 1 and 3
// finished, {"1", "3", "ghost"} gives "blocked by #ghost".
std::string BlockedBySuffix(const std::vector<std::string>& blocked_by,
                            const std::vector<std::string>& terminal) {
  std::string ids;
  for (const std::string& id : blocked_by) {
    if (IsTerminalIn(terminal, id)) continue;
    if (!ids.empty()) ids += ", ";
    ids += "#" + termui::Sanitize(id);
  }
  return ids.empty() ? ids : "  › blocked by " + ids;
}

std::string TaskLine(std::string_view prefix, const std::vector<std::string>& terminal,
                     const TaskItem& t) {
  const Styles& st = SharedStyles();
  // Sanitised again: rows may also be set directly.
  const std::string subject = termui::Sanitize(t.subject);
  const std::string p(prefix);
  if (t.status == "completed") {
    return st.progress_empty.Render(p) + st.task_done.Render("✓ ") +
           st.progress_empty.Render(subject);
  }
  // The status can be printed as it is, since this branch admits just these three literals.
  if (t.status == "failed" || t.status == "stopped" || t.status == "timed_out") {
    return st.progress_empty.Render(p + "× " + subject + " (" + t.status + ")");
  }
  if (t.status == "in_progress") {
    return st.progress_empty.Render(p) + st.progress_filled.Render("▸ ") +
           st.task_text.Render(subject);
  }
  // Pending tasks and every status not matched above end here; only these rows name their
  // blockers.
  return st.progress_empty.Render(p + "○ " + subject + BlockedBySuffix(t.blocked_by, terminal));
}

}  // namespace

// The one definition of "finished" for this block: it settles blockers, steers the anchor in
// Window and decides AllTerminal. A new final status has to be added here.
bool IsTerminalTaskStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "deleted" ||
         status == "stopped" || status == "timed_out";
}

// Updates a known id in place, keeping its position, and appends an unknown one. An empty subject
// or active form means "unchanged", whereas status and blockers are always replaced, so passing no
// blockers clears them.
void TaskListMessage::Upsert(std::string_view id, std::string_view status, std::string_view subject,
                             std::string_view active_form, std::vector<std::string> blocked_by) {
  for (TaskItem& t : tasks) {
    if (t.id != id) continue;
    t.status = status;
    // Moved from at most once: the loop returns after this match, so the push_back below never
    // sees the emptied vector.
    t.blocked_by = std::move(blocked_by);
    if (!subject.empty()) t.subject = termui::Sanitize(subject);
    if (!active_form.empty()) t.active_form = termui::Sanitize(active_form);
    return;
  }
  // Positional initialisation of fields that are mostly strings: a changed order in TaskItem would
  // still compile and mix them up.
  tasks.push_back(TaskItem{std::string(id), termui::Sanitize(subject), std::string(status),
                           termui::Sanitize(active_form), std::move(blocked_by)});
}

void TaskListMessage::Remove(std::string_view id) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskItem& t) { return t.id == id; });
  if (it != tasks.end()) tasks.erase(it);
}

bool TaskListMessage::AllTerminal() const {
  // all_of is true for an empty range; without the first test a list with no tasks would count as
  // finished.
  return !tasks.empty() && std::all_of(tasks.begin(), tasks.end(), [](const TaskItem& t) {
    return IsTerminalTaskStatus(t.status);
  });
}

void TaskListMessage::SetRunning(std::string label) {
  // Must run before the label is assigned: an empty label is the sign that a new run begins.
  // Changing the label during a run keeps the clock going.
  if (running_label.empty()) started_at = std::chrono::steady_clock::now();
  running_label = std::move(label);
}

void TaskListMessage::ClearRunning() {
  running_label.clear();
  started_at = {};
}

// Returns the half-open range of tasks to draw. The window is placed around the last task in
// progress, else the first unfinished one, else the last task.
std::pair<size_t, size_t> TaskListMessage::Window() const {
  const size_t n = tasks.size();
  if (expanded || max_visible_tasks <= 0 || static_cast<size_t>(max_visible_tasks) >= n) {
    return {0, n};
  }
  const size_t v = static_cast<size_t>(max_visible_tasks);
  size_t anchor = n - 1;
  bool found = false;
  for (size_t i = n; i-- > 0;) {
    if (tasks[i].status == "in_progress") {
      anchor = i;
      found = true;
      break;
    }
  }
  if (!found) {
    for (size_t i = 0; i < n; ++i) {
      if (!IsTerminalTaskStatus(tasks[i].status)) {
        anchor = i;
        break;
      }
    }
  }
  // Puts v / 2 tasks above the anchor. The comparison keeps the unsigned subtraction from wrapping
  // below zero, and n - v keeps the window full at the end. With n = 10 and v = 4, anchor 7 gives
  // 5 to 9, anchor 1 gives 0 to 4, and anchor 9 gives 6 to 10 instead of 7 to 11.
  const size_t first = std::min(anchor >= v / 2 ? anchor - v / 2 : 0, n - v);
  return {first, first + v};
}

std::string TaskListMessage::Render(const RenderContext& ctx) {
  const Styles& st = SharedStyles();
  std::vector<std::string> lines;
  if (!running_label.empty()) {
    std::string detail;
    // The header shows the first task in progress, while Window anchors on the last one; the two
    // differ when several run at once.
    for (const TaskItem& t : tasks) {
      if (t.status == "in_progress") {
        detail = t.active_form;
        break;
      }
    }
    lines.push_back(RenderRunningIndicator(spinner_frame, running_label, detail, started_at));
  } else if (!idle_label.empty()) {
    lines.push_back("  " + st.hint.Render("⣿ " + termui::Sanitize(idle_label)));
  }
  if (!tasks.empty()) {
    const size_t n = tasks.size();
    const size_t completed = static_cast<size_t>(std::count_if(
        tasks.begin(), tasks.end(), [](const TaskItem& t) { return t.status == "completed"; }));
    int filled = 0;
    int rest = 0;
    if (ctx.width > 0) {
      const int bar = std::max(ctx.width - 2, 5);
      // Multiplying first means rounding down only once: width 40 has 38 cells, and 1 of 5
      // completed fills 38 / 5 = 7, leaving 31. The outer check keeps n above zero. Failed or
      // stopped tasks do not fill the bar.
      filled = static_cast<int>(completed * static_cast<size_t>(bar) / n);
      rest = bar - filled;
    }
    lines.push_back(RenderProgressBar(filled, rest));

    // Collected from all tasks, not just the window, so a finished blocker that is out of view
    // still counts as settled.
    std::vector<std::string> terminal;
    for (const TaskItem& t : tasks) {
      if (IsTerminalTaskStatus(t.status)) terminal.push_back(t.id);
    }
    const auto [first, end] = Window();
    if (first > 0) {
      lines.push_back(
          st.indent.Render(st.progress_empty.Render(i18n::T("tasklist.more_above", first))));
    }
    for (size_t i = first; i < end; ++i) {
      // The corner belongs to task 0, not to the first visible row, so a window further down has
      // none.
      lines.push_back(st.indent.Render(TaskLine(i == 0 ? "└ " : "  ", terminal, tasks[i])));
    }
    if (end < n) {
      lines.push_back(
          st.indent.Render(st.progress_empty.Render(i18n::T("tasklist.more_below", n - end))));
    }
    // The expand hint repeats the limit test of Window, so it appears only when tasks are hidden.
    if (expanded) {
      lines.push_back(
          st.indent.Render(st.progress_empty.Render(i18n::T("tasklist.collapse_hint"))));
    } else if (max_visible_tasks > 0 && static_cast<size_t>(max_visible_tasks) < n) {
      lines.push_back(st.indent.Render(st.progress_empty.Render(i18n::T("tasklist.expand_hint"))));
    }
  }
  std::string out;
  // Line feeds go between lines only; a block with no label and no tasks renders as an empty
  // string.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace zedod::cli::tui::conversation
