#include "sandbox/linux_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/error.h"
#include "base/path.h"
#include "platform/os/fsutil.h"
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

// Submodules nest their git folders in "modules/<name>/modules/<name>…",
// a name with slashes one folder per part; below this depth a folder stays
// read-only as a whole.
constexpr int kModuleDepth = 12;

// The longest "commondir" worth reading: a path.
constexpr size_t kCommondirBytes = 8192;

// The git folder a "commondir" file in `git_dir` names; nullopt when it
// cannot be read.
std::optional<std::string> CommondirTarget(const std::string& git_dir) {
  auto content = platform::os::ReadWholeFile(base::path::Join(git_dir, "commondir"));
  if (!content || content->size() > kCommondirBytes) return std::nullopt;
  std::string_view text = *content;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text.front() == '/') return base::path::Clean(text);
  return base::path::Clean(base::path::Join(git_dir, text));
}

// The real folders directly in `dir` (no links), by name.
std::vector<std::string> SubfoldersOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Guards git folders, each with everything in it that a later git run
// executes (hooks, a config's programs) or follows to another folder
// (commondir, the submodules' and worktrees' git folders).
class GitGuard {
 public:
  using EntryAtFn = std::function<Entry(const std::string&)>;
  GitGuard(bool allow_git_config, EntryAtFn entry_at, std::set<std::string>& seen, RootGuard& out,
           const GuardLimits& limits = {})
      : allow_git_config_(allow_git_config),
        entry_at_(std::move(entry_at)),
        seen_(seen),
        out_(out),
        limits_(limits) {}

  // `pin_below`: the folder below which the manager may pin missing files.
  void Folder(const std::string& git_dir, const std::string& pin_below) {
    if (!out_.refused.empty() || !seen_.insert(git_dir).second || !Count(git_dir)) return;
    // Only a folder git would open, below the root, gets pinned files.
    const bool pinnable = git_dir.starts_with(pin_below + "/") &&
                          EntryAt(base::path::Join(git_dir, "HEAD")) == Entry::kFile;
    for (const auto& [name, folder] : {std::pair<std::string_view, bool>{"hooks", true},
                                       {"config", false},
                                       {"config.worktree", false}}) {
      if (name == "config" && allow_git_config_) continue;
      const std::string p = base::path::Join(git_dir, name);
      if (entry_at_(p) != Entry::kMissing) {
        out_.read_only.push_back(p);
        continue;
      }
      out_.absent.push_back({p, folder});
      if (!folder && pinnable) out_.pins.push_back({p, ""});
    }
    const std::string commondir = base::path::Join(git_dir, "commondir");
    switch (entry_at_(commondir)) {
      case Entry::kMissing:
        if (pinnable) out_.pins.push_back({commondir, kPinnedCommondir});
        break;
      case Entry::kFile:
        out_.read_only.push_back(commondir);
        if (auto common = CommondirTarget(git_dir)) Folder(*common, pin_below);
        break;
      default:
        out_.read_only.push_back(commondir);
        break;
    }
    const std::string modules = base::path::Join(git_dir, "modules");
    switch (entry_at_(modules)) {
      case Entry::kMissing:
        out_.absent.push_back({modules, true});
        break;
      case Entry::kFolder:
        Modules(modules, pin_below);
        break;
      default:
        out_.read_only.push_back(modules);
        break;
    }
    // Linked worktrees' git folders. New ones may be made (git worktree
    // add): no checkout of the project points at them.
    for (const std::string& w : SubfoldersOf(base::path::Join(git_dir, "worktrees"))) {
      const std::string gitdir = base::path::Join(w, "gitdir");
      if (entry_at_(gitdir) != Entry::kMissing) out_.read_only.push_back(gitdir);
      Folder(w, pin_below);
    }
  }

 private:
  // Whether one more git folder may be guarded, or one more folder looked
  // at in "modules"; past the limit the command is refused, never left with
  // a part unguarded.
  bool Count(const std::string& where, bool module_folder = false) {
    size_t& n = module_folder ? module_folders_ : git_folders_;
    const size_t limit = module_folder ? limits_.module_folders : limits_.git_folders;
    if (++n <= limit) return true;
    if (out_.refused.empty()) {
      out_.refused = fmt::format(
          "sandbox: more than {} {} to protect, up to {}; commands are refused until there are "
          "fewer (remove unused submodules or worktrees)",
          limit, module_folder ? "folders in git's \"modules\" folders" : "git folders", where);
    }
    return false;
  }

