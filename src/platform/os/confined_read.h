// Reading a file that a folder brings with it (an instruction file, an agent
// or skill definition) only when it really belongs to that folder.
//
// A cloned repository can ship AGENTS.md as a link to ~/.ssh/id_ed25519, to
// /dev/zero or to a FIFO. ReadFileWithin resolves every link of the path and
// reads only a regular file that then still lies inside `root` (itself
// resolved), through ReadRegularFile (bounded_read.h): never blocking, never
// opening a FIFO or device, at most the stated bound. Anything else is
// refused with an error that names the file; the caller warns and goes on
// without it. So is a file reached through a link that the link-target check
// refuses: the command sandbox sets it to what its commands cannot read, so
// that an instruction file linking to the project's `.env` shows nothing.
//
// Functions over the file system and the one link-target check; safe from
// any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::platform::os {

// "outside its folder": the path resolves to a file outside the root.
extern const base::Error kErrOutsideRoot;

// The content of `path` when, after links, it is a regular file inside
// `root` of at most `max_bytes`. Nothing at the path fails with
// kErrNoSuchFile (bounded_read.h); a FIFO, device or folder, wherever it
// lies, with kErrNotRegularFile; a file outside the root with
// kErrOutsideRoot ("read <path>: outside <root> after links"), as does a
// file reached through a link that the link-target check refuses ("read
// <path>: a link to <target>, which commands cannot read"); the rest as
// ReadRegularFile does.
base::Result<std::string> ReadFileWithin(std::string_view path, std::string_view root,
                                         std::size_t max_bytes);

// Whether a file reached through a link must be refused, given its physical
// path. Replaces the check in force (none at first; an empty one for none).
using LinkTargetCheck = std::function<bool(std::string_view real_path)>;
void SetLinkTargetCheck(LinkTargetCheck check);

// True when `path` is `root` or lies below it; both are taken as given
// (absolute, clean).
bool PathWithin(std::string_view path, std::string_view root);

}  // namespace zedod::platform::os
