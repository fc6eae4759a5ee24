#include "sandbox/name_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "platform/os/os_error.h"
#include "sandbox/linux_guard.h"
#include "sandbox/protected_paths.h"

namespace zedod::sandbox {

namespace {

// Names the index keeps its answer under.
constexpr std::string_view kNameRules = "protected-names";

// Paths an error lists at most; the rest are counted.
constexpr size_t kPathsShown = 20;

// The entries whose first parts are protected names.
template <typename F>
void ForEachProtectedEntry(F&& f) {
  for (std::string_view e : kDangerousFiles) f(e);
  for (std::string_view e : kProtectedSettingsFiles) f(e);
  for (std::string_view e : kDangerousDirectories) {
    if (!e.starts_with(".git/")) f(e);
  }
  for (std::string_view e : kWholeProtectedFolders) f(e);
}

// Whether `path` ends in `/` + `tail`.
bool EndsWithParts(std::string_view path, std::string_view tail) {
  return path.size() > tail.size() && path.ends_with(tail) &&
         path[path.size() - tail.size() - 1] == '/';
}

struct Identity {
  uint64_t dev = 0, ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Opens the folder `name` in `dir` without following a link; a folder the
// owner took the rights from is given them back first (it is the command's
// own, being removed).
int OpenFolderIn(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  const int path_fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return -1;
  // The folder itself, whatever its name now leads to.
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  const bool opened = ::chmod(self.c_str(), 0700) == 0;
  ::close(path_fd);
  if (!opened) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes every entry but folders directly in `fd`; the name of a folder
// left in it (empty when none). Fails when the folder cannot be read.
base::Result<std::string> RemoveFilesIn(int fd) {
  const int listing = ::dup(fd);
  if (listing < 0) return base::Fail(platform::os::SyscallError("dup", errno));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int err = errno;
    ::close(listing);
    return base::Fail(platform::os::SyscallError("list", err));
  }
  ::rewinddir(d);
  std::string folder;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (folder.empty()) folder = name;
      continue;
    }
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
  return folder;
}

// Removes the folder `name` in `parent` with all it holds, a level at a
// time, holding one folder open: each folder is left through its own "..",
// which must still be the folder it was entered from.
base::Status RemoveFolderIn(int parent, const std::string& name) {
  int cur = OpenFolderIn(parent, name.c_str());
  if (cur < 0) return base::Fail(platform::os::SyscallError("open", errno));
  std::vector<std::pair<std::string, Identity>> down;  // the folders entered below `name`
  struct stat st {};
  if (::fstat(cur, &st) != 0) {
    ::close(cur);
    return base::Fail(platform::os::SyscallError("stat", errno));
  }
  std::vector<Identity> ids = {IdentityOf(st)};
  while (true) {
    auto sub = RemoveFilesIn(cur);
    if (!sub) {
      ::close(cur);
      return base::Fail(sub.error());
    }
    if (!sub->empty()) {
      const int next = OpenFolderIn(cur, sub->c_str());
      if (next < 0 || ::fstat(next, &st) != 0) {
        const int err = errno;
        if (next >= 0) ::close(next);
        ::close(cur);
        return base::Fail(platform::os::SyscallError("open " + *sub, err));
      }
      ::close(cur);
      cur = next;
      down.emplace_back(std::move(*sub), IdentityOf(st));
      ids.push_back(IdentityOf(st));
      continue;
    }
    if (down.empty()) break;
    const int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    if (up < 0 || ::fstat(up, &st) != 0 || IdentityOf(st) != ids[ids.size() - 2]) {
      if (up >= 0) ::close(up);
      return base::Fail(base::Error("a folder was moved while it was removed"));
    }
    ::unlinkat(up, down.back().first.c_str(), AT_REMOVEDIR);
    down.pop_back();
    ids.pop_back();
    cur = up;
  }
  ::close(cur);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    return base::Fail(platform::os::SyscallError("remove", errno));
  }
  return base::Ok();
}

// Whether `path` ends in a whole entry of the protected lists: what
// commands see read-only when it exists.
bool EndsInProtectedEntry(std::string_view path) {
  bool found = false;
  ForEachProtectedEntry(
      [&](std::string_view entry) { found = found || EndsWithParts(path, entry); });
  return found;
}

}  // namespace

bool IsProtectedName(std::string_view path) {
  bool found = false;
  ForEachProtectedEntry([&](std::string_view entry) {
    // Each first part of the entry: ".agents", then ".agents/skills".
    for (size_t slash = entry.find('/'); !found; slash = entry.find('/', slash + 1)) {
      found = EndsWithParts(path, entry.substr(0, slash));
      if (slash == std::string_view::npos) break;
    }
  });
  return found;
}

