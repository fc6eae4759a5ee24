#include "platform/os/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  if (code == ENOENT || code == ENOTDIR) err = err.WithCause(kErrNoSuchFile, false);
  return err;
}

std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

base::Error NotRegular(std::string_view path, mode_t mode) {
  return base::Error(fmt::format("read {}: not a regular file ({})", path, KindOf(mode)))
      .WithCause(kErrNotRegularFile, false);
}

base::Error TooLarge(std::string_view path, std::size_t max_bytes) {
  return base::Error(fmt::format("read {}: file too large (more than {} bytes)", path, max_bytes))
      .WithCause(kErrFileTooLarge, false);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Result<std::string> ReadRegularFile(std::string_view path, std::size_t max_bytes) {
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error(fmt::format("open {}: invalid argument", base::Quote(path))));
  }
  const std::string p(path);
  // Judge what the path names before opening it: opening a FIFO or a device
  // can block or act on the device.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return base::Fail(SystemFailure("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path, st.st_mode));
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return base::Fail(TooLarge(path, max_bytes));
  }

  // The path may have been swapped since: never block, and judge the opened
  // file again.
  int raw = -1;
  do {
    raw = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(SystemFailure("open", path, errno));
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return base::Fail(SystemFailure("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path, st.st_mode));

  std::string out;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)),
                                   max_bytes) +
             1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_bytes) break;
      out.resize(std::min(std::max<std::size_t>(have * 2, 4096), max_bytes + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SystemFailure("read", path, errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return base::Fail(TooLarge(path, max_bytes));
  out.resize(have);
  return out;
}

}  // namespace zedod::platform::os
