/*
 * Carries out the file operations of FS with system calls and the platform helpers. Plain,
 * checked, batched and appending writes first map the given path to its physical form, then make
 * the parent folder and write, so folder and file land in the same place. The other operations use
 * the path as the caller gave it. Failures are returned as values, with the system's error where a
 * call failed.
 */
#include "cli/localenv/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "base/path.h"
#include "base/physical_path.h"
#include "platform/os/bounded_read.h"
#include "platform/os/confined_read.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::localenv {
namespace {

// The sum is in nanoseconds; the cast is needed because a system_clock tick may be coarser.
std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The parent folder of `path`, created with its ancestors.
base::Status MakeParent(std::string_view path) {
  return platform::os::MkdirAll(base::path::Dir(path), 0755);
}

// The path a writer opens: the physical form the permission engine judged
// (links followed, each ".." applied after them). Opening the text as given
// would let "<project>/link/../x" land beside the link's target while the
// folders made on the way were made beside the link. A path that already is
// its physical form is used as given, so errors name it as the caller wrote
// it.
std::string WriteTarget(std::string_view path) {
  const std::string raw = base::AbsoluteUncleaned(path);
  std::optional<std::string> physical = base::ResolvePhysicalPath(raw);
  // A path that cannot be resolved is also used as given, and the steps that follow report what is
  // wrong with it.
  if (!physical || *physical == raw) return std::string(path);
  return *physical;
}

}  // namespace

base::Result<std::string> FS::ReadFile(std::string_view path) {
  return platform::os::ReadWholeFile(path);
}

base::Result<std::string> FS::ReadFileBytes(std::string_view path) {
  return platform::os::ReadWholeFile(path);
}

base::Result<std::optional<std::string>> FS::ReadFileWithin(std::string_view path,
                                                            std::string_view root,
                                                            std::size_t max_bytes) {
  auto text = platform::os::ReadFileWithin(path, root, max_bytes);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only a missing file becomes an empty optional, so a caller can tell "not there" from a file
  // that was refused or could not be read.
  if (base::Is(text.error(), platform::os::kErrNoSuchFile)) return std::optional<std::string>();
  return base::Fail(text.error());
}

base::Status FS::WriteFile(std::string_view given, std::string_view content) {
  return WriteFileChecked(given, content, {});
}

base::Status FS::WriteFileChecked(std::string_view given, std::string_view content,
                                  const std::function<base::Status()>& check) {
  const std::string path = WriteTarget(given);
  if (auto st = MakeParent(path); !st) return st;
  return platform::os::ReplaceFileContent(path, content, check);
}

namespace {

// Numbers the caller's writes from 0 and translates the batch's own numbers back to them in
// Finish. The two differ once a write fails before it reaches the batch: if write 1 of 0, 1, 2
// cannot make its folder, places_ is {0, 2}, and a commit failure numbered 1 is reported as 2.
class LocalWriteBatch final : public env::FileWriteBatch {
 public:
  base::Status Write(std::string_view given, std::string_view content) override {
    // Counted before anything can fail, so a failed write still uses up its number.
    const std::size_t place = writes_++;
    const std::string path = WriteTarget(given);
    if (auto st = MakeParent(path); !st) return st;
    // One entry for each Add call, in the same order; Finish relies on this when it indexes
    // places_.
    places_.push_back(place);
    return batch_.Add(path, content);
  }

  std::vector<std::pair<std::size_t, base::Error>> Finish() override {
    auto failures = batch_.Commit();
    for (auto& [seq, err] : failures) seq = places_[seq];
    return failures;
  }

 private:
  platform::os::ReplaceBatch batch_;
  std::vector<std::size_t> places_;  // the caller's place of each addition
  std::size_t writes_ = 0;
};

}  // namespace

std::unique_ptr<env::FileWriteBatch> FS::BeginWriteBatch() {
  return std::make_unique<LocalWriteBatch>();
}

base::Status FS::WriteFileAtomic(std::string_view path, std::string_view content) {
  if (auto st = platform::os::MkdirAll(base::path::Dir(path), 0755); !st) return st;
  return platform::os::WriteFileAtomically(path, content, 0600);
}

base::Status FS::AppendFile(std::string_view given, std::string_view content) {
  const std::string path = WriteTarget(given);
  if (auto st = MakeParent(path); !st) return st;
  // O_APPEND puts each write at the current end of the file, even when another process has made it
  // longer since the open.
  auto fd = platform::os::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  auto written = platform::os::WriteAll(fd->get(), content, path);
  // Closes after a failed write too, as a close can report an error of its own.
  auto closed = fd->Close(path);
  if (!written) return written;  // the write's failure wins over the close's
  return closed;
}

base::Status FS::DeleteFile(std::string_view path) {
  // c_str() would end at the NUL and so name a different path.
  if (platform::os::HasNul(path))
    return std::unexpected(platform::os::PathError("remove", path, EINVAL));
  const std::string p(path);
  if (::unlink(p.c_str()) == 0) return base::Ok();
  // errno is saved at once because rmdir below overwrites it.
  const int unlink_err = errno;
  if (unlink_err == ENOENT) return base::Ok();
  if (::rmdir(p.c_str()) == 0) return base::Ok();
  // A full folder gives EISDIR or EPERM from unlink and ENOTEMPTY from rmdir, and ENOTEMPTY is
  // reported. For a file in a folder without write permission, unlink gives EACCES and rmdir may
  // give ENOTDIR; EACCES is reported.
  const int rmdir_err = errno;
  if (rmdir_err == ENOENT) return base::Ok();
  // Like the Go runtime: the folder's error when the path is a folder.
  const int err = (unlink_err == EISDIR || unlink_err == EPERM) && rmdir_err != ENOTDIR
                      ? rmdir_err
                      : unlink_err;
  return std::unexpected(platform::os::PathError("remove", path, err));
}

base::Result<env::FileInfo> FS::Stat(std::string_view path) {
  if (platform::os::HasNul(path)) return base::Fail(platform::os::PathError("stat", path, EINVAL));
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) {
    return base::Fail(platform::os::PathError("stat", path, errno));
  }
  return env::FileInfo{.name = base::path::Base(path),
                       .size = static_cast<int64_t>(st.st_size),
                       .mod_time = ModTime(st),
                       .is_dir = S_ISDIR(st.st_mode),
                       .device = static_cast<uint64_t>(st.st_dev),
                       .inode = static_cast<uint64_t>(st.st_ino)};
}

base::Result<std::vector<env::DirEntry>> FS::ReadDir(std::string_view path) {
  // O_DIRECTORY makes the open itself fail when the path is not a folder.
  auto fd = platform::os::OpenFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  std::vector<env::DirEntry> out;
  auto st =
      platform::os::ForEachDirEntry(std::move(*fd), path, [&](int dir, const struct dirent& entry) {
        bool is_dir = entry.d_type == DT_DIR;
        // Some file systems do not fill in the type, so the entry is examined itself, without
        // following a link, to agree with the d_type case. An entry that has vanished by then is
        // still listed, as no folder.
        if (entry.d_type == DT_UNKNOWN) {
          struct stat info;
          is_dir = ::fstatat(dir, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(info.st_mode);
        }
        out.push_back({.name = std::string(entry.d_name), .is_dir = is_dir});
      });
  if (!st) return base::Fail(st.error());
  // The system returns entries in no fixed order; sorting makes the listing repeatable.
  std::sort(out.begin(), out.end(),
            [](const env::DirEntry& a, const env::DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace zedod::cli::localenv