std::vector<std::string> OutermostFolders(std::vector<std::string> roots) {
  std::sort(roots.begin(), roots.end());
  std::vector<std::string> out;
  for (std::string& r : roots) {
    if (r.empty() || r[0] != '/') continue;
    const bool covered = std::any_of(out.begin(), out.end(), [&](const std::string& o) {
      return r == o || o == "/" || (r.starts_with(o) && r[o.size()] == '/');
    });
    struct stat st {};
    if (covered || ::lstat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<NameSnapshot> SnapshotProtectedNames(TreeIndex& index,
                                                  const std::vector<std::string>& roots) {
  NameSnapshot out{.roots = OutermostFolders(roots)};
  if (out.roots.empty()) return out;
  auto found = index.Refresh(out.roots, std::string(kNameRules),
                             [](const std::string& p) { return IsProtectedName(p); });
  if (!found) return base::Fail(base::Wrap(found.error(), "sandbox: look for protected names"));
  for (IndexedMatch& m : *found) out.entries.emplace(m.path, std::move(m));
  return out;
}

std::vector<IndexedMatch> AppearedEntries(const NameSnapshot& before, const NameSnapshot& after) {
  const auto same = [&](const std::string& path, const IndexedMatch& m) {
    auto was = before.entries.find(path);
    return was != before.entries.end() && was->second.entry_dev == m.entry_dev &&
           was->second.entry_ino == m.entry_ino;
  };
  // Inside a protected folder that was there before, which commands see
  // read-only, only someone outside the sandbox (zedod saving a setting)
  // can have made an entry.
  const auto inside_read_only = [&](std::string_view path) {
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const std::string above(path.substr(0, slash));
      auto now = after.entries.find(above);
      if (now == after.entries.end()) continue;
      if (EndsInProtectedEntry(above) && same(above, now->second)) return true;
    }
    return false;
  };
  std::vector<IndexedMatch> out;
  for (const auto& [path, m] : after.entries) {  // in path order: a folder before its entries
    if (same(path, m) || inside_read_only(path)) continue;
    if (!out.empty() && path.starts_with(out.back().path) && path[out.back().path.size()] == '/') {
      continue;
    }
    out.push_back(m);
  }
  return out;
}

base::Status RemoveFoundEntry(const IndexedMatch& m) {
  const std::string dir = base::path::Dir(m.path);
  const std::string name = base::path::Base(m.path);
  // Each part of the folder's path opened without following a link.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(platform::os::SyscallError("open /", errno));
  for (size_t at = 1; at < dir.size();) {
    size_t slash = dir.find('/', at);
    if (slash == std::string::npos) slash = dir.size();
    const std::string part = dir.substr(at, slash - at);
    at = slash + 1;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return base::Fail(platform::os::SyscallError("open " + dir, errno));
    fd = next;
  }
  struct stat st {};
  base::Status result = base::Ok();
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != m.parent_dev ||
      static_cast<uint64_t>(st.st_ino) != m.parent_ino) {
    result = base::Fail(base::Error("its folder was moved"));
  } else if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result = base::Fail(platform::os::SyscallError("stat", errno));
  } else if (static_cast<uint64_t>(st.st_dev) != m.entry_dev ||
             static_cast<uint64_t>(st.st_ino) != m.entry_ino) {
    result = base::Fail(base::Error("it was replaced"));
  } else if (S_ISDIR(st.st_mode)) {
    result = RemoveFolderIn(fd, name);
  } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
    result = base::Fail(platform::os::SyscallError("remove", errno));
  }
  ::close(fd);
  return result;
}

base::Status UndoProtectedNames(TreeIndex& index, const NameSnapshot& before) {
  if (before.roots.empty()) return base::Ok();
  auto after = SnapshotProtectedNames(index, before.roots);
  if (!after) return base::Fail(after.error());
  const std::vector<IndexedMatch> appeared = AppearedEntries(before, *after);
  if (appeared.empty()) return base::Ok();
  std::string removed, kept, unread;
  size_t shown = 0;
  const auto add = [&](std::string& list, const std::string& text) {
    if (++shown <= kPathsShown) list += (list.empty() ? "" : ", ") + text;
  };
  for (const IndexedMatch& m : appeared) {
    // A folder the command made that cannot be listed may hold anything:
    // it is named, not removed.
    if (m.whole && !IsProtectedName(m.path)) {
      add(unread, m.path);
      continue;
    }
    if (auto st = RemoveFoundEntry(m); st) {
      add(removed, m.path);
    } else {
      add(kept, m.path + " (" + st.error().What() + ")");
    }
  }
  std::string text =
      "sandbox: a sandboxed command may not create shell start-up files, git or ripgrep "
      "configuration, MCP files, or settings, editor or skills folders, at any depth";
  if (!removed.empty()) text += "; removed: " + removed;
  if (!kept.empty()) text += "; could not remove: " + kept;
  if (!unread.empty()) text += "; folders it made that cannot be looked into: " + unread;
  if (appeared.size() > kPathsShown) {
    text += fmt::format(" (and {} more)", appeared.size() - kPathsShown);
  }
  return base::Fail(base::Error(text));
}

}  // namespace zedod::sandbox
