// The last step of Write and Edit: replacing the file only while it is still
// the file their new content was made from. Another process (a second zedod
// run, an editor) may change the file between the tool's read and its write;
// the file system checks at the moment of the replacement, under an advisory
// lock on the file, and the tool then fails with the stale-file error rather
// than overwrite that change. Stateless; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "env/file_system.h"

namespace zedod::tool::coretool {

// Writes `content` to `path` through `fs`. When `made_from` holds the file's state
// the content was made from and `fs` can check (env::CheckedFileWriter), the
// write fails instead with the stale-file error ("file has been modified
// since last read: ...", read at `read_at`) if, when it would replace the
// file, the file is present but no longer in that state. A file that is gone
// by then is written anew, as the stale check lets a deleted file pass.
base::Status WriteUnlessChanged(env::FileSystem& fs, std::string_view path,
                                std::string_view content,
                                const std::optional<env::FileInfo>& made_from,
                                std::chrono::system_clock::time_point read_at);

}  // namespace zedod::tool::coretool
