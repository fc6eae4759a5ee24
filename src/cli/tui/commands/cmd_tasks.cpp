// The background-task commands of the UI model: /ps, /stop and the recount
// behind the status bar's task count. All of it runs on the UI thread and
// reads the task store synchronously: a listing, one stat per running task,
// and for /ps the end of each listed task's output file (never the whole).
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/localenv/task_store.h"
#include "cli/tui/conversation/background.h"
#include "cli/tui/model/model.h"
#include "tool/coretool/background_task_tools.h"

namespace zedod::cli::tui::core {

namespace cmd_tasks_detail {

// Compares whole words: "--all" is found anywhere among the arguments, while "--allow" does not
// match it.
bool HasArg(std::string_view args, std::string_view want) {
  for (std::string_view f : base::Fields(args)) {
    if (f == want) return true;
  }
  return false;
}

// The end states that /ps --all lists. BackgroundTasks drops a task whose status is neither one of
// these nor in progress.
bool IsShownFinishedStatus(std::string_view status) {
  return status == env::kTaskCompleted || status == env::kTaskFailed ||
         status == env::kTaskStopped || status == env::kTaskTimedOut;
}

WallTime NowOf(const base::Clock* clock) {
  return (clock != nullptr ? *clock : base::SystemClock()).Now();
}

// Null covers both a missing host and whatever null the host itself returns, so callers need one
// test. The shared pointer keeps the store alive while a caller works with it.
std::shared_ptr<env::TaskStore> StoreOf(const BackgroundTaskHost* host) {
  return host != nullptr ? host->BackgroundTaskStore() : nullptr;
}

// The output file of a listed task; empty for an id that could name a file
// outside the store's folder (records are files anyone may have edited).
std::string OutputPathOf(env::TaskStore& store, const std::string& id) {
  if (!localenv::ValidateTaskID(id)) return {};
  return store.OutputPath(id);
}

}  // namespace cmd_tasks_detail

namespace ctd = cmd_tasks_detail;

// The store is checked first because BackgroundTasks answers a missing store with an empty list,
// which would read as "no tasks" instead of "not configured".
void Model::ShowBackgroundProcesses() {
  if (!ctd::StoreOf(background_tasks)) {
    ShowInfo(i18n::T("tasks.not_configured"));
    return;
  }
  const bool all = ctd::HasArg(last_command_args, "--all");
  auto tasks = BackgroundTasks(all);
  if (!tasks) {
    ShowInfo(i18n::T("tasks.error", tasks.error().What()));
    return;
  }
  // Only the plain listing is a count of running tasks; with --all the list also holds finished
  // ones and would inflate the status bar.
  if (!all) running_background_task_count = static_cast<int>(tasks->size());
  auto [rows, text] = BackgroundProcessOutput(*tasks, all);
  const std::string empty(base::TrimSpace(i18n::T(all ? "tasks.ps_all_empty" : "tasks.ps_empty")));
  // The block shows the rows on screen, or the empty line when there are none. The same listing as
  // plain text is appended to the command's output separately.
  content.AddMessage(
      std::make_shared<conversation::BackgroundProcessesMessage>(std::move(rows), empty));
  command_output_buf += text;
}

// Finding --all anywhere wins over an id, so "/stop abc --all" stops every listed running task.
// Without it the first word is taken as the id and further words are ignored.
void Model::StopBackgroundProcess() {
  if (!ctd::StoreOf(background_tasks)) {
    ShowInfo(i18n::T("tasks.not_configured"));
    return;
  }
  if (ctd::HasArg(last_command_args, "--all")) {
    auto tasks = BackgroundTasks(false);
    if (!tasks) {
      ShowInfo(i18n::T("tasks.error", tasks.error().What()));
      return;
    }
    running_background_task_count = static_cast<int>(tasks->size());
    if (tasks->empty()) {
      ShowInfo(i18n::T("tasks.ps_empty"));
      return;
    }
    // The ids are copied out because StopBackgroundTaskIDs takes strings, not tasks.
    std::vector<std::string> ids;
    ids.reserve(tasks->size());
    for (const env::Task& t : *tasks) ids.push_back(t.id);
    StopBackgroundTaskIDs(ids);
    return;
  }
  const std::vector<std::string_view> args = base::Fields(last_command_args);
  if (args.empty()) {
    ShowInfo(i18n::T("tasks.stop_usage"));
    return;
  }
  StopBackgroundTaskIDs({std::string(args.front())});
}

// One failure does not end the loop. With a single id the tool's own text is shown; with several,
// each failure is reported and the successes are only counted: three ids with one failing give one
// error and a total of 2. If all fail, no total is added. The recount comes last so that it sees
// the store after the stops.
void Model::StopBackgroundTaskIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) {
    ShowInfo(i18n::T("tasks.ps_empty"));
    RefreshBackgroundTaskStatus();
    return;
  }
  std::string report;
  int stopped = 0;
  for (const std::string& id : ids) {
    auto text = StopBackgroundTask(id);
    if (!text) {
      report += i18n::T("tasks.error", text.error().What());
      continue;
    }
    ++stopped;
    if (ids.size() == 1) {
      report += *text;
      if (!report.ends_with('\n')) report += '\n';
    }
  }
  if (ids.size() > 1 && stopped > 0) report += i18n::T("tasks.stop_all_result", stopped);
  if (!report.empty()) ShowInfo(std::move(report));
  RefreshBackgroundTaskStatus();
}

