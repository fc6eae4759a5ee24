// Tracker: the file history behind rewind. Before the agent's Write or Edit
// first changes a file it keeps the file's content (version 1); at each user
// prompt it records a snapshot naming, for every tracked file, the backup that
// holds its content at that moment (a new version only when the content
// changed), appended to the session log; a rewind writes those contents back.
//
// Built by the agent runtime when its host gives it a backup store; the Write
// and Edit tools call TrackWrite from their tool threads, the turn's thread
// snapshots, the host restores between turns.
//
// THREAD-SAFETY: every operation holds mu_ for its whole run, file reads,
// backup writes and the log append included, so parallel tool calls,
// snapshots and restores are serialised. No callback runs under it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "checkpoint/snapshot.h"
#include "env/env.h"
#include "env/file_system.h"
#include "provider/metrics.h"
#include "tool/coretool/trackers.h"

namespace zedod::checkpoint {

// Where backups live. Implemented by the project's file-history store; a
// missing backup is the file system's does-not-exist error.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::string> LoadBackup(std::string_view session_id,
                                               std::string_view name) = 0;
  virtual base::Status SaveBackup(std::string_view session_id, std::string_view name,
                                  std::string_view data) = 0;
};

class Tracker final : public tool::coretool::CheckpointTracker {
 public:
  // `clock`: null for the system clock.
  Tracker(std::shared_ptr<env::FileSystem> fs, std::shared_ptr<Store> store,
          std::shared_ptr<env::SessionStore> session_store, std::string session_id,
          const base::Clock* clock = nullptr);

  // Null: a sink that drops everything.
  void SetMetricSink(std::shared_ptr<provider::MetricSink> sink);

  // Later backups and records go to `session_id`. The tracked paths and their
  // version numbers stay; the latest backup names and hashes are forgotten,
  // since they name backups of the old session, so the next snapshot saves
  // every present file again under the new one.
  void SetSessionID(std::string session_id);

  // Keeps the file's content as version 1 unless the path is tracked already.
  // A missing file is tracked as absent. A file that exists but cannot be
  // read, or whose backup cannot be saved, is tracked as having no backup:
  // the error ("checkpoint: backup <name>: ...") is returned, and a restore
  // that would need that backup leaves the file alone and names it.
  base::Status TrackWrite(std::string_view path) override;
  // The same with the file's content as the caller read it.
  base::Status TrackWriteOf(std::string_view path, std::string_view content) override;

  base::Status TakeSnapshot(std::string_view message_id, std::string_view user_prompt);
  // Errors: "checkpoint: snapshot backup <name>: ...", "checkpoint: marshal
  // snapshot: ...", or the log append's own.
  base::Status TakeSnapshotWithPlanMode(std::string_view message_id, std::string_view user_prompt,
                                        const std::optional<PlanModeState>& plan_mode);

  // Writes back or deletes every tracked file to match `snapshot`. A file the
  // snapshot does not name gets its version-1 content, or is deleted when
  // that backup does not exist because the file did not (the agent created
  // it). Only a complete backup is written back: one that cannot be loaded,
  // was never saved, or whose content hash differs from the recorded one
  // leaves its file as it is. Every other file is still restored; the error
  // then names each file left out ("checkpoint: load backup <name> for
  // <path>: ...", "checkpoint: no backup of <path> ...", "checkpoint: backup
  // <name> for <path> is incomplete ...", "checkpoint: restore <path>: ...",
  // "checkpoint: delete <path>: ..."), joined under "checkpoint: <n> files
  // not restored: " when there are several. Where the file system can write
  // a batch (env::BatchFileWriter), the contents are flushed to the disk
  // together and the deletions follow them.
  base::Status RestoreToSnapshot(const Snapshot& snapshot);

  std::vector<std::string> TrackedPaths() const;
  std::vector<Snapshot> Snapshots() const;

  // Rebuilds the state from the session log's snapshot records (records that
  // do not decode are skipped). "checkpoint: load snapshots: ..." leaves the
  // state as it was.
  base::Status LoadFromStore();

  // After LoadFromStore: paths the agent wrote after the log's last snapshot
  // (known from the conversation) that no record names. Each is tracked as
  // the version-1 backup of this session holds it, or as absent when that
  // backup does not exist; a backup that exists but cannot be read leaves the
  // path untracked. So a resumed session neither forgets those files nor
  // overwrites their original content with a later one.
  void AdoptWrittenPaths(const std::vector<std::string>& paths);

 private:
  // What is known of a backed-up content, to tell whether other bytes are
  // the same: its SHA-256 as the records hold it or, for a backup this
  // process saved and has not recorded yet, the process's own cheaper
  // digest (base::ContentDigest), so that the first backup of a large file
  // costs no SHA-256 in the tool that writes it.
  struct KnownContent {
    std::string sha256;
    std::string digest;
    bool empty() const { return sha256.empty() && digest.empty(); }
    // Whether `bytes`, whose SHA-256 is `bytes_sha256` when the caller has
    // it, is that content; never when nothing is known.
    bool Matches(std::string_view bytes, std::string_view bytes_sha256 = {}) const;
  };

  std::optional<std::string> ReadFile(std::string_view path) const;
  // TrackWrite, with the content already read when `content` is given.
  base::Status Track(std::string_view path, const std::string_view* content);
  // TakeSnapshotWithPlanMode without the memory release after it.
  base::Status SnapshotFiles(std::string_view message_id, std::string_view user_prompt,
                             const std::optional<PlanModeState>& plan_mode);

  const std::shared_ptr<env::FileSystem> fs_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<env::SessionStore> session_store_;
  const base::Clock* const clock_;

  // mu_ guards every field below.
  mutable std::mutex mu_;
  std::string session_id_;
  std::vector<Snapshot> snapshots_;
  std::map<std::string, int64_t, std::less<>> tracked_;  // latest version per path
  // Backup name of the latest recorded content; empty when the file was absent.
  std::map<std::string, std::string, std::less<>> last_backup_;
  std::map<std::string, KnownContent, std::less<>> last_hash_;
  // The version-1 backup's content, where one was saved or recorded.
  std::map<std::string, KnownContent, std::less<>> first_hash_;
  // Paths that existed when first tracked but whose version 1 was not kept.
  std::set<std::string, std::less<>> unsaved_;
  std::shared_ptr<provider::MetricSink> on_metric_;
};

}  // namespace zedod::checkpoint
