#include "platform/os/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/path.h"
#include "platform/os/copy_calls.h"
#include "platform/os/huge_pages.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Status UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return base::Ok();
  // Linux releases the descriptor even when close fails; never retry.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return std::unexpected(PathError("close", path, errno));
  }
  return base::Ok();
}

base::Status ForEachDirEntry(UniqueFd dir_fd, std::string_view path,
                             const std::function<void(int dir_fd, const struct dirent&)>& visit,
                             std::size_t max_entries) {
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return base::Fail(PathError("fdopendir", path, errno));
  dir_fd.release();  // owned by `dir` now
  for (std::size_t visited = 0;;) {
    if (visited == max_entries) {
      ::closedir(dir);
      return base::Ok();
    }
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return base::Fail(PathError("readdirent", path, err));
      return base::Ok();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++visited;
    visit(::dirfd(dir), *entry);
  }
}

base::Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode) {
  if (HasNul(path)) return base::Fail(PathError("open", path, EINVAL));
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  return UniqueFd(fd);
}

base::Status MkdirAll(std::string_view path, mode_t mode) {
  if (HasNul(path)) return std::unexpected(PathError("mkdir", path, EINVAL));
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first, then this folder.
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  size_t slash = p.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto st_parent = MkdirAll(parent, mode); !st_parent) return st_parent;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    const int err = errno;
    // Another thread or process may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return std::unexpected(PathError("mkdir", path, err));
  }
  return base::Ok();
}

base::Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A regular file is read straight into the result, with one byte to
    // spare so that the end of the file is seen without a further copy; the
    // buffer is not zeroed first, since the read fills what is kept, and a
    // large one is faulted in by huge pages. A page more leaves room for an
    // edit to lengthen it in place.
    const size_t want = static_cast<size_t>(st.st_size) + 1;
    out.reserve(want + 4096);
    int err = 0;
    bool ended = false;
    out.resize_and_overwrite(want, [&](char* buf, size_t size) {
      AdviseHugePages(buf, size);
      size_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          return size_t{0};
        }
        if (n == 0) {
          ended = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      return got;
    });
    if (err != 0) return base::Fail(PathError("read", path, err));
    if (ended) return out;
    // The file grew while it was read: the rest goes the general way.
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Status CopyContents(int from, std::string_view from_path, int to, std::string_view to_path) {
  return CopyContentsWith(CopyCalls{}, from, from_path, to, to_path);
}

base::Status CopyContentsWith(const CopyCalls& calls, int from, std::string_view from_path, int to,
                              std::string_view to_path) {
  // Between two regular files the kernel copies without a trip through our
  // memory. It reports 0 both at the end and for files it cannot copy this
  // way (those of /proc and the like, which also claim a size of 0), so a
  // first 0 falls back to reading, as does a file that looks empty.
  struct stat from_st {};
  struct stat to_st {};
  off_t copied = 0;
  if (::fstat(from, &from_st) == 0 && ::fstat(to, &to_st) == 0 && S_ISREG(from_st.st_mode) &&
      S_ISREG(to_st.st_mode) && from_st.st_size > 0) {
    for (;;) {
      const ssize_t n = calls.copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
      if (n > 0) {
        copied += n;
        continue;
      }
      if (n == 0 && copied > 0) return base::Ok();
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF) {
        return std::unexpected(PathError("copy", to_path, errno));
      }
      break;
    }
  }
  // The buffer is sized to the file (up to 1 MiB) and left uninitialised:
  // zeroing a megabyte for every small file was most of a plugin install.
  const size_t size = std::clamp<size_t>(
      from_st.st_size > 0 ? static_cast<size_t>(from_st.st_size) + 1 : 64 * 1024, 4096, 1 << 20);
  const auto buf = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    const ssize_t n = calls.read(from, buf.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", from_path, errno));
    }
    if (n == 0) return base::Ok();
    if (auto st = WriteAll(to, std::string_view(buf.get(), static_cast<size_t>(n)), to_path); !st) {
      return st;
    }
  }
}

base::Result<std::string> ReadWholeFile(std::string_view path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  return ReadAll(fd->get(), path);
}

base::Result<std::pair<UniqueFd, std::string>> CreateTempFile(std::string_view dir,
                                                              std::string_view prefix,
                                                              mode_t mode) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto bytes = base::RandomBytes(4);
    if (!bytes) return base::Fail(bytes.error());
    uint32_t n;
    std::memcpy(&n, bytes->data(), sizeof n);
    std::string name = base::path::Join(dir, std::string(prefix) + std::to_string(n));
    auto fd = OpenFile(name, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd) return std::pair{std::move(*fd), std::move(name)};
    if (Errno(fd.error()) != EEXIST) return base::Fail(fd.error());
  }
  return base::Fail(PathError("open", base::path::Join(dir, std::string(prefix) + "*"), EEXIST));
}

bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace zedod::platform::os
