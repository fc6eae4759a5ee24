#include "platform/os/pipe_write.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace zedod::platform::os {
namespace {

// The pair's far end closed: a write to the near end finds no reader.
struct Orphaned {
  int fd = -1;
  Orphaned(bool socket) {
    int fds[2];
    const int rc = socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds);
    EXPECT_EQ(rc, 0);
    ::close(socket ? fds[1] : fds[0]);
    fd = socket ? fds[0] : fds[1];
  }
  ~Orphaned() { ::close(fd); }
};

bool PipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// With SIGPIPE at its default (the process would die), a write without a
// reader fails with EPIPE, leaves no signal pending and the mask as it was.
TEST(PipeWrite, NoReaderIsEpipeAndNoSignal) {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  sigset_t before, after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Orphaned o(socket);
    EXPECT_EQ(WriteNoSigpipe(o.fd, "x"), -1);
    EXPECT_EQ(errno, EPIPE);
    {
      // Several writes in one block, as a TLS library makes them.
      SigpipeBlock block;
      EXPECT_EQ(::write(o.fd, "y", 1), -1);
      EXPECT_EQ(::write(o.fd, std::string(100000, 'z').data(), 100000), -1);
      EXPECT_EQ(errno, EPIPE);
    }
    EXPECT_FALSE(PipePending());
  }
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  ::sigaction(SIGPIPE, &old, nullptr);
}

// A SIGPIPE already pending before the block belongs to someone else: it
// stays pending.
TEST(PipeWrite, AnEarlierPendingSignalStays) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ::pthread_kill(::pthread_self(), SIGPIPE);
  ASSERT_TRUE(PipePending());
  {
    Orphaned o(true);
    EXPECT_EQ(WriteNoSigpipe(o.fd, "x"), -1);
  }
  EXPECT_TRUE(PipePending());
  const timespec zero{};
  EXPECT_EQ(::sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace zedod::platform::os
