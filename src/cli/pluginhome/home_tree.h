// File operations inside one private home, made relative to open folder
// descriptors and never through a symbolic link, so that nothing a hook has
// left in its home (a link to the real home in place of a folder, say) can
// lead a removal or a new link outside the home.
//
// Used by PrepareSandbox (sandbox.h) only. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::pluginhome {

enum class Missing { kFail, kCreate };
enum class Other { kFail, kReplace };

// Opens the folder `name` inside the open folder `dir` without following a
// link. A missing folder is created (0700) or reported (ENOENT); anything
// else at the name (a link, a file) is removed and replaced by a folder, or
// reported ("<path>: not a real folder"). `path` names the entry in errors.
base::Result<platform::os::UniqueFd> OpenFolderAt(int dir, std::string_view name,
                                                  std::string_view path, Missing missing,
                                                  Other other);

// Removes whatever stands at `name` inside `dir`: a file or a link (not what
// it points to), or a folder with everything in it, walking the folder
// through descriptors. Nothing there is no error.
base::Status RemoveAt(int dir, std::string_view name, std::string_view path);

// Whether something (a dangling link included) stands at `path`.
bool ExistsNoFollow(const std::string& path);

}  // namespace zedod::cli::pluginhome
