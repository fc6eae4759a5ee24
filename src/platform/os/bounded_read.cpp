/*
 * Opens and reads regular files through one path, OpenChecked, which judges the name with stat,
 * opens it, and judges the descriptor again with fstat. ReadRegularFile hands its bound down so
 * that a file already too big fails before the open, then counts the bytes itself, because a
 * status size is only a hint. Where a sentinel fits the failure it is attached as a cause, so
 * callers match the kind while the text names operation and path.
 */
#include "platform/os/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/strconv.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {

const base::Error kErrNoSuchFile = base::Error::Sentinel("no such file or directory");
const base::Error kErrNotRegularFile = base::Error::Sentinel("not a regular file");
const base::Error kErrFileTooLarge = base::Error::Sentinel("file too large");

namespace {

// "<op> <path>: <system error>", with the system error number for
// Errno()/IsNotExist(), and kErrNoSuchFile when nothing is at the path.
base::Error SystemFailure(std::string_view op, std::string_view path, int code) {
  base::Error err = PathError(op, path, code);
  // ENOTDIR counts as missing too: "plain/below", where plain is a file, matches kErrNoSuchFile
  // although its text still says "not a directory".
  if (code == ENOENT || code == ENOTDIR) err = err.WithCause(kErrNoSuchFile, false);
  return err;
}

// A regular file's mode would fall through to "special file", so callers here test S_ISREG first.
std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

base::Error TooLarge(std::string_view path, std::size_t max_bytes) {
  return base::Error(fmt::format("read {}: file too large (more than {} bytes)", path, max_bytes))
      .WithCause(kErrFileTooLarge, false);
}

// The opened file and its status, after both checks.
struct OpenedRegular {
  UniqueFd fd;
  struct stat st {};
};

base::Result<OpenedRegular> OpenChecked(std::string_view path, std::optional<std::size_t> max) {
  // c_str() would end at the NUL, so "a\0b" would quietly open "a" instead.
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error(fmt::format("open {}: invalid argument", base::Quote(path))));
  }
  const std::string p(path);
  // Judge what the path names before opening it: opening a FIFO or a device
  // can block or act on the device.
  OpenedRegular out;
  if (::stat(p.c_str(), &out.st) != 0) return base::Fail(SystemFailure("stat", path, errno));
  if (!S_ISREG(out.st.st_mode)) return base::Fail(NotRegularFileError(path, out.st.st_mode));
  // OpenRegularFile passes no bound and skips this. A size equal to the bound passes: with 1024,
  // only 1025 and up fail.
  if (max && static_cast<unsigned long long>(out.st.st_size) > *max) {
    return base::Fail(TooLarge(path, *max));
  }

  // The path may have been swapped since: never block, and judge the opened
  // file again.
  int raw = -1;
  do {
    raw = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(SystemFailure("open", path, errno));
  out.fd = UniqueFd(raw);
  // This overwrites the first status, so the size ReadRegularFile starts from belongs to the
  // opened file. Size is not judged again here; the read loop enforces the bound.
  if (::fstat(out.fd.get(), &out.st) != 0) return base::Fail(SystemFailure("stat", path, errno));
  if (!S_ISREG(out.st.st_mode)) return base::Fail(NotRegularFileError(path, out.st.st_mode));
  return out;
}

}  // namespace

base::Error NotRegularFileError(std::string_view path, mode_t mode) {
  return base::Error(fmt::format("read {}: not a regular file ({})", path, KindOf(mode)))
      .WithCause(kErrNotRegularFile, false);
}

base::Result<UniqueFd> OpenRegularFile(std::string_view path) {
  auto opened = OpenChecked(path, std::nullopt);
  if (!opened) return base::Fail(opened.error());
  return std::move(opened->fd);
}

base::Result<std::string> ReadRegularFile(std::string_view path, std::size_t max_bytes) {
  auto opened = OpenChecked(path, max_bytes);
  if (!opened) return base::Fail(opened.error());
  const UniqueFd& fd = opened->fd;
  const struct stat& st = opened->st;

  std::string out;
  // The spare byte lets the end of file show without growing: a 4-byte file under a bound of 16
  // gets 5 bytes, the first read fills 4 and the next returns 0.
  out.resize(
      std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), max_bytes) +
      1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_bytes) break;
      // Reached when the file holds more than its status said. With size 0 and a bound of 10000
      // the buffer goes 1, 4096, 8192, 10001; filling that last byte proves the file too large.
      out.resize(std::min(std::max<std::size_t>(have * 2, 4096), max_bytes + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SystemFailure("read", path, errno));
    // Zero means end of file only because the step above left room, so the requested length is not
    // zero.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return base::Fail(TooLarge(path, max_bytes));
  out.resize(have);
  return out;
}

}  // namespace zedod::platform::os
