// Folder work of fetching and removing plugins: the tree copy of local
// sources, a path resolved inside a base folder, fresh temporary folders,
// and removals kept inside the plugins folder.
//
// Called by git.h, marketplaces.h and install.h on the caller's thread.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::cli::pluginio {

// Copies the tree at `src` to `dest`: folders (0755), symbolic links
// re-created with the same target text (never followed), regular files with
// their permission bits; anything else (FIFOs, devices, sockets) is passed
// over. A `dest` that is `src` or inside it is refused before anything is
// written. The first failure stops: "copy <src> to <dest>: <cause>". After a
// whole copy the copy's `.git` folder is removed.
base::Status CopyLocal(std::string_view src, std::string_view dest);

// "no such file or directory": what ResolveWithin names is missing.
extern const base::Error kErrPathMissing;

// `rel` taken inside `base` with every link resolved; fails with "<rel>
// escapes <base>" when the result is not `base` or below it, and with
// "<rel> not found in <base>" (kErrPathMissing) when, inside the base as far
// as it exists, it does not exist.
base::Result<std::string> ResolveWithin(std::string_view base, std::string_view rel);

// Creates a new, empty folder in `parent` (made when missing, 0755) named
// `prefix` followed by random characters, and gives its path.
base::Result<std::string> MakeTempDir(std::string_view parent, std::string_view prefix);

// Removes whatever is at `path` (a link itself, not its target); nothing
// there is no error.
base::Status RemoveTree(std::string_view path);

// Whether `path`, with the links of its parent folders resolved, lies
// strictly inside `root` (links resolved too).
bool IsStrictlyInside(std::string_view root, std::string_view path);

// Removes `path` only when it lies strictly inside <plugins>/`area` (such as
// "cache"); otherwise refuses with an error naming it and removes nothing.
base::Status RemoveInsidePluginsArea(std::string_view plugins_dir, std::string_view area,
                                     std::string_view path);

}  // namespace zedod::cli::pluginio
