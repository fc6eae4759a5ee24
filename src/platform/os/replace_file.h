// Replacing a file's whole content so that a failure halfway (disk full, a
// file-size limit) or a crash never leaves the old file cut short or empty:
// the new content goes to a temporary file in the same folder, is flushed to
// the disk, renamed over the file, and the folder is flushed after it. Used by
// the local file system (Write, Edit and the settings writer), the
// credentials and the schedule store. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace zedod::platform::os {

// Writes `content` as the whole of the file at `path`, whose folder exists.
// An existing regular file is replaced through a temporary file in its folder
// and a rename: it keeps its mode and group, a symbolic link keeps pointing
// at it (the link's target is what gets replaced), and on failure it stays as
// it was with no temporary file left. Written in place instead (created with
// mode 0644 or truncated): a new file, a file that is not regular, one with
// other hard links or another owner, a dangling link's target, and a file in
// a folder where no temporary file may be created. Errors name `path`.
base::Status ReplaceFileContent(std::string_view path, std::string_view content);

// Writes `content` as the whole of the file at `path` (whose folder exists)
// through a new temporary file beside it with `mode`, flushed, then renamed
// over `path`, and the folder flushed: afterwards the file holds the old or
// the new content in whole, never a part. A symbolic link at `path` is
// replaced, not followed. On failure no temporary file is left; a failed
// rename is "rename <temp> <path>: ..." carrying the system error.
base::Status WriteFileAtomically(std::string_view path, std::string_view content, mode_t mode);

// Flushes the entries of the folder `dir` (a rename into it) to the disk;
// "sync <dir>: ...".
base::Status SyncDir(std::string_view dir);

}  // namespace zedod::platform::os
