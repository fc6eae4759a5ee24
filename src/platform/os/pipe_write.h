// Writing to a pipe or socket whose reader may be gone, without SIGPIPE.
//
// The process's SIGPIPE disposition is left alone (a child inherits it):
// instead SIGPIPE is blocked on the calling thread for the writes, and a
// SIGPIPE they raised is taken off the thread's pending set before the old
// mask comes back, so the caller sees EPIPE and nothing else. A SIGPIPE that
// was already pending stays pending.
//
// Called by the local shell's and the MCP client's writers to a child's
// standard input, and around TLS writes to a socket (the library writes
// with write(2), which has no MSG_NOSIGNAL); safe from any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string_view>

namespace zedod::platform::os {

// For its lifetime, writes of this thread that find no reader raise no
// SIGPIPE. Not movable; one per scope.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool already_pending_ = false;
};

// write(2) of `data` to `fd`, retried on EINTR. Returns what write returned:
// the bytes written, or -1 with errno set (EPIPE when the reader is gone).
ssize_t WriteNoSigpipe(int fd, std::string_view data);

}  // namespace zedod::platform::os
