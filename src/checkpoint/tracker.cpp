/*
 * Keeps versioned backups of files that are about to be changed, records which backup held each
 * file's content at a given message, and writes those contents back on request. Track saves a
 * path's first content as version 1; SnapshotFiles later compares each tracked file with its
 * latest known content, saves a new version where it differs and appends a record to the session
 * log. RestoreToSnapshot turns such a record back into file writes and deletions. The maps under
 * mu_, keyed by path, carry the state between these steps. On resume LoadFromStore rebuilds them
 * from the log, and AdoptWrittenPaths must come after it because the load clears them.
 */
#include "checkpoint/tracker.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "platform/os/free_memory.h"
#include "platform/os/os_error.h"

namespace zedod::checkpoint {

// A null session store becomes one of type NopSessionStore, so later appends and loads need no
// null check. store_ gets no such replacement and is dereferenced unchecked when a backup is saved
// or loaded.
Tracker::Tracker(std::shared_ptr<env::FileSystem> fs, std::shared_ptr<Store> store,
                 std::shared_ptr<env::SessionStore> session_store, std::string session_id,
                 const base::Clock* clock)
    : fs_(std::move(fs)),
      store_(std::move(store)),
      session_store_(session_store ? std::move(session_store)
                                   : std::make_shared<env::NopSessionStore>()),
      clock_(clock != nullptr ? clock : &base::SystemClock()),
      session_id_(std::move(session_id)),
      on_metric_(provider::SinkOrNop(nullptr)) {}

void Tracker::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  auto chosen = provider::SinkOrNop(std::move(sink));
  std::lock_guard lock(mu_);
  on_metric_ = std::move(chosen);
}

void Tracker::SetSessionID(std::string session_id) {
  std::lock_guard lock(mu_);
  if (session_id == session_id_) return;
  session_id_ = std::move(session_id);
  // With no latest name, SnapshotFiles cannot reuse a backup and has to save. tracked_ stays, so a
  // path at version 2 gets version 3 as its first backup in the new session.
  last_backup_.clear();
  last_hash_.clear();
}

bool Tracker::KnownContent::Matches(std::string_view bytes, std::string_view bytes_sha256) const {
  // A recorded SHA-256 takes precedence over the digest, and the caller's hash, if given, spares
  // hashing the bytes a second time.
  if (!sha256.empty()) return sha256 == (bytes_sha256.empty() ? ContentHash(bytes) : bytes_sha256);
  return !digest.empty() && digest == base::ContentDigest(bytes);
}

