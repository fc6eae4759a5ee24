/*
 * Keeps texts in a nameless temporary file, whose space the kernel frees once its last descriptor
 * closes. Put reserves a page-aligned range under the lock and writes it after letting go, so
 * writers fill separate ranges at the same time. The extent it returns is the only record of where
 * a text lies: Get reads by it, and Drop gives its blocks back. An extent must be dropped once
 * only, and not read afterwards, since its range may be emptied or reused.
 */
#include "platform/os/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/os/huge_pages.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {
namespace {

// Texts start on page boundaries, so a dropped one frees whole blocks.
constexpr uint64_t kAlign = 4096;

// 1 to 4096 give 4096, 4097 gives 8192, and 0 stays 0.
uint64_t RoundUp(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

base::Result<std::shared_ptr<SpillFile>> SpillFile::Create(std::string_view dir) {
  // The path goes to open as a C string, which would end at the first NUL and name another folder.
  if (HasNul(dir)) return base::Fail(base::Errorf("spill file in {}: invalid path", dir));
  const std::string where(dir);
  const int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::make_shared<SpillFile>(UniqueFd(fd));
  // File systems without unnamed files: a private name, removed at once.
  auto made = CreateTempFile(dir, ".zedod-spill-", 0600);
  if (!made) return base::Fail(made.error());
  if (::unlink(made->second.c_str()) != 0) {
    return base::Fail(PathError("remove", made->second, errno));
  }
  return std::make_shared<SpillFile>(std::move(made->first));
}

base::Result<std::shared_ptr<SpillFile>> SpillFile::Shared() {
  static std::mutex mu;
  static std::shared_ptr<SpillFile> shared;
  // Held while the file is made, so callers racing for the first use get the same one. A failure
  // is not stored, and the next call tries again.
  std::lock_guard lock(mu);
  if (shared) return shared;
  const char* tmp = std::getenv("TMPDIR");
  auto made = Create(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (!made) return base::Fail(made.error());
  shared = *made;
  return shared;
}

base::Result<SpillFile::Extent> SpillFile::Put(std::string_view text) {
  Extent extent{.offset = 0, .size = text.size()};
  {
    std::lock_guard lock(mu_);
    extent.offset = end_;
    // A first text of 5000 bytes takes offset 0 and moves the end to 8192, while the live count
    // grows by 5000 only.
    end_ = RoundUp(end_ + text.size());
    live_ += text.size();
  }
  for (size_t done = 0; done < text.size();) {
    // A piece at a time, as WriteAll writes (kWritePiece).
    const ssize_t n =
        ::pwrite(fd_.get(), text.data() + done, std::min(text.size() - done, kWritePiece),
                 static_cast<off_t>(extent.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk.
      const int err = n < 0 ? errno : ENOSPC;
      Drop(extent);
      return base::Fail(SyscallError("write spill file", err));
    }
    done += static_cast<size_t>(n);
  }
  return extent;
}

base::Result<std::string> SpillFile::Get(const Extent& extent) const {
  std::string out;
  base::Status read = base::Ok();
  out.resize_and_overwrite(extent.size, [&](char* buf, size_t room) {
    AdviseHugePages(buf, room);
    size_t done = 0;
    while (done < room) {
      const ssize_t n = ::pread(fd_.get(), buf + done, room - done,
                                static_cast<off_t>(extent.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        read = base::Fail(n < 0 ? SyscallError("read spill file", errno)
                                : base::Errorf("read spill file: {} bytes missing", room - done));
        break;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  });
  if (!read) return base::Fail(read.error());
  return out;
}

void SpillFile::Drop(const Extent& extent) {
  std::lock_guard lock(mu_);
  live_ -= extent.size;
  if (live_ == 0) {
    // Nothing left: the file starts over, its apparent size too.
    (void)::ftruncate(fd_.get(), 0);
    end_ = 0;
    return;
  }
  // fallocate rejects a length of zero. Rounding the size up touches no neighbour, as the next
  // text starts at that boundary or later.
  if (extent.size > 0) {
    (void)::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(extent.offset), static_cast<off_t>(RoundUp(extent.size)));
  }
}

uint64_t SpillFile::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace zedod::platform::os
