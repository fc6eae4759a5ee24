#include "cli/localenv/cron_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "cli/localenv/process.h"
#include "platform/os/bounded_read.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::localenv {
namespace {

namespace json = base::json;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string PathIn(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

// The lock file's contents.
struct LockRecord {
  std::string owner_id;
  int64_t pid = 0;
  int64_t acquired_at = 0;  // Unix milliseconds
};

base::Result<std::string> EncodeLock(const LockRecord& lock) {
  json::Writer w;
  w.BeginObject();
  w.Key("ownerId").String(lock.owner_id);
  w.Key("pid").Int(lock.pid);
  w.Key("acquiredAt").Int(lock.acquired_at);
  w.EndObject();
  return std::move(w).Finish();
}

// The lock file when it can be read and names an owner and a process;
// nullopt when it is missing or broken.
std::optional<LockRecord> ReadLockFile(const std::string& path) {
  auto text = platform::os::ReadRegularFile(path, platform::os::kMaxStateFileBytes);
  if (!text) return std::nullopt;
  auto value = json::Parse(*text);
  if (!value) return std::nullopt;
  LockRecord lock;
  auto read = json::RecordReader(*value)
                  .Str("ownerId", lock.owner_id)
                  .Int("pid", lock.pid)
                  .Int("acquiredAt", lock.acquired_at)
                  .Done();
  if (!read || lock.owner_id.empty() || lock.pid == 0) return std::nullopt;
  return lock;
}

// Writes `data` to a new, uniquely named file beside `path` with mode 0644.
// Returns the temporary file's path; the caller moves it into place.
base::Result<std::string> WriteTemp(const std::string& dir, const std::string& path,
                                    std::string_view data) {
  const std::string prefix = path.substr(dir.size() + 1) + ".tmp";
  auto made = platform::os::CreateTempFile(dir, prefix, kFileMode);
  if (!made) return base::Fail(made.error());
  auto& [fd, temp] = *made;
  base::Status st = platform::os::WriteAll(fd.get(), data, temp);
  if (st && ::fchmod(fd.get(), kFileMode) != 0)
    st = base::Fail(platform::os::PathError("chmod", temp, errno));
  if (st) st = fd.Close(temp);
  if (!st) {
    ::unlink(temp.c_str());
    return base::Fail(st.error());
  }
  return temp;
}

// Replaces `path` with `data` in one step.
base::Status ReplaceFile(const std::string& path, std::string_view data) {
  return platform::os::WriteFileAtomically(path, data, kFileMode);
}

// Creates `path` holding `data`, only if it does not exist: the file appears
// with its contents or not at all. False when it exists.
base::Result<bool> CreateExclusive(const std::string& dir, const std::string& path,
                                   std::string_view data) {
  auto temp = WriteTemp(dir, path, data);
  if (!temp) return base::Fail(temp.error());
  const int linked = ::link(temp->c_str(), path.c_str());
  const int code = errno;
  ::unlink(temp->c_str());
  if (linked == 0) return true;
  if (code == EEXIST) return false;
  return base::Fail(platform::os::PathError("link", path, code));
}

// Holds the project's guard lock: between processes, one operation on the
// task or lock file at a time. Waits up to `wait` for another holder.
class Guard {
 public:
  static base::Result<Guard> Take(const std::string& dir, std::chrono::milliseconds wait) {
    const std::string path = PathIn(dir, kGuardFileName);
    auto fd = platform::os::OpenFile(path, O_RDWR | O_CREAT, kFileMode);
    if (!fd) return base::Fail(fd.error());
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return base::Fail(platform::os::PathError("flock", path, errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(base::Errorf("flock {}: held by another process for too long", path));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Guard(std::move(*fd));
  }

 private:
  explicit Guard(platform::os::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::os::UniqueFd fd_;  // closing it releases the lock
};

// The handles this store makes.
struct CronLockHandle final : env::SchedulerStoreLockHandle {
  CronLockHandle(std::string id, std::chrono::system_clock::time_point at)
      : identity(std::move(id)), acquired(at) {}
  std::string identity;
  std::chrono::system_clock::time_point acquired;
};

const CronLockHandle* OwnHandle(const env::LockHandle& handle) {
  return dynamic_cast<const CronLockHandle*>(handle.get());
}

// A file's modification time, or that the file is absent. (A plain pair
// rather than an optional: g++ 12 at -O3 takes an optional's value for
// uninitialised where the watcher compares it.)
struct FileStamp {
  bool exists = false;
  struct timespec at {};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists &&
           (!exists || (at.tv_sec == o.at.tv_sec && at.tv_nsec == o.at.tv_nsec));
  }
};

FileStamp FileStampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mtim};
}

// The polling thread behind Watch; stopping joins it.
class Watcher {
 public:
  // The file's state is taken now, so every later change is reported.
  Watcher(std::string path, std::chrono::milliseconds poll, std::chrono::milliseconds debounce)
      : changes_(std::make_shared<base::Channel<bool>>(1)),
        thread_([this, known = FileStampOf(path), path, poll, debounce](std::stop_token stop) {
          Run(stop, path, known, poll, debounce);
        }) {}

  std::shared_ptr<base::Channel<bool>> changes() const { return changes_; }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(std::stop_token stop, const std::string& path, FileStamp known,
           std::chrono::milliseconds poll, std::chrono::milliseconds debounce) {
    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point kNever = Clock::time_point::max();
    Clock::time_point fire_at = kNever;  // when to report the change seen
    auto next_poll = Clock::now() + poll;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      const auto wake = std::min(fire_at, next_poll);
      cv.wait_until(lock, stop, wake, [] { return false; });
      if (stop.stop_requested()) break;
      const auto now = Clock::now();
      if (now >= fire_at) {
        changes_->TrySend(true);  // one waiting signal is enough
        fire_at = kNever;
      }
      if (now >= next_poll) {
        next_poll = now + poll;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
          if (const FileStamp seen{true, st.st_mtim}; seen != known) {
            known = seen;
            fire_at = now + debounce;
          }
        } else if (errno == ENOENT && known.exists) {
          known = {};
          fire_at = now + debounce;
        }
      }
    }
  }

