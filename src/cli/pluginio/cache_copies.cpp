/*
 * Keeps plugin copies in the cache so that an interrupted install or removal is not mistaken for a
 * finished one. A copy is described by its entry and byte counts, swapped in by rename, and
 * vouched for by a record written afterwards; IsWholeCopy recounts the folder and compares the
 * texts. Both install and removal drop the record before they touch the folder. The lock on a
 * WorkFolder tells SweepStaleWorkFolders whether the folder is still in use.
 */
#include "cli/pluginio/cache_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "cli/pluginio/local_tree.h"
#include "platform/os/bounded_read.h"
#include "platform/os/file_lock.h"
#include "platform/os/os_error.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::pluginio {
namespace {

// A record is two short lines.
constexpr std::size_t kMaxRecordBytes = 256;

// Version "1.0" gives ".1.0.complete" beside the folder "1.0", outside the tree that is counted.
std::string RecordPath(std::string_view parent, std::string_view version) {
  return base::path::Join(parent, "." + std::string(version) + ".complete");
}

// The record's text for a tree of `entries` entries holding `bytes` bytes of
// regular files.
std::string RecordText(std::uintmax_t entries, std::uintmax_t bytes) {
  return fmt::format("entries {}\nbytes {}\n", entries, bytes);
}

// The record text of the tree at `root` as it is now, links not followed;
// nullopt when it cannot be walked whole.
std::optional<std::string> DescribeTree(const std::string& root) {
  std::error_code ec;
  std::uintmax_t entries = 0;
  std::uintmax_t bytes = 0;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none,
                                                   ec);
  if (ec) return std::nullopt;
  // A failing increment sets ec and turns the iterator into the end iterator, so the loop stops
  // and the check after it reports the failure.
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    ++entries;
    // The link itself is examined, so a symbolic link adds an entry but no bytes, and its target
    // has no influence on the record.
    const std::filesystem::file_status st = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (std::filesystem::is_regular_file(st)) {
      bytes += it->file_size(ec);
      if (ec) return std::nullopt;
    }
  }
  if (ec) return std::nullopt;
  return RecordText(entries, bytes);
}

// lstat does not follow a link, so a link to a folder is answered with false.
bool IsRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Status RemoveRecord(std::string_view parent, std::string_view version) {
  const std::string record = RecordPath(parent, version);
  // A record that is already gone counts as removed, which lets a first install and a repeated
  // removal pass.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(platform::os::PathError("remove", record, errno));
  }
  return base::Ok();
}

// The names of the real folders directly in `dir`; none when it cannot be
// listed.
std::vector<std::string> FoldersIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names are gathered before the caller acts on them, so the sweep deletes nothing while a
    // listing is open.
    if (IsRealFolder(base::path::Join(dir, name))) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

base::Result<WorkFolder> WorkFolder::Make(std::string_view parent, std::string_view prefix) {
  auto made = MakeTempDir(parent, prefix);
  if (!made) return base::Fail(made.error());
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the name no longer leads to a real folder.
  auto fd = platform::os::OpenFile(*made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    (void)RemoveTree(*made);
    return base::Fail(fd.error());
  }
  auto locked = platform::os::TryLockFile(fd->get());
  if (!locked || !*locked) {
    // Only a sweep that took it for a dead process's can hold it; it is
    // removing the folder.
    return base::Fail(locked ? base::Errorf("lock {}: taken by a cleanup", *made)
                             : base::Wrap(locked.error(), "lock " + *made));
  }
  return WorkFolder(std::move(*made), std::move(*fd));
}

// The source's path is emptied explicitly, because its destructor removes whatever path it still
// holds and would delete the folder the new object now owns.
WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), lock_(std::move(other.lock_)) {}

WorkFolder::~WorkFolder() {
  // Removed while still locked, so that no sweep races the removal.
  if (!path_.empty()) (void)RemoveTree(path_);
}

bool IsWholeCopy(std::string_view parent, std::string_view version) {
  const std::string folder = base::path::Join(parent, version);
  if (!IsRealFolder(folder)) return false;
  // A record that is missing, or that this bounded read refuses, means the copy is not whole.
  auto record = platform::os::ReadRegularFile(RecordPath(parent, version), kMaxRecordBytes);
  if (!record) return false;
  auto now = DescribeTree(folder);
  return now && *now == *record;
}

