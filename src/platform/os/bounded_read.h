// Reading a small file that arrives from outside (settings, credentials,
// instruction and definition files of the home or a cloned project) without
// trusting what sits at its path.
//
// A path may name a link to /dev/zero, a FIFO nobody writes to, or a file of
// gigabytes: ReadRegularFile follows links, refuses anything but a regular
// file before reading a byte (a FIFO or device is never opened), opens
// without blocking and reads at most the stated bound. Callers report a
// refusal as a problem with that file and go on without it.
//
// Every state file zedod reads goes through here: settings, credentials, the
// plugin registries, the folder-trust store, MCP configuration and tokens,
// schedules, and (opened with OpenRegularFile, read line by line) session
// logs. Pure functions over the file system; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os/fsutil.h"

namespace zedod::platform::os {

// The bound of a settings file.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{16} << 20;
// The bound of the other small state files (registries, stores, credentials).
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{16} << 20;

// Sentinels of a refused read, matched with base::Is through the chain.
// "no such file or directory": nothing at the path (or a dangling link).
extern const base::Error kErrNoSuchFile;
// "not a regular file": a folder, FIFO, socket or device, after links.
extern const base::Error kErrNotRegularFile;
// "file too large": more than the caller's bound.
extern const base::Error kErrFileTooLarge;

// The whole content of the regular file at `path`, at most `max_bytes`.
// Failures read "open <path>: no such file or directory",
// "read <path>: not a regular file (fifo)", "read <path>: file too large
// (more than 16777216 bytes)", or "<op> <path>: <system error>".
base::Result<std::string> ReadRegularFile(std::string_view path, std::size_t max_bytes);

// The refusal ReadRegularFile reports for `path` when what it names, after
// links, has `mode` and is not a regular file:
// "read <path>: not a regular file (fifo)", with kErrNotRegularFile.
base::Error NotRegularFileError(std::string_view path, mode_t mode);

// The regular file at `path` opened read-only under the same checks (links
// followed, anything else refused before it is opened, never blocking), for
// callers that read it piecewise with bounds of their own. Failures read as
// ReadRegularFile's, without the size limit.
base::Result<UniqueFd> OpenRegularFile(std::string_view path);

}  // namespace zedod::platform::os
