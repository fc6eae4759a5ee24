// A unix socket that a test listens on, to learn whether anything connected
// to it (a sandboxed command must not). Header-only, so any test binary can
// use it without linking the test kit. One thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace zedod::testkit {

class UnixListener {
 public:
  explicit UnixListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ok_ = fd_ >= 0 && path.size() < sizeof a.sun_path;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ok_ =
        ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~UnixListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  bool ok() const { return ok_; }
  // Whether a connection waits to be accepted.
  bool Accepted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace zedod::testkit
