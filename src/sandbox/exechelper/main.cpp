// zedod-sandbox-exec: the first program inside a Linux command sandbox
// (command line: sandbox/exec_helper.h). It makes the mounts it is given
// (binds, placeholders, and hiding mounts each on the very entry the plan
// saw; with the new mount calls, which read no mount table), gives up every
// capability, checks the hidden mounts, starts the loopback relays, installs
// the system-call filter (the keyrings always, unix sockets when asked) and
// executes the command.
//
// It is started once for every command, so it is built to start for next to
// nothing: a static program without the C library, whose start is the few
// pages it touches. No start-up code, no heap (the arguments are read where
// the kernel put them, paths are built on the stack), no global constructors,
// and every system call made directly. Only x86-64 and AArch64 are known.
// Single-threaded.
#include <asm/stat.h>
#include <asm/statfs.h>
#include <asm/unistd.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/filter.h>
#include <linux/in.h>
#include <linux/magic.h>
#include <linux/mount.h>
#include <linux/poll.h>
#include <linux/prctl.h>
#include <linux/seccomp.h>
#include <linux/signal.h>
#include <linux/un.h>

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "zedod-sandbox-exec knows the system calls of x86-64 and AArch64 only"
#endif

using size_t = __SIZE_TYPE__;
using u64 = unsigned long long;

// The compiler may call these for copies and zeroing of its own.
extern "C" {
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}
void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}
void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(c);
  return dst;
}
int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
}

