// Where file-history backups of rewind checkpoints live: one file per backup
// at <file-history>/<session id>/<backup name>. Called by the checkpoint
// tracker through its backup-store contract; stateless besides its folder,
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "checkpoint/tracker.h"

namespace zedod::cli::localenv {

// The bound of one backup: far above any file an edit holds in memory.
inline constexpr std::size_t kMaxBackupBytes = std::size_t{1} << 30;

class CheckpointStore final : public checkpoint::Store {
 public:
  // `base_dir`: the project's file-history folder.
  explicit CheckpointStore(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  // Creates the session's folder (private, with missing ancestors) and writes
  // the backup through a temporary file and a rename, replacing one of the
  // same name: a failed save leaves no part of a backup. Folder failures are wrapped
  // "create backup dir: ..."; the session id and the name must each be one
  // plain file-name component.
  base::Status SaveBackup(std::string_view session_id, std::string_view name,
                          std::string_view data) override;
  // The backup's bytes; a missing backup is the operating system's error.
  // Only a regular file of at most kMaxBackupBytes is read, opened without
  // blocking: a FIFO, folder, link loop or oversized file at a backup's name
  // fails with an error that names it.
  base::Result<std::string> LoadBackup(std::string_view session_id, std::string_view name) override;

 private:
  std::string base_dir_;
};

}  // namespace zedod::cli::localenv
