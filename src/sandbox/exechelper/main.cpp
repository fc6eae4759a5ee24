// zedod-sandbox-exec: the first program inside a Linux command sandbox
// (command line: sandbox/exec_helper.h). A small program of its own, linked
// statically, so that starting it costs next to nothing: it makes the mounts
// it is given (binds, placeholders, and hiding mounts each on the very entry
// the plan saw; with the new mount calls, which read no mount table), gives up every
// capability, checks the hidden mounts, starts the loopback relays, installs
// the system-call filter (the keyrings always, unix sockets when asked) and
// executes the command.
// Single-threaded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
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

// "<n1>:<n2>:…:<absolute path>" with `count` numbers before the path.
bool ParseIdentified(const std::string& spec, size_t count, uint64_t* numbers, std::string& path) {
  size_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t colon = spec.find(':', at);
    if (colon == std::string::npos ||
        !ParseNumber(std::string_view(spec).substr(at, colon - at), numbers[k])) {
      return false;
    }
    at = colon + 1;
  }
  path = spec.substr(at);
  return path.size() > 1 && path[0] == '/' && path.back() != '/';
}

// "<dev>:<ino>:<absolute path>": the folder the entry was planned in.
bool ParseCheck(const std::string& spec, bool folder, HiddenCheck& out) {
  uint64_t n[2] = {};
  out.folder = folder;
  if (!ParseIdentified(spec, 2, n, out.path)) return false;
  out.dev = n[0];
  out.ino = n[1];
  return true;
}

// An entry the helper hides itself: its folder and the entry, by identity.
struct HideSpec {
  HiddenCheck check;
  uint64_t entry_dev = 0, entry_ino = 0;
};

// "<folder dev>:<folder ino>:<entry dev>:<entry ino>:<absolute path>".
bool ParseHide(const std::string& spec, bool folder, HideSpec& out) {
  uint64_t n[4] = {};
  out.check.folder = folder;
  if (!ParseIdentified(spec, 4, n, out.check.path)) return false;
  out.check.dev = n[0];
  out.check.ino = n[1];
  out.entry_dev = n[2];
  out.entry_ino = n[3];
  return true;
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
    const int fd =
        ok ? ::openat(dfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct statfs fs{};
    ok = fd >= 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    if (fd >= 0) ::close(fd);
  }
  ::close(dfd);
  return ok;
}

// Why a hiding mount could not be made.
enum class HideOutcome { kDone, kMoved, kFailed };

