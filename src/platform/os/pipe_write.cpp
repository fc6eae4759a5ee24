/*
 * Keeps SIGPIPE blocked on one thread for a scope: the constructor records the old mask and any
 * pending signal, and the destructor needs both to restore the thread.
 */
#include "platform/os/pipe_write.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace zedod::platform::os {
namespace {

sigset_t PipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  const sigset_t pipe_only = PipeOnly();
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  already_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  // With nothing pending, sigtimedwait sets errno to EAGAIN, which would hide the write's EPIPE
  // from the caller.
  const int saved = errno;
  if (!already_pending_) {
    // Take the SIGPIPE the writes raised, if any, before it can be delivered.
    const sigset_t pipe_only = PipeOnly();
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = saved;
}

ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  SigpipeBlock block;
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  // A short count is returned as it is; sending the rest is left to the caller.
  return n;
}

}  // namespace zedod::platform::os
