#include "platform/os/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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
