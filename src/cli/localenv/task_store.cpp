// The record half of the task store: ids, record files, locks, dependency
// links and the clean-up of a finished planning list.
#include "cli/localenv/task_store.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <sys/stat.h>

#include "base/json.h"
#include "base/path.h"
#include "base/strconv.h"
#include "cli/localenv/task_files.h"
#include "platform/os/bounded_read.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {

// The one value returned for a missing record, so callers can tell it from a failed read or a
// damaged record.
const base::Error kErrTaskNotFound = base::Error::Sentinel("task not found");

namespace {

using env::Task;
namespace files = taskfiles;

// A base-10 int64 with an optional sign and nothing else around it.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so a plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() <= digits || s[digits] < '0' || s[digits] > '9') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Rejects a number too large for int64 as well as trailing characters: "12a" stops at the "a"
  // and is no number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool IsKnownKind(std::string_view kind) {
  return kind == env::kTaskKindPlanning || kind == env::kTaskKindBackgroundShell ||
         kind == env::kTaskKindBackgroundAgent;
}

base::Status CheckKind(std::string_view kind) {
  if (IsKnownKind(kind)) return base::Ok();
  return base::Fail(base::Errorf("invalid task kind: {}", base::Quote(kind)));
}

bool IsPlanning(const Task& task) {
  return task.kind.empty() || task.kind == env::kTaskKindPlanning;
}

// Appends each id not yet in `list`, in order.
void AppendMissing(std::vector<std::string>& list, const std::vector<std::string>& ids) {
  // The list grows while it is searched, so repeats within `ids` are dropped too: ["1"] with ["2",
  // "2", "1"] becomes ["1", "2"].
  for (const auto& id : ids) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
}

// Reads and decodes one record file.
base::Result<Task> ReadRecordFile(const std::string& path) {
  auto text = platform::os::ReadRegularFile(path, platform::os::kMaxStateFileBytes);
  if (!text) {
    if (platform::os::IsNotExist(text.error())) return base::Fail(kErrTaskNotFound);
    return base::Fail(text.error());
  }
  auto task = env::UnmarshalTask(*text);
  if (!task) return task;
  // A record stored without a kind counts as planning. Filling it in here lets Modify hand the
  // record on to CheckKind with a kind set.
  if (task->kind.empty()) task->kind = env::kTaskKindPlanning;
  return task;
}

}  // namespace

// Ids become file names, so this check must come before any path is built from one. With neither
// "/" nor "." allowed, an id cannot leave the folder or imitate an extension such as ".out".
base::Status ValidateTaskID(std::string_view id) {
  if (id.empty() || id.size() > 64) {
    return base::Fail(base::Errorf("invalid task ID length: {}", id.size()));
  }
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) {
      return base::Fail(
          base::Errorf("invalid task ID {}: only letters, digits, underscore, and dash are allowed",
                       base::Quote(id)));
    }
  }
  return base::Ok();
}

// Numbers come first and compare by value, so "9" precedes "10" and both precede "abc"; other ids
// compare as text. "7" and "07" are equal here, so neither is less.
bool TaskIDLess(std::string_view a, std::string_view b) {
  const auto na = ParseDecimal(a);
  const auto nb = ParseDecimal(b);
  if (na && nb) return *na < *nb;
  if (na) return true;
  if (nb) return false;
  return a < b;
}

std::string TaskStore::RecordPath(std::string_view id) const { return SidePath(id, ".json"); }

// Places a task's files side by side: id "7" gives 7.json, 7.out and 7.cleaned. The id is used as
// it stands and must already be valid.
std::string TaskStore::SidePath(std::string_view id, std::string_view extension) const {
  std::string name(id);
  name += extension;
  return base::path::Join(dir_, name);
}

// The caller holds mu_, but not necessarily the folder's lock: Get and List read without it and
// rely on ReplaceFile swapping records whole.
base::Result<Task> TaskStore::ReadRecordLocked(std::string_view id) const {
  return ReadRecordFile(RecordPath(id));
}

// The file is chosen by task.id, not by a separate argument, so callers set that field to the
// requested id before writing.
base::Status TaskStore::WriteRecordLocked(const Task& task) const {
  auto text = base::json::WriteRecordIndented(task);
  if (!text) return std::unexpected(text.error());
  return files::ReplaceFile(RecordPath(task.id), *text);
}

