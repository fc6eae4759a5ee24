/*
 * Lets the model check on or stop a background task held in the task store. Both calls take the
 * same path: decode the JSON input, refuse an empty id, look the task up, and refuse one that is
 * not a background task. Stopping then goes through the launcher, while reading output may first
 * poll the store until the task ends, stalls or the wait runs out, and then builds a text report.
 * The decoders are shared by the calls and their classifier inputs, so both read an input the same
 * way. The tools keep no state between calls beyond the store, the launcher and the poll interval.
 */
#include "tool/coretool/background_task_tools.h"

#include <cmath>

#include "base/text.h"
#include "base/time.h"
#include "prompt/prompt.h"
#include "tool/coretool/bash_tool.h"
#include "tool/coretool/file_input.h"
#include "tool/coretool/task_tools.h"

namespace zedod::tool::coretool {
namespace {

namespace json = base::json;
using json::Json;

// Both the report's cut and the truncated mark in the result's metadata compare against this
// value, so text and metadata agree about whether something was left out.
constexpr int64_t kTaskOutputPreviewBytes = 30000;
// The output tool's schema states the same default as 30000 ms in its own literal; change the two
// together.
constexpr std::chrono::seconds kDefaultOutputWait{30};

// These initial values apply when a field is left out: the call does not block, and a timeout of 0
// later becomes the default wait.
struct TaskOutputInput {
  std::string task_id;
  bool block = false;
  double timeout = 0;  // milliseconds
};

// A missing task_id is not a decoding error: the id stays empty and Execute refuses it with its
// own message.
base::Result<std::string> DecodeStopID(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  std::string id;
  if (auto st = json::RecordReader(*value).Str("task_id", id).Done(); !st) {
    return base::Fail(st.error());
  }
  return id;
}

base::Result<TaskOutputInput> DecodeTaskOutput(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  TaskOutputInput in;
  auto st = json::RecordReader(*value)
                .Str("task_id", in.task_id)
                .Bool("block", in.block)
                .Double("timeout", in.timeout)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// Unknown properties are declared disallowed for both tools. With `require_id` false the schema
// has no "required" key at all, rather than an empty list.
std::string BackgroundSchema(Json properties, bool require_id) {
  Json schema = {{"$schema", kSchemaDraft},
                 {"type", "object"},
                 {"additionalProperties", false},
                 {"properties", std::move(properties)}};
  if (require_id) schema["required"] = Json::array({"task_id"});
  return json::Write(schema).value_or("");  // fixed texts: cannot fail
}

tool::Metadata NotifiedMetadata(const std::string& id) {
  return {{std::string(tool::kMetaBackgroundTaskNotifiedTaskID), id}};
}

// A metadata value that is non-empty text (or a number kept as text).
std::string MetaText(const env::TaskMetadata& metadata, std::string_view key) {
  return env::TaskMetadataString(metadata, key);
}

// An absent value, or one that cannot be read as a boolean, counts as false, so a missing flag
// simply leaves its report lines out.
bool MetaTrue(const env::TaskMetadata& metadata, std::string_view key) {
  return env::TaskMetadataBool(metadata, key).value_or(false);
}

}  // namespace

// Fractions are dropped, but only from 1 ms upward: 1.9 waits 1 ms, while 0.4 falls below 1 and
// gets the 30 second default.
std::chrono::nanoseconds BackgroundOutputWait(double timeout_ms) {
  if (!(timeout_ms >= 1)) return kDefaultOutputWait;  // also NaN
  // The longest nanosecond count, 9223372036854775807, divided by 1,000,000 gives 9223372036854
  // ms, which a double holds exactly.
  constexpr double kMaxMs =
      static_cast<double>(std::chrono::nanoseconds::max().count() / 1'000'000);
  // This must come before the cast below: a value such as 1e300 does not fit int64_t, and a
  // smaller one could still overflow when milliseconds become nanoseconds.
  if (timeout_ms >= kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<int64_t>(std::trunc(timeout_ms)));
}

// A stalled task is still running, so callers that need to know whether it has ended must check
// the status as well.
bool TaskOutputReady(const env::Task& task) {
  if (env::IsTerminalTaskStatus(task.status)) return true;
  return env::IsBackgroundTask(task) && MetaTrue(task.metadata, env::kMetaStallDetected);
}

std::string FormatTaskOutput(std::string_view output, std::string_view path,
                             const env::Task& task) {
  const env::TaskMetadata& meta = task.metadata;
  std::string out = FormatTask(task);
  if (std::string summary = MetaText(meta, env::kMetaLastActivitySummary); !summary.empty()) {
    out += "Last activity: " + summary + "\n";
  }
  // A time of zero or less is treated as not recorded and prints no line.
  if (auto at = env::TaskMetadataInt64(meta, env::kMetaLastActivityAt); at && *at > 0) {
    out +=
        "Last activity at: " + base::FormatRFC3339(base::FromUnixMilli(*at), base::Zone::kLocal) +
        "\n";
  }
  if (MetaTrue(meta, env::kMetaIdleDetected)) {
    out += "Diagnosis: Task appears idle; no automatic stop was applied.\n";
  }
  if (std::string reason = MetaText(meta, env::kMetaShellReason); !reason.empty()) {
    out += "Reason: " + reason + "\n";
  }
  // Only presence is tested, so an exit code of 0 is still printed.
  if (auto code = env::TaskMetadataInt64(meta, env::kMetaExitCode)) {
    out += fmt::format("Exit code: {}\n", *code);
  }
  if (std::string error = MetaText(meta, env::kMetaError); !error.empty()) {
    out += "Error: " + error + "\n";
  }
  // Kept for later: it also picks the wording of the large-output note, because a file that lost
  // output cannot be offered as complete.
  const bool truncated = MetaTrue(meta, env::kMetaOutputTruncated);
  if (truncated) {
    // Without a positive recorded limit the message names no byte count.
    auto limit = env::TaskMetadataInt64(meta, env::kMetaOutputLimitBytes);
    if (limit && *limit > 0) {
      out += fmt::format(
          "Output truncated: exceeded {} bytes. The output file contains only retained output; "
          "full original output is no longer available.\n",
          *limit);
    } else {
      out +=
          "Output truncated: exceeded the background task output artifact limit. The output file "
          "contains only retained output; full original output is no longer available.\n";
    }
  }
  if (MetaTrue(meta, env::kMetaStallDetected)) {
    // The recorded summary wins; the fixed sentence stands in when there is none.
    std::string summary = MetaText(meta, "stall_summary");
    if (summary.empty()) summary = "Task appears stalled waiting for interactive input.";
    out += "Diagnosis: " + summary + "\n";
    if (std::string tail = MetaText(meta, "stall_tail"); !tail.empty()) {
      out += "Prompt tail:\n" + tail;
      // The tail may be an unfinished prompt line such as "Overwrite? (y/n)"; the added newline
      // keeps the recommendation on its own line.
      if (!tail.ends_with('\n')) out += "\n";
    }
    out +=
        "Recommended action: Stop this task and rerun with piped input or a non-interactive "
        "flag.\n";
  }
  if (!path.empty()) out += fmt::format("Output file: {}\n", path);
  if (!output.empty()) {
    out += "Output:\n";
    std::string shown(output);
    // Exactly 30,000 bytes are shown whole; the cut starts at 30,001.
    if (output.size() > static_cast<size_t>(kTaskOutputPreviewBytes)) {
      shown = TruncateBashOutput(output, kTaskOutputPreviewBytes);
      // The note sends the model to the output file, so it is left out when there is no path to
      // read.
      if (!path.empty()) {
        out += truncated ? "Output preview is large; use Read on the output file for the retained "
                           "output.\n"
                         : "Output is large; use Read on the output file for complete output.\n";
      }
    }
    out += shown;
    if (!shown.ends_with('\n')) out += "\n";
  } else if (env::IsBackgroundTask(task)) {
    out += "Output: (no output yet)\n";
  }
  return out;
}

// --- BackgroundTaskStop ---

tool::Definition BackgroundTaskStopTool::Definition() const {
  // Built on the first call and reused afterwards; initialization of a function's static is
  // thread-safe in C++.
  static const std::string schema = BackgroundSchema(
      {{"task_id", {{"type", "string"}, {"description", "The ID of the background task to stop"}}}},
      false);
  return {.name = "BackgroundTaskStop",
          .description = prompt::Text(prompt::kToolTaskStop),
          .input_schema = {schema},
          .supports_parallel = false};
}

// The checks run from the input to the record to the launcher, so a bad id or a planning task is
// reported as such even when no launcher is set.
base::Result<ToolResult> BackgroundTaskStopTool::Execute(const base::Context& ctx,
                                                         std::string_view input) {
  auto id = DecodeStopID(input);
  if (!id) return base::Fail(base::Wrap(id.error(), "invalid input"));
  if (id->empty()) return base::Fail(base::Error("task_id is required"));
  auto task = store_->Get(*id);
  if (!task) return base::Fail(base::Wrap(task.error(), "task not found"));
  if (!env::IsBackgroundTask(*task)) {
    return base::Fail(base::Errorf(
        "task {} is not a background task; BackgroundTaskStop only stops background Bash or Agent "
        "tasks",
        *id));
  }
  // Tested before the launcher because an ended task needs no cancelling: this answer works with a
  // null launcher and is a success, not an error.
  if (env::IsTerminalTaskStatus(task->status)) {
    ToolResult result =
        TextResult(fmt::format("Background task {} is already {}", *id, task->status));
    result.metadata = NotifiedMetadata(*id);
    return result;
  }
  if (!launcher_) {
    return base::Fail(base::Error(
        "BackgroundTaskStop requires a BackgroundLauncher (configure aio.BackgroundLauncher on the "
        "host)"));
  }
  if (auto st = launcher_->Cancel(ctx, *id); !st) {
    return base::Fail(
        base::Wrap(st.error(), fmt::format("failed to cancel background task {}", *id)));
  }
  // The task is not read again after Cancel, so the text claims only that the signal was sent, not
  // that the task has ended.
  ToolResult result = TextResult(fmt::format("Stop signal sent to background task {}", *id));
  result.metadata = NotifiedMetadata(*id);
  return result;
}

// An empty id is no error here; it yields an empty string, and refusing it is left to Execute.
base::Result<Json> BackgroundTaskStopTool::AutoClassifierInput(std::string_view input) const {
  auto id = DecodeStopID(input);
  if (!id) return base::Fail(id.error());
  return Json(std::string(base::TrimSpace(*id)));
}

// --- BackgroundTaskOutput ---

tool::Definition BackgroundTaskOutputTool::Definition() const {
  static const std::string schema = BackgroundSchema(
      {{"task_id", {{"type", "string"}, {"description", "The task ID to get output from"}}},
       {"block",
        {{"type", "boolean"},
         {"default", false},
         {"description",
          "Whether to wait for completion. Omit or set false for a non-blocking status check."}}},
       {"timeout",
        {{"type", "number"},
         {"default", 30000},
         {"minimum", 0},
         {"maximum", 600000},
         {"description", "Max wait time in ms"}}}},
      true);
  return {.name = "BackgroundTaskOutput",
          .description = prompt::Text(prompt::kToolTaskOutput),
          .input_schema = {schema},
          .supports_parallel = false};
}

base::Result<ToolResult> BackgroundTaskOutputTool::Execute(const base::Context& ctx,
                                                           std::string_view input) {
  auto in = DecodeTaskOutput(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  const std::string& id = in->task_id;
  if (id.empty()) return base::Fail(base::Error("task_id is required"));
  auto task = store_->Get(id);
  if (!task) {
    // Being able to tell a cleaned task from an unknown one is an optional ability of a store; the
    // cast gives null for a store without it, and the plain lookup error follows.
    auto* cleaned = dynamic_cast<env::TaskOutputCleanedChecker*>(store_.get());
    if (cleaned != nullptr && cleaned->IsOutputCleaned(id)) {
      return TextResult(fmt::format(
          "Background task {} output has expired and was cleaned by the local retention policy. "
          "The original output file is no longer available. Re-run the task if you need the "
          "output again.",
          id));
    }
    return base::Fail(base::Wrap(task.error(), "task not found"));
  }
  if (!env::IsBackgroundTask(*task)) {
    return base::Fail(base::Errorf(
        "task {} is not a background task; BackgroundTaskOutput only reads background Bash or "
        "Agent task output",
        id));
  }
  // A task that is already ended or stalled skips the wait, whatever the timeout.
  if (in->block && !TaskOutputReady(*task)) {
    // The deadline is derived from the call's context, so whichever ends first ends the wait.
    auto [wait_ctx, cancel] = base::WithTimeout(ctx, BackgroundOutputWait(in->timeout));
    // The loop sleeps before reading, since the record was fetched just above. When the wait runs
    // out it leaves without another read, and the last record fetched is reported as a normal
    // result.
    while (!wait_ctx.WaitFor(poll_)) {
      auto current = store_->Get(id);
      if (!current) break;  // the last good record is reported
      *task = std::move(*current);
      if (TaskOutputReady(*task)) break;
    }
    cancel();
  }
  const std::string path = store_->OutputPath(id);
  // Read after the wait, so output written while waiting is included.
  auto output = store_->ReadOutput(id);
  if (!output) return base::Fail(base::Wrap(output.error(), "failed to read task output"));
  ToolResult result = TextResult(FormatTaskOutput(*output, path, *task));
  // A stalled or still running task gets no such mark, since its final state has not been reported
  // yet.
  if (env::IsTerminalTaskStatus(task->status)) result.metadata = NotifiedMetadata(task->id);
  // The preview's own note counts what was left out; nothing cuts it again.
  if (output->size() > static_cast<size_t>(kTaskOutputPreviewBytes)) {
    result.metadata[std::string(tool::kMetaTruncated)] = true;
  }
  return result;
}

base::Result<Json> BackgroundTaskOutputTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeTaskOutput(input);
  if (!in) return base::Fail(in.error());
  return Json(std::string(base::TrimSpace(in->task_id)));
}

}  // namespace zedod::tool::coretool