// Stops the task through the same tool class the coretool library offers, run directly with a JSON
// input of the form {"task_id": id}. Errors from building the input and from the tool are passed
// on to the caller.
base::Result<std::string> Model::StopBackgroundTask(const std::string& id) {
  std::shared_ptr<env::TaskStore> store = ctd::StoreOf(background_tasks);
  if (!store) return base::Fail(base::Error("task store is not configured"));
  // The writer builds the input so that quotes or backslashes typed in the id are escaped instead
  // of breaking the JSON.
  base::json::Writer w;
  w.BeginObject().Key("task_id").String(id).EndObject();
  auto input = std::move(w).Finish();
  if (!input) return base::Fail(input.error());
  // background_tasks can be dereferenced here: StoreOf returns a store only when the host is not
  // null.
  tool::coretool::BackgroundTaskStopTool stop(store, background_tasks->BackgroundTaskLauncher());
  auto result = stop.Execute(background_tasks->BackgroundTaskContext(), *input);
  if (!result) return base::Fail(result.error());
  return result->Output();
}

// Keeps tasks that pass IsListedBackgroundTask and are in progress, plus the shown finished ones
// on request. A missing store is an empty list, not an error; a failed listing is an error.
base::Result<std::vector<env::Task>> Model::BackgroundTasks(bool include_finished) {
  std::shared_ptr<env::TaskStore> store = ctd::StoreOf(background_tasks);
  if (!store) return std::vector<env::Task>{};
  auto listed = store->List();
  if (!listed) return base::Fail(listed.error());
  // Filtered in place: the once-a-minute recount should not copy every task.
  std::vector<env::Task> out = std::move(*listed);
  std::erase_if(out, [&](const env::Task& t) {
    return !IsListedBackgroundTask(t) ||
           !(t.status == env::kTaskInProgress ||
             (include_finished && ctd::IsShownFinishedStatus(t.status)));
  });
  // The cap applies only with finished tasks included, so the running count is never cut. It
  // erases from the front and keeps List's order: with three tasks over the limit, the first three
  // go.
  if (include_finished && out.size() > kMaxListedBackgroundTasks) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxListedBackgroundTasks));
  }
  return out;
}

// Builds two forms of one listing in a single pass: rows for the message block and text for the
// command output. With no tasks the rows are empty and the text is the title with the empty line.
std::pair<std::vector<conversation::BackgroundProcessDetails>, std::string>
Model::BackgroundProcessOutput(const std::vector<env::Task>& tasks, bool all) {
  std::vector<conversation::BackgroundProcessDetails> rows;
  std::string text = i18n::T("tasks.ps_title") + "\n\n";
  if (tasks.empty()) {
    text += i18n::T(all ? "tasks.ps_all_empty" : "tasks.ps_empty");
    return {std::move(rows), std::move(text)};
  }
  // Read once, so that all entries are measured against the same moment.
  const WallTime now = ctd::NowOf(clock);
  rows.reserve(tasks.size());
  for (const env::Task& t : tasks) {
    std::string title = FirstTaskSubjectLineForTUI(t.subject);
    if (title.empty()) title = t.id;
    std::string meta = BackgroundTaskPSMeta(t, now);
    text += i18n::T("tasks.ps_entry", title);
    if (!meta.empty()) text += i18n::T("tasks.ps_meta", meta);
    std::string recent = BackgroundTaskOutputSnippet(t.id);
    // The output file's tail comes first; the activity summary in the task's metadata stands in
    // when there is no tail. If both are empty, the row has no chunks.
    if (recent.empty()) {
      recent = std::string(
          base::TrimSpace(env::TaskMetadataString(t.metadata, env::kMetaLastActivitySummary)));
    }
    std::vector<std::string> chunks;
    if (!recent.empty()) {
      text += i18n::T("tasks.ps_snippet", recent);
      chunks.push_back(std::move(recent));
    }
    // The strings are moved only now, after the text above has used them.
    rows.push_back({.command_display = std::move(title),
                    .meta = std::move(meta),
                    .recent_chunks = std::move(chunks)});
  }
  return {std::move(rows), std::move(text)};
}

