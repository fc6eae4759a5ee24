/*
 * Supplies the file operations the task store is built from: locking its folder, replacing,
 * removing and probing single files, and walking the record files. Nothing here keeps state, and
 * apart from LockStore nothing here takes the lock, so a caller that reads, changes and rewrites a
 * record must hold the lock across the whole sequence. A missing file or folder is an ordinary
 * answer, while other failures come back as errors.
 */
#include "cli/localenv/task_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "cli/localenv/task_store.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::localenv::taskfiles {

base::Result<platform::os::FileLock> LockStore(std::string_view dir) {
  // The name does not end in ".json", so the folder walk below never takes the lock file for a
  // record.
  auto lock = platform::os::AcquireFileLock(base::path::Join(dir, ".lock"), kPrivateFile);
  if (!lock) {
    return base::Fail(
        base::Wrap(base::Wrap(lock.error(), "lock task store"), "failed to acquire lock"));
  }
  return lock;
}

base::Status ReplaceFile(std::string_view path, std::string_view content) {
  return platform::os::WriteFileAtomically(path, content, kPrivateFile);
}

base::Result<bool> RemoveFile(std::string_view path) {
  const std::string p(path);
  // A NUL inside the path would end the C string early, and unlink would then act on a shorter,
  // different path.
  if (platform::os::HasNul(p)) return base::Fail(platform::os::PathError("remove", p, EINVAL));
  if (::unlink(p.c_str()) == 0) return true;
  // Callers rely on this: Delete turns false into "task not found", while clean-up ignores it for
  // tasks that never wrote output.
  if (errno == ENOENT) return false;
  return base::Fail(platform::os::PathError("remove", p, errno));
}

base::Result<bool> Exists(std::string_view path) {
  const std::string p(path);
  if (platform::os::HasNul(p)) return base::Fail(platform::os::PathError("stat", p, EINVAL));
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  // A link whose target is gone also ends here, since stat looks at the target.
  if (errno == ENOENT) return false;
  return base::Fail(platform::os::PathError("stat", p, errno));
}

base::Status ForEachRecordFile(std::string_view dir, const std::function<void(std::string)>& visit,
                               bool* missing) {
  return ForEachRecordFileAt(
      dir, [&](int, std::string id) { visit(std::move(id)); }, missing);
}

base::Status ForEachRecordFileAt(std::string_view dir,
                                 const std::function<void(int dir_fd, std::string)>& visit,
                                 bool* missing) {
  if (missing != nullptr) *missing = false;
  auto fd = platform::os::OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (platform::os::IsNotExist(fd.error())) {
      if (missing != nullptr) *missing = true;
      return base::Ok();
    }
    return std::unexpected(fd.error());
  }
  constexpr std::string_view kExt = ".json";
  return platform::os::ForEachDirEntry(
      std::move(*fd), dir, [&](int dir_fd, const struct dirent& entry) {
        const std::string_view name = entry.d_name;
        // The `<=` drops a file named just ".json", whose id would be empty; "7.json" passes and
        // gives id "7".
        if (name.size() <= kExt.size() || !name.ends_with(kExt)) return;
        bool is_dir = entry.d_type == DT_DIR;
        // Some file systems do not report an entry's type. Links are not followed, so a link to a
        // folder counts as a link, just as d_type would report it. If the check fails, the entry
        // is still visited and the visitor's own read decides.
        if (entry.d_type == DT_UNKNOWN) {
          struct stat info;
          is_dir = ::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(info.st_mode);
        }
        if (is_dir) return;
        std::string id(name.substr(0, name.size() - kExt.size()));
        if (!ValidateTaskID(id)) return;  // never made by the store: "x.y.json" and the like
        visit(dir_fd, std::move(id));
      });
}

}  // namespace zedod::cli::localenv::taskfiles
