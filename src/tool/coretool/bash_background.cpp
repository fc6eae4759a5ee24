// The Bash tool's background branch: the task record, the hand-over to the
// background launcher and the launch result; and the id generator that the
// background runs of every kind share.
#include <errno.h>
#include <sys/random.h>

#include "base/text.h"
#include "base/time.h"
#include "platform/os/os_error.h"
#include "tool/coretool/bash_tool.h"

namespace zedod::tool::coretool {
namespace {

// NewBackgroundTaskID picks one of these 36 characters for each random byte by its remainder: byte
// 46 leaves 10 and gives "a", byte 75 leaves 3 and gives "3".
constexpr std::string_view kBackgroundIDAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDefaultBackgroundLabel = "Run background shell command";

// The trimmed view still points into the caller's text, so the label is copied into a string of
// its own before it goes into the record. "  Wait  " gives "Wait"; a description of blanks alone
// gives the default label.
std::string BackgroundLabel(std::string_view description) {
  const std::string_view trimmed = base::TrimSpace(description);
  return std::string(trimmed.empty() ? kDefaultBackgroundLabel : trimmed);
}

int64_t NowMs() { return base::UnixMilli(std::chrono::system_clock::now()); }

}  // namespace

// The prefix comes on top of the n random characters, so ("b", 8) gives 9 characters and
// ("shadow", 16) gives 22. The shape is checked before the buffer is sized, because a negative n
// cast to size_t would ask for an enormous string.
base::Result<std::string> NewBackgroundTaskID(std::string_view prefix, int n) {
  if (prefix.empty() || n <= 0) return base::Fail(base::Error("invalid background task ID shape"));
  std::string bytes(static_cast<size_t>(n), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    // The system may hand over fewer bytes than asked for, so the loop goes on from the bytes
    // already filled.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // A signal that interrupts the wait delivers no bytes and is no failure; the same request is
      // made again.
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(platform::os::SyscallError("getrandom", errno),
                                   "generate background task ID"));
    }
    filled += static_cast<size_t>(got);
  }
  std::string id(prefix);
  // The bytes are read as unsigned char: as a signed char, a value above 127 would be negative and
  // no longer a valid index after the remainder.
  for (unsigned char byte : bytes) id += kBackgroundIDAlphabet[byte % kBackgroundIDAlphabet.size()];
  return id;
}

// An empty path changes three things together: the sentence about the file is left out,
// "can_read_output_file" is false and the "output_file" key is missing. A reader should therefore
// not expect that key after a false flag.
ToolResult BackgroundLaunchResult(std::string_view output_path, const env::Task& task) {
  std::string text = fmt::format("Command running in background with ID: {}.", task.id);
  if (!output_path.empty()) text += fmt::format(" Output is being written to: {}", output_path);
  ToolResult result = TextResult(std::move(text));
  result.metadata = {
      {"status", "async_launched"},
      {"task_id", task.id},
      {"description",
       base::TrimSpace(task.subject).empty() ? std::string(kDefaultBackgroundLabel) : task.subject},
      {"can_read_output_file", !output_path.empty()},
  };
  if (!output_path.empty()) result.metadata["output_file"] = std::string(output_path);
  return result;
}

// The order is record, status report, launch. Both collaborators are checked first, so a call
// refused for want of one leaves no record behind. Once the record exists, a failed launch has to
// mark it as failed, or it would stay in progress with nothing running.
base::Result<ToolResult> BashTool::ExecuteBackground(
    const base::Context& ctx, std::chrono::nanoseconds timeout, const std::string& tool_call_id,
    const std::string& command, const std::string& description, bool disable_sandbox) {
  // Hiding the field in the schema does not stop a caller from sending it, as the decoder accepts
  // it either way; the check is therefore repeated here.
  if (!options_.task_store) {
    return base::Fail(base::Error("background bash execution requires a task store"));
  }
  if (!options_.launcher) {
    return base::Fail(
        base::Error("background bash execution requires a BackgroundLauncher (configure "
                    "aio.BackgroundLauncher on the host)"));
  }
  auto id = NewBackgroundTaskID("b", 8);
  if (!id) return base::Fail(id.error());
  // One clock reading serves the creation, update, start and last-activity times, so they are
  // equal in a new record.
  const int64_t now = NowMs();
  const std::string label = BackgroundLabel(description);
  const base::json::Json null;
  // The fields that belong to the end of the run are present from the start with null values,
  // which lets a reader tell "not finished yet" from a real time or exit code.
  env::Task record{
      .id = *id,
      .kind = std::string(env::kTaskKindBackgroundShell),
      .subject = label,
      .description = command,
      .status = std::string(env::kTaskInProgress),
      .active_form = label,
      .metadata =
          {
              {"command", command},
              {"timeout_ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()},
              {"started_at", now},
              {"last_activity_at", now},
              {"last_activity_summary", "Started background command."},
              {"shell_reason", ""},
              {"notified", false},
              {"tool_use_id", tool_call_id},
              {"finished_at", null},
              {"exit_code", null},
              {"notified_at", null},
              {"notification_queued_at", null},
          },
      .created_at = now,
      .updated_at = now,
  };
  // The record is moved into the store, so from here on the code works with what the store
  // returned, including the id given to the launcher.
  auto stored = options_.task_store->Create(std::move(record));
  if (!stored) return base::Fail(base::Wrap(stored.error(), "failed to create background task"));
  if (options_.on_task_status) options_.on_task_status(StatusUpdateOf(*stored));

  env::BackgroundSpec spec{
      .task_id = stored->id,
      .kind = std::string(env::kTaskKindBackgroundShell),
      .session_id = options_.session_id,
      .owner_id = options_.owner_id,
      .tool_use_id = tool_call_id,
      .shell =
          env::BackgroundShellSpec{.command = command,
                                   .timeout = timeout,
                                   .options = {.dangerously_disable_sandbox = disable_sandbox}},
  };
  // The failure is written on a copy of the stored record: "finished_at" changes from null to a
  // fresh time and "error" is added, while "exit_code" stays null because no command ran. The
  // status callback is not called a second time.
  if (auto launched = options_.launcher->Launch(ctx, spec); !launched) {
    env::Task failed = *stored;
    const int64_t at = NowMs();
    failed.status = std::string(env::kTaskFailed);
    failed.updated_at = at;
    failed.metadata.insert_or_assign("error", launched.error().What());
    failed.metadata.insert_or_assign("finished_at", at);
    (void)options_.task_store->Update(failed.id, failed);  // the launch error is what counts
    return base::Fail(base::Wrap(launched.error(), "failed to launch background task"));
  }
  return BackgroundLaunchResult(options_.task_store->OutputPath(stored->id), *stored);
}

}  // namespace zedod::tool::coretool
