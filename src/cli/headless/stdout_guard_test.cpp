// The standard-output guard: JSON lines pass, stray text goes to standard
// error, and every line is through once Restore returns.
#include "cli/headless/stdout_guard.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace zedod::cli::headless {
namespace {

std::string FdText(int fd) {
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

TEST(StdoutGuard, SortsLinesAndRestores) {
  std::fflush(stdout);
  std::fflush(stderr);
  int out = ::memfd_create("out", 0), err = ::memfd_create("err", 0);
  int real_out = ::dup(1), real_err = ::dup(2);
  ::dup2(out, 1);
  ::dup2(err, 2);
  {
    auto guard = StdoutGuard::Install();
    ASSERT_TRUE(guard);
    std::printf("stray line\n");
    std::fflush(stdout);
    (void)!::write(1, "{\"a\":1}\n{\"b\"", 12);
    (void)!::write(1, ":2}\nplain\n", 10);
    std::string big(5000, 'x');
    (void)!::write(1, ("{" + big + "}\n").data(), big.size() + 3);
    (void)!::write(1, "tail", 4);  // the last piece may lack its line break
    (*guard)->Restore();
  }
  (void)!::write(1, "after\n", 6);
  ::dup2(real_out, 1);
  ::dup2(real_err, 2);
  ::close(real_out);
  ::close(real_err);
  EXPECT_TRUE(FdText(out) == "{\"a\":1}\n{\"b\":2}\n{" + std::string(5000, 'x') + "}\nafter\n");
  EXPECT_EQ(FdText(err), "stray line\nplain\ntail");
  ::close(out);
  ::close(err);
}

}  // namespace
}  // namespace zedod::cli::headless
