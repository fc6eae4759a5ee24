#include "sandbox/tree_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

}  // namespace

bool TreeIndex::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec &&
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
    struct stat st{};
    auto known = folders_.find(root);
    if (known == folders_.end() || ::stat(root.c_str(), &st) != 0 ||
        st.st_dev != known->second.stamp.dev || st.st_ino != known->second.stamp.ino) {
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
    const bool root = std::find(roots_.begin(), roots_.end(), *path) != roots_.end();
    const int fd =
        ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      same = false;
      break;
    }
    // Another folder under the name (a move or a swap, which the folder's
    // own watch reports) is a change of the tree.
    if (st.st_dev != f->stamp.dev || st.st_ino != f->stamp.ino) {
      ::close(fd);
      same = false;
      break;
    }
    Folder now = *f;
    now.stamp = StampOf(st);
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
  if (DIR* d = ::fdopendir(fd)) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++entries;
      const std::string full = ChildPath(path, name);
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
    ::closedir(d);
  } else {
    ::close(fd);
  }
  std::sort(subdirs.begin(), subdirs.end());
  std::sort(matched.begin(), matched.end());
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t changed_at = std::max(Nanos(f.stamp.ctime), Nanos(f.stamp.mtime));
  f.racy = Nanos(now) - changed_at < kRacyNanos;
  const bool same = subdirs == f.subdirs && matched == f.matched;
  f.subdirs = std::move(subdirs);
  f.matched = std::move(matched);
  f.entries = entries;
  ++listed_;
  return !same;
}

base::Result<bool> TreeIndex::Pass(const std::function<bool(const std::string&)>& matches) {
  ++pass_;
  const bool trust = inotify_ >= 0 && !all_dirty_;
  bool changed = false;
  size_t total = 0;
  std::set<std::pair<uint64_t, uint64_t>> ids;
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
  while (!stack.empty()) {
    const auto [path, above_same] = std::move(stack.back());
    stack.pop_back();
    // The stamp and the listing come from one open folder, so that a folder
    // swapped in under the same name between the two cannot mix them.
    // A root may be reached through a link; a folder below is never.
    const bool root = std::find(roots_.begin(), roots_.end(), path) != roots_.end();
    struct stat st{};
    auto known = folders_.find(path);
    // A folder watched since it was last looked at, with no event since,
    // is as it was. A root is looked at by name: its name may have come to
    // mean another folder without any event in it.
    if (known != folders_.end() && trust && above_same && !root && known->second.watched &&
        !dirty_.contains(known->second.wd)) {
      Folder& f = known->second;
      if (!ids.insert({f.stamp.dev, f.stamp.ino}).second) changed = true;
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
        (inotify_ < 0 || known->second.watched) &&
        ::fstatat(AT_FDCWD, path.c_str(), &st, root ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && known->second.stamp == StampOf(st)) {
      if (!ids.insert({st.st_dev, st.st_ino}).second) changed = true;
      Folder& f = known->second;
      f.seen = pass_;
      total += f.entries;
      if (total > entry_limit_) return base::Fail(TooLarge());
      push_subdirs(path, f, above_same);
      continue;
    }
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    // Watched before its stamp is taken: a change after the stamp is an event.
    const int wd = fd >= 0 ? Watch(fd) : -1;
    if (wd < 0) all_watched_ = false;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      // A folder that went away between its parent's listing and now, or
      // became something else: that listing is out of date, whether or not
      // the folder was known (one renamed away and back again shows a new
      // name to the listing and is gone by the time it is opened). A root
      // that is not there, and a folder that cannot be read, count as empty.
      if (folders_.contains(path) ||
          (!root && (err == ENOENT || err == ENOTDIR || err == ELOOP))) {
        changed = true;
      }
      continue;
    }
    const Stamp stamp = StampOf(st);
    // One folder under two names in one pass: it moved while we looked.
    if (!ids.insert({stamp.dev, stamp.ino}).second) changed = true;
    auto [it, fresh] = folders_.try_emplace(path);
    Folder& f = it->second;
    const bool same_folder = !fresh && f.stamp.dev == stamp.dev && f.stamp.ino == stamp.ino;
    f.watched = wd >= 0;
    f.wd = wd;
    if (fresh || f.racy || !(f.stamp == stamp)) {
      // Any change of a folder since the last pass may have moved something
      // past this pass (from a part not yet looked at into one already
      // looked at), so the pass does not count as a settled view.
      if (!(f.stamp == stamp)) changed = true;
      f.stamp = stamp;
      if (List(fd, path, f, matches) || fresh) changed = true;
    } else {
      ::close(fd);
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

TreeIndex::Stamp TreeIndex::StampOf(const struct stat& st) {
  return Stamp{.dev = st.st_dev, .ino = st.st_ino, .ctime = st.st_ctim, .mtime = st.st_mtim};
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

size_t TreeIndex::LastListed() const {
  std::lock_guard lock(mu_);
  return listed_;
}

bool TreeIndex::LastUnchanged() const {
  std::lock_guard lock(mu_);
  return last_unchanged_;
}

}  // namespace zedod::sandbox