  std::shared_ptr<base::Channel<bool>> changes_;
  std::jthread thread_;
};

}  // namespace

struct CronStore::Loaded {
  std::vector<env::CronTaskRecord> records;
  bool unreadable = false;  // the file exists but is not a valid tasks file
};

CronStore::CronStore(std::string dir, CronStoreOptions options)
    : dir_(std::move(dir)),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()) {}

int64_t CronStore::NowMs() const { return base::UnixMilli(clock_.Now()); }

base::Result<CronStore::Loaded> CronStore::ReadLocked() const {
  const std::string path = PathIn(dir_, kTasksFileName);
  auto text = platform::os::ReadRegularFile(path, platform::os::kMaxStateFileBytes);
  if (!text) {
    if (platform::os::IsNotExist(text.error())) return Loaded{};
    return base::Fail(text.error());
  }
  if (text->empty()) return Loaded{};
  Loaded loaded;
  auto value = json::Parse(*text);
  if (value && value->is_null()) return loaded;  // "null" sets nothing
  const json::Json* tasks = value ? json::Field(*value, "tasks") : nullptr;
  if (!value || !value->is_object() ||
      (tasks != nullptr && !tasks->is_array() && !tasks->is_null())) {
    loaded.unreadable = true;
    return loaded;
  }
  if (tasks == nullptr || tasks->is_null()) return loaded;
  for (const json::Json& item : *tasks) {
    auto record = env::CronTaskRecordFromJSON(item);
    if (!record) {
      if (item.is_null()) continue;  // a null element is a zero record, dropped below
      return Loaded{.records = {}, .unreadable = true};
    }
    if (record->id.empty() || record->cron.empty() || record->prompt.empty()) continue;
    loaded.records.push_back(std::move(*record));
  }
  return loaded;
}

