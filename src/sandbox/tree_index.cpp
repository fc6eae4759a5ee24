#include "sandbox/tree_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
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

bool SkipFolder(const std::string& parent, const std::string& name) {
  return name == "objects" && (parent == ".git" || parent.ends_with("/.git"));
}

}  // namespace

bool TreeIndex::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

bool TreeIndex::List(int fd, const std::string& path, Folder& f,
                     const std::function<bool(const std::string&)>& matches) {
  std::vector<std::string> subdirs, matched;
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
      if (matches(full)) matched.emplace_back(name);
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
  bool changed = false;
  size_t total = 0;
  std::set<std::pair<uint64_t, uint64_t>> ids;
  std::vector<std::string> stack(roots_.rbegin(), roots_.rend());
  while (!stack.empty()) {
    const std::string path = std::move(stack.back());
    stack.pop_back();
    // The stamp and the listing come from one open folder, so that a folder
    // swapped in under the same name between the two cannot mix them.
    // A root may be reached through a link; a folder below is never.
    const bool root = std::find(roots_.begin(), roots_.end(), path) != roots_.end();
    struct stat st{};
    // A known folder whose stamps prove it unchanged needs no opening: one
    // look at it by name, not following a link, is enough.
    auto known = folders_.find(path);
    if (known != folders_.end() && !known->second.racy &&
        ::fstatat(AT_FDCWD, path.c_str(), &st, root ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && known->second.stamp == StampOf(st)) {
      if (!ids.insert({st.st_dev, st.st_ino}).second) changed = true;
      Folder& f = known->second;
      f.seen = pass_;
      total += f.entries;
      if (total > entry_limit_) return base::Fail(TooLarge());
      for (auto sub = f.subdirs.rbegin(); sub != f.subdirs.rend(); ++sub) {
        if (!SkipFolder(path, *sub)) stack.push_back(ChildPath(path, *sub));
      }
      continue;
    }
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      // A folder that went away between its parent's listing and now.
      if (folders_.contains(path)) changed = true;
      continue;
    }
    const Stamp stamp = StampOf(st);
    // One folder under two names in one pass: it moved while we looked.
    if (!ids.insert({stamp.dev, stamp.ino}).second) changed = true;
    auto [it, fresh] = folders_.try_emplace(path);
    Folder& f = it->second;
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
    for (auto sub = f.subdirs.rbegin(); sub != f.subdirs.rend(); ++sub) {
      if (!SkipFolder(path, *sub)) stack.push_back(ChildPath(path, *sub));
    }
  }
  std::erase_if(folders_, [&](const auto& kv) { return kv.second.seen != pass_; });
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
  if (roots != roots_ || rules != rules_) {
    folders_.clear();
    roots_ = roots;
    rules_ = rules;
  }
  listed_ = 0;
  for (int i = 0; i < kTreeIndexPasses; ++i) {
    auto changed = Pass(matches);
    if (!changed) {
      folders_.clear();
      return base::Fail(changed.error());
    }
    if (*changed) continue;
    std::vector<IndexedMatch> out;
    for (const auto& [path, f] : folders_) {
      for (const std::string& name : f.matched) {
        out.push_back({ChildPath(path, name), f.stamp.dev, f.stamp.ino});
      }
    }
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

}  // namespace zedod::sandbox
