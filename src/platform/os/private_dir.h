// The program's own folders under the home (~/.zedod and what it keeps
// there) hold sessions, logs and credentials: only their owner may enter
// them.
//
// Pure functions over the file system; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zedod::platform::os {

// Creates `path` (and missing ancestors, each new one 0700) as a folder of
// mode 0700. A folder already there that this user owns loses its group and
// other permissions; a link or someone else's folder is left as it is.
// Fails only when the folder cannot be made or narrowed.
base::Status MakePrivateDir(std::string_view path);

}  // namespace zedod::platform::os
