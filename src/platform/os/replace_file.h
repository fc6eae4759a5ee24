// Replacing a file's whole content so that a failure halfway (disk full, a
// file-size limit) never leaves the old file cut short. Used by the local
// file system's WriteFile. Stateless; any thread.
#pragma once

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

}  // namespace zedod::platform::os
