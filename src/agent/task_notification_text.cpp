// The text form of background-task notifications and the rules that turn an
// ended background task into one.
#include "agent/task_delivery.h"

#include "base/strconv.h"
#include "base/text.h"
#include "base/utf8.h"
#include "prompt/prompt.h"

namespace zedod::agent {

namespace {

// Bytes, not characters, kept from the end of a task's output by DeliveryTail.
constexpr size_t kTaskTailBytes = 1024;

// The character ranges of XML 1.0: of the control characters below 0x20 only tab, line feed and
// carriage return pass, and the surrogates, 0xFFFE and 0xFFFF are left out. The escape character
// 0x1B of coloured terminal output is therefore refused.
bool IsXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// A blank value writes no element at all, so optional fields need no check by the caller. Only the
// test trims: a value that is not blank is written with its outer spaces. The tag goes out
// unescaped and must be a plain name.
void WriteXMLTag(std::string& out, std::string_view tag, std::string_view value) {
  if (base::TrimSpace(value).empty()) return;
  out.append("<").append(tag).append(">");
  out += EscapeTaskNotificationXML(value);
  out.append("</").append(tag).append(">\n");
}

// Not a mere removal of the prefix: "task_timeout" becomes "timed_out". A stall or an unknown kind
// gives an empty string, which WriteXMLTag then leaves out.
std::string StatusOfKind(std::string_view kind) {
  if (kind == kTaskNotificationStopped) return "stopped";
  if (kind == kTaskNotificationTimeout) return "timed_out";
  if (kind == kTaskNotificationCompleted) return "completed";
  if (kind == kTaskNotificationFailed) return "failed";
  return {};
}

// A failed shell task with the subject "make" gives: Background command "make" failed. A status or
// task kind not known here falls through to the neutral sentence at the end, so the summary is
// never empty.
std::string DeliverySummary(const env::Task& task) {
  const std::string subject = task.subject.empty() ? task.id : task.subject;
  std::string_view ending;
  if (task.status == env::kTaskCompleted) {
    ending = " completed.";
  } else if (task.status == env::kTaskFailed) {
    ending = " failed.";
  } else if (task.status == env::kTaskStopped) {
    ending = " was stopped.";
  } else if (task.status == env::kTaskTimedOut) {
    ending = " timed out.";
  }
  if (!ending.empty() && task.kind == env::kTaskKindBackgroundShell) {
    return "Background command " + QuoteSummarySubject(subject) + std::string(ending);
  }
  if (!ending.empty() && task.kind == env::kTaskKindBackgroundAgent) {
    std::string name = env::TaskMetadataString(task.metadata, "agent_name");
    if (name.empty()) name = subject;
    return "Background agent " + QuoteSummarySubject(name) + std::string(ending);
  }
  return "Background task " + QuoteSummarySubject(subject) + " reached terminal state.";
}

std::string DeliveryTail(std::string_view output) {
  std::string_view t = base::TrimSpace(output);
  // The blanks were trimmed first so that they use up none of the limit. Of 1500 bytes the first
  // 476 are dropped, since the end of the output tells how the task ended.
  if (t.size() > kTaskTailBytes) t = t.substr(t.size() - kTaskTailBytes);
  return std::string(t);
}

}  // namespace

// A stall is not terminal, because the task is still running and may yet end in one of these four
// ways.
bool IsTerminalNotificationKind(std::string_view kind) {
  return kind == kTaskNotificationCompleted || kind == kTaskNotificationFailed ||
         kind == kTaskNotificationStopped || kind == kTaskNotificationTimeout;
}

std::string QuoteSummarySubject(std::string_view subject) { return base::Quote(subject); }

std::string EscapeTaskNotificationXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(static_cast<size_t>(d.width));
    char32_t r = d.rune;
    // Each continue goes on with the while loop, past the check and the append below, so only
    // characters without an escape of their own get there. Line feeds are escaped too, which keeps
    // every value on one line of the element.
    switch (r) {
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    if (!IsXMLChar(r)) r = base::kRuneError;
    base::AppendRune(out, r);
  }
  return out;
}