// Starts one past the high-water mark, or one past the largest numeric id if the mark is unusable,
// then steps over stored records. With mark 7 and 8.json present, the answer is 9. The mark keeps
// numbers from being reused once their records are deleted. The caller holds the folder's lock, or
// two processes could get the same number.
base::Result<int64_t> TaskStore::NextIDLocked() const {
  std::optional<int64_t> next;
  if (auto mark = platform::os::ReadRegularFile(base::path::Join(dir_, ".highwatermark"),
                                                platform::os::kMaxStateFileBytes);
      mark) {
    // A mark at the largest int64 is ignored, because adding one would overflow; the scan below
    // then decides.
    if (auto last = ParseDecimal(*mark); last && *last < std::numeric_limits<int64_t>::max()) {
      next = *last + 1;
    }
  }
  if (!next) {
    int64_t largest = 0;
    auto st = files::ForEachRecordFile(dir_, [&](std::string id) {
      // Ids that are not numbers do not count, and an empty folder leaves 0, so the first task
      // gets number 1.
      if (auto n = ParseDecimal(id); n && *n > largest) largest = *n;
    });
    if (!st) return base::Fail(st.error());
    if (largest == std::numeric_limits<int64_t>::max()) {
      return base::Fail(base::Error("no task number left"));
    }
    next = largest + 1;
  }
  // A stale high-water mark must not hand out the number of a stored record.
  for (;; ++*next) {
    auto exists = files::Exists(RecordPath(std::to_string(*next)));
    if (!exists) return base::Fail(exists.error());
    if (!*exists) return *next;
    // Tested before the loop's increment, which would otherwise overflow.
    if (*next == std::numeric_limits<int64_t>::max()) {
      return base::Fail(base::Error("no task number left"));
    }
  }
}

base::Result<Task> TaskStore::Create(Task task) {
  std::lock_guard guard(mu_);
  if (auto st = CheckKind(task.kind); !st) return base::Fail(st.error());
  const bool store_made = task.id.empty();
  // A bad id touches no file, not even the folder.
  if (!store_made) {
    if (auto st = ValidateTaskID(task.id); !st) return base::Fail(st.error());
  }
  // The folder must exist before locking, since the lock file lives inside it.
  if (auto st = platform::os::MkdirAll(dir_, files::kPrivateDir); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to create task directory"));
  }
  auto lock = files::LockStore(dir_);
  if (!lock) return base::Fail(lock.error());

  if (!store_made) {
    // Checked under the lock, so two processes creating the same id cannot both find it free.
    // Without the check, the write would replace the existing record.
    auto exists = files::Exists(RecordPath(task.id));
    if (!exists) return base::Fail(exists.error());
    if (*exists) return base::Fail(base::Errorf("task ID collision: {} already exists", task.id));
  } else {
    auto next = NextIDLocked();
    if (!next) return base::Fail(base::Wrap(next.error(), "failed to determine next ID"));
    task.id = std::to_string(*next);
  }
  if (task.status.empty()) task.status = env::kTaskPending;

  // The record goes first, then the mark. If the process stops between them, with 8.json written
  // and the mark still at 7, NextIDLocked finds 8 taken and moves on to 9.
  if (auto st = WriteRecordLocked(task); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to write task"));
  }
  // An id chosen by the caller leaves the mark alone; NextIDLocked steps over such a record when
  // it reaches its number.
  if (store_made) {
    if (auto st = files::ReplaceFile(base::path::Join(dir_, ".highwatermark"), task.id); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to update highwatermark"));
    }
  }
  return task;
}

base::Result<Task> TaskStore::Get(std::string_view id) {
  std::lock_guard guard(mu_);
  if (auto st = ValidateTaskID(id); !st) return base::Fail(st.error());
  return ReadRecordLocked(id);
}

base::Status TaskStore::Update(std::string_view id, const Task& task) {
  std::lock_guard guard(mu_);
  if (auto st = ValidateTaskID(id); !st) return st;
  auto lock = files::LockStore(dir_);
  if (!lock) return std::unexpected(lock.error());
  // The record is replaced whole, readable or not; only a missing one stops it.
  auto exists = files::Exists(RecordPath(id));
  if (!exists) return std::unexpected(exists.error());
  // ReplaceFile would create the file, so without this test an update could bring a deleted task
  // back.
  if (!*exists) return std::unexpected(kErrTaskNotFound);
  return StoreLocked(id, task);
}

