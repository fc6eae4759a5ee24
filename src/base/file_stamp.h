// What tells a file's state at one moment without reading it: a write changes
// its size or its times, a replacement its device or inode. Readers that keep
// what they made of a file compare stamps to know when to read it again.
// Plain values; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace zedod::base {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline FileStamp StampOf(const struct stat& st) {
  const auto ns = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {.dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime_ns = ns(st.st_mtim),
          .ctime_ns = ns(st.st_ctim)};
}

}  // namespace zedod::base