// The order matters: the status and the summary are derived from the kind, so the kind is filled
// in first. A notification with nothing set becomes a stall with an empty status, and one with
// only "task_timeout" gets "timed_out". Fields already set are kept.
void NormalizeTaskNotification(TaskNotification& n, int64_t now_ms) {
  if (n.source.empty()) n.source = kTaskNotificationSourceBash;
  if (n.kind.empty()) n.kind = kTaskNotificationStalled;
  if (n.priority.empty()) n.priority = "normal";
  if (n.created_at == 0) n.created_at = now_ms;
  if (n.status.empty()) n.status = StatusOfKind(n.kind);
  if (n.summary.empty()) {
    const bool agent = n.source == kTaskNotificationSourceAgent;
    n.summary = std::string(base::TrimSpace(prompt::RenderTaskSummary(
        agent ? "Background agent task" : "Background Bash task", n.kind, agent)));
  }
}

// Takes its own copy, so the defaults filled in here do not reach the caller's notification.
std::string FormatTaskNotificationMessage(TaskNotification n, int64_t now_ms) {
  NormalizeTaskNotification(n, now_ms);
  const bool stalled = n.kind == kTaskNotificationStalled;
  std::string out = "<task-notification>\n";
  WriteXMLTag(out, "task-id", n.task_id);
  WriteXMLTag(out, "tool-use-id", n.tool_use_id);
  WriteXMLTag(out, "output-file", n.output_file);
  if (!stalled) WriteXMLTag(out, "status", n.status);
  WriteXMLTag(out, "summary", n.summary);
  if (n.reason != "completed") WriteXMLTag(out, "reason", n.reason);
  WriteXMLTag(out, "result", n.result);
  out += "</task-notification>";
  // The advice and the output's tail follow the closing tag and are not part of the element. For a
  // task that ended, the tail is not shown at all.
  if (stalled) out += prompt::RenderTaskStalled(n.task_id, base::TrimSpace(n.tail));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string FormatTaskNotificationMessages(const std::vector<TaskNotification>& list,
                                           int64_t now_ms) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    // Each message has lost its trailing line feeds, so two of them give exactly one empty line.
    // An empty list gives an empty string.
    if (i > 0) out += "\n\n";
    out += FormatTaskNotificationMessage(list[i], now_ms);
  }
  return out;
}

std::string WrapTaskNotificationMessage(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with("<task-notification>")) return std::string(t);
  return "<task-notification>\n" + std::string(t) + "\n</task-notification>";
}

std::optional<TaskNotification> NotificationFromTerminalTask(const env::Task& task,
                                                             std::string_view output,
                                                             std::string_view output_file,
                                                             int64_t now_ms) {
  if (!env::IsBackgroundTask(task)) return std::nullopt;
  // A missing flag counts as not yet notified.
  if (env::TaskMetadataBool(task.metadata, env::kMetaNotified).value_or(false)) {
    return std::nullopt;
  }
  TaskNotification n;
  if (task.status == env::kTaskFailed) {
    n.kind = kTaskNotificationFailed;
  } else if (task.status == env::kTaskStopped) {
    n.kind = kTaskNotificationStopped;
  } else if (task.status == env::kTaskCompleted) {
    n.kind = kTaskNotificationCompleted;
  } else if (task.status == env::kTaskTimedOut) {
    n.kind = kTaskNotificationTimeout;
  } else {
    return std::nullopt;  // running, or "deleted"
  }
  n.status = task.status;
  n.task_id = task.id;
  n.tool_use_id = env::TaskMetadataString(task.metadata, "tool_use_id");
  n.summary = DeliverySummary(task);
  n.subject = task.subject;
  n.output_file = std::string(output_file);
  n.tail = DeliveryTail(output);
  const bool shell = task.kind == env::kTaskKindBackgroundShell;
  if (shell) n.reason = env::TaskMetadataString(task.metadata, env::kMetaShellReason);
  // For a shell task the error is only the fallback when no shell reason is recorded. For an agent
  // task it is the only source.
  if (n.reason.empty()) n.reason = env::TaskMetadataString(task.metadata, env::kMetaError);
  int64_t finished = env::TaskMetadataInt64(task.metadata, env::kMetaFinishedAt).value_or(0);
  // The finish time wins, then the record's last update, then the current time. With no finish
  // time and an update at 5000, the result is 5000.
  n.created_at = finished > 0 ? finished : (task.updated_at > 0 ? task.updated_at : now_ms);
  if (shell) {
    n.source = kTaskNotificationSourceBash;
    n.command = env::TaskMetadataString(task.metadata, "command");
    n.exit_code = env::TaskMetadataInt(task.metadata, env::kMetaExitCode);
  } else {
    n.source = kTaskNotificationSourceAgent;
    // An agent's output is its answer, so it is kept whole here, while the tail above is cut to
    // its limit.
    n.result = std::string(base::TrimSpace(output));
  }
  return n;
}

}  // namespace zedod::agent