// Reads, changes and writes under one hold of the folder's lock, so no change by another lock
// holder is lost in between. `change` runs with that lock and mu_ held and should be short, as
// other writers wait for it.
base::Result<bool> TaskStore::Modify(std::string_view id,
                                     const std::function<bool(Task&)>& change) {
  std::lock_guard guard(mu_);
  if (auto st = ValidateTaskID(id); !st) return base::Fail(st.error());
  auto lock = files::LockStore(dir_);
  if (!lock) return base::Fail(lock.error());
  auto task = ReadRecordLocked(id);
  if (!task) return base::Fail(task.error());
  // Returning false discards whatever `change` did to the copy: nothing is written and no clean-up
  // runs.
  if (!change(*task)) return false;
  if (auto st = StoreLocked(id, *task); !st) return base::Fail(st.error());
  return true;
}

// The `id` argument overrides task.id, so a record's content always agrees with its file name. The
// kind is checked before anything is written.
base::Status TaskStore::StoreLocked(std::string_view id, const Task& task) {
  if (auto st = CheckKind(task.kind); !st) return st;
  Task stored = task;
  stored.id = std::string(id);
  if (auto st = WriteRecordLocked(stored); !st) return st;
  // Must follow the write, because the clean-up reads the records back from disk and would
  // otherwise see the old status.
  AfterUpdateLocked(stored);
  return base::Ok();
}

// Either clean-up may remove the record just stored: completing the last open planning task
// deletes the whole planning list, so a later Get can answer "task not found". The retention
// result is dropped because the update itself has already succeeded.
void TaskStore::AfterUpdateLocked(const Task& task) {
  if (task.status == env::kTaskCompleted) CleanupPlanningIfAllCompletedLocked();
  if (env::IsBackgroundTask(task) && env::IsTerminalTaskStatus(task.status) &&
      env::TaskMetadataBool(task.metadata, env::kMetaNotified).value_or(false)) {
    (void)CleanupBackgroundTasksLocked(kBackgroundTasksKept);
  }
}

base::Status TaskStore::Delete(std::string_view id) {
  std::lock_guard guard(mu_);
  if (auto st = ValidateTaskID(id); !st) return st;
  auto lock = files::LockStore(dir_);
  if (!lock) return std::unexpected(lock.error());
  auto removed = files::RemoveFile(RecordPath(id));
  if (!removed) return std::unexpected(removed.error());
  // Returns before the side files are touched, so an unknown id changes nothing.
  if (!*removed) return std::unexpected(kErrTaskNotFound);
  if (auto out = files::RemoveFile(SidePath(id, ".out")); !out) {
    return std::unexpected(out.error());
  }
  (void)files::RemoveFile(SidePath(id, ".cleaned"));
  // The deleted task may have been the last unfinished one, leaving only completed planning tasks
  // to clear.
  CleanupPlanningIfAllCompletedLocked();
  return base::Ok();
}

// Walks the folder without its lock, reusing decoded records from the previous listing where the
// file's stamp is unchanged. Statuses are gathered for deleted tasks too, although those are not
// returned, because the blocker filter below needs them.
base::Result<std::vector<Task>> TaskStore::List() {
  std::lock_guard guard(mu_);
  std::vector<Task> tasks;
  std::map<std::string, std::string, std::less<>> status_of;
  std::map<std::string, ListedRecord, std::less<>> seen;
  tasks.reserve(listed_.size());
  auto st = files::ForEachRecordFileAt(dir_, [&](int dir_fd, std::string id) {
    auto task = ListRecordLocked(dir_fd, id, seen);
    if (!task) return;  // unreadable, or being replaced by another process
    status_of.insert_or_assign(task->id, task->status);
    if (task->status != env::kTaskDeleted) tasks.push_back(std::move(*task));
  });
  if (!st) return base::Fail(st.error());
  // Only records met in this walk are carried over, so entries for vanished files leave the cache.
  listed_ = std::move(seen);
  // Done after the walk because directory order is arbitrary; ids that compare equal keep their
  // walk order.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return TaskIDLess(a.id, b.id); });
  // Hides blockers that no longer block. With 1 completed, 2 pending and no record for 9, ["1",
  // "2", "9"] becomes ["2", "9"]. Only the returned copies change; the cached and stored lists
  // stay whole, since a blocker's status can change without this task's file changing.
  for (Task& task : tasks) {
    std::erase_if(task.blocked_by, [&](const std::string& other) {
      auto it = status_of.find(other);
      return it != status_of.end() &&
             (it->second == env::kTaskCompleted || it->second == env::kTaskDeleted);
    });
  }
  return tasks;
}