namespace {

// ---- System calls: the result, or -errno. ----

#if defined(__x86_64__)
long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#else
long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

template <typename P>
long L(P p) {
  return (long)(p);
}

// Constants the kernel's headers keep to the C library's.
constexpr int kAfUnix = 1, kAfInet = 2, kSockStream = 1, kSolSocket = 1, kSoReuseAddr = 2,
              kShutWr = 1;
constexpr unsigned kIfMt = 0170000, kIfDir = 0040000, kIfChr = 0020000, kIfReg = 0100000,
                   kIfLnk = 0120000;
bool IsDir(unsigned mode) { return (mode & kIfMt) == kIfDir; }
bool IsChr(unsigned mode) { return (mode & kIfMt) == kIfChr; }
bool IsReg(unsigned mode) { return (mode & kIfMt) == kIfReg; }
bool IsLnk(unsigned mode) { return (mode & kIfMt) == kIfLnk; }

int Close(int fd) { return static_cast<int>(Sys(__NR_close, fd)); }
int OpenAt(int dir, const char* path, int flags, int mode = 0) {
  return static_cast<int>(Sys(__NR_openat, dir, L(path), flags, mode));
}
int StatAt(int dir, const char* path, struct stat* st, int flags) {
  return static_cast<int>(Sys(__NR_newfstatat, dir, L(path), L(st), flags));
}
int Fstat(int fd, struct stat* st) { return StatAt(fd, "", st, AT_EMPTY_PATH); }
int OpenTree(int dir, const char* path, unsigned flags) {
  return static_cast<int>(Sys(__NR_open_tree, dir, L(path), flags));
}
int MoveMount(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return static_cast<int>(Sys(__NR_move_mount, from_dir, L(from), to_dir, L(to), flags));
}
int SetAttr(int dir, const char* path, unsigned flags, mount_attr* attr) {
  return static_cast<int>(Sys(__NR_mount_setattr, dir, L(path), flags, L(attr), sizeof *attr));
}
int Prctl(int option, long a = 0, long b = 0, long c = 0, long d = 0) {
  return static_cast<int>(Sys(__NR_prctl, option, a, b, c, d));
}

// ---- Text. ----

size_t Len(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}
bool Eq(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// Writes to stderr what fits of the pieces, then a newline.
void Say(const char* const* pieces, int count) {
  char line[4096];
  size_t n = 0;
  for (int i = 0; i < count; ++i) {
    for (const char* p = pieces[i]; *p != '\0' && n + 1 < sizeof line; ++p) line[n++] = *p;
  }
  line[n++] = '\n';
  for (size_t off = 0; off < n;) {
    const long w = Sys(__NR_write, 2, L(line + off), static_cast<long>(n - off));
    if (w == -EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// The C library's words for the errors these calls can meet.
const char* ErrorText(int err, char (&buf)[24]) {
  switch (err) {
    case EPERM:
      return "Operation not permitted";
    case ENOENT:
      return "No such file or directory";
    case EINTR:
      return "Interrupted system call";
    case EIO:
      return "Input/output error";
    case EBADF:
      return "Bad file descriptor";
    case ENOMEM:
      return "Cannot allocate memory";
    case EACCES:
      return "Permission denied";
    case EFAULT:
      return "Bad address";
    case EBUSY:
      return "Device or resource busy";
    case EEXIST:
      return "File exists";
    case EXDEV:
      return "Invalid cross-device link";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case EINVAL:
      return "Invalid argument";
    case EMFILE:
      return "Too many open files";
    case ENOSPC:
      return "No space left on device";
    case EROFS:
      return "Read-only file system";
    case ENAMETOOLONG:
      return "File name too long";
    case ENOSYS:
      return "Function not implemented";
    case ELOOP:
      return "Too many levels of symbolic links";
    case ENOEXEC:
      return "Exec format error";
    case E2BIG:
      return "Argument list too long";
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EAGAIN:
      return "Resource temporarily unavailable";
    case EOPNOTSUPP:
      return "Operation not supported";
    default:
      break;
  }
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(err); n == 0 || v > 0; v /= 10)
    digits[n++] = '0' + v % 10;
  const char prefix[] = "Unknown error ";
  size_t at = 0;
  for (; prefix[at] != '\0'; ++at) buf[at] = prefix[at];
  while (n > 0) buf[at++] = digits[--n];
  buf[at] = '\0';
  return buf;
}

int HelperFail(const char* what, const char* detail, int err) {
  char buf[24];
  const char* pieces[] = {"zedod sandbox: ", what, detail, ": ", ErrorText(err, buf)};
  Say(pieces, 5);
  return 126;
}
int HelperFail(const char* what, int err) { return HelperFail(what, "", err); }

int Moved(const char* path) {
  const char* pieces[] = {"zedod sandbox: ", path,
                          " moved while the command was being set up; run the command again"};
  Say(pieces, 3);
  return 126;
}

// An unsigned decimal that fills `text` and fits in `out`.
template <typename T>
bool ParseNumber(const char* text, size_t len, T max, T& out) {
  if (len == 0) return false;
  u64 v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    if (v > (static_cast<u64>(max) - d) / 10) return false;
    v = v * 10 + d;
  }
  out = static_cast<T>(v);
  return true;
}

// A path's folder (copied into `dir`, "/" for the root's entries) and its
// last name (inside `path`). False when the folder does not fit.
bool SplitPath(const char* path, char (&dir)[4096], const char*& name) {
  const size_t len = Len(path);
  size_t slash = len;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  // `slash` is one past the last '/'; paths here are absolute.
  const size_t dir_len = slash <= 1 ? 1 : slash - 1;
  if (dir_len >= sizeof dir) return false;
  for (size_t i = 0; i < dir_len; ++i) dir[i] = path[i];
  dir[dir_len] = '\0';
  name = path + slash;
  return true;
}

// An absolute path that names an entry below the root ("/x", not "/" or "x/").
bool GoodPath(const char* path) {
  const size_t len = Len(path);
  return len > 1 && path[0] == '/' && path[len - 1] != '/';
}

// ---- The hidden entries. ----

// A hidden entry: the folder it was planned in and, when the helper hides it
// itself, the entry, both by identity.
struct HiddenEntry {
  bool folder = false;
  u64 dev = 0, ino = 0;              // the folder
  u64 entry_dev = 0, entry_ino = 0;  // the entry, for --hide-*
  const char* path = nullptr;
};

// "<n1>:<n2>:…:<absolute path>" with `count` numbers before the path.
bool ParseIdentified(const char* spec, int count, u64* numbers, const char*& path) {
  const char* at = spec;
  for (int k = 0; k < count; ++k) {
    const char* colon = at;
    while (*colon != '\0' && *colon != ':') ++colon;
    if (*colon != ':' ||
        !ParseNumber<u64>(at, static_cast<size_t>(colon - at), ~0ULL, numbers[k])) {
      return false;
    }
    at = colon + 1;
  }
  path = at;
  return GoodPath(path);
}

// "--hidden-file"/"--hidden-dir" "<dev>:<ino>:<path>" (a mount bwrap made),
// "--hide-file"/"--hide-dir" "<folder dev>:<folder ino>:<entry dev>:<entry
// ino>:<path>" (one the helper makes).
bool ParseHidden(const char* flag, const char* spec, HiddenEntry& out) {
  const bool hide = Eq(flag, "--hide-file") || Eq(flag, "--hide-dir");
  out.folder = Eq(flag, "--hidden-dir") || Eq(flag, "--hide-dir");
  u64 n[4] = {};
  if (!ParseIdentified(spec, hide ? 4 : 2, n, out.path)) return false;
  out.dev = n[0];
  out.ino = n[1];
  out.entry_dev = n[2];
  out.entry_ino = n[3];
  return true;
}

bool IsHiddenFlag(const char* a) {
  return Eq(a, "--hidden-file") || Eq(a, "--hidden-dir") || Eq(a, "--hide-file") ||
         Eq(a, "--hide-dir");
}
bool IsHideFlag(const char* a) { return Eq(a, "--hide-file") || Eq(a, "--hide-dir"); }
bool IsMountFlag(const char* a) {
  return Eq(a, "--bind") || Eq(a, "--ro-bind") || Eq(a, "--ro-bind-try") ||
         Eq(a, "--placeholder-file") || Eq(a, "--placeholder-dir");
}

// Whether the entry is, in its planned folder, the mount that hides it: the
// folder under the planned path is the one the plan saw, and the entry in it
// is /dev/null (a hidden file) or a tmpfs of its own (a hidden folder). A
// rename between planning and mounting fails this.
bool HiddenAsPlanned(const HiddenEntry& c, const struct stat& null_st) {
  char dir[4096];
  const char* name = nullptr;
  if (!SplitPath(c.path, dir, name)) return false;
  const int dfd = OpenAt(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  struct stat parent {
  }, st{};
  bool ok = Fstat(dfd, &parent) == 0 && parent.st_dev == c.dev && parent.st_ino == c.ino &&
            StatAt(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (ok && !c.folder) {
    ok = IsChr(st.st_mode) && st.st_dev == null_st.st_dev && st.st_ino == null_st.st_ino;
  } else if (ok) {
    ok = IsDir(st.st_mode) && st.st_dev != parent.st_dev;
    const int fd = ok ? OpenAt(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct statfs fs {};
    ok = fd >= 0 && Sys(__NR_fstatfs, fd, L(&fs)) == 0 && fs.f_type == TMPFS_MAGIC;
    if (fd >= 0) Close(fd);
  }
  Close(dfd);
  return ok;
}

// Whether the name of a file the helper hid still shows its mount: looked
// up now and not followed, it is /dev/null, which only a mount of it puts
// there. (The planned entry itself stays hidden under any name.)
bool NameStillHidden(const char* path, const struct stat& null_st) {
  struct stat st {};
  return StatAt(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsChr(st.st_mode) &&
         st.st_dev == null_st.st_dev && st.st_ino == null_st.st_ino;
}

// ---- Mounts. ----

// Why a mount could not be made.
enum class Outcome { kDone, kMoved, kFailed };

// A mount that shows `source`, read-only and without devices or set-user-id
// programs (as the sandbox's other read-only binds), detached until moved.
int ReadOnlyClone(const char* source) {
  const int tree = OpenTree(AT_FDCWD, source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
  if (tree < 0) return tree;
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  if (const int rc = SetAttr(tree, "", AT_EMPTY_PATH, &attr); rc != 0) {
    Close(tree);
    return rc;
  }
  return tree;
}

// An empty tmpfs, as the sandbox's other hidden folders (read-only for a
// placeholder), detached until moved.
int EmptyFolderMount(bool read_only) {
  const int fsfd = static_cast<int>(Sys(__NR_fsopen, L("tmpfs"), FSOPEN_CLOEXEC));
  if (fsfd < 0) return fsfd;
  long mnt = Sys(__NR_fsconfig, fsfd, FSCONFIG_SET_STRING, L("mode"), L("0755"), 0);
  if (mnt == 0) mnt = Sys(__NR_fsconfig, fsfd, FSCONFIG_CMD_CREATE, 0, 0, 0);
  if (mnt == 0) {
    mnt = Sys(__NR_fsmount, fsfd, FSMOUNT_CLOEXEC,
              MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (read_only ? MOUNT_ATTR_RDONLY : 0));
  }
  Close(fsfd);
  return static_cast<int>(mnt);
}

int NewNullMount() { return ReadOnlyClone("/dev/null"); }
// Placeholder folders are read-only everywhere, so that they can share one.
int NewPlaceholderFolderMount() { return EmptyFolderMount(true); }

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
    const int copy = OpenTree(model_, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    return copy >= 0 ? copy : make_();
  }

 private:
  static constexpr int kUnmade = -100000, kGiven = -100001;
  int (*make_)();
  size_t uses_;
  int model_ = kUnmade;
};

// Descriptors the hiding mounts leave open: closed a run of neighbouring
// numbers at a time (one call where each would take its own), before a
// batch grows past what the process may hold open.
class FdBatch {
 public:
  ~FdBatch() { Flush(); }
  void Add(int fd) {
    if (fd >= 0) fds_[n_++] = fd;
  }
  bool Full() const { return n_ + 3 > kMax; }  // room for the three of one entry
  void Flush() {
    for (size_t i = 1; i < n_; ++i) {  // few, and mostly in order already
      const int v = fds_[i];
      size_t j = i;
      for (; j > 0 && fds_[j - 1] > v; --j) fds_[j] = fds_[j - 1];
      fds_[j] = v;
    }
    for (size_t i = 0; i < n_;) {
      size_t j = i;
      while (j + 1 < n_ && fds_[j + 1] <= fds_[j] + 1) ++j;
      Sys(__NR_close_range, fds_[i], fds_[j], 0);
      i = j + 1;
    }
    n_ = 0;
  }

 private:
  static constexpr size_t kMax = 256;
  int fds_[kMax];
  size_t n_ = 0;
};

// A bind of `path` onto itself, with everything mounted below it, without
// devices or set-user-id programs, read-only or writable as asked: what bwrap
// makes of "--ro-bind p p" and "--bind p p". A symbolic link is not
// followed (the plan names physical paths). With `may_miss`, a path that
// does not exist is no error.
Outcome BindInPlace(const char* path, bool read_only, bool may_miss, int& err) {
  const int tree = OpenTree(
      AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
  if (tree < 0) {
    err = -tree;
    if (may_miss && err == ENOENT) return Outcome::kDone;
    return err == ENOENT ? Outcome::kMoved : Outcome::kFailed;
  }
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (read_only ? MOUNT_ATTR_RDONLY : 0);
  attr.attr_clr = read_only ? 0 : MOUNT_ATTR_RDONLY;
  int rc = SetAttr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr);
  if (rc == 0) rc = MoveMount(tree, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH);
  err = -rc;
  Close(tree);
  return rc == 0 ? Outcome::kDone : Outcome::kFailed;
}

// The folder of the placeholders being made, open while they follow each
// other in one folder. A bind in between closes it: what is mounted on a
// folder is seen only through the folder opened after the mount.
struct PlaceholderFolder {
  const char* path = nullptr;  // a placeholder's path; the folder is its part before `len`
  size_t len = 0;
  int fd = -1;
  void Forget() {
    if (fd >= 0) Close(fd);
    fd = -1;
    path = nullptr;
  }
  ~PlaceholderFolder() { Forget(); }
};

// A read-only placeholder where a protected path does not exist, so that no
// command can create it: an empty file (mode 0444) under a read-only bind
// of /dev/null, or an empty folder under an empty read-only tmpfs. An entry
// of the right type already there (another command's placeholder) is used
// as it is; anything else, a symbolic link above all, fails.
Outcome Placeholder(const char* path, bool folder, SharedMount& mounts, PlaceholderFolder& at,
                    int& err) {
  char dir[4096];
  const char* name = nullptr;
  if (!SplitPath(path, dir, name)) {
    err = ENAMETOOLONG;
    return Outcome::kFailed;
  }
  const size_t dir_len = static_cast<size_t>(name - path);
  if (at.fd < 0 || at.len != dir_len || memcmp(at.path, path, dir_len) != 0) {
    at.Forget();
    at.fd = OpenAt(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at.fd < 0) return Outcome::kMoved;
    at.path = path;
    at.len = dir_len;
  }
  if (folder) {
    const long rc = Sys(__NR_mkdirat, at.fd, L(name), 0755);
    if (rc != 0 && rc != -EEXIST) {
      err = static_cast<int>(-rc);
      return Outcome::kFailed;
    }
  } else {
    const int fd = OpenAt(at.fd, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd >= 0) {
      Close(fd);
    } else if (fd != -EEXIST) {
      err = -fd;
      return Outcome::kFailed;
    }
  }
  const int efd = OpenAt(at.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  struct stat st {};
  if (efd < 0 || Fstat(efd, &st) != 0 || (folder ? !IsDir(st.st_mode) : !IsReg(st.st_mode))) {
    if (efd >= 0) Close(efd);
    return Outcome::kMoved;
  }
  const int mnt = mounts.Take();
  const int rc =
      mnt < 0 ? mnt
              : MoveMount(mnt, "", efd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
  err = -rc;
  if (mnt >= 0) Close(mnt);
  Close(efd);
  return rc == 0 ? Outcome::kDone : Outcome::kFailed;
}

// Hides the entries of the --hide-* arguments, in order; the entries of one
// folder are next to each other in the plan, so each folder is opened by its
// name once. The folder must be the one the plan saw and each entry in it
// the very one it saw (a rename or a new file in between fails this); the
// mount then goes on that entry itself, not on whatever its name means a
// moment later, and stays on it under any name. Entries are found without
// following a symbolic link. On failure `failed` names the entry.
Outcome HideAll(char** args, int count, SharedMount& null_mounts, int& err, const char*& failed) {
  FdBatch open_fds;
  const char* dir_of = nullptr;  // the entry whose folder `dfd` is
  size_t dir_len = 0;
  int dfd = -1;
  struct stat parent {};
  for (int i = 0; i + 1 < count; ++i) {
    if (!IsHideFlag(args[i])) {
      if (IsHiddenFlag(args[i]) || IsMountFlag(args[i]) || Eq(args[i], "--relay")) ++i;
      continue;
    }
    HiddenEntry h;
    ParseHidden(args[i], args[i + 1], h);  // checked before
    ++i;
    failed = h.path;
    if (open_fds.Full()) {
      open_fds.Flush();
      dfd = -1;  // closed with the rest
    }
    char dir[4096];
    const char* name = nullptr;
    if (!SplitPath(h.path, dir, name)) return Outcome::kMoved;
    const size_t len = static_cast<size_t>(name - h.path);
    if (dfd < 0 || len != dir_len || memcmp(dir_of, h.path, len) != 0) {
      dir_of = h.path;
      dir_len = len;
      dfd = OpenAt(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
      open_fds.Add(dfd);
      if (dfd < 0 || Fstat(dfd, &parent) != 0) return Outcome::kMoved;
    }
    struct stat st {};
    const int efd = OpenAt(dfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    open_fds.Add(efd);
    const bool same = efd >= 0 && Fstat(efd, &st) == 0 && parent.st_dev == h.dev &&
                      parent.st_ino == h.ino && st.st_dev == h.entry_dev &&
                      st.st_ino == h.entry_ino && IsDir(st.st_mode) == h.folder &&
                      !IsLnk(st.st_mode);
    if (!same) return Outcome::kMoved;
    const int mnt = h.folder ? EmptyFolderMount(false) : null_mounts.Take();
    open_fds.Add(mnt);
    const int rc =
        mnt < 0 ? mnt
                : MoveMount(mnt, "", efd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
    if (rc != 0) {
      err = -rc;
      return Outcome::kFailed;
    }
  }
  return Outcome::kDone;
}

// Gives up every capability, in every set, and proves it: what is left
// would pass to the command. Started by bwrap with no-new-privileges, the
// command cannot gain any back when it executes. The ambient set needs no
// look of its own: the kernel keeps it within the permitted and inheritable
// sets, which are proved empty.
int DropCapabilities() {
  if (const int rc = Prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL); rc != 0) return -rc;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (const long rc = Sys(__NR_capset, L(&header), L(data)); rc != 0) return static_cast<int>(-rc);
  if (const long rc = Sys(__NR_capget, L(&header), L(data)); rc != 0) return static_cast<int>(-rc);
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return EPERM;
  }
  return 0;
}

// ---- Relays. ----

// Copies both ways between `a` and `b` until both directions have ended.
void Pump(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[16384];
  while (a_open || b_open) {
    pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                   {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    const long ready = Sys(__NR_ppoll, L(p), 2, 0, 0, 8);
    if (ready == -EINTR) continue;
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const long n = Sys(__NR_read, from, L(buf), sizeof buf);
      if (n == -EINTR) continue;
      if (n <= 0) {
        (i == 0 ? a_open : b_open) = false;
        Sys(__NR_shutdown, to, kShutWr);
        continue;
      }
      for (long off = 0; off < n;) {
        const long w = Sys(__NR_write, to, L(buf + off), n - off);
        if (w == -EINTR) continue;
        if (w < 0) return;
        off += w;
      }
    }
  }
}

int ConnectUnix(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = kAfUnix;
  const size_t len = Len(path);
  if (len >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path, len);
  const int fd = static_cast<int>(Sys(__NR_socket, kAfUnix, kSockStream | O_CLOEXEC, 0));
  if (fd < 0) return -1;
  if (Sys(__NR_connect, fd, L(&addr), sizeof addr) != 0) {
    Close(fd);
    return -1;
  }
  return fd;
}

// A child of the calling process (fork).
long Fork() { return Sys(__NR_clone, SIGCHLD, 0, 0, 0, 0); }

[[noreturn]] void Exit(int status) {
  for (;;) Sys(__NR_exit_group, status);
}

constexpr int kMaxRelays = 16;

// The relay process: accepts on every listener and serves each connection
// in a child of its own. Never returns.
[[noreturn]] void RunRelay(const int* listeners, const char* const* sockets, int count) {
  // Children are reaped by the system.
  struct {
    unsigned long handler, flags, restorer, mask;
  } ignore{reinterpret_cast<unsigned long>(SIG_IGN), 0, 0, 0};
  Sys(__NR_rt_sigaction, SIGCHLD, L(&ignore), 0, sizeof ignore.mask);
  pollfd fds[kMaxRelays];
  for (int i = 0; i < count; ++i) fds[i] = {listeners[i], POLLIN, 0};
  for (;;) {
    const long ready = Sys(__NR_ppoll, L(fds), count, 0, 0, 8);
    if (ready == -EINTR) continue;
    if (ready < 0) Exit(1);
    for (int i = 0; i < count; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int client = static_cast<int>(Sys(__NR_accept4, fds[i].fd, 0, 0, O_CLOEXEC));
      if (client < 0) continue;
      if (Fork() == 0) {
        for (int k = 0; k < count; ++k) Close(listeners[k]);
        const int up = ConnectUnix(sockets[i]);
        if (up >= 0) Pump(client, up);
        Exit(0);
      }
      Close(client);
    }
  }
}

int ListenLoopback(int port) {
  const int fd = static_cast<int>(Sys(__NR_socket, kAfInet, kSockStream | O_CLOEXEC, 0));
  if (fd < 0) return fd;
  const int one = 1;
  Sys(__NR_setsockopt, fd, kSolSocket, kSoReuseAddr, L(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = kAfInet;
  addr.sin_port = static_cast<unsigned short>(((port & 0xff) << 8) | ((port >> 8) & 0xff));
  addr.sin_addr.s_addr = 0x0100007f;  // 127.0.0.1, in network order
  long rc = Sys(__NR_bind, fd, L(&addr), sizeof addr);
  if (rc == 0) rc = Sys(__NR_listen, fd, 128);
  if (rc != 0) {
    Close(fd);
    return static_cast<int>(rc);
  }
  return fd;
}

// "<port>=<unix socket path>".
bool ParseRelay(const char* spec, int& port, const char*& socket) {
  const char* eq = spec;
  while (*eq != '\0' && *eq != '=') ++eq;
  if (*eq != '=' || !ParseNumber<int>(spec, static_cast<size_t>(eq - spec), 65535, port) ||
      port < 1) {
    return false;
  }
  socket = eq + 1;
  return true;
}

// ---- The system-call filter. ----

// Fails the kernel keyring calls with EPERM for this process and everything
// it starts: the keyrings belong to the user, not to the sandbox, so a
// command could otherwise read or change what the user's other programs keep
// there (root's included). With `deny_unix`, also socket(AF_UNIX, …) (the
// family is an int: only its low 32 bits count, whatever the upper ones
// hold) and io_uring (which can open sockets without that call). A call of
// another architecture's table (x32's included) ends the process.
int InstallFilter(bool deny_unix) {
  constexpr unsigned kAllow = SECCOMP_RET_ALLOW, kDeny = SECCOMP_RET_ERRNO | EPERM,
                     kKill = SECCOMP_RET_KILL_PROCESS;
  constexpr unsigned kNr = 0, kArch = 4, kArg0Low = 16;  // offsets in seccomp_data
  sock_filter prog[24];
  unsigned short n = 0;
  const auto op = [&](unsigned short code, unsigned k, unsigned char jt = 0, unsigned char jf = 0) {
    prog[n++] = {code, jt, jf, k};
  };
  const auto ret = [&](unsigned k) { op(BPF_RET | BPF_K, k); };
  op(BPF_LD | BPF_W | BPF_ABS, kArch);
  op(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  ret(kKill);
  op(BPF_LD | BPF_W | BPF_ABS, kNr);
#if defined(__x86_64__)
  op(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1);  // x32's calls
  ret(kKill);
#endif
  op(BPF_JMP | BPF_JEQ | BPF_K, __NR_add_key, 3, 0);
  op(BPF_JMP | BPF_JEQ | BPF_K, __NR_keyctl, 2, 0);
  op(BPF_JMP | BPF_JEQ | BPF_K, __NR_request_key, 1, 0);
  op(BPF_JMP | BPF_JA, 1);
  ret(kDeny);
  if (deny_unix) {
    op(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0);
    op(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3);
    op(BPF_LD | BPF_W | BPF_ABS, kArg0Low);
    op(BPF_JMP | BPF_JEQ | BPF_K, kAfUnix, 0, 1);
    ret(kDeny);
  }
  ret(kAllow);
  sock_fprog fprog{n, prog};
  if (const int rc = Prctl(PR_SET_NO_NEW_PRIVS, 1); rc != 0) return -rc;
  const long rc = Sys(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, L(&fprog));
  return static_cast<int>(-rc);
}

// ---- The command. ----

// execvp: a name without a slash is looked for in PATH.
int Exec(char** argv, char** envp) {
  const char* name = argv[0];
  bool slash = false;
  for (const char* p = name; *p != '\0'; ++p) slash = slash || *p == '/';
  if (slash) return static_cast<int>(-Sys(__NR_execve, L(name), L(argv), L(envp)));
  const char* path = "/usr/local/bin:/usr/bin:/bin";
  for (char** e = envp; *e != nullptr; ++e) {
    if (memcmp(*e, "PATH=", 5) == 0) path = *e + 5;
  }
  const size_t name_len = Len(name);
  int err = ENOENT;
  for (const char* dir = path;; ++dir) {
    const char* end = dir;
    while (*end != '\0' && *end != ':') ++end;
    const size_t dir_len = static_cast<size_t>(end - dir);
    char full[4096];
    if (dir_len + 1 + name_len < sizeof full) {
      memcpy(full, dir_len == 0 ? "." : dir, dir_len == 0 ? 1 : dir_len);
      const size_t at = dir_len == 0 ? 1 : dir_len;
      full[at] = '/';
      memcpy(full + at + 1, name, name_len + 1);
      const int rc = static_cast<int>(-Sys(__NR_execve, L(full), L(argv), L(envp)));
      if (rc == EACCES) err = EACCES;
      if (rc != ENOENT && rc != ENOTDIR && rc != EACCES) return rc;
    }
    if (*end == '\0') break;
    dir = end;
  }
  return err;
}

int Main(int argc, char** argv, char** envp) {
  char** args = argv + 1;
  const int count = argc - 1;
  // The arguments, checked before anything is done; what each mount kind
  // needs is counted.
  int i = 0;
  size_t null_uses = 0, folder_uses = 0;
  bool deny_unix = false, any_mount = false, any_hidden = false;
  int relays = 0;
  for (; i < count && !Eq(args[i], "--"); ++i) {
    const char* a = args[i];
    const bool has_value = i + 1 < count;
    if (IsHiddenFlag(a) && has_value) {
      HiddenEntry h;
      if (!ParseHidden(a, args[i + 1], h)) return HelperFail("bad hidden entry", EINVAL);
      null_uses += IsHideFlag(a) && !h.folder;
      any_hidden = true;
      ++i;
    } else if (IsMountFlag(a) && has_value) {
      if (!GoodPath(args[i + 1])) return HelperFail("bad mount", EINVAL);
      null_uses += Eq(a, "--placeholder-file");
      folder_uses += Eq(a, "--placeholder-dir");
      any_mount = true;
      ++i;
    } else if (Eq(a, "--deny-unix-sockets")) {
      deny_unix = true;
    } else if (Eq(a, "--relay") && has_value) {
      int port = 0;
      const char* socket = nullptr;
      if (!ParseRelay(args[i + 1], port, socket) || relays == kMaxRelays) {
        return HelperFail("bad relay", EINVAL);
      }
      ++relays;
      ++i;
    } else {
      return HelperFail("bad argument", EINVAL);
    }
  }
  const int options = i;
  if (i + 1 >= count) return HelperFail("no command", EINVAL);
  char** command = args + i + 1;

  // The plan's mounts, shallow first, then the hiding mounts below them.
  SharedMount null_mounts(NewNullMount, null_uses);
  SharedMount folder_mounts(NewPlaceholderFolderMount, folder_uses);
  {
    PlaceholderFolder at;
    for (int k = 0; k < options; ++k) {
      const char* a = args[k];
      if (!IsMountFlag(a)) {
        if (IsHiddenFlag(a) || Eq(a, "--relay")) ++k;
        continue;
      }
      const char* path = args[++k];
      int err = 0;
      Outcome done;
      if (Eq(a, "--placeholder-file") || Eq(a, "--placeholder-dir")) {
        done = Placeholder(path, Eq(a, "--placeholder-dir"),
                           Eq(a, "--placeholder-dir") ? folder_mounts : null_mounts, at, err);
      } else {
        at.Forget();
        done = BindInPlace(path, !Eq(a, "--bind"), Eq(a, "--ro-bind-try"), err);
      }
      if (done == Outcome::kMoved) return Moved(path);
      if (done == Outcome::kFailed) return HelperFail("mount ", path, err);
    }
  }
  {
    int err = 0;
    const char* failed = nullptr;
    switch (HideAll(args, options, null_mounts, err, failed)) {
      case Outcome::kDone:
        break;
      case Outcome::kMoved:
        return Moved(failed);
      case Outcome::kFailed:
        return HelperFail("hide ", failed, err);
    }
  }
  if (any_mount) {
    // The working folder was entered before its mounts were made: enter it
    // again by its name, so that the command works in what is mounted there.
    char cwd[4096];
    long rc = Sys(__NR_getcwd, L(cwd), sizeof cwd);
    if (rc > 0) rc = Sys(__NR_chdir, L(cwd));
    if (rc < 0) return HelperFail("enter the working folder", static_cast<int>(-rc));
  }
  if (const int err = DropCapabilities(); err != 0) return HelperFail("drop capabilities", err);

  if (any_hidden) {
    struct stat null_st {};
    if (const int rc = StatAt(AT_FDCWD, "/dev/null", &null_st, 0); rc != 0) {
      return HelperFail("/dev/null", -rc);
    }
    for (int k = 0; k < options; ++k) {
      if (!IsHiddenFlag(args[k])) {
        if (IsMountFlag(args[k]) || Eq(args[k], "--relay")) ++k;
        continue;
      }
      HiddenEntry h;
      ParseHidden(args[k], args[k + 1], h);  // checked before
      ++k;
      const bool hidden = !IsHideFlag(args[k - 1]) || h.folder ? HiddenAsPlanned(h, null_st)
                                                               : NameStillHidden(h.path, null_st);
      if (!hidden) return Moved(h.path);
    }
  }

  if (relays > 0) {
    int listeners[kMaxRelays];
    const char* sockets[kMaxRelays];
    int n = 0;
    for (int k = 0; k < options; ++k) {
      if (!Eq(args[k], "--relay")) {
        if (IsHiddenFlag(args[k]) || IsMountFlag(args[k])) ++k;
        continue;
      }
      int port = 0;
      ParseRelay(args[++k], port, sockets[n]);  // checked before
      listeners[n] = ListenLoopback(port);
      if (listeners[n] < 0) return HelperFail("relay listen", -listeners[n]);
      ++n;
    }
    const long parent = Sys(__NR_getpid);
    const long pid = Fork();
    if (pid < 0) return HelperFail("fork relay", static_cast<int>(-pid));
    if (pid == 0) {
      Prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (Sys(__NR_getppid) != parent) Exit(0);
      RunRelay(listeners, sockets, n);
    }
    for (int k = 0; k < n; ++k) Close(listeners[k]);
  }
  if (const int err = InstallFilter(deny_unix); err != 0) return HelperFail("filter", err);
  return HelperFail("exec", Exec(command, envp));
}

}  // namespace

// The kernel starts the program here, the stack holding argc, the arguments
// and the environment.
extern "C" [[noreturn, gnu::used]] void HelperStart(long* sp) {
  const int argc = static_cast<int>(sp[0]);
  char** argv = reinterpret_cast<char**>(sp + 1);
  Exit(Main(argc, argv, argv + argc + 1));
}

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call HelperStart\n"
    "  hlt\n");
#else
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  and sp, x0, #-16\n"
    "  bl HelperStart\n"
    "  brk #0\n");
#endif
