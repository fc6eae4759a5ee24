#include "sandbox/linux_guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/path.h"
#include "sandbox/protected_paths.h"

namespace zedod::sandbox {

namespace {

namespace fs = std::filesystem;

enum class Entry { kMissing, kFile, kFolder, kOther };

int Lstat(const std::string& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
}

Entry EntryOf(int err, const struct stat& st) {
  if (err != 0) return err == ENOENT ? Entry::kMissing : Entry::kOther;
  if (S_ISDIR(st.st_mode)) return Entry::kFolder;
  if (S_ISREG(st.st_mode)) return Entry::kFile;
  return Entry::kOther;
}

Entry EntryAt(const std::string& p, const LookAt& look = {}) {
  struct stat st{};
  const int err = look ? look(p, st) : Lstat(p, st);
  return EntryOf(err, st);
}

bool IsEmptyFolder(const std::string& p) {
  std::error_code ec;
  return fs::is_empty(p, ec) && !ec;
}

// Submodules nest their git folders in "modules/<name>/modules/<name>…";
// deeper than this nobody goes.
constexpr int kModuleDepth = 6;
constexpr size_t kModuleEntries = 2000;

// The entries of one git folder that git executes or obeys.
void GuardGitFolder(const std::string& git_dir, bool allow_git_config, RootGuard& out,
                    const LookAt& look = {}) {
  std::vector<std::string_view> names = {"hooks", "commondir", "config.worktree"};
  if (!allow_git_config) names.push_back("config");
  for (std::string_view n : names) {
    const std::string p = base::path::Join(git_dir, n);
    if (EntryAt(p, look) != Entry::kMissing) out.read_only.push_back(p);
  }
}

void GuardModules(const std::string& modules, bool allow_git_config, RootGuard& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(modules, fs::directory_options::none, ec);
  size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator() && ++seen <= kModuleEntries;
       it.increment(ec)) {
    if (it.depth() > kModuleDepth * 2) it.disable_recursion_pending();
    if (!it->is_directory(ec) || it->is_symlink(ec)) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string p = it->path().string();
    // A git folder: guard it and go on only into its own "modules".
    if (EntryAt(base::path::Join(p, "HEAD")) == Entry::kFile) {
      GuardGitFolder(p, allow_git_config, out);
      it.disable_recursion_pending();
      const std::string nested = base::path::Join(p, "modules");
      if (EntryAt(nested) == Entry::kFolder) GuardModules(nested, allow_git_config, out);
    } else if (base::path::Base(p) == "objects" || base::path::Base(p) == "refs") {
      it.disable_recursion_pending();
    }
  }
}

}  // namespace

std::optional<PlaceholderMark> MarkOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return MarkOf(st);
}

std::optional<PlaceholderMark> MarkOf(const struct stat& st) {
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !(S_ISREG(st.st_mode) && st.st_size == 0)) return std::nullopt;
  return PlaceholderMark{.dev = static_cast<uint64_t>(st.st_dev),
                         .ino = static_cast<uint64_t>(st.st_ino),
                         .ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec),
                         .ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec),
                         .folder = folder};
}

bool IsLeftPlaceholder(const LeftPlaceholders* left, const std::string& path) {
  if (left == nullptr) return false;
  auto it = left->find(path);
  if (it == left->end()) return false;
  const std::optional<PlaceholderMark> now = MarkOf(path);
  return now && *now == it->second;
}

bool IsLeftPlaceholder(const LeftPlaceholders* left, const std::string& path,
                       const struct stat& st) {
  if (left == nullptr) return false;
  auto it = left->find(path);
  if (it == left->end()) return false;
  const std::optional<PlaceholderMark> now = MarkOf(st);
  return now && *now == it->second;
}