base::Status CronStore::WriteLocked(const std::vector<env::CronTaskRecord>& records) const {
  if (auto made = platform::os::MkdirAll(dir_, kFolderMode); !made) return made;
  json::Writer w;
  w.BeginObject().Key("tasks").BeginArray();
  for (const env::CronTaskRecord& record : records) env::WriteJSON(w, record);
  w.EndArray().EndObject();
  auto compact = std::move(w).Finish();
  if (!compact) return base::Fail(base::Wrap(compact.error(), "encode cron tasks"));
  return ReplaceFile(PathIn(dir_, kTasksFileName), json::Indent(*compact) + "\n");
}

base::Result<std::vector<env::CronTaskRecord>> CronStore::Read() {
  std::lock_guard lock(mu_);
  auto loaded = ReadLocked();
  if (!loaded) return base::Fail(loaded.error());
  return std::move(loaded->records);
}

base::Status CronStore::Write(const std::vector<env::CronTaskRecord>& records) {
  std::lock_guard lock(mu_);
  if (auto made = platform::os::MkdirAll(dir_, kFolderMode); !made) return made;
  auto guard = Guard::Take(dir_, options_.guard_wait);
  if (!guard) return base::Fail(guard.error());
  return WriteLocked(records);
}

base::Status CronStore::Add(const env::CronTaskRecord& record, int max_count) {
  std::lock_guard lock(mu_);
  if (auto made = platform::os::MkdirAll(dir_, kFolderMode); !made) return made;
  auto guard = Guard::Take(dir_, options_.guard_wait);
  if (!guard) return base::Fail(guard.error());
  auto loaded = ReadLocked();
  if (!loaded) return base::Fail(loaded.error());
  if (loaded->unreadable) {
    return base::Fail(base::Errorf("{} is not a valid tasks file; not overwriting it",
                                   PathIn(dir_, kTasksFileName)));
  }
  auto& records = loaded->records;
  for (env::CronTaskRecord& existing : records) {
    if (existing.id == record.id) {
      existing = record;
      return WriteLocked(records);
    }
  }
  if (max_count > 0 && std::ssize(records) >= max_count) {
    return base::Fail(env::kErrSchedulerStoreFull);
  }
  records.push_back(record);
  return WriteLocked(records);
}

base::Result<bool> CronStore::Remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  std::lock_guard lock(mu_);
  if (auto made = platform::os::MkdirAll(dir_, kFolderMode); !made) return base::Fail(made.error());
  auto guard = Guard::Take(dir_, options_.guard_wait);
  if (!guard) return base::Fail(guard.error());
  auto loaded = ReadLocked();
  if (!loaded) return base::Fail(loaded.error());
  auto& records = loaded->records;
  const auto removed = std::erase_if(records, [&](const env::CronTaskRecord& r) {
    return std::find(ids.begin(), ids.end(), r.id) != ids.end();
  });
  if (removed == 0) return false;
  if (auto written = WriteLocked(records); !written) return base::Fail(written.error());
  return true;
}

base::Status CronStore::MarkFired(const std::vector<std::string>& ids, int64_t fired_at_ms) {
  if (ids.empty()) return base::Ok();
  std::lock_guard lock(mu_);
  if (auto made = platform::os::MkdirAll(dir_, kFolderMode); !made) return made;
  auto guard = Guard::Take(dir_, options_.guard_wait);
  if (!guard) return base::Fail(guard.error());
  auto loaded = ReadLocked();
  if (!loaded) return base::Fail(loaded.error());
  bool matched = false;
  for (env::CronTaskRecord& record : loaded->records) {
    if (std::find(ids.begin(), ids.end(), record.id) != ids.end()) {
      record.last_fired_at = fired_at_ms;
      matched = true;
    }
  }
  if (!matched) return base::Ok();
  return WriteLocked(loaded->records);
}

