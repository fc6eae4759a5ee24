// zedod-sandbox-exec: the first program inside a Linux command sandbox
// (command line: sandbox/exec_helper.h). A small program of its own, linked
// statically, so that starting it costs next to nothing: it checks the hidden
// mounts, starts the loopback relays, installs the system-call filter (the
// keyrings always, unix sockets when asked) and executes the command.
// Single-threaded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One relay: a loopback port and the unix socket it forwards to.
struct RelaySpec {
  int port = 0;
  std::string socket_path;
};

int HelperFail(const char* what, int err) {
  std::fprintf(stderr, "zedod sandbox: %s: %s\n", what, std::strerror(err));
  return 126;
}

// Copies both ways between `a` and `b` until both directions have ended.
void Pump(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[16384];
  while (a_open || b_open) {
    pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                   {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        (i == 0 ? a_open : b_open) = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return;
        }
        off += w;
      }
    }
  }
}

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The relay process: accepts on every listener and serves each connection
// in a child of its own. Never returns.
[[noreturn]] void RunRelay(const std::vector<int>& listeners, const std::vector<RelaySpec>& specs) {
  ::signal(SIGCHLD, SIG_IGN);  // children are reaped by the system
  std::vector<pollfd> fds;
  for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (int fd : listeners) ::close(fd);
        const int up = ConnectUnix(specs[i].socket_path);
        if (up >= 0) Pump(client, up);
        ::_exit(0);
      }
      ::close(client);
    }
  }
}

int ListenLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Fails the kernel keyring calls with EPERM for this process and everything
// it starts: the keyrings belong to the user, not to the sandbox, so a
// command could otherwise read or change what the user's other programs keep
// there (root's included). With `deny_unix`, also socket(AF_UNIX, …) and
// io_uring (which can open sockets without that call). Calls of another
// architecture's table are killed (libseccomp's default).
int InstallFilter(bool deny_unix) {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return ENOMEM;
  int rc = 0;
  for (int call : {SCMP_SYS(add_key), SCMP_SYS(keyctl), SCMP_SYS(request_key)}) {
    if (rc == 0) rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0);
  }
  if (deny_unix && rc == 0) {
    rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1,
                            SCMP_A0(SCMP_CMP_EQ, AF_UNIX));
  }
  if (deny_unix && rc == 0) {
    rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0);
  }
  if (rc == 0) rc = ::seccomp_load(ctx);
  ::seccomp_release(ctx);
  return rc < 0 ? -rc : rc;
}


// A hidden entry to check: the folder it was planned in, by identity.
struct HiddenCheck {
  bool folder = false;
  uint64_t dev = 0, ino = 0;
  std::string path;
};

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "<dev>:<ino>:<absolute path>".
bool ParseCheck(const std::string& spec, bool folder, HiddenCheck& out) {
  const size_t a = spec.find(':');
  const size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
  if (b == std::string::npos) return false;
  out.folder = folder;
  out.path = spec.substr(b + 1);
  return ParseNumber(std::string_view(spec).substr(0, a), out.dev) &&
         ParseNumber(std::string_view(spec).substr(a + 1, b - a - 1), out.ino) &&
         out.path.size() > 1 && out.path[0] == '/' && out.path.back() != '/';
}

// Whether the entry is, in its planned folder, the mount that hides it: the
// folder under the planned path is the one the plan saw, and the entry in it
// is /dev/null (a hidden file) or a tmpfs of its own (a hidden folder). A
// rename between planning and mounting fails this.
bool HiddenAsPlanned(const HiddenCheck& c, const struct stat& null_st) {
  const size_t slash = c.path.rfind('/');
  const std::string dir = slash == 0 ? "/" : c.path.substr(0, slash);
  const std::string name = c.path.substr(slash + 1);
  const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  struct stat parent{}, st{};
  bool ok = ::fstat(dfd, &parent) == 0 && parent.st_dev == c.dev && parent.st_ino == c.ino &&
            ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (ok && !c.folder) {
    ok = S_ISCHR(st.st_mode) && st.st_dev == null_st.st_dev && st.st_ino == null_st.st_ino;
  } else if (ok) {
    ok = S_ISDIR(st.st_mode) && st.st_dev != parent.st_dev;
    const int fd = ok ? ::openat(dfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                      : -1;
    struct statfs fs{};
    ok = fd >= 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    if (fd >= 0) ::close(fd);
  }
  ::close(dfd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<HiddenCheck> checks;
  std::vector<RelaySpec> relays;
  bool deny_unix = false;
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if ((args[i] == "--hidden-file" || args[i] == "--hidden-dir") && i + 1 < args.size()) {
      HiddenCheck c;
      if (!ParseCheck(args[i + 1], args[i] == "--hidden-dir", c)) {
        return HelperFail("bad hidden entry", EINVAL);
      }
      checks.push_back(std::move(c));
      ++i;
    } else if (args[i] == "--deny-unix-sockets") {
      deny_unix = true;
    } else if (args[i] == "--relay" && i + 1 < args.size()) {
      const std::string& spec = args[++i];
      const size_t eq = spec.find('=');
      int port = 0;
      const auto [end, ec] = std::from_chars(spec.data(), spec.data() + (eq == spec.npos ? 0 : eq), port);
      if (eq == spec.npos || ec != std::errc() || end != spec.data() + eq || port < 1 ||
          port > 65535) {
        return HelperFail("bad relay", EINVAL);
      }
      relays.push_back({port, spec.substr(eq + 1)});
    } else {
      return HelperFail("bad argument", EINVAL);
    }
  }
  if (i + 1 >= args.size()) return HelperFail("no command", EINVAL);

  if (!checks.empty()) {
    struct stat null_st{};
    if (::stat("/dev/null", &null_st) != 0) return HelperFail("/dev/null", errno);
    for (const HiddenCheck& c : checks) {
      if (!HiddenAsPlanned(c, null_st)) {
        std::fprintf(stderr,
                     "zedod sandbox: %s moved while the command was being set up; run the "
                     "command again\n",
                     c.path.c_str());
        return 126;
      }
    }
  }

  std::vector<int> listeners;
  for (const RelaySpec& r : relays) {
    const int fd = ListenLoopback(r.port);
    if (fd < 0) return HelperFail("relay listen", errno);
    listeners.push_back(fd);
  }
  if (!listeners.empty()) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return HelperFail("fork relay", errno);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      RunRelay(listeners, relays);
    }
    for (int fd : listeners) ::close(fd);
  }
  if (const int err = InstallFilter(deny_unix); err != 0) return HelperFail("filter", err);
  std::vector<char*> command;
  for (size_t k = i + 1; k < args.size(); ++k) {
    command.push_back(const_cast<char*>(args[k].c_str()));
  }
  command.push_back(nullptr);
  ::execvp(command[0], command.data());
  return HelperFail("exec", errno);
}