// Drops the error and keeps only whether there is content. Track calls fs_ directly instead,
// because it has to tell a missing file from one that failed to read.
std::optional<std::string> Tracker::ReadFile(std::string_view path) const {
  if (!fs_) return std::nullopt;
  auto bytes = fs_->ReadFileBytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

base::Status Tracker::TrackWrite(std::string_view path) { return Track(path, nullptr); }

base::Status Tracker::TrackWriteOf(std::string_view path, std::string_view content) {
  return Track(path, &content);
}

// `content` is a pointer because an empty file is valid content: null means read the file, while a
// view of zero bytes is saved as a backup of zero bytes.
base::Status Tracker::Track(std::string_view path, const std::string_view* content) {
  std::lock_guard lock(mu_);
  if (tracked_.contains(path)) return base::Ok();
  const std::string key(path);
  std::string name = BackupName(path, 1);
  // Registered before any read or save, so the path is tracked even when those fail, and a later
  // call cannot store already edited content as version 1.
  tracked_[key] = 1;
  last_backup_[key].clear();
  last_hash_.erase(key);
  if (!fs_) return base::Ok();
  // Starts as a success so that handed-over content, which skips the read, passes the `!read`
  // check below.
  base::Result<std::string> read = std::string();
  if (content == nullptr) {
    read = fs_->ReadFileBytes(path);
    // No backup is written for a missing file. RestoreToSnapshot later takes the absence of
    // version 1 as the sign that the file did not exist.
    if (!read && platform::os::IsNotExist(read.error())) return base::Ok();
  }
  std::string_view bytes;
  if (content != nullptr) {
    bytes = *content;
  } else if (read) {
    bytes = *read;
  }
  base::Status saved = base::Ok();
  if (!read) {
    saved = base::Fail(read.error());
  } else {
    saved = store_->SaveBackup(session_id_, name, bytes);
  }
  if (!saved) {
    // The file was there but its content is not kept: a restore must not
    // take the missing backup for a file that did not exist.
    unsaved_.insert(key);
    return base::Fail(base::Wrap(saved.error(), "checkpoint: backup " + name));
  }
  const KnownContent known{.sha256 = {}, .digest = base::ContentDigest(bytes)};
  first_hash_[key] = known;
  last_hash_[key] = known;
  last_backup_[key] = std::move(name);
  return base::Ok();
}

base::Status Tracker::TakeSnapshot(std::string_view message_id, std::string_view user_prompt) {
  return TakeSnapshotWithPlanMode(message_id, user_prompt, std::nullopt);
}

// The work sits in SnapshotFiles so that its file buffers are destroyed and the lock is released
// before the free memory is given back, on failure as well.
base::Status Tracker::TakeSnapshotWithPlanMode(std::string_view message_id,
                                               std::string_view user_prompt,
                                               const std::optional<PlanModeState>& plan_mode) {
  auto st = SnapshotFiles(message_id, user_prompt, plan_mode);
  // Every tracked file was read whole: large ones leave no freed heap behind.
  platform::os::ReleaseFreeMemory();
  return st;
}

base::Status Tracker::SnapshotFiles(std::string_view message_id, std::string_view user_prompt,
                                    const std::optional<PlanModeState>& plan_mode) {
  std::shared_ptr<provider::MetricSink> metrics;
  size_t files = 0;
  {
    std::lock_guard lock(mu_);
    metrics = on_metric_;
    Snapshot snap{.message_id = std::string(message_id),
                  .tracked_file_backups = {},
                  .timestamp = clock_->Now(),
                  .user_prompt = std::string(user_prompt),
                  .plan_mode = plan_mode};
    // With nothing tracked, the snapshot still gets its place in snapshots_, as the state before
    // the first write. Its log record is best effort: a failed encode or append is not reported.
    if (tracked_.empty()) {
      auto record = EncodeRecord(snap);
      snapshots_.push_back(std::move(snap));
      if (record) {
        (void)session_store_->AppendRaw(base::Context::Background(), session_id_, *record);
      }
      metrics->Counter("zedod.checkpoint.created", 1, {});
      return base::Ok();
    }
    for (auto& [path, version] : tracked_) {
      std::string& last = last_backup_[path];
      FileBackup entry{.backup_file_name = {},
                       .version = version,
                       .backup_time = snap.timestamp,
                       .content_hash = {}};
      std::optional<std::string> bytes = ReadFile(path);
      if (!bytes) {
        // Only the change from present to absent costs a version. A file at version 2 that is
        // deleted gets version 3 with an empty name, and further snapshots repeat version 3 while
        // it stays away.
        if (!last.empty()) {
          // Gone since the latest record: a new version that says so.
          entry.version = ++version;
          last.clear();
          last_hash_.erase(path);
        }
      } else {
        // Computed even for an unchanged file, since the record needs the SHA-256 while a first
        // backup is known only by its digest.
        std::string hash = ContentHash(*bytes);
        auto known = last_hash_.find(path);
        if (!last.empty() && known != last_hash_.end() && known->second.Matches(*bytes, hash)) {
          entry.backup_file_name = last;
          entry.content_hash = std::move(hash);
        } else {
          // The first backup made here is version 2, also for a file that was absent when first
          // tracked. Its version 1 thus stays missing, which a restore to an earlier snapshot
          // relies on.
          std::string name = BackupName(path, version + 1);
          if (auto st = store_->SaveBackup(session_id_, name, *bytes); !st) {
            return base::Fail(base::Wrap(st.error(), "checkpoint: snapshot backup " + name));
          }
          // Advanced only after the save succeeded, so a failed attempt at version 2 leaves the
          // path at 1 and the next snapshot tries version 2 again.
          entry.version = ++version;
          entry.backup_file_name = name;
          entry.content_hash = hash;
          last = std::move(name);
          last_hash_[path] = KnownContent{.sha256 = std::move(hash), .digest = {}};
        }
      }
      snap.tracked_file_backups.emplace(path, std::move(entry));
    }
    files = snap.tracked_file_backups.size();
    // Encoded before the push, which moves `snap` away; the file count above is taken early for
    // the same reason.
    auto record = EncodeRecord(snap);
    snapshots_.push_back(std::move(snap));  // kept also when it cannot be recorded
    if (!record) return base::Fail(base::Wrap(record.error(), "checkpoint: marshal snapshot"));
    if (auto st = session_store_->AppendRaw(base::Context::Background(), session_id_, *record);
        !st) {
      return st;
    }
  }
  metrics->Counter("zedod.checkpoint.created", 1, {});
  metrics->Histogram("zedod.checkpoint.files", static_cast<double>(files), {});
  return base::Ok();
}

// Leaves the tracking state and the snapshot list untouched. If the latest version is 3 and
// version 2 is written back, the next snapshot finds content that differs from version 3 and saves
// it as version 4.
base::Status Tracker::RestoreToSnapshot(const Snapshot& snapshot) {
  std::shared_ptr<provider::MetricSink> metrics;
  size_t files = 0;
  {
    std::lock_guard lock(mu_);
    metrics = on_metric_;
    files = tracked_.size();
    std::vector<base::Error> left;  // one per file not restored
    // Where the file system offers it, the contents go out as one batch,
    // flushed to the disk together; the files it is to delete wait for it.
    std::unique_ptr<env::FileWriteBatch> batch;
    if (auto* writer = dynamic_cast<env::BatchFileWriter*>(fs_.get())) {
      batch = writer->BeginWriteBatch();
    }
    // These views point at keys of tracked_, which stay valid because the map is not changed while
    // the lock is held.
    std::vector<std::string_view> batched;  // paths, in the batch's order
    std::vector<std::string_view> deletes;
    for (const auto& [path, version] : tracked_) {
      (void)version;
      std::string name;
      KnownContent want;
      bool from_snapshot = false;
      if (auto it = snapshot.tracked_file_backups.find(path);
          it != snapshot.tracked_file_backups.end()) {
        name = it->second.backup_file_name;
        want.sha256 = it->second.content_hash;
        from_snapshot = true;
      } else {
        // First written after the snapshot: its content from before that.
        if (unsaved_.contains(path)) {
          left.push_back(base::Errorf(
              "checkpoint: no backup of {} (it could not be saved); left as it is", path));
          continue;
        }
        name = BackupName(path, 1);
        if (auto h = first_hash_.find(path); h != first_hash_.end()) want = h->second;
      }
      if (name.empty()) {
        // A path holding a NUL byte names no file: nothing to delete.
        if (path.find('\0') != std::string::npos) continue;
        deletes.push_back(path);
        continue;
      }
      auto bytes = store_->LoadBackup(session_id_, name);
      if (!bytes) {
        // Only a version-1 backup that does not exist means the file did not
        // exist before the agent created it; one that exists but cannot be
        // read must not cost the user the file.
        if (from_snapshot || !platform::os::IsNotExist(bytes.error())) {
          left.push_back(base::Wrap(bytes.error(),
                                    fmt::format("checkpoint: load backup {} for {}", name, path)));
          continue;
        }
        (void)fs_->DeleteFile(path);
        continue;
      }
      // When neither hash nor digest is known, there is nothing to compare and the backup is
      // written as loaded.
      if (!want.empty() && !want.Matches(*bytes)) {
        left.push_back(
            base::Errorf("checkpoint: backup {} for {} is incomplete; left as it is", name, path));
        continue;
      }
      base::Status st = base::Ok();
      if (batch) {
        st = batch->Write(path, *bytes);
        // Added whatever Write returned, because the places reported by Finish are used as indexes
        // into this list.
        batched.push_back(path);
      } else {
        st = fs_->WriteFile(path, *bytes);
      }
      if (!st) left.push_back(base::Wrap(st.error(), fmt::format("checkpoint: restore {}", path)));
    }
    if (batch) {
      for (auto& [place, err] : batch->Finish()) {
        left.push_back(base::Wrap(err, fmt::format("checkpoint: restore {}", batched[place])));
      }
    }
    for (std::string_view path : deletes) {
      if (auto st = fs_->DeleteFile(path); !st) {
        left.push_back(base::Wrap(st.error(), fmt::format("checkpoint: delete {}", path)));
      }
    }
    if (left.size() == 1) return base::Fail(std::move(left.front()));
    if (!left.empty()) {
      std::string text = fmt::format("checkpoint: {} files not restored: ", left.size());
      for (size_t i = 0; i < left.size(); ++i) {
        if (i > 0) text += "; ";
        text += left[i].What();
      }
      return base::Fail(base::Error(std::move(text)).WithCause(left.front(), false));
    }
  }
  // Reached only when no file was left out. The file count is that of all tracked paths, including
  // those deleted or skipped.
  metrics->Counter("zedod.checkpoint.restored", 1, {});
  metrics->Histogram("zedod.checkpoint.restore.files", static_cast<double>(files), {});
  return base::Ok();
}

std::vector<std::string> Tracker::TrackedPaths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(tracked_.size());
  for (const auto& [path, version] : tracked_) out.push_back(path);
  return out;
}