std::string Model::BackgroundTaskOutputSnippet(const std::string& id) {
  std::shared_ptr<env::TaskStore> store = ctd::StoreOf(background_tasks);
  if (!store) return {};
  const std::string path = ctd::OutputPathOf(*store, id);
  return path.empty() ? std::string() : BackgroundOutputTail(path, kBackgroundSnippetBytes);
}

// A zero time means that no time is known: there is no store or the id was refused.
WallTime Model::BackgroundTaskOutputModTime(const std::string& id) {
  std::shared_ptr<env::TaskStore> store = ctd::StoreOf(background_tasks);
  if (!store) return {};
  const std::string path = ctd::OutputPathOf(*store, id);
  return path.empty() ? WallTime{} : OutputModTime(path);
}

// Stale tasks take precedence over the plain count: five running with two stale shows the stale
// text with 2. A count of zero hides the segment whatever the stale list holds.
std::string Model::BackgroundTaskStatusSegment() const {
  if (running_background_task_count <= 0) return {};
  const size_t stale = stale_background_task_ids.size();
  if (stale == 1) return i18n::T("status.bg_task_stale_one");
  if (stale > 1) return i18n::T("status.bg_task_stale_many", static_cast<int64_t>(stale));
  if (running_background_task_count == 1) return i18n::T("status.bg_task_one");
  return i18n::T("status.bg_task_many", running_background_task_count);
}

void Model::RefreshBackgroundTaskStatus() { RefreshBackgroundTaskStatusAt(ctd::NowOf(clock)); }

// With a count of zero the store is not read at all, so a new task is noticed only through another
// path that sets the count. A zero refresh time means no recount has succeeded yet, which makes
// one due at once.
void Model::RefreshBackgroundTaskStatusIfDue(WallTime now) {
  if (running_background_task_count == 0) return;
  if (last_background_task_status_refresh == WallTime{} ||
      now - last_background_task_status_refresh >= kBackgroundRecountInterval) {
    RefreshBackgroundTaskStatusAt(now);
  }
}

// The count, the stale ids and the refresh time are set together. On a failed listing all three
// stay as they were, so the next due check tries again without waiting a whole interval.
void Model::RefreshBackgroundTaskStatusAt(WallTime now) {
  auto tasks = BackgroundTasks(false);
  if (!tasks) return;  // the last count stands
  running_background_task_count = static_cast<int>(tasks->size());
  stale_background_task_ids = StaleRunningBackgroundTaskIDs(*tasks, now);
  last_background_task_status_refresh = now;
}

// A task is stale when its latest known activity lies at least kBackgroundStaleAfter before now.
// Records older than that but a file written a moment ago mean not stale. A task with no known
// time at all is not reported. A zero now is replaced by the clock's time.
std::vector<std::string> Model::StaleRunningBackgroundTaskIDs(const std::vector<env::Task>& tasks,
                                                              WallTime now) {
  if (now == WallTime{}) now = ctd::NowOf(clock);
  std::vector<std::string> stale;
  for (const env::Task& t : tasks) {
    if (t.status != env::kTaskInProgress || !IsListedBackgroundTask(t)) continue;
    // The output file can only make the last activity later: it is looked
    // at only when the records alone say the task is quiet.
    WallTime last = BackgroundTaskLastActivityTime(WallTime{}, t);
    if (last != WallTime{} && now - last < kBackgroundStaleAfter) continue;
    last = std::max(last, BackgroundTaskOutputModTime(t.id));
    if (last != WallTime{} && now - last >= kBackgroundStaleAfter) stale.push_back(t.id);
  }
  return stale;
}

}  // namespace zedod::cli::tui::core