base::Result<Task> TaskStore::ListRecordLocked(int dir_fd, const std::string& id,
                                               std::map<std::string, ListedRecord, std::less<>>& seen) {
  // The file is identified before it is read: a replacement between the two
  // leaves new bytes under the old key, which the next listing reads again.
  struct stat info {};
  // A file that cannot be examined is read without being cached, so the next listing tries it
  // afresh.
  if (::fstatat(dir_fd, (id + ".json").c_str(), &info, 0) != 0) return ReadRecordLocked(id);
  ListedRecord key{.stamp = base::StampOf(info)};
  if (auto it = listed_.find(id); it != listed_.end() && it->second.stamp == key.stamp) {
    // The copy is taken before the entry is moved into `seen`; afterwards the old entry no longer
    // holds the task.
    Task task = it->second.task;
    seen.emplace(id, std::move(it->second));
    return task;
  }
  auto task = ReadRecordLocked(id);
  if (!task) return task;
  key.task = *task;
  seen.emplace(id, std::move(key));
  return task;
}

base::Status TaskStore::AddBlocks(std::string_view id, const std::vector<std::string>& ids) {
  return AddLinks(id, ids, /*blocks=*/true);
}

base::Status TaskStore::AddBlockedBy(std::string_view id, const std::vector<std::string>& ids) {
  return AddLinks(id, ids, /*blocks=*/false);
}

// Records a link on both ends under one lock: if A blocks B, A's `blocks` gains B and B's
// `blocked_by` gains A. All ids are checked before the first write, so one bad id leaves every
// record unchanged.
base::Status TaskStore::AddLinks(std::string_view id, const std::vector<std::string>& ids,
                                 bool blocks) {
  std::lock_guard guard(mu_);
  if (auto st = ValidateTaskID(id); !st) return st;
  for (const auto& other : ids) {
    if (auto st = ValidateTaskID(other); !st) return st;
  }
  auto lock = files::LockStore(dir_);
  if (!lock) return std::unexpected(lock.error());
  auto task = ReadRecordLocked(id);
  if (!task) return std::unexpected(task.error());
  AppendMissing(blocks ? task->blocks : task->blocked_by, ids);
  task->id = std::string(id);
  if (auto st = WriteRecordLocked(*task); !st) return st;
  const std::vector<std::string> self{std::string(id)};
  for (const auto& other : ids) {
    // Read only after the near record is written, so a task linked to itself keeps both additions.
    // A far record that is missing or unreadable is skipped, and the near side still keeps its
    // link.
    auto far = ReadRecordLocked(other);
    if (!far) continue;
    AppendMissing(blocks ? far->blocked_by : far->blocks, self);
    far->id = other;
    (void)WriteRecordLocked(*far);
  }
  return base::Ok();
}

// Collects first and deletes only after the full walk, because a single unfinished planning task
// keeps the entire list. Background tasks neither block the clean-up nor get removed by it.
void TaskStore::CleanupPlanningIfAllCompletedLocked() {
  std::vector<std::string> planning;
  bool keep = false;
  auto st = files::ForEachRecordFile(dir_, [&](std::string id) {
    // The callback cannot stop the walk, so the remaining entries are passed over without being
    // read.
    if (keep) return;
    auto task = ReadRecordLocked(id);
    if (!task) {
      keep = true;  // cannot tell whether the list is finished
      return;
    }
    if (!IsPlanning(*task)) return;
    // Any status but completed keeps the list, including deleted.
    if (task->status != env::kTaskCompleted) {
      keep = true;
      return;
    }
    planning.push_back(std::move(id));
  });
  // A failed walk may have missed an unfinished task, so nothing is removed.
  if (!st || keep) return;
  // The high-water mark stays, so after tasks 1 to 3 are cleared with the mark at 3, the next one
  // is 4.
  for (const auto& id : planning) {
    (void)files::RemoveFile(RecordPath(id));
    (void)files::RemoveFile(SidePath(id, ".out"));
  }
}

}  // namespace zedod::cli::localenv