RootGuard GuardRoot(const std::string& root, bool allow_git_config, const LeftPlaceholders* left,
                    const LookAt& look) {
  RootGuard out;
  // One look decides both what is there and whether it is a placeholder
  // left so far.
  const auto entry_at = [left, &look](const std::string& p) {
    struct stat st{};
    const int err = look ? look(p, st) : Lstat(p, st);
    const Entry e = EntryOf(err, st);
    return e != Entry::kMissing && IsLeftPlaceholder(left, p, st) ? Entry::kMissing : e;
  };
  for (std::string_view f : kDangerousFiles) {
    const std::string p = base::path::Join(root, f);
    if (entry_at(p) == Entry::kMissing) {
      out.absent.push_back({p, false});
    } else {
      out.read_only.push_back(p);
    }
  }
  for (std::string_view d : {kWholeProtectedFolders[0], kWholeProtectedFolders[1],
                             std::string_view(".vscode"), std::string_view(".idea")}) {
    const std::string p = base::path::Join(root, d);
    if (entry_at(p) == Entry::kMissing) {
      out.absent.push_back({p, true});
    } else {
      out.read_only.push_back(p);
    }
  }
  const std::string agents = base::path::Join(root, ".agents");
  const std::string skills = base::path::Join(agents, "skills");
  if (entry_at(agents) == Entry::kMissing) {
    out.absent.push_back({agents, true});
  } else if (entry_at(skills) == Entry::kMissing) {
    out.absent.push_back({skills, true});
  }

  // An empty ".git" folder is no repository: kept from becoming one, as a
  // missing ".git" is (it may be another process's placeholder, which that
  // process's commands mount read-only and it removes afterwards).
  const std::string dot_git = base::path::Join(root, ".git");
  Entry git_entry = entry_at(dot_git);
  if (git_entry == Entry::kFolder && IsEmptyFolder(dot_git)) git_entry = Entry::kMissing;
  switch (git_entry) {
    case Entry::kMissing:
      out.absent.push_back({dot_git, true});
      break;
    case Entry::kFolder: {
      out.anchors.push_back(dot_git);
      GuardGitFolder(dot_git, allow_git_config, out, look);
      const std::string hooks = base::path::Join(dot_git, "hooks");
      if (entry_at(hooks) == Entry::kMissing) out.absent.push_back({hooks, true});
      const std::string modules = base::path::Join(dot_git, "modules");
      if (entry_at(modules) == Entry::kFolder) GuardModules(modules, allow_git_config, out);
      std::error_code ec;
      for (fs::directory_iterator it(base::path::Join(dot_git, "worktrees"), ec), end;
           !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        for (std::string_view n : {"commondir", "gitdir", "config.worktree"}) {
          const std::string p = base::path::Join(it->path().string(), n);
          if (entry_at(p) != Entry::kMissing) out.read_only.push_back(p);
        }
      }
      break;
    }
    default:
      // A worktree's or submodule's ".git" file names the git folder git
      // opens; that folder's own entries are guarded like any other.
      out.read_only.push_back(dot_git);
      if (auto git_dir = IsGitWorktree(root)) {
        for (std::string_view n : {"commondir", "gitdir", "config.worktree"}) {
          const std::string p = base::path::Join(*git_dir, n);
          if (entry_at(p) != Entry::kMissing) out.read_only.push_back(p);
        }
      }
      break;
  }
  return out;
}

std::string CommondirToPin(const std::string& root) {
  const std::string dot_git = base::path::Join(root, ".git");
  if (EntryAt(dot_git) != Entry::kFolder) return {};
  // Only a folder git would open: a bare folder named ".git" is nobody's.
  if (EntryAt(base::path::Join(dot_git, "HEAD")) != Entry::kFile) return {};
  const std::string p = base::path::Join(dot_git, "commondir");
  return EntryAt(p) == Entry::kMissing ? p : std::string();
}

std::vector<std::string> FoldersBetween(const std::string& outer, const std::string& inner) {
  std::vector<std::string> out;
  if (inner.size() <= outer.size() + 1) return out;
  const size_t start = outer == "/" ? 1 : outer.size() + 1;
  for (size_t slash = inner.find('/', start); slash != std::string::npos;
       slash = inner.find('/', slash + 1)) {
    out.push_back(inner.substr(0, slash));
  }
  return out;
}

}  // namespace zedod::sandbox
