// The output half of the task store: bounded output files, the truncation
// mark, and the retention of finished background tasks.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/time.h"
#include "cli/localenv/task_files.h"
#include "cli/localenv/task_store.h"
#include "platform/os/bounded_read.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {
namespace {

using env::Task;
namespace files = taskfiles;

// What an append of `n` bytes to a file of `size` bytes writes.
struct AppendPlan {
  std::string_view text_part;  // a prefix of the text
  std::string_view mark_part;  // a prefix of the truncation mark
  bool hit_limit = false;
};

AppendPlan PlanAppend(int64_t size, std::string_view text) {
  if (text.empty()) return {};
  if (size >= kTaskOutputLimit) return {.hit_limit = true};
  const auto room = static_cast<uint64_t>(kTaskOutputLimit - size);
  if (text.size() <= room) return {.text_part = text};
  const uint64_t mark = kTaskOutputTruncationMark.size();
  if (room > mark) {
    return {.text_part = text.substr(0, room - mark),
            .mark_part = kTaskOutputTruncationMark,
            .hit_limit = true};
  }
  return {.mark_part = kTaskOutputTruncationMark.substr(0, room), .hit_limit = true};
}

// The size of the file; 0 when it cannot be examined.
int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (platform::os::HasNul(path) || ::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

bool IsRetentionCandidate(const Task& task) {
  return env::IsBackgroundTask(task) && env::IsTerminalTaskStatus(task.status) &&
         env::TaskMetadataBool(task.metadata, env::kMetaNotified).value_or(false);
}

// Unix milliseconds retention sorts by: finished, else updated, else created.
int64_t RetentionSortKey(const Task& task) {
  if (auto finished = env::TaskMetadataInt64(task.metadata, env::kMetaFinishedAt);
      finished && *finished > 0) {
    return *finished;
  }
  if (task.updated_at > 0) return task.updated_at;
  if (task.created_at > 0) return task.created_at;
  return 0;
}

}  // namespace

std::string TaskStore::OutputPath(std::string_view id) { return SidePath(id, ".out"); }

base::Status TaskStore::AppendOutput(std::string_view id, std::string_view text) {
  std::lock_guard guard(mu_);
  if (auto st = ValidateTaskID(id); !st) return st;
  if (auto st = platform::os::MkdirAll(dir_, files::kPrivateDir); !st) {
    return std::unexpected(base::Wrap(st.error(), "failed to create task directory"));
  }
  const std::string path = SidePath(id, ".out");
  const AppendPlan plan = PlanAppend(SizeOf(path), text);
  if (!plan.text_part.empty() || !plan.mark_part.empty()) {
    auto fd = platform::os::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, files::kPrivateFile);
    if (!fd) return std::unexpected(fd.error());
    std::string part;
    part.reserve(plan.text_part.size() + plan.mark_part.size());
    part.append(plan.text_part).append(plan.mark_part);
    auto written = platform::os::WriteAll(fd->get(), part, path);
    auto closed = fd->Close(path);
    if (!written) return written;
    if (!closed) return closed;
  }
  if (plan.hit_limit) return MarkOutputTruncatedLocked(id);
  return base::Ok();
}

base::Status TaskStore::MarkOutputTruncatedLocked(std::string_view id) {
  // The record is rewritten, so other writers are held off as for Update.
  auto lock = files::LockStore(dir_);
  if (!lock) return std::unexpected(lock.error());
  auto task = ReadRecordLocked(id);
  if (!task) return base::Ok();  // output of a task without a record
  const int64_t now = base::UnixMilli(clock_.Now());
  task->metadata.insert_or_assign(std::string(env::kMetaOutputTruncated), true);
  task->metadata.insert_or_assign(std::string(env::kMetaOutputLimitBytes), kTaskOutputLimit);
  auto at = task->metadata.find("output_truncated_at");
  if (at == task->metadata.end() || at->second.is_null()) {
    task->metadata.insert_or_assign("output_truncated_at", now);
  }
  task->updated_at = now;
  task->id = std::string(id);
  return WriteRecordLocked(*task);
}

base::Result<std::string> TaskStore::ReadOutput(std::string_view id) {
  std::lock_guard guard(mu_);
  if (auto st = ValidateTaskID(id); !st) return base::Fail(st.error());
  // Appends stop at the limit; the file is still read only as a regular file
  // of at most that size, never blocking on what took its place.
  auto text = platform::os::ReadRegularFile(SidePath(id, ".out"),
                                            static_cast<std::size_t>(kTaskOutputLimit));
  if (!text && platform::os::IsNotExist(text.error())) return std::string();
  return text;
}

bool TaskStore::IsOutputCleaned(std::string_view id) {
  if (!ValidateTaskID(id)) return false;
  std::lock_guard guard(mu_);
  auto exists = files::Exists(SidePath(id, ".cleaned"));
  return exists && *exists;
}

base::Status TaskStore::CleanupBackgroundTasks(int keep) {
  std::lock_guard guard(mu_);
  if (keep < 0) return base::Ok();
  auto exists = files::Exists(dir_);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return base::Ok();  // nothing stored yet
  // Records are removed: other writers are held off as for Update.
  auto lock = files::LockStore(dir_);
  if (!lock) return std::unexpected(lock.error());
  return CleanupBackgroundTasksLocked(keep);
}

base::Status TaskStore::CleanupBackgroundTasksLocked(int keep) {
  if (keep < 0) return base::Ok();
  struct Candidate {
    std::string id;
    int64_t key;
  };
  std::vector<Candidate> candidates;
  auto st = files::ForEachRecordFile(dir_, [&](std::string id) {
    auto task = ReadRecordLocked(id);
    if (!task || !IsRetentionCandidate(*task)) return;
    candidates.push_back({.id = std::move(id), .key = RetentionSortKey(*task)});
  });
  if (!st) return st;
  if (candidates.size() <= static_cast<size_t>(keep)) return base::Ok();
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.key != b.key) return a.key < b.key;
    return TaskIDLess(a.id, b.id);
  });
  const size_t drop = candidates.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < drop; ++i) {
    const std::string& id = candidates[i].id;
    (void)files::ReplaceFile(SidePath(id, ".cleaned"), kTaskCleanedMarker);
    if (auto removed = files::RemoveFile(RecordPath(id)); !removed) {
      return std::unexpected(removed.error());
    }
    if (auto removed = files::RemoveFile(SidePath(id, ".out")); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return base::Ok();
}

}  // namespace zedod::cli::localenv
