// How the settings loader and writer read a settings file. The files come
// from the home and from the project, which may be a cloned repository: a
// link to /dev/zero, a FIFO or a huge file must not stall or exhaust the
// start-up, so a settings file is read only when it is a regular file (after
// links) of at most 16 MiB, opened without blocking. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::config {

// The bytes of the settings file at `path`. A missing file fails with an
// error matching platform::os::kErrNoSuchFile; a FIFO, device or folder with
// kErrNotRegularFile; a file over the bound with kErrFileTooLarge.
base::Result<std::string> ReadSettingsFile(std::string_view path);

// Whether `err` (from ReadSettingsFile, or from a stat of the path) says
// there is nothing at the path. A link loop or a refused permission is not
// "nothing": such a file is reported, not skipped.
bool IsMissingSettingsFile(const base::Error& err);

}  // namespace zedod::config
