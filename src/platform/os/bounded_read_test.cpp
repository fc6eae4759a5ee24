/*
 * Runs both readers against real files, links, a FIFO and a socket, made in a fresh temporary
 * folder for each test. One test covers content and the exact bound. The other sends a table of
 * refusals through ReadRegularFile and OpenRegularFile, matching the sentinel with base::Is and
 * the text by substring, since the two calls should differ only for a file that is too large.
 */
#include "platform/os/bounded_read.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zedod::platform::os {
namespace {

class BoundedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "bread-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the writable buffer, and
    // dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void Write(std::string_view name, std::string_view text) const {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a test reads it.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string dir_;
};

TEST_F(BoundedReadTest, ReadsRegularFilesAndLinksToThem) {
  // The explicit length keeps the bytes after the NUL; without it the string would be just "a".
  std::string text("a\0b\xff", 4);
  Write("plain", text);
  std::filesystem::create_symlink(Path("plain"), Path("link"));
  Write("empty", "");
  for (const char* name : {"plain", "link"}) {
    auto got = ReadRegularFile(Path(name), 16);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, text);
  }
  // With a bound of 0 the buffer is still one byte, so the first read can report the end of the
  // file.
  auto empty = ReadRegularFile(Path("empty"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // Exactly at the bound is allowed.
  auto at = ReadRegularFile(Path("plain"), 4);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), 4u);
}

// What a cloned repository can ship at a settings path: none of it may block,
// read without end or be taken as content.
TEST_F(BoundedReadTest, RefusesWhatIsNotARegularFileWithinTheBound) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", Path("zero"));
  std::filesystem::create_symlink(Path("fifo"), Path("fifo-link"));
  std::filesystem::create_symlink(Path("nowhere"), Path("dangling"));
  std::filesystem::create_directory(Path("dir"));
  Write("big", std::string(1025, 'x'));
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = Path("sock");
  // sun_path is a short fixed array. When the temporary folder's path is too long for it and its
  // closing NUL, the socket case is left out instead of failing the test.
  bool have_socket = sock.size() < sizeof addr.sun_path;
  if (have_socket) {
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    have_socket = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  struct Case {
    std::string name;
    const base::Error* sentinel;
    std::string text;
  };
  // "big" is 1025 bytes, one over the bound of 1024 used below. "missing" expects the "stat"
  // prefix because the refusal comes before the open.
  std::vector<Case> cases = {
      {"fifo", &kErrNotRegularFile, "read " + Path("fifo") + ": not a regular file (fifo)"},
      {"fifo-link", &kErrNotRegularFile, "not a regular file (fifo)"},
      {"zero", &kErrNotRegularFile, "not a regular file (character device)"},
      {"dir", &kErrNotRegularFile, "not a regular file (directory)"},
      {"big", &kErrFileTooLarge, "file too large (more than 1024 bytes)"},
      {"missing", &kErrNoSuchFile, "stat " + Path("missing") + ": no such file or directory"},
      {"dangling", &kErrNoSuchFile, "no such file or directory"},
      {"plain/below", &kErrNoSuchFile, "not a directory"},
  };
  // Must exist before the loop: "plain/below" gives "not a directory" only when plain is a file,
  // and "no such file or directory" when it is absent.
  Write("plain", "x");
  if (have_socket) cases.push_back({"sock", &kErrNotRegularFile, "(socket)"});
  for (const Case& c : cases) {
    auto got = ReadRegularFile(Path(c.name), 1024);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << c.name << ": " << got.error().What();
    EXPECT_NE(got.error().What().find(c.text), std::string::npos)
        << c.name << ": " << got.error().What();
    // Opening for a piecewise read refuses the same, except what is only too
    // large.
    auto opened = OpenRegularFile(Path(c.name));
    // Comparing addresses is enough, as the table stores pointers to the sentinels themselves.
    if (c.sentinel == &kErrFileTooLarge) {
      EXPECT_TRUE(opened) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_TRUE(base::Is(opened.error(), *c.sentinel)) << c.name;
    }
  }
  ::close(s);

  // /dev/zero itself, and a path holding a NUL byte.
  EXPECT_TRUE(base::Is(ReadRegularFile("/dev/zero", 1 << 20).error(), kErrNotRegularFile));
  // The length of 3 carries the NUL into the call. That refusal has no sentinel, so only the
  // failure is checked.
  EXPECT_FALSE(ReadRegularFile(std::string("a\0b", 3), 10));
}

}  // namespace
}  // namespace zedod::platform::os
