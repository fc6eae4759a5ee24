#include "sandbox/tree_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <utility>

namespace zedod::sandbox {

namespace {

// Passes a refresh makes at most before it gives up on a changing tree.
constexpr int kTreeIndexPasses = 8;
// How long after a change a folder's stamps cannot be trusted: file systems
// keep timestamps as coarse as one or two seconds.
constexpr int64_t kRacyNanos = 2'000'000'000;

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// `parent`/`name` for a clean `parent`, without cleaning again.
std::string ChildPath(const std::string& parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  if (parent != "/") out += '/';
  out += name;
  return out;
}

// What a folder's watch reports: names appearing, going or changing their
// attributes in it, and the folder itself moving or going.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

bool SkipFolder(const std::string& parent, const std::string& name) {
  return name == "objects" && (parent == ".git" || parent.ends_with("/.git"));
}

// A path this long is opened a part at a time: the kernel takes no path of
// PATH_MAX bytes or more in one call.
constexpr size_t kPathPart = 3072;

// Opens the folder at the absolute clean `path`, of any length, with `flags`
// (O_NOFOLLOW there leaves a link at its end unopened). A long path is
// opened a part at a time, each part relative to the folder the one before
// it opened; the folders on the way are followed as one open of the whole
// path follows them.
int OpenFolder(const std::string& path, int flags) {
  flags |= O_DIRECTORY | O_CLOEXEC;
  if (path.size() < kPathPart) return ::open(path.c_str(), flags);
  int dir = AT_FDCWD;
  size_t at = 0;
  while (true) {
    size_t end = path.size();
    if (end - at >= kPathPart) {
      end = path.rfind('/', at + kPathPart);
      if (end == std::string::npos || end <= at) {
        if (dir != AT_FDCWD) ::close(dir);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const bool last = end == path.size();
    const std::string part = path.substr(at, end - at);
    const int fd = ::openat(dir, part.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    if (dir != AT_FDCWD) ::close(dir);
    if (fd < 0 || last) {
      errno = err;
      return fd;
    }
    dir = fd;
    at = end + 1;
  }
}

// What a folder's stamp is made of, and whether it is a mount's root.
constexpr unsigned kStatxMask = STATX_TYPE | STATX_INO | STATX_CTIME | STATX_MTIME | STATX_MNT_ID;

// statx of the absolute clean `path`, of any length; `follow` follows a link
// at its end. -1 with errno on failure.
int StatxPath(const std::string& path, bool follow, struct statx& st) {
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (path.size() < kPathPart) return ::statx(AT_FDCWD, path.c_str(), flags, kStatxMask, &st);
  const size_t slash = path.rfind('/');
  const int dir = OpenFolder(path.substr(0, slash), O_PATH);
  if (dir < 0) return -1;
  const int rc = ::statx(dir, path.c_str() + slash + 1, flags, kStatxMask, &st);
  const int err = errno;
  ::close(dir);
  errno = err;
  return rc;
}

int StatxFd(int fd, struct statx& st) {
  return ::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &st);
}

bool IsDir(const struct statx& st) { return S_ISDIR(st.stx_mode); }

bool IsMountRoot(const struct statx& st) {
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

uint64_t Dev(const struct statx& st) { return makedev(st.stx_dev_major, st.stx_dev_minor); }

// The open folders above the one a pass looks at, each kept while the walk
// is below it, so that a folder is opened from its parent instead of by its
// whole path: a tree of any depth costs a lookup or two per folder.
class OpenWay {
 public:
  OpenWay() = default;
  OpenWay(const OpenWay&) = delete;
  OpenWay& operator=(const OpenWay&) = delete;
  ~OpenWay() {
    for (const auto& [path, fd] : open_) ::close(fd);
  }
  // The open folder holding `path`, or -1; forgets the folders `path` is
  // not below.
  int ParentOf(const std::string& path) {
    while (!open_.empty() && !Below(path, open_.back().first)) {
      ::close(open_.back().second);
      open_.pop_back();
    }
    if (open_.empty()) return -1;
    const std::string& above = open_.back().first;
    const size_t from = above == "/" ? 1 : above.size() + 1;
    return path.find('/', from) == std::string::npos ? open_.back().second : -1;
  }
  // Keeps `fd`, the open folder at `path`, below the last one kept.
  void Push(std::string path, int fd) {
    if (open_.size() == kKept) {
      ::close(open_.front().second);
      open_.pop_front();
    }
    open_.emplace_back(std::move(path), fd);
  }

 private:
  // A deeper way is opened by path from its last kept folder's depth on.
  static constexpr size_t kKept = 64;
  static bool Below(const std::string& p, const std::string& above) {
    return p.size() > above.size() && p.starts_with(above) &&
           (above == "/" || p[above.size()] == '/');
  }
  std::deque<std::pair<std::string, int>> open_;
};

// What keeps two sightings of one folder apart: the same folder through two
// mounts (a bind) is two places, not one that moved.
struct SeenKey {
  uint64_t mnt, dev, ino;
  auto operator<=>(const SeenKey&) const = default;
};

}  // namespace

bool TreeIndex::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && mnt == o.mnt && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

TreeIndex::~TreeIndex() { ForgetWatches(); }

void TreeIndex::ForgetWatches() {
  if (inotify_ >= 0) ::close(inotify_);
  if (mounts_ >= 0) ::close(mounts_);
  inotify_ = mounts_ = -1;
  all_watched_ = settled_ = false;
  all_dirty_ = true;
  dirty_.clear();
  for (auto& [path, f] : folders_) {
    f.watched = false;
    f.wd = -1;
  }
}

int TreeIndex::Watch(int fd) {
  if (inotify_ < 0) return -1;
  // The open folder itself, whatever its name means by now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::inotify_add_watch(inotify_, self.c_str(), kWatchMask);
}

void TreeIndex::Drain() {
  if (inotify_ < 0 || mounts_ < 0) {
    all_dirty_ = true;
    return;
  }
  alignas(inotify_event) char buf[8192];
  while (true) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) all_dirty_ = true;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      if (ev.wd < 0 || (ev.mask & IN_Q_OVERFLOW) != 0) all_dirty_ = true;
      dirty_.insert(ev.wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
  // A change of the mount table marks the file; looking at the mark clears it.
  pollfd p{mounts_, POLLPRI, 0};
  if (::poll(&p, 1, 0) != 0) all_dirty_ = true;
}

bool TreeIndex::RootsUnmoved() const {
  for (const std::string& root : roots_) {
    struct statx st{};
    auto known = folders_.find(root);
    if (known == folders_.end() || StatxPath(root, true, st) != 0 ||
        Dev(st) != known->second.stamp.dev || st.stx_ino != known->second.stamp.ino) {
      return false;
    }
  }
  return true;
}

bool TreeIndex::DirtyFoldersUnchanged(const std::function<bool(const std::string&)>& matches) {
  // Events of a folder no longer known (or of more folders than are worth
  // looking at one by one) leave it to a whole pass.
  if (dirty_.size() > 64) return false;
  std::vector<std::pair<const std::string*, Folder*>> dirty;
  for (auto& [path, f] : folders_) {
    if (f.watched && dirty_.contains(f.wd)) dirty.emplace_back(&path, &f);
  }
  if (dirty.size() != dirty_.size()) return false;
  std::vector<std::pair<Folder*, Folder>> looked;
  bool same = true;
  for (const auto& [path, f] : dirty) {
    // What keeps a folder from being listed is for a whole pass to look at.
    if (f->whole) {
      same = false;
      break;
    }
    const bool root = std::find(roots_.begin(), roots_.end(), *path) != roots_.end();
    const int fd = OpenFolder(*path, O_RDONLY | (root ? 0 : O_NOFOLLOW));
    struct statx st{};
    if (fd < 0 || StatxFd(fd, st) != 0) {
      if (fd >= 0) ::close(fd);
      same = false;
      break;
    }
    // Another folder under the name (a move or a swap, which the folder's
    // own watch reports) is a change of the tree.
    const Stamp stamp = StampOf(st);
    if (stamp.dev != f->stamp.dev || stamp.ino != f->stamp.ino || stamp.mnt != f->stamp.mnt) {
      ::close(fd);
      same = false;
      break;
    }
    Folder now = *f;
    now.stamp = stamp;
    now.whole = false;
    const bool changed = List(fd, *path, now, matches) || now.entries != f->entries;
    looked.emplace_back(f, std::move(now));
    if (changed) {
      same = false;
      break;
    }
  }
  // Each folder listed is known as listed: its watch was made before, so
  // any later change of it is an event.
  for (auto& [f, now] : looked) {
    dirty_.erase(f->wd);
    *f = std::move(now);
  }
  return same;
}

bool TreeIndex::List(int fd, const std::string& path, Folder& f,
                     const std::function<bool(const std::string&)>& matches) {
  std::vector<std::string> subdirs;
  std::vector<Entry> matched;
  size_t entries = 0;
  // Listed only when every name was read and each can be looked at: a
  // folder that can be read but not entered hides its entries from a look
  // (its owner can give itself the right back).
  struct stat self{};
  bool listed = fd >= 0 && ::fstatat(fd, ".", &self, 0) == 0;
  DIR* d = listed ? ::fdopendir(fd) : nullptr;
  listed = d != nullptr;
  if (d == nullptr && fd >= 0) ::close(fd);
  while (d != nullptr) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      listed = errno == 0;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    const std::string full = ChildPath(path, name);
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (matches(full)) {
      Entry m{.name = std::string(name)};
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        m.dev = st.st_dev;
        m.ino = st.st_ino;
        m.type = st.st_mode & S_IFMT;
      }
      matched.push_back(std::move(m));
    }
    if (dir) subdirs.emplace_back(name);
  }
  if (d != nullptr) ::closedir(d);
  if (!listed) {
    subdirs.clear();
    matched.clear();
    entries = 0;
  }
  std::sort(subdirs.begin(), subdirs.end());
  std::sort(matched.begin(), matched.end());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t changed_at = std::max(Nanos(f.stamp.ctime), Nanos(f.stamp.mtime));
  // A folder not listed is looked at again each time: what kept it from
  // being listed may be gone without a change of its stamps.
  f.racy = !listed || Nanos(now) - changed_at < kRacyNanos;
  const bool same = subdirs == f.subdirs && matched == f.matched && f.whole == !listed;
  f.subdirs = std::move(subdirs);
  f.matched = std::move(matched);
  f.entries = entries;
  f.whole = !listed;
  ++listed_;
  return !same;
}

bool TreeIndex::ShowsFolderAbove(const std::string& path, uint64_t dev, uint64_t ino) const {
  for (size_t slash = path.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
    const std::string above = slash == 0 ? "/" : path.substr(0, slash);
    if (auto known = folders_.find(above); known != folders_.end() && known->second.seen == pass_) {
      if (known->second.stamp.dev == dev && known->second.stamp.ino == ino) return true;
      continue;
    }
    struct statx st{};
    if (StatxPath(above, true, st) == 0 && Dev(st) == dev && st.stx_ino == ino) return true;
  }
  return false;
}

base::Result<bool> TreeIndex::Pass(const std::function<bool(const std::string&)>& matches) {
  ++pass_;
  const bool trust = inotify_ >= 0 && !all_dirty_;
  bool changed = false;
  size_t total = 0;
  std::set<SeenKey> ids;
  OpenWay way;
  // Each folder to look at, and whether the folders above it are the ones
  // its entry was made under: below a folder that is another one now (a
  // swap of two folders keeps every name), no entry is trusted unseen.
  std::vector<std::pair<std::string, bool>> stack;
  for (auto r = roots_.rbegin(); r != roots_.rend(); ++r) stack.emplace_back(*r, true);
  const auto push_subdirs = [&](const std::string& path, const Folder& f, bool trusted) {
    for (auto sub = f.subdirs.rbegin(); sub != f.subdirs.rend(); ++sub) {
      if (!SkipFolder(path, *sub)) stack.emplace_back(ChildPath(path, *sub), trusted);
    }
  };
  // One folder under two names in one pass, through one mount: it moved
  // while we looked.
  const auto sighted = [&](const Stamp& s) {
    if (!ids.insert({s.mnt, s.dev, s.ino}).second) changed = true;
  };
  while (!stack.empty()) {
    const auto [path, above_same] = std::move(stack.back());
    stack.pop_back();
    // The stamp and the listing come from one open folder, so that a folder
    // swapped in under the same name between the two cannot mix them.
    // A root may be reached through a link; a folder below is never.
    const bool root = std::find(roots_.begin(), roots_.end(), path) != roots_.end();
    struct statx st{};
    auto known = folders_.find(path);
    // A folder watched since it was last looked at, with no event since,
    // is as it was. A root is looked at by name: its name may have come to
    // mean another folder without any event in it.
    if (known != folders_.end() && trust && above_same && !root && known->second.watched &&
        !dirty_.contains(known->second.wd)) {
      Folder& f = known->second;
      sighted(f.stamp);
      f.seen = pass_;
      total += f.entries;
      if (total > entry_limit_) return base::Fail(TooLarge());
      push_subdirs(path, f, true);
      continue;
    }
    // A known folder whose stamps prove it unchanged needs no opening: one
    // look at it by name, not following a link, is enough. Stamps too recent
    // to prove it (a root where placeholders come and go) are as good when
    // its watch, made before it was listed, has reported nothing since: the
    // look by name then only shows that the name still means that folder.
    const bool quiet = known != folders_.end() && trust && known->second.watched &&
                       !dirty_.contains(known->second.wd);
    if (known != folders_.end() && (!known->second.racy || quiet) &&
        (inotify_ < 0 || known->second.watched) && StatxPath(path, root, st) == 0 &&
        IsDir(st) && known->second.stamp == StampOf(st)) {
      Folder& f = known->second;
      sighted(f.stamp);
      f.seen = pass_;
      total += f.entries;
      if (total > entry_limit_) return base::Fail(TooLarge());
      push_subdirs(path, f, above_same);
      continue;
    }
    const int parent = way.ParentOf(path);
    const char* name = path.c_str() + path.rfind('/') + 1;
    int fd = parent >= 0 && !root
                 ? ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
                 : OpenFolder(path, O_RDONLY | (root ? 0 : O_NOFOLLOW));
    // Watched before its stamp is taken: a change after the stamp is an event.
    const int wd = fd >= 0 ? Watch(fd) : -1;
    if (wd < 0) all_watched_ = false;
    if (fd >= 0 && StatxFd(fd, st) != 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      const int err = errno;
      // A folder that went away between its parent's listing and now, or
      // became something else: that listing is out of date, whether or not
      // the folder was known (one renamed away and back again shows a new
      // name to the listing and is gone by the time it is opened). A root
      // that is not there counts as empty.
      const auto gone = [&](int e) {
        if (e != ENOENT && e != ENOTDIR && e != ELOOP) return false;
        if (folders_.contains(path) || !root) changed = true;
        return true;
      };
      if (gone(err)) continue;
      // There but not to be opened: looked at by name, and hidden whole.
      const int rc = parent >= 0 && !root
                         ? ::statx(parent, name, AT_SYMLINK_NOFOLLOW, kStatxMask, &st)
                         : StatxPath(path, root, st);
      const int look = rc != 0 ? errno : IsDir(st) ? 0 : ENOTDIR;
      if (look != 0) {
        if (gone(look)) continue;
        return base::Fail(base::Errorf(
            "sandbox: {} can be neither listed nor looked at ({}), so what it holds cannot be "
            "kept hidden; the command was not run",
            path, std::strerror(look)));
      }
    }
    const Stamp stamp = StampOf(st);
    sighted(stamp);
    auto [it, fresh] = folders_.try_emplace(path);
    Folder& f = it->second;
    const bool same_folder = !fresh && f.stamp.dev == stamp.dev && f.stamp.ino == stamp.ino;
    f.watched = wd >= 0;
    f.wd = wd;
    if (!root && IsMountRoot(st) && ShowsFolderAbove(path, stamp.dev, stamp.ino)) {
      // A mount showing a folder on its own path again: entered, it would
      // show the tree (or more) once more below itself. Hidden whole.
      if (fd >= 0) ::close(fd);
      if (fresh || !f.whole || !(f.stamp == stamp)) changed = true;
      f.stamp = stamp;
      f.subdirs.clear();
      f.matched.clear();
      f.entries = 0;
      f.whole = true;
      f.seen = pass_;
      continue;
    }
    // Kept open for the folders below it.
    const int kept = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0 || fresh || f.racy || !(f.stamp == stamp)) {
      // Any change of a folder since the last pass may have moved something
      // past this pass (from a part not yet looked at into one already
      // looked at), so the pass does not count as a settled view.
      if (!(f.stamp == stamp)) changed = true;
      f.stamp = stamp;
      if (List(fd, path, f, matches) || fresh) changed = true;
    } else {
      ::close(fd);
    }
    if (kept >= 0 && !f.subdirs.empty()) {
      way.Push(path, kept);
    } else if (kept >= 0) {
      ::close(kept);
    }
    f.seen = pass_;
    total += f.entries;
    if (total > entry_limit_) return base::Fail(TooLarge());
    push_subdirs(path, f, above_same && same_folder);
  }
  std::erase_if(folders_, [&](const auto& kv) { return kv.second.seen != pass_; });
  // What this pass looked at is settled; events from now on mark anew.
  dirty_.clear();
  all_dirty_ = !all_watched_;
  return changed;
}

TreeIndex::Stamp TreeIndex::StampOf(const struct statx& st) {
  const auto time = [](const statx_timestamp& t) {
    return timespec{.tv_sec = t.tv_sec, .tv_nsec = static_cast<long>(t.tv_nsec)};
  };
  return Stamp{.dev = Dev(st),
               .ino = st.stx_ino,
               .mnt = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0,
               .ctime = time(st.stx_ctime),
               .mtime = time(st.stx_mtime)};
}

base::Error TreeIndex::TooLarge() const {
  return base::Errorf(
      "sandbox: more than {} files and folders below {} to search for protected files; run "
      "zedod in a smaller folder",
      entry_limit_, roots_.front());
}

base::Result<std::vector<IndexedMatch>> TreeIndex::Refresh(
    const std::vector<std::string>& roots, const std::string& rules,
    const std::function<bool(const std::string&)>& matches) {
  std::lock_guard lock(mu_);
  last_unchanged_ = false;
  if (roots != roots_ || rules != rules_) {
    ForgetWatches();
    folders_.clear();
    roots_ = roots;
    rules_ = rules;
  }
  listed_ = 0;
  if (inotify_ < 0) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    Drain();  // the mount table's first mark
    all_dirty_ = true;
  }
  // Whatever changes from here on is queued, for this refresh's next pass
  // or the next refresh.
  Drain();
  if (settled_ && !all_dirty_ && dirty_.empty() && RootsUnmoved()) {
    last_unchanged_ = true;
    return answer_;
  }
  // Events only of folders that hold what they held (a file made and
  // removed again, a placeholder of a command that ended): the last answer,
  // without a pass over every folder.
  bool looked_ahead = false;
  if (settled_ && !all_dirty_ && RootsUnmoved()) {
    if (DirtyFoldersUnchanged(matches)) {
      dirty_.clear();
      return answer_;
    }
    looked_ahead = true;
  }
  settled_ = false;
  for (int i = 0; i < kTreeIndexPasses; ++i) {
    // What changed since the folders with events were listed just now is
    // an event too.
    if (i > 0 || looked_ahead) Drain();
    all_watched_ = inotify_ >= 0;
    auto changed = Pass(matches);
    if (!changed) {
      ForgetWatches();
      folders_.clear();
      return base::Fail(changed.error());
    }
    if (*changed) continue;
    std::vector<IndexedMatch> out;
    for (const auto& [path, f] : folders_) {
      if (f.whole) out.push_back(Whole(path, f));
      for (const Entry& m : f.matched) {
        out.push_back({.path = ChildPath(path, m.name),
                       .parent_dev = f.stamp.dev,
                       .parent_ino = f.stamp.ino,
                       .entry_dev = m.dev,
                       .entry_ino = m.ino,
                       .type = m.type});
      }
    }
    settled_ = all_watched_;
    answer_ = out;
    return out;
  }
  return base::Fail(base::Errorf(
      "sandbox: the files below {} kept changing while protected files were looked for; "
      "run the command again",
      roots_.empty() ? std::string() : roots_.front()));
}

IndexedMatch TreeIndex::Whole(const std::string& path, const Folder& f) const {
  IndexedMatch m{.path = path,
                 .entry_dev = f.stamp.dev,
                 .entry_ino = f.stamp.ino,
                 .type = S_IFDIR,
                 .whole = true};
  const std::string parent = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  if (auto known = folders_.find(parent); known != folders_.end()) {
    m.parent_dev = known->second.stamp.dev;
    m.parent_ino = known->second.stamp.ino;
  } else if (struct statx st{}; StatxPath(parent, true, st) == 0) {
    m.parent_dev = Dev(st);
    m.parent_ino = st.stx_ino;
  }
  return m;
}

size_t TreeIndex::LastListed() const {
  std::lock_guard lock(mu_);
  return listed_;
}

bool TreeIndex::LastUnchanged() const {
  std::lock_guard lock(mu_);
  return last_unchanged_;
}

}  // namespace zedod::sandbox
