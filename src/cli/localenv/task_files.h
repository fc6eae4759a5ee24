// File steps shared by the task store's record and output halves
// (task_store.cpp, task_output.cpp). Internal to this package.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os/file_lock.h"

namespace zedod::cli::localenv::taskfiles {

inline constexpr mode_t kPrivateDir = 0700;
inline constexpr mode_t kPrivateFile = 0600;

// The store's advisory lock on "<dir>/.lock"; failures read "failed to
// acquire lock: lock task store: <cause>".
base::Result<platform::os::FileLock> LockStore(std::string_view dir);

// Replaces `path` by `content` through a flushed temporary file in the same
// folder and a rename (platform/os WriteFileAtomically), so readers see the
// old bytes or the new, never a part, even after a crash. The file is 0600; a
// failure leaves no temporary file behind.
base::Status ReplaceFile(std::string_view path, std::string_view content);

// Removes the file; whether it existed. Other failures are errors.
base::Result<bool> RemoveFile(std::string_view path);

// Whether the path exists (stat follows links); failures other than a
// missing file are errors.
base::Result<bool> Exists(std::string_view path);

// Calls `visit` with the id of every entry of `dir` that is not a folder and
// is named "<id>.json" with a valid task id. A missing folder visits nothing
// and is no error (`missing` set true when given).
base::Status ForEachRecordFile(std::string_view dir, const std::function<void(std::string)>& visit,
                               bool* missing = nullptr);
// The same, also handing `visit` the open folder, for fstatat and the like.
base::Status ForEachRecordFileAt(std::string_view dir,
                                 const std::function<void(int dir_fd, std::string)>& visit,
                                 bool* missing = nullptr);

}  // namespace zedod::cli::localenv::taskfiles
