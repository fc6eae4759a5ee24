// The prompt text: -p, piped input, the first-byte limit and interrupts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "cli/headless/headless.h"

namespace zedod::cli::headless {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0], w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    CloseWrite();
  }
  void Write(std::string_view s) { EXPECT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(ReadStdin, NoFirstByteWithinTheLimitTimesOut) {
  Pipe p;
  auto got = ReadStdinWithTimeout(base::Context::Background(), p.r, 50ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrStdinTimeout));
}

// The limit covers only the wait for the first byte: a producer that goes
// on for longer is read to its end.
TEST(ReadStdin, SlowProducerAfterTheFirstByteIsReadWhole) {
  Pipe p;
  std::jthread producer([&] {
    p.Write("  first");
    std::this_thread::sleep_for(300ms);
    p.Write(" second  \n");
    p.CloseWrite();
  });
  auto got = ReadStdinWithTimeout(base::Context::Background(), p.r, 100ms);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, "first second");
}

TEST(ReadStdin, EndOfInputAloneIsAnEmptyText) {
  Pipe p;
  p.CloseWrite();
  auto got = ReadStdinWithTimeout(base::Context::Background(), p.r, 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

TEST(ReadStdin, CancellationStopsAStalledRead) {
  Pipe p;
  p.Write("partial");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto got = ReadStdinWithTimeout(ctx, p.r, 1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
}

// A file on standard input (read from where its offset stands) and a pipe
// give the same text, whole, with every byte value kept and only the white
// space around it trimmed (Unicode spaces too).
TEST(ReadStdin, FilesAndPipesAreReadWholeAndTrimmed) {
  std::string body;
  for (int i = 0; i < 300000; ++i) body += static_cast<char>(i % 251 == 0 ? 'x' : i % 256);
  body.front() = 'A';
  body.back() = 'Z';
  const std::string text = "skip me|\u3000 \n" + body + "\t\u00a0\n";
  for (bool file : {true, false}) {
    SCOPED_TRACE(file ? "file" : "pipe");
    Pipe p;
    std::jthread producer;  // joined before the pipe closes
    int fd = -1;
    char path[] = "/tmp/zedod-stdin-XXXXXX";
    if (file) {
      fd = ::mkstemp(path);
      ASSERT_GE(fd, 0);
      ::unlink(path);
      ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
      ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);  // past "skip me|"
    } else {
      producer = std::jthread([&] {
        p.Write(text.substr(8));
        p.CloseWrite();
      });
      fd = p.r;
    }
    auto got = ReadStdinWithTimeout(base::Context::Background(), fd, 5s);
    if (file) ::close(fd);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->size(), body.size());
    EXPECT_TRUE(*got == body);
  }
}

TEST(ReadInput, JoinsPromptAndPipedTextAndReportsTimeOut) {
  struct Case {
    std::string prompt;
    std::optional<std::string> piped;  // nullopt: nothing within the limit
    std::string want;
    std::string want_err;
  };
  std::vector<Case> cases = {
      {"a", "b", "a\nb", ""},
      {"", "  b  ", "b", ""},
      {"  a  ", "", "  a  ", ""},
      {"a", std::nullopt, "a", "Warning: no stdin data received in 3s, proceeding without it.\n"},
  };
  for (const auto& c : cases) {
    Pipe in, err;
    if (c.piped) {
      in.Write(*c.piped);
      in.CloseWrite();
    }
    HeadlessOptions o;
    o.prompt = c.prompt;
    auto got = ReadInput(base::Context::Background(), o, true, in.r, err.w, 30ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    err.CloseWrite();
    char buf[256];
    ssize_t n = ::read(err.r, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), c.want_err);
  }
}

TEST(ReadInput, TerminalInputUsesThePromptAndStreamJSONIsRefusedOnlyWhenPiped) {
  HeadlessOptions o;
  o.prompt = " x ";
  o.input_format = "stream-json";
  auto terminal = ReadInput(base::Context::Background(), o, false, -1, -1, 1ms);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(*terminal, " x ");
  Pipe in;
  auto piped = ReadInput(base::Context::Background(), o, true, in.r, -1, 1ms);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().What(), "--input-format=stream-json is not yet supported");
}

}  // namespace
}  // namespace zedod::cli::headless
