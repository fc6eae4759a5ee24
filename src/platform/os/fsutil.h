// Small file helpers shared by the local stores: an owning descriptor, folder
// creation with parents, whole reads and writes, and exclusive temporary
// files. Errors are OsError values (os_error.h). Stateless; any thread.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zedod::platform::os {

// An open file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();
  // Closes now and reports the close's failure ("close <path>: ...").
  base::Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (O_CLOEXEC added); "open <path>: ..." on failure.
base::Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode = 0);

// Creates `path` and any missing ancestors with `mode`; a folder that exists
// is no error, a file in the way is ("mkdir <path>: not a directory").
base::Status MkdirAll(std::string_view path, mode_t mode);

// The most a file write hands the kernel at once. Given many megabytes in
// one call, the page cache takes memory for them in blocks of up to 2 MiB,
// and where free blocks that large are scarce or costly (a fragmented
// machine, or a virtual machine whose host backs each one anew) a 40 MB
// write then costs many times the copy; a piece of this size costs the copy.
inline constexpr std::size_t kWritePiece = std::size_t{1} << 20;

// Writes all of `data`, kWritePiece at a time, retrying short writes;
// "write <path>: ...".
base::Status WriteAll(int fd, std::string_view data, std::string_view path);

// Reads from `fd` to its end; "read <path>: ...".
base::Result<std::string> ReadAll(int fd, std::string_view path);

// Copies everything `from` still holds to `to`: in the kernel between
// regular files, else in chunks.
base::Status CopyContents(int from, std::string_view from_path, int to, std::string_view to_path);

// Reads the whole file.
base::Result<std::string> ReadWholeFile(std::string_view path);

// Creates a new file in `dir` named `prefix` followed by random decimal
// digits, exclusively, with `mode`. Returns the open file and its path.
base::Result<std::pair<UniqueFd, std::string>> CreateTempFile(std::string_view dir,
                                                              std::string_view prefix, mode_t mode);

// Calls `visit` with the folder's descriptor and each entry of the open
// folder `dir` (taken over and closed), "." and ".." left out, reading no
// further once `max_entries` were visited; a failed read is
// "readdirent <path>: ...".
base::Status ForEachDirEntry(UniqueFd dir, std::string_view path,
                             const std::function<void(int dir_fd, const struct dirent&)>& visit,
                             std::size_t max_entries = SIZE_MAX);

// Whether `path` holds a NUL byte, which no system call accepts (EINVAL).
bool HasNul(std::string_view path);

// Whether `name` can be used as one file-name component: not empty, not "."
// or "..", and without "/" or NUL bytes.
bool IsPlainFileName(std::string_view name);

}  // namespace zedod::platform::os
