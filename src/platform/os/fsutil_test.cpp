#include "platform/os/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/copy_calls.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {
namespace {

namespace fs = std::filesystem;

class CopyContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "os-copy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Copies `from` (opened and read up to `skip` bytes) into a new file.
  std::string CopyFrom(int from, const std::string& from_path) {
    const std::string to_path = Path("copy");
    UniqueFd to(::open(to_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(to);
    auto st = CopyContents(from, from_path, to.get(), to_path);
    EXPECT_TRUE(st) << (st ? "" : st.error().What());
    return Slurp(to_path);
  }
  std::string dir_;
};

// Every size around the buffer's bounds, from where the reader already is.
TEST_F(CopyContentsTest, RegularFilesWholeFromTheCurrentOffset) {
  std::string big(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  struct Case {
    std::string text;
    off_t skip;
  };
  const Case cases[] = {
      {"", 0},  {"a", 0},       {std::string(4096, 'x'), 0}, {std::string("a\0b\0", 4), 1},
      {big, 0}, {big, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::string from_path = Path("from");
    std::ofstream(from_path, std::ios::binary | std::ios::trunc) << c.text;
    UniqueFd from(::open(from_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(from);
    ASSERT_EQ(::lseek(from.get(), c.skip, SEEK_SET), c.skip);
    EXPECT_TRUE(CopyFrom(from.get(), from_path) == c.text.substr(static_cast<size_t>(c.skip)));
  }
}

// Files that claim a size of 0 yet hold text, and pipes, are read, not skipped.
TEST_F(CopyContentsTest, ProcFilesAndPipes) {
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(status);
  EXPECT_NE(CopyFrom(status.get(), "/proc/self/status").find("Name:"), std::string::npos);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  const std::string text(200'000, 'p');
  std::thread writer([&, w = fds[1]] {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(w, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(w);
  });
  const std::string copied = CopyFrom(read_end.get(), "pipe");
  writer.join();
  EXPECT_EQ(copied.size(), text.size());
}

// Stand-ins for the kernel's calls: the call under test lets its first
// `real_calls` through (each limited to 100 bytes, so the failure comes
// mid-copy), then answers `result` with `error`; the other call is the
// kernel's own.
struct FailingCalls {
  static inline bool fail_read = false;  // else the kernel copy fails
  static inline int real_calls = 0;
  static inline ssize_t result = -1;
  static inline int error = 0;
  static ssize_t Answer() {
    errno = error;
    return result;
  }
  static ssize_t CopyRange(int in, off64_t* in_off, int out, off64_t* out_off, size_t n,
                           unsigned f) {
    if (fail_read) return ::copy_file_range(in, in_off, out, out_off, n, f);
    return real_calls-- > 0 ? ::copy_file_range(in, in_off, out, out_off, 100, f) : Answer();
  }
  static ssize_t Read(int fd, void* buf, size_t n) {
    if (!fail_read) return ::read(fd, buf, n);
    return real_calls-- > 0 ? ::read(fd, buf, std::min<size_t>(n, 100)) : Answer();
  }
};

// An error in the middle of a copy fails it, whichever way the bytes go; a
// kernel copy that moves nothing at first leaves the copy to reading.
TEST_F(CopyContentsTest, AnErrorMidCopyFailsItAndAFirstZeroFallsBackToReading) {
  std::string text(5000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const std::string from_path = Path("from");
  std::ofstream(from_path, std::ios::binary) << text;
  const std::string to_path = Path("copy");
  const struct Case {
    std::string name;
    bool from_pipe;  // else the regular file, copied in the kernel first
    int real_calls;
    ssize_t result;
    int error;
    std::string fails_with;  // empty: copies the whole text
  } cases[] = {
      {"kernel copy ENOSPC", false, 1, -1, ENOSPC, "copy " + to_path + ": no space left on device"},
      {"kernel copy EIO", false, 2, -1, EIO, "copy " + to_path + ": input/output error"},
      {"kernel copy first 0", false, 0, 0, 0, ""},
      {"read EIO", true, 1, -1, EIO, "read pipe: input/output error"},
  };
  const CopyCalls failing{.copy_file_range = FailingCalls::CopyRange, .read = FailingCalls::Read};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd from;
    if (c.from_pipe) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      from = UniqueFd(fds[0]);
      ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fds[1]);
    } else {
      from = UniqueFd(::open(from_path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    UniqueFd to(::open(to_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(from && to);
    FailingCalls::fail_read = c.from_pipe;
    FailingCalls::real_calls = c.real_calls;
    FailingCalls::result = c.result;
    FailingCalls::error = c.error;
    auto st = CopyContentsWith(failing, from.get(), c.from_pipe ? "pipe" : from_path, to.get(),
                               to_path);
    if (c.fails_with.empty()) {
      EXPECT_TRUE(st) << st.error().What();
      EXPECT_TRUE(Slurp(to_path) == text);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.fails_with);
    }
  }
}

// Every size around the pieces a write is made in comes out whole, to a
// file and through a pipe that takes less than a piece at a time.
TEST_F(CopyContentsTest, WriteAllWritesEveryPiece) {
  std::string big(2 * kWritePiece + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (const size_t size : {size_t{0}, size_t{1}, kWritePiece - 1, kWritePiece, kWritePiece + 1,
                            big.size()}) {
    SCOPED_TRACE(size);
    const std::string_view data = std::string_view(big).substr(0, size);
    const std::string path = Path("written");
    {
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
      ASSERT_TRUE(WriteAll(fd.get(), data, path));
    }
    EXPECT_TRUE(Slurp(path) == data);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd read_end(p[0]), write_end(p[1]);
    std::string piped;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) piped.append(buf, n);
    });
    EXPECT_TRUE(WriteAll(write_end.get(), data, "pipe"));
    write_end.Reset();
    reader.join();
    EXPECT_TRUE(piped == data);
  }
}

// A write interrupted by a signal before it wrote anything is made again:
// the writer blocks on a full pipe, a signal whose handler does not restart
// calls reaches it there, and only then is the pipe read.
TEST_F(CopyContentsTest, WriteAllGoesOnAfterASignal) {
  static std::atomic<int> handled{0};
  struct sigaction on_usr1 = {};
  struct sigaction old_usr1 = {};
  on_usr1.sa_handler = [](int) { handled.fetch_add(1); };
  ASSERT_EQ(::sigaction(SIGUSR1, &on_usr1, &old_usr1), 0);  // no SA_RESTART
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  size_t filled = 0;
  while (::write(write_end.get(), "f", 1) == 1) ++filled;
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, 0), 0);
  const std::string data(100'000, 'd');
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  base::Status written;
  std::thread writer([&] {
    tid = static_cast<pid_t>(::gettid());
    written = WriteAll(write_end.get(), data, "pipe");
    done = true;
  });
  // Until the writer sleeps in write(2).
  const auto in_write = [&] {
    const std::string now = Slurp("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
    return now.starts_with(std::to_string(SYS_write) + " ");
  };
  while (tid.load() == 0 || !in_write()) std::this_thread::yield();
  ASSERT_EQ(::tgkill(::getpid(), tid.load(), SIGUSR1), 0);
  while (handled.load() == 0) std::this_thread::yield();
  // The read end does not block: a writer that gave up leaves the rest unread.
  std::string piped;
  char buf[65536];
  for (;;) {
    const bool finished = done.load();
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      piped.append(buf, static_cast<size_t>(n));
    } else if (finished) {
      break;
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  EXPECT_TRUE(written.has_value()) << written.error().What();
  EXPECT_EQ(piped.size(), filled + data.size());
  EXPECT_TRUE(piped.substr(std::min(filled, piped.size())) == data);
  EXPECT_EQ(handled.load(), 1);
}

// A full disk under the chunked copy fails it too.
TEST_F(CopyContentsTest, WritingToAFullDeviceFails) {
  const std::string from_path = Path("from");
  std::ofstream(from_path, std::ios::binary) << std::string(200'000, 'x');
  UniqueFd from(::open(from_path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(from && full);
  auto st = CopyContents(from.get(), from_path, full.get(), "/dev/full");
  ASSERT_FALSE(st);
  EXPECT_EQ(Errno(st.error()), ENOSPC);
}

// A bounded listing stops reading the folder once it has visited as many
// entries as allowed: a folder of thousands is not read whole to look at a few.
TEST_F(CopyContentsTest, ListingAFolderStopsAtItsBound) {
  for (int i = 0; i < 2000; ++i) std::ofstream(Path("f" + std::to_string(i)));
  for (const std::size_t bound : {std::size_t{0}, std::size_t{1}, std::size_t{700}, SIZE_MAX}) {
    auto dir = OpenFile(dir_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir.has_value());
    std::size_t seen = 0;
    auto st = ForEachDirEntry(
        std::move(*dir), dir_, [&](int, const struct dirent&) { ++seen; }, bound);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(seen, std::min<std::size_t>(bound, 2000)) << bound;
  }
}

}  // namespace
}  // namespace zedod::platform::os
