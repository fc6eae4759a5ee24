#include "cli/localenv/checkpoint_store.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/strconv.h"
#include "platform/os/bounded_read.h"
#include "platform/os/fsutil.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::localenv {
namespace {

base::Status CheckNames(std::string_view session_id, std::string_view name) {
  if (!platform::os::IsPlainFileName(session_id)) {
    return std::unexpected(
        base::Errorf("backup store: invalid session id {}", base::Quote(session_id)));
  }
  if (!platform::os::IsPlainFileName(name)) {
    return std::unexpected(base::Errorf("backup store: invalid backup name {}", base::Quote(name)));
  }
  return base::Ok();
}

}  // namespace

base::Status CheckpointStore::SaveBackup(std::string_view session_id, std::string_view name,
                                         std::string_view data) {
  if (auto st = CheckNames(session_id, name); !st) return st;
  const std::string dir = base::path::Join(base_dir_, session_id);
  // Backups hold copies of the user's files: private folder, private files.
  if (auto st = platform::os::MkdirAll(dir, 0700); !st) {
    return std::unexpected(base::Wrap(st.error(), "create backup dir"));
  }
  // Whole or not at all: a full disk must not leave a short backup that a
  // rewind would write over the user's file.
  return platform::os::WriteFileAtomically(base::path::Join(dir, name), data, 0600);
}

base::Result<std::string> CheckpointStore::LoadBackup(std::string_view session_id,
                                                      std::string_view name) {
  if (auto st = CheckNames(session_id, name); !st) return base::Fail(st.error());
  return platform::os::ReadRegularFile(base::path::Join(base_dir_, session_id, name),
                                       kMaxBackupBytes);
}

}  // namespace zedod::cli::localenv
