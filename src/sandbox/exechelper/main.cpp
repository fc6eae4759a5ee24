// zedod-sandbox-exec: the first program inside a Linux command sandbox
// (command line: sandbox/exec_helper.h). It makes the mounts it is given
// (binds, placeholders, and hiding mounts each on the very entry the plan
// saw; with the new mount calls, which read no mount table), gives up every
// capability, checks the hiding mounts bwrap made by name, starts the
// loopback relays, installs the system-call filter (the keyrings, set-user-id
// and set-group-id bits always, unix sockets when asked) and executes the
// command. None of its processes can be traced by the command; as the
// sandbox's first process it starts the command in a child and stays only
// to wait, under a filter of its own.
//
// It is started once for every command, so it is built to start for next to
// nothing: a static program without the C library, whose start is the few
// pages it touches. No start-up code, no heap (the arguments are read where
// the kernel put them, paths are built on the stack), no global constructors,
// and every system call made directly. Only x86-64 and AArch64 are known.
// Single-threaded.
#include "sandbox/exechelper/filter.h"
#include "sandbox/exechelper/relay.h"
#include "sandbox/exechelper/sys.h"

namespace zedod::sandbox::exechelper {
namespace {

// ---- The hidden entries. ----

// A hidden entry and an identity: for a mount bwrap made, of the folder it
// was planned in; for one the helper makes, of the entry itself.
struct HiddenEntry {
  bool folder = false;
  u64 dev = 0, ino = 0;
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

// "--hidden-file"/"--hidden-dir" "<folder dev>:<folder ino>:<path>" (a
// mount bwrap made), "--hide-file"/"--hide-dir" "<entry dev>:<entry
// ino>:<path>" (one the helper makes).
bool ParseHidden(const char* flag, const char* spec, HiddenEntry& out) {
  out.folder = Eq(flag, "--hidden-dir") || Eq(flag, "--hide-dir");
  u64 n[2] = {};
  if (!ParseIdentified(spec, 2, n, out.path)) return false;
  out.dev = n[0];
  out.ino = n[1];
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

// Whether the entry bwrap mounted by its name is, in its planned folder, the
// mount that hides it: the folder under the planned path is the one the plan
// saw, and the entry in it is /dev/null (a hidden file) or a tmpfs of its
// own (a hidden folder). A rename between planning and mounting fails this.
bool HiddenAsPlanned(const HiddenEntry& c, const struct stat& null_st) {
  char dir[4096];
  const char* name = nullptr;
  if (!SplitPath(c.path, dir, name)) return false;
  const int dfd = OpenAt(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  struct stat parent{}, st{};
  bool ok = Fstat(dfd, &parent) == 0 && parent.st_dev == c.dev && parent.st_ino == c.ino &&
            StatAt(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (ok && !c.folder) {
    ok = IsChr(st.st_mode) && st.st_dev == null_st.st_dev && st.st_ino == null_st.st_ino;
  } else if (ok) {
    ok = IsDir(st.st_mode) && st.st_dev != parent.st_dev;
    const int fd = ok ? OpenAt(dfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct statfs fs{};
    ok = fd >= 0 && Sys(__NR_fstatfs, fd, L(&fs)) == 0 && fs.f_type == TMPFS_MAGIC;
    if (fd >= 0) Close(fd);
  }
  Close(dfd);
  return ok;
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
  bool Full() const { return n_ + 4 > kMax; }  // room for the four of one entry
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
// does not exist is no error. The mount's descriptor goes to `fds`.
Outcome BindInPlace(const char* path, bool read_only, bool may_miss, FdBatch& fds, int& err) {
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
  fds.Add(tree);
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
// of the right type already there (another command's placeholder, as a
// command in a row finds it) is used as it is, without trying to create
// it; anything else, a symbolic link above all, fails. The descriptors it
// leaves go to `fds`.
Outcome Placeholder(const char* path, bool folder, SharedMount& mounts, PlaceholderFolder& at,
                    FdBatch& fds, int& err) {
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
  const int open_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  int efd = OpenAt(at.fd, name, open_flags);
  if (efd == -ENOENT) {
    if (folder) {
      const long rc = Sys(__NR_mkdirat, at.fd, L(name), 0755);
      if (rc != 0 && rc != -EEXIST) {
        err = static_cast<int>(-rc);
        return Outcome::kFailed;
      }
    } else {
      const int fd =
          OpenAt(at.fd, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0444);
      if (fd >= 0) {
        Close(fd);
      } else if (fd != -EEXIST) {
        err = -fd;
        return Outcome::kFailed;
      }
    }
    efd = OpenAt(at.fd, name, open_flags);
  }
  fds.Add(efd);
  // Opened as a folder without following, it is one (a link fails with
  // ENOTDIR); a file must be a regular one.
  struct stat st{};
  if (efd < 0 || (!folder && (Fstat(efd, &st) != 0 || !IsReg(st.st_mode)))) {
    return Outcome::kMoved;
  }
  const int mnt = mounts.Take();
  fds.Add(mnt);
  const int rc =
      mnt < 0 ? mnt
              : MoveMount(mnt, "", efd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
  err = -rc;
  return rc == 0 ? Outcome::kDone : Outcome::kFailed;
}

// The length of the folder part of `path`, its last slash included:
// "/a/b/c/.env" gives that of "/a/b/c/".
size_t FolderLen(const char* path) {
  size_t at = Len(path);
  while (at > 0 && path[at - 1] != '/') --at;
  return at;
}

// The length of the folder above the folder of `path`, given `folder_len`
// (FolderLen): "/a/b/c/.env" gives that of "/a/b"; 0 when that folder is
// the root or there is none.
size_t AboveLen(const char* path, size_t folder_len) {
  if (folder_len <= 1) return 0;
  size_t at = folder_len - 1;  // the slash before the name
  while (at > 0 && path[at - 1] != '/') --at;
  return at <= 1 ? 0 : at - 1;
}

// Finds the first --hide-* argument from `k` on and reads its entry into
// `h`, leaving `k` on the entry's value; false when none is left.
bool NextHide(char** args, int count, int& k, HiddenEntry& h) {
  for (; k + 1 < count; ++k) {
    if (!IsHideFlag(args[k])) {
      if (IsHiddenFlag(args[k]) || IsMountFlag(args[k]) || Eq(args[k], "--relay")) ++k;
      continue;
    }
    ParseHidden(args[k], args[k + 1], h);  // checked before
    ++k;
    return true;
  }
  return false;
}

// Whether `path` lies below the folder that is the first `len` bytes of
// `folder`.
bool Below(const char* path, const char* folder, size_t len) {
  return Len(path) > len + 1 && memcmp(path, folder, len) == 0 && path[len] == '/';
}

// Whether the first --hide-* argument after argument `i` lies below the
// folder that is the first `len` bytes of `folder`.
bool NextIsBelow(char** args, int i, int count, const char* folder, size_t len) {
  HiddenEntry h;
  int k = i + 1;
  return NextHide(args, count, k, h) && Below(h.path, folder, len);
}

// Hides the entries of the --hide-* arguments, in order. Each is found
// without following a link at its end and must be the very entry the plan
// saw, by identity (a rename or a new file in between fails this); the
// mount then goes on that entry itself, not on whatever its name means a
// moment later, and stays on it under any name. Where the entry lies does
// not matter: wherever a path leads to it, that name of it is covered. Nor
// can two paths cover one name of an entry while another of its names (a
// hard link) stays readable: a path that leads to a covered name leads into
// the mount on it, whose identity is another. Entries of one folder and of
// folders side by side (a tree's many `.env` files) are opened from the
// folder above them, kept open, instead of each by its whole path. On
// failure `failed` names the entry.
Outcome HideAll(char** args, int count, SharedMount& null_mounts, int& err, const char*& failed) {
  FdBatch open_fds;
  const char* above_of = nullptr;  // an entry below the folder `afd` is
  size_t above_len = 0;
  int afd = -1;
  HiddenEntry h;
  for (int i = 0; NextHide(args, count, i, h); ++i) {
    failed = h.path;
    if (open_fds.Full()) {
      open_fds.Flush();
      afd = -1;  // closed with the rest
    }
    if (afd >= 0 && !Below(h.path, above_of, above_len)) afd = -1;  // closed with the batch
    // The folder above is worth opening only when the next entry lies in it
    // too.
    char above[4096];
    const size_t up = AboveLen(h.path, FolderLen(h.path));
    if (afd < 0 && up > 0 && up < sizeof above && NextIsBelow(args, i, count, h.path, up)) {
      for (size_t k = 0; k < up; ++k) above[k] = h.path[k];
      above[up] = '\0';
      afd = OpenAt(AT_FDCWD, above, O_PATH | O_DIRECTORY | O_CLOEXEC);
      open_fds.Add(afd);
      above_of = h.path;
      above_len = up;
    }
    constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    const int efd =
        afd >= 0 ? OpenAt(afd, h.path + above_len + 1, kFlags) : OpenAt(AT_FDCWD, h.path, kFlags);
    open_fds.Add(efd);
    struct stat st{};
    const bool same = efd >= 0 && Fstat(efd, &st) == 0 && st.st_dev == h.dev &&
                      st.st_ino == h.ino && IsDir(st.st_mode) == h.folder && !IsLnk(st.st_mode);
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
// sets, which are proved empty. The bounding set goes first, while the
// helper may still change it: bwrap started by root leaves it whole, so that
// no-new-privileges alone would keep a root command from taking those
// capabilities back. A helper started without CAP_SETPCAP leaves it as
// bwrap made it.
int DropCapabilities() {
  for (int cap = 0;; ++cap) {
    const int rc = Prctl(PR_CAPBSET_DROP, cap);
    if (rc == -EINVAL || (rc == -EPERM && cap == 0)) break;  // past the last one, or no right
    if (rc != 0) return -rc;
  }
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

// ---- The command. ----

// The first process of the sandbox once `command` is started: reaps every
// process left to it until the command ends, then ends with the command's
// status (128 plus the signal that ended it), as bwrap's own first process
// does. Its end ends every process still in the sandbox.
[[noreturn]] void Reap(long command) {
  if (const int err = InstallReaperFilter(); err != 0) {
    HelperFail("filter", err);
    Exit(126);
  }
  Sys(__NR_close_range, 0, ~0U, 0);
  for (;;) {
    int status = 0;
    const long pid = Sys(__NR_wait4, -1, L(&status), __WALL, 0);
    if (pid == -EINTR) continue;
    if (pid < 0) Exit(126);
    if (pid == command) Exit((status & 0x7f) == 0 ? (status >> 8) & 0xff : 128 + (status & 0x7f));
  }
}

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
  bool deny_unix = false, any_mount = false, bwrap_hid = false;
  int relays = 0;
  for (; i < count && !Eq(args[i], "--"); ++i) {
    const char* a = args[i];
    const bool has_value = i + 1 < count;
    if (IsHiddenFlag(a) && has_value) {
      HiddenEntry h;
      if (!ParseHidden(a, args[i + 1], h)) return HelperFail("bad hidden entry", EINVAL);
      null_uses += IsHideFlag(a) && !h.folder;
      bwrap_hid = bwrap_hid || !IsHideFlag(a);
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
    FdBatch open_fds;
    for (int k = 0; k < options; ++k) {
      const char* a = args[k];
      if (!IsMountFlag(a)) {
        if (IsHiddenFlag(a) || Eq(a, "--relay")) ++k;
        continue;
      }
      const char* path = args[++k];
      int err = 0;
      Outcome done;
      if (open_fds.Full()) open_fds.Flush();
      if (Eq(a, "--placeholder-file") || Eq(a, "--placeholder-dir")) {
        done = Placeholder(path, Eq(a, "--placeholder-dir"),
                           Eq(a, "--placeholder-dir") ? folder_mounts : null_mounts, at, open_fds,
                           err);
      } else {
        at.Forget();
        done = BindInPlace(path, !Eq(a, "--bind"), Eq(a, "--ro-bind-try"), open_fds, err);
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

  if (bwrap_hid) {
    struct stat null_st{};
    if (const int rc = StatAt(AT_FDCWD, "/dev/null", &null_st, 0); rc != 0) {
      return HelperFail("/dev/null", -rc);
    }
    for (int k = 0; k < options; ++k) {
      if (!IsHiddenFlag(args[k]) || IsHideFlag(args[k])) {
        if (IsHiddenFlag(args[k]) || IsMountFlag(args[k]) || Eq(args[k], "--relay")) ++k;
        continue;
      }
      HiddenEntry h;
      ParseHidden(args[k], args[k + 1], h);  // checked before
      ++k;
      if (!HiddenAsPlanned(h, null_st)) return Moved(h.path);
    }
  }

  // The helper's processes run as the command's user but outside its
  // filter: none may be traced by the command, nor have its memory or
  // descriptors taken. A process that is not dumpable can be reached only
  // with CAP_SYS_PTRACE, which the command never holds; the relay and the
  // first process stay so, while the command's start makes it dumpable
  // again, so that it can trace its own children.
  if (const int rc = Prctl(PR_SET_DUMPABLE, 0); rc != 0) {
    return HelperFail("make the helper untraceable", -rc);
  }
  if (Sys(__NR_getpid) == 1) {
    // The sandbox's first process: the command runs in a child, and this
    // one only waits, under a filter of its own.
    const long pid = Fork();
    if (pid < 0) return HelperFail("fork", static_cast<int>(-pid));
    if (pid > 0) Reap(pid);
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
}  // namespace zedod::sandbox::exechelper

// The kernel starts the program here, the stack holding argc, the arguments
// and the environment.
extern "C" [[noreturn, gnu::used]] void HelperStart(long* sp) {
  const int argc = static_cast<int>(sp[0]);
  char** argv = reinterpret_cast<char**>(sp + 1);
  zedod::sandbox::exechelper::Exit(zedod::sandbox::exechelper::Main(argc, argv, argv + argc + 1));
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