base::Result<env::StoreWatch> CronStore::Watch() {
  auto watcher = std::make_shared<Watcher>(PathIn(dir_, kTasksFileName), options_.poll_interval,
                                           options_.debounce);
  return env::StoreWatch{.changes = watcher->changes(), .stop = [watcher] { watcher->Stop(); }};
}

base::Result<env::LockHandle> CronStore::TryAcquireLock(std::string_view identity) {
  if (auto made = platform::os::MkdirAll(dir_, kFolderMode); !made) return base::Fail(made.error());
  auto guard = Guard::Take(dir_, options_.guard_wait);
  if (!guard) return base::Fail(guard.error());

  const std::string path = PathIn(dir_, kLockFileName);
  const int64_t pid = ::getpid();
  const auto now = clock_.Now();
  auto payload = EncodeLock(
      {.owner_id = std::string(identity), .pid = pid, .acquired_at = base::UnixMilli(now)});
  if (!payload) return base::Fail(payload.error());

  auto created = CreateExclusive(dir_, path, *payload);
  if (!created) return base::Fail(created.error());
  if (!*created) {
    const std::optional<LockRecord> held = ReadLockFile(path);
    bool take_over = !held;  // a broken lock is replaced
    if (held && held->owner_id == identity) {
      // Our own identity (a restarted session): take it at once.
      if (held->pid != pid) (void)ReplaceFile(path, *payload);
    } else if (held) {
      const int64_t age = base::UnixMilli(now) - held->acquired_at;
      const bool live = IsProcessAlive(static_cast<pid_t>(held->pid)) && held->acquired_at > 0 &&
                        age < kLockStaleAfter.count();
      if (live) return env::LockHandle{};
      take_over = true;
    }
    if (take_over) {
      // Under the guard nobody else can be replacing it: the file judged
      // broken or stale is the one removed.
      ::unlink(path.c_str());
      created = CreateExclusive(dir_, path, *payload);
      if (!created) return base::Fail(created.error());
      if (!*created) return env::LockHandle{};
    }
  }
  RecordLockHeld(identity);
  return env::LockHandle(std::make_shared<CronLockHandle>(std::string(identity), now));
}

base::Status CronStore::RefreshLock(const env::LockHandle& handle) {
  const CronLockHandle* own = OwnHandle(handle);
  if (own == nullptr) return base::Ok();
  auto guard = Guard::Take(dir_, options_.guard_wait);
  if (!guard) return base::Fail(guard.error());
  const std::string path = PathIn(dir_, kLockFileName);
  const std::optional<LockRecord> held = ReadLockFile(path);
  if (!held || held->owner_id != own->identity) {
    ForgetLock(own->identity);
    return base::Fail(env::kErrSchedulerLockLost);
  }
  auto payload = EncodeLock({.owner_id = own->identity, .pid = ::getpid(), .acquired_at = NowMs()});
  if (!payload) return base::Fail(payload.error());
  return ReplaceFile(path, *payload);
}

base::Status CronStore::ReleaseLock(const env::LockHandle& handle) {
  const CronLockHandle* own = OwnHandle(handle);
  if (own == nullptr) return base::Ok();
  auto guard = Guard::Take(dir_, options_.guard_wait);
  if (!guard) return base::Fail(guard.error());
  const std::string path = PathIn(dir_, kLockFileName);
  const std::optional<LockRecord> held = ReadLockFile(path);
  if (held && held->owner_id == own->identity && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(platform::os::PathError("remove", path, errno));
  }
  ForgetLock(own->identity);
  return base::Ok();
}

std::string CronStore::lock_owner() const {
  std::lock_guard lock(lock_mu_);
  return lock_owner_;
}

void CronStore::RecordLockHeld(std::string_view identity) {
  std::lock_guard lock(lock_mu_);
  lock_owner_ = identity;
  lock_open_at_ = clock_.Now();
}

void CronStore::ForgetLock(std::string_view identity) {
  std::lock_guard lock(lock_mu_);
  if (lock_owner_ == identity) lock_owner_.clear();
}

}  // namespace zedod::cli::localenv