base::Status PutCopyInPlace(const WorkFolder& work, const std::string& fetched,
                            std::string_view parent, std::string_view version) {
  // Counted before anything changes, so a tree that cannot be walked leaves the older copy and its
  // record as they were.
  auto described = DescribeTree(fetched);
  if (!described) return base::Fail(base::Errorf("read {}: cannot walk the copy", fetched));
  // From here until the final write there is no record, so a process stopped in between leaves a
  // folder that IsWholeCopy rejects.
  if (auto st = RemoveRecord(parent, version); !st) return st;
  const std::string target = base::path::Join(parent, version);
  // One rename puts the new copy in place: an older copy there trades places
  // with it and is removed with the work folder.
  if (::renameat2(AT_FDCWD, fetched.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int exchange_err = errno;
    // An exchange needs both names to exist; on a first install the target is missing and a plain
    // rename does the job.
    if (exchange_err == ENOENT) {
      if (::rename(fetched.c_str(), target.c_str()) != 0) {
        return base::Fail(platform::os::PathError("rename", fetched, errno));
      }
    } else if (exchange_err == EINVAL || exchange_err == ENOSYS) {
      // A file system without exchange: the old copy moves out first.
      const std::string old = base::path::Join(work.path(), "old");
      // A missing target is fine here, since there is then nothing to move aside.
      if (::rename(target.c_str(), old.c_str()) != 0 && errno != ENOENT) {
        return base::Fail(platform::os::PathError("rename", target, errno));
      }
      if (::rename(fetched.c_str(), target.c_str()) != 0) {
        return base::Fail(platform::os::PathError("rename", fetched, errno));
      }
    } else {
      return base::Fail(platform::os::PathError("rename", fetched, exchange_err));
    }
  }
  // Written last, from the counts taken before the move, so the record vouches for the tree that
  // was fetched.
  return platform::os::WriteFileAtomically(RecordPath(parent, version), *described, 0644);
}

base::Status RemoveCopy(std::string_view plugins_dir, std::string_view install_path) {
  const std::string cache = base::path::Join(plugins_dir, "cache");
  // Checked before any change, so a refused path loses neither its record nor its folder.
  if (!IsStrictlyInside(cache, install_path)) {
    return base::Fail(base::Errorf("refusing to remove {}: not inside the plugins folder's cache/",
                                   install_path));
  }
  const std::string path = base::path::Clean(install_path);
  const std::string parent = base::path::Dir(path);
  const std::string version = base::path::Base(path);
  // Done before looking for the folder, so a record left without its copy is cleared too.
  if (auto st = RemoveRecord(parent, version); !st) return st;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(platform::os::PathError("stat", path, errno));
  }
  // The work folder is made in the copy's own parent, which keeps the rename within one directory.
  auto work = WorkFolder::Make(parent, kRemoveFolderPrefix);
  if (!work) return base::Fail(work.error());
  if (::rename(path.c_str(), base::path::Join(work->path(), "old").c_str()) != 0) {
    return base::Fail(platform::os::PathError("rename", path, errno));
  }
  return base::Ok();  // the work folder goes with `work`
}

void SweepStaleWorkFolders(std::string_view plugins_dir) {
  const std::string cache = base::path::Join(plugins_dir, "cache");
  for (const std::string& m : FoldersIn(cache)) {
    const std::string m_dir = base::path::Join(cache, m);
    for (const std::string& p : FoldersIn(m_dir)) {
      const std::string p_dir = base::path::Join(m_dir, p);
      // Work folders sit beside the versions, three levels below cache: marketplace, plugin, then
      // the folder itself.
      for (const std::string& name : FoldersIn(p_dir)) {
        if (!name.starts_with(kFetchFolderPrefix) && !name.starts_with(kRemoveFolderPrefix)) {
          continue;
        }
        const std::string path = base::path::Join(p_dir, name);
        auto fd = platform::os::OpenFile(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!fd) continue;
        // fd lives to the end of this pass, so the lock is still held during the removal below.
        auto locked = platform::os::TryLockFile(fd->get());
        if (!locked || !*locked) continue;  // a living process works in it
        base::log::Debug("removing a plugin work folder left by a stopped process",
                         {{"path", path}});
        (void)RemoveInsidePluginsArea(plugins_dir, "cache", path);
      }
    }
  }
}

}  // namespace zedod::cli::pluginio