  // "modules" stays read-only as a whole, so that no command adds a git
  // folder there or turns a folder into one; the git folders in it are open
  // and guarded in turn.
  void Modules(const std::string& modules, const std::string& pin_below) {
    ReadOnlyTree tree{.path = modules};
    std::vector<std::pair<std::string, int>> pending = {{modules, 0}};
    while (!pending.empty() && out_.refused.empty()) {
      auto [dir, depth] = std::move(pending.back());
      pending.pop_back();
      for (std::string& sub : SubfoldersOf(dir)) {
        if (!Count(sub, true)) break;
        if (EntryAt(base::path::Join(sub, "HEAD")) == Entry::kFile) {
          tree.open.push_back(std::move(sub));
        } else if (depth < kModuleDepth) {
          pending.emplace_back(std::move(sub), depth + 1);
        }
      }
    }
    const std::vector<std::string> open = tree.open;
    out_.trees.push_back(std::move(tree));
    for (const std::string& g : open) Folder(g, pin_below);
  }

  const bool allow_git_config_;
  const EntryAtFn entry_at_;
  std::set<std::string>& seen_;
  RootGuard& out_;
  const GuardLimits limits_;
  size_t git_folders_ = 0;
  size_t module_folders_ = 0;
};

// What is at `p` through `look`, a placeholder in `left` untouched counting
// as missing.
Entry EntryOrLeft(const std::string& p, const LeftPlaceholders* left, const LookAt& look) {
  struct stat st{};
  const int err = look ? look(p, st) : Lstat(p, st);
  const Entry e = EntryOf(err, st);
  return e != Entry::kMissing && IsLeftPlaceholder(left, p, st) ? Entry::kMissing : e;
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
                    const LookAt& look, std::set<std::string>* seen, const GuardLimits& limits) {
  RootGuard out;
  // One look decides both what is there and whether it is a placeholder
  // left so far.
  const auto entry_at = [left, &look](const std::string& p) { return EntryOrLeft(p, left, look); };
  // What exists is read-only; what does not is kept from being created by
  // the look for protected names around each command (name_guard.h), which
  // leaves nothing in its place for git or a listing to see.
  for (std::string_view f : kDangerousFiles) {
    const std::string p = base::path::Join(root, f);
    if (entry_at(p) != Entry::kMissing) out.read_only.push_back(p);
  }
  for (std::string_view d : {kWholeProtectedFolders[0], kWholeProtectedFolders[1],
                             std::string_view(".vscode"), std::string_view(".idea")}) {
    const std::string p = base::path::Join(root, d);
    if (entry_at(p) != Entry::kMissing) out.read_only.push_back(p);
  }

  // An empty ".git" folder is no repository: kept from becoming one, as a
  // missing ".git" is (it may be another process's placeholder, which that
  // process's commands mount read-only and it removes afterwards).
  const std::string dot_git = base::path::Join(root, ".git");
  Entry git_entry = entry_at(dot_git);
  if (git_entry == Entry::kFolder && IsEmptyFolder(dot_git)) git_entry = Entry::kMissing;
  std::set<std::string> own_seen;
  GitGuard git(allow_git_config, entry_at, seen != nullptr ? *seen : own_seen, out, limits);
  switch (git_entry) {
    case Entry::kMissing:
      out.absent.push_back({dot_git, true});
      break;
    case Entry::kFolder:
      out.anchors.push_back(dot_git);
      git.Folder(dot_git, root);
      break;
    case Entry::kFile:
      // A worktree's or submodule's ".git" file names the git folder git
      // opens.
      out.read_only.push_back(dot_git);
      if (auto git_dir = IsGitWorktree(root)) git.Folder(*git_dir, root);
      break;
    default:
      out.read_only.push_back(dot_git);
      break;
  }
  return out;
}

void GuardCheckout(const std::string& folder, bool allow_git_config, const LeftPlaceholders* left,
                   const LookAt& look, std::set<std::string>& seen, RootGuard& out) {
  const auto entry_at = [left, &look](const std::string& p) { return EntryOrLeft(p, left, look); };
  GitGuard git(allow_git_config, entry_at, seen, out);
  const std::string dot_git = base::path::Join(folder, ".git");
  switch (entry_at(dot_git)) {
    case Entry::kFolder:
      // An empty one is no repository.
      if (!IsEmptyFolder(dot_git)) git.Folder(dot_git, folder);
      break;
    case Entry::kFile:
      out.read_only.push_back(dot_git);
      if (auto git_dir = IsGitWorktree(folder)) git.Folder(*git_dir, folder);
      break;
    default:
      break;
  }
}

std::vector<PinnedFile> GitFilesToPin(const std::string& root) {
  return GuardRoot(root, false).pins;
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