// A mount that shows `source`, read-only and without devices or set-user-id
// programs (as the sandbox's other read-only binds), detached until moved.
int ReadOnlyClone(const char* source) {
  const int tree = ::open_tree(AT_FDCWD, source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
  if (tree < 0) return -1;
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  if (::mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) {
    const int err = errno;
    ::close(tree);
    errno = err;
    return -1;
  }
  return tree;
}

// An empty tmpfs, as the sandbox's other hidden folders (read-only for a
// placeholder), detached until moved.
int EmptyFolderMount(bool read_only) {
  const int fsfd = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (fsfd < 0) return -1;
  int mnt = -1;
  if (::fsconfig(fsfd, FSCONFIG_SET_STRING, "mode", "0755", 0) == 0 &&
      ::fsconfig(fsfd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    mnt = ::fsmount(fsfd, FSMOUNT_CLOEXEC,
                    MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (read_only ? MOUNT_ATTR_RDONLY : 0));
  }
  const int err = errno;
  ::close(fsfd);
  errno = err;
  return mnt;
}

// A detached mount that each use gets a copy of, with its flags: one call
// where a new mount takes several. The last use gets the mount itself:
// closing a detached mount that was never attached waits until every CPU
// has passed a quiescent state, a cost paid when the command starts. A
// kernel that cannot copy a detached mount gets a new one each time.
class SharedMount {
 public:
  SharedMount(int (*make)(), size_t uses) : make_(make), uses_(uses) {}
  int Take() {
    if (uses_ > 0) --uses_;
    if (model_ == kUnmade) model_ = make_();
    if (model_ < 0) return make_();
    if (uses_ == 0) {
      const int last = model_;
      model_ = kGiven;
      return last;
    }
    const int copy = ::open_tree(model_, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    return copy >= 0 ? copy : make_();
  }

 private:
  static constexpr int kUnmade = -2, kGiven = -3;
  int (*make_)();
  size_t uses_;
  int model_ = kUnmade;
};

// /dev/null read-only, for each hidden file and placeholder file.
int NewNullMount() { return ReadOnlyClone("/dev/null"); }
// An empty read-only tmpfs for each placeholder folder: read-only
// everywhere, so that they can share one.
int NewPlaceholderFolderMount() { return EmptyFolderMount(true); }

// Descriptors the hiding mounts leave open: closed a run of neighbouring
// numbers at a time (one call where each would take its own), before a
// batch grows past what the process may hold open.
class FdBatch {
 public:
  ~FdBatch() { Flush(); }
  void Add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
  }
  bool Full() const { return fds_.size() >= 256; }
  void Flush() {
    std::sort(fds_.begin(), fds_.end());
    for (size_t i = 0; i < fds_.size();) {
      size_t j = i;
      while (j + 1 < fds_.size() && fds_[j + 1] == fds_[j] + 1) ++j;
      ::close_range(static_cast<unsigned>(fds_[i]), static_cast<unsigned>(fds_[j]), 0);
      i = j + 1;
    }
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Where a mount of the plan goes: its folder open, and its last name.
struct Target {
  int dir = -1;
  std::string name;
  ~Target() {
    if (dir >= 0) ::close(dir);
  }
};

bool OpenTarget(const std::string& path, Target& t) {
  const size_t slash = path.rfind('/');
  t.dir =
      ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  t.name = path.substr(slash + 1);
  return t.dir >= 0;
}

// A bind of `path` onto itself, with everything mounted below it, without
// devices or set-user-id programs, read-only or writable as asked: what bwrap
// makes of "--ro-bind p p" and "--bind p p". A symbolic link is not
// followed (the plan names physical paths). With `may_miss`, a path that
// does not exist is no error.
HideOutcome BindInPlace(const std::string& path, bool read_only, bool may_miss, int& err) {
  const int tree =
      ::open_tree(AT_FDCWD, path.c_str(),
                  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
  if (tree < 0) {
    err = errno;
    if (may_miss && err == ENOENT) return HideOutcome::kDone;
    return err == ENOENT ? HideOutcome::kMoved : HideOutcome::kFailed;
  }
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (read_only ? MOUNT_ATTR_RDONLY : 0);
  attr.attr_clr = read_only ? 0 : MOUNT_ATTR_RDONLY;
  const bool ok =
      ::mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) == 0 &&
      ::move_mount(tree, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
  err = errno;
  ::close(tree);
  return ok ? HideOutcome::kDone : HideOutcome::kFailed;
}

// A read-only placeholder where a protected path does not exist, so that no
// command can create it: an empty file (mode 0444) under a read-only bind
// of /dev/null, or an empty folder under an empty read-only tmpfs. An entry
// of the right type already there (another command's placeholder) is used
// as it is; anything else, a symbolic link above all, fails.
HideOutcome Placeholder(const std::string& path, bool folder, SharedMount& mounts, int& err) {
  Target t;
  if (!OpenTarget(path, t)) return HideOutcome::kMoved;
  if (folder) {
    if (::mkdirat(t.dir, t.name.c_str(), 0755) != 0 && errno != EEXIST) {
      err = errno;
      return HideOutcome::kFailed;
    }
  } else {
    const int fd =
        ::openat(t.dir, t.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      err = errno;
      return HideOutcome::kFailed;
    }
  }
  const int efd =
      ::openat(t.dir, t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  struct stat st{};
  if (efd < 0 || ::fstat(efd, &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    if (efd >= 0) ::close(efd);
    return HideOutcome::kMoved;
  }
  const int mnt = mounts.Take();
  const bool ok = mnt >= 0 && ::move_mount(mnt, "", efd, "",
                                           MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
  err = errno;
  if (mnt >= 0) ::close(mnt);
  ::close(efd);
  return ok ? HideOutcome::kDone : HideOutcome::kFailed;
}

// The folder of `path` and its last name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Hides the entries of `hides`, in order; the entries of one folder are next
// to each other in the plan, so each folder is opened by its name once. The
// folder must be the one the plan saw and each entry in it the very one it
// saw (a rename or a new file in between fails this); the mount then goes
// on that entry itself, not on whatever its name means a moment later, and
// stays on it under any name. Entries are found without following a
// symbolic link. On failure `failed` names the entry.
HideOutcome HideAll(const std::vector<HideSpec>& hides, SharedMount& null_mounts, int& err,
                    const std::string*& failed) {
  FdBatch open_fds;
  std::string dir_path;
  int dfd = -1;
  struct stat parent{};
  for (const HideSpec& h : hides) {
    const HiddenCheck& c = h.check;
    failed = &c.path;
    if (open_fds.Full()) {
      open_fds.Flush();
      dfd = -1;  // closed with the rest
    }
    auto [dir, name] = SplitPath(c.path);
    if (dfd < 0 || dir != dir_path) {
      dir_path = std::move(dir);
      dfd = ::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      open_fds.Add(dfd);
      if (dfd < 0 || ::fstat(dfd, &parent) != 0) return HideOutcome::kMoved;
    }
    struct stat st{};
    const int efd = ::openat(dfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    open_fds.Add(efd);
    const bool same = efd >= 0 && ::fstat(efd, &st) == 0 && parent.st_dev == c.dev &&
                      parent.st_ino == c.ino && st.st_dev == h.entry_dev &&
                      st.st_ino == h.entry_ino && S_ISDIR(st.st_mode) == c.folder &&
                      !S_ISLNK(st.st_mode);
    if (!same) return HideOutcome::kMoved;
    const int mnt = c.folder ? EmptyFolderMount(false) : null_mounts.Take();
    open_fds.Add(mnt);
    if (mnt < 0 ||
        ::move_mount(mnt, "", efd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      err = errno;
      return HideOutcome::kFailed;
    }
  }
  return HideOutcome::kDone;
}

// Whether the name of a file the helper hid still shows its mount: looked
// up now and not followed, it is /dev/null, which only a mount of it puts
// there. (The planned entry itself stays hidden under any name.)
bool NameStillHidden(const std::string& path, const struct stat& null_st) {
  struct stat st{};
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISCHR(st.st_mode) &&
         st.st_dev == null_st.st_dev && st.st_ino == null_st.st_ino;
}

// Gives up every capability, in every set, and proves it: what is left
// would pass to the command. Started by bwrap with no-new-privileges, the
// command cannot gain any back when it executes.
int DropCapabilities() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  if (::syscall(SYS_capget, &header, data) != 0) return errno;
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return EPERM;
  }
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) > 0) return EPERM;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<HiddenCheck> checks;
  std::vector<HideSpec> hides;
  std::vector<std::pair<std::string, std::string>> mounts;  // flag, path; in order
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
    } else if ((args[i] == "--hide-file" || args[i] == "--hide-dir") && i + 1 < args.size()) {
      HideSpec h;
      if (!ParseHide(args[i + 1], args[i] == "--hide-dir", h)) {
        return HelperFail("bad hidden entry", EINVAL);
      }
      hides.push_back(std::move(h));
      ++i;
    } else if ((args[i] == "--bind" || args[i] == "--ro-bind" || args[i] == "--ro-bind-try" ||
                args[i] == "--placeholder-file" || args[i] == "--placeholder-dir") &&
               i + 1 < args.size()) {
      const std::string& path = args[i + 1];
      if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
        return HelperFail("bad mount", EINVAL);
      }
      mounts.emplace_back(args[i], path);
      ++i;
    } else if (args[i] == "--deny-unix-sockets") {
      deny_unix = true;
    } else if (args[i] == "--relay" && i + 1 < args.size()) {
      const std::string& spec = args[++i];
      const size_t eq = spec.find('=');
      int port = 0;
      const auto [end, ec] =
          std::from_chars(spec.data(), spec.data() + (eq == spec.npos ? 0 : eq), port);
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

  const auto moved = [](const std::string& path) {
    std::fprintf(stderr,
                 "zedod sandbox: %s moved while the command was being set up; run the command "
                 "again\n",
                 path.c_str());
    return 126;
  };
  // The plan's mounts, shallow first, then the hiding mounts below them.
  size_t null_uses = 0, folder_uses = 0;
  for (const auto& [flag, path] : mounts) {
    null_uses += flag == "--placeholder-file";
    folder_uses += flag == "--placeholder-dir";
  }
  for (const HideSpec& h : hides) null_uses += !h.check.folder;
  SharedMount null_mounts(NewNullMount, null_uses);
  SharedMount folder_mounts(NewPlaceholderFolderMount, folder_uses);
  for (const auto& [flag, path] : mounts) {
    int err = 0;
    const HideOutcome done =
        flag == "--placeholder-file" ? Placeholder(path, false, null_mounts, err)
        : flag == "--placeholder-dir"
            ? Placeholder(path, true, folder_mounts, err)
            : BindInPlace(path, flag != "--bind", flag == "--ro-bind-try", err);
    if (done == HideOutcome::kMoved) return moved(path);
    if (done == HideOutcome::kFailed) return HelperFail(("mount " + path).c_str(), err);
  }
  {
    int err = 0;
    const std::string* failed = nullptr;
    switch (HideAll(hides, null_mounts, err, failed)) {
      case HideOutcome::kDone:
        break;
      case HideOutcome::kMoved:
        return moved(*failed);
      case HideOutcome::kFailed:
        return HelperFail(("hide " + *failed).c_str(), err);
    }
  }
  if (!mounts.empty()) {
    // The working folder was entered before its mounts were made: enter it
    // again by its name, so that the command works in what is mounted there.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(cwd) != 0) {
      return HelperFail("enter the working folder", errno);
    }
  }
  if (const int err = DropCapabilities(); err != 0) return HelperFail("drop capabilities", err);

  if (!checks.empty() || !hides.empty()) {
    struct stat null_st{};
    if (::stat("/dev/null", &null_st) != 0) return HelperFail("/dev/null", errno);
    for (const HiddenCheck& c : checks) {
      if (!HiddenAsPlanned(c, null_st)) return moved(c.path);
    }
    for (const HideSpec& h : hides) {
      const bool hidden = h.check.folder ? HiddenAsPlanned(h.check, null_st)
                                         : NameStillHidden(h.check.path, null_st);
      if (!hidden) return moved(h.check.path);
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
