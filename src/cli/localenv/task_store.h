// The tasks of one session kept as files in a folder of their own (at
// ~/.zedod/tasks/<session id> for the interactive front end): the model's
// planning list and the records of background shell commands and background
// sub-agents, each as "<id>.json", with background output in "<id>.out",
// retention markers in "<id>.cleaned", the last store-made number in
// ".highwatermark" and the store's advisory lock on ".lock".
//
// Built by the interactive front end for each session it opens; called by the
// task tools, the background launcher, the agent and the stall watchdog.
//
// THREAD-SAFETY: any thread. `mu_` serialises this object's operations; the
// operations that change records also hold the advisory lock on ".lock",
// which serialises them against other store objects and other processes on
// the same folder (lock order: `mu_`, then the file). Every record is written
// to a temporary file and renamed over the old one under the file lock, so a
// reader never sees a cut record. Commands and their output live here: files
// are 0600 and folders 0700.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_stamp.h"
#include "env/task.h"

namespace zedod::cli::localenv {

// "task not found": the record file of an id does not exist.
extern const base::Error kErrTaskNotFound;

// An output file never grows past this many bytes.
inline constexpr int64_t kTaskOutputLimit = 100 * 1024 * 1024;
// Ends a full output file (68 bytes).
inline constexpr std::string_view kTaskOutputTruncationMark =
    "\n[output truncated: exceeded background task output artifact limit]\n";
// What a retention marker holds.
inline constexpr std::string_view kTaskCleanedMarker =
    "background task output cleaned by retention policy\n";
// Finished, notified background tasks kept by retention.
inline constexpr int kBackgroundTasksKept = 20;

// 1 to 64 bytes of ASCII letters, digits, "_" and "-"; any id that could name
// a file outside the folder fails here.
base::Status ValidateTaskID(std::string_view id);

// Task id order: ids that read as base-10 integers by number, before all
// others; the others byte by byte.
bool TaskIDLess(std::string_view a, std::string_view b);

class TaskStore final : public env::TaskStore,
                        public env::TaskOutputCleanedChecker,
                        public env::TaskModifier {
 public:
  // `dir`: the session's task folder, created on the first write. Times (the
  // truncation mark's) come from `clock`, which must outlive the store.
  explicit TaskStore(std::string dir, const base::Clock& clock = base::SystemClock())
      : dir_(std::move(dir)), clock_(clock) {}

  const std::string& dir() const { return dir_; }

  // A new record. An empty id gets the next free number (never the number
  // of a record that exists); a caller-chosen id must be valid and unused.
  // The kind must be "planning", "background_shell" or "background_agent".
  base::Result<env::Task> Create(env::Task task) override;
  // kErrTaskNotFound when there is no record.
  base::Result<env::Task> Get(std::string_view id) override;
  // Replaces the record (its id forced to `id`). Completing a task may remove
  // the finished planning list; storing a finished, notified background task
  // runs the background retention.
  base::Status Update(std::string_view id, const env::Task& task) override;
  // Removes the record, its output and its retention marker, then clears a
  // finished planning list.
  base::Status Delete(std::string_view id) override;
  // Every readable record not "deleted", in TaskIDLess order, with
  // "blockedBy" trimmed of completed and deleted tasks (records unchanged).
  base::Result<std::vector<env::Task>> List() override;
  // Both sides of a dependency: the task's own list, then the far side of
  // every listed task that exists (failures there are dropped).
  base::Status AddBlocks(std::string_view id, const std::vector<std::string>& ids) override;
  base::Status AddBlockedBy(std::string_view id, const std::vector<std::string>& ids) override;

  // Reads the record, lets `change` edit it and, when `change` answers true,
  // stores it as Update does, all under both locks: no other writer can come
  // between the read and the write. Answers whether it was stored.
  base::Result<bool> Modify(std::string_view id,
                            const std::function<bool(env::Task&)>& change) override;

  // Output (task_output.cpp). Appends what fits under kTaskOutputLimit; the
  // append that hits the limit ends the file with the truncation mark and
  // marks the record ("output_truncated", "output_limit_bytes",
  // "output_truncated_at" once, "updatedAt").
  base::Status AppendOutput(std::string_view id, std::string_view text) override;
  // The whole output; empty when there is none.
  base::Result<std::string> ReadOutput(std::string_view id) override;
  // "<dir>/<id>.out"; touches nothing.
  std::string OutputPath(std::string_view id) override;
  // Whether retention removed the task (its marker exists).
  bool IsOutputCleaned(std::string_view id) override;
  // Removes the finished, notified background tasks beyond the newest
  // `keep`, oldest first, leaving a retention marker for each. Negative: nothing.
  base::Status CleanupBackgroundTasks(int keep);

 private:
  std::string RecordPath(std::string_view id) const;
  std::string SidePath(std::string_view id, std::string_view extension) const;

  // Helpers that expect `mu_` held (and the file lock where they write).
  base::Result<env::Task> ReadRecordLocked(std::string_view id) const;
  base::Status WriteRecordLocked(const env::Task& task) const;
  base::Result<int64_t> NextIDLocked() const;
  base::Status AddLinks(std::string_view id, const std::vector<std::string>& ids, bool blocks);
  // Checks the kind, forces the id and writes; then the steps after it.
  base::Status StoreLocked(std::string_view id, const env::Task& task);
  // The steps after a stored update: planning clean-up, background retention.
  void AfterUpdateLocked(const env::Task& task);
  void CleanupPlanningIfAllCompletedLocked();
  base::Status CleanupBackgroundTasksLocked(int keep);
  base::Status MarkOutputTruncatedLocked(std::string_view id);

  // A record as List last decoded it, with what identified its file then:
  // the store replaces records by rename, so a changed record is a new file
  // (another inode) and an unchanged key means unchanged bytes.
  struct ListedRecord {
    base::FileStamp stamp;
    env::Task task;
  };
  // The record of `id` for List: decoded again only when its file changed.
  base::Result<env::Task> ListRecordLocked(int dir_fd, const std::string& id,
                                           std::map<std::string, ListedRecord, std::less<>>& seen);

  const std::string dir_;
  const base::Clock& clock_;
  // The records of the last listing, by id; only List reads and replaces it
  // (under `mu_`), so the once-a-minute recount decodes changed records only.
  std::map<std::string, ListedRecord, std::less<>> listed_;
  // Serialises every operation of this object; guards no field (the state is
  // the folder), taken before the file lock.
  std::mutex mu_;
};

}  // namespace zedod::cli::localenv