// Returns a copy, so the caller's snapshots stay valid while later ones are added or the list is
// reloaded.
std::vector<Snapshot> Tracker::Snapshots() const {
  std::lock_guard lock(mu_);
  return snapshots_;
}

base::Status Tracker::LoadFromStore() {
  std::lock_guard lock(mu_);
  auto records = session_store_->LoadRaw(base::Context::Background(), session_id_, kRecordType);
  if (!records) return base::Fail(base::Wrap(records.error(), "checkpoint: load snapshots"));
  // Cleared only once the log has been read, so a failed load changes nothing.
  snapshots_.clear();
  tracked_.clear();
  last_backup_.clear();
  last_hash_.clear();
  first_hash_.clear();
  unsaved_.clear();
  for (const auto& raw : *records) {
    auto snap = DecodeRecord(raw.text);
    if (!snap) continue;
    for (const auto& [path, backup] : snap->tracked_file_backups) {
      int64_t& version = tracked_[path];
      // The highest number seen wins, so new backups do not reuse a recorded version: after a
      // record with version 4, the next change becomes 5. Name and hash instead come from the last
      // record naming the path.
      version = std::max(version, backup.version);
      last_backup_[path] = backup.backup_file_name;
      last_hash_[path] = KnownContent{.sha256 = backup.content_hash, .digest = {}};
      // Only a record that names version 1 itself tells its hash. If the file had changed before
      // its first snapshot, the records start at version 2 and first_hash_ has no entry for it.
      if (backup.version == 1 && !backup.backup_file_name.empty()) {
        first_hash_[path] = last_hash_[path];
      }
    }
    snapshots_.push_back(std::move(*snap));
  }
  return base::Ok();
}

void Tracker::AdoptWrittenPaths(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& path : paths) {
    // Also skips a path listed twice, and keeps what the log's records said about a path.
    if (tracked_.contains(path)) continue;
    std::string name = BackupName(path, 1);
    auto bytes = store_->LoadBackup(session_id_, name);
    if (!bytes) {
      if (!platform::os::IsNotExist(bytes.error())) continue;
      tracked_[path] = 1;
      last_backup_[path].clear();
      continue;
    }
    tracked_[path] = 1;
    // Taken from the backup, not from the file on disk, so the next snapshot notices edits made
    // since: with "A0" backed up and "A1" on disk, it saves version 2.
    last_hash_[path] = KnownContent{.sha256 = {}, .digest = base::ContentDigest(*bytes)};
    first_hash_[path] = last_hash_[path];
    last_backup_[path] = std::move(name);
  }
}

}  // namespace zedod::checkpoint
