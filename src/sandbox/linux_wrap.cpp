#include "sandbox/linux_wrap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"
#include "base/text.h"
#include "sandbox/command_env.h"
#include "sandbox/exec_helper.h"
#include "sandbox/glob.h"
#include "sandbox/host.h"
#include "sandbox/linux_guard.h"
#include "sandbox/protected_paths.h"
#include "sandbox/user_files.h"

extern char** environ;

namespace zedod::sandbox {

namespace {

namespace fs = std::filesystem;

// Walks a command's planning makes at most while matches keep moving.
constexpr int kPlanAttempts = 4;

// The longest path a mount can be made on: bwrap and the exec helper name
// each mount point by its path, which the kernel takes only below PATH_MAX
// bytes, bwrap's own new root put in front.
constexpr size_t kMountablePath = 4000;

// `p` when a mount can be made on it, else the deepest folder above it that
// can take one: hiding that folder whole hides `p` with it.
std::string Mountable(const std::string& p) {
  if (p.size() <= kMountablePath) return p;
  const size_t slash = p.rfind('/', kMountablePath);
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// The physical path of an existing `p`, empty when it does not exist.
std::string Physical(const std::string& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? "" : real.string();
}

// Physical paths of one plan, each folder resolved once: a path's is its
// folder's with its own name, looked at without following it; a link is
// resolved in full. The same answers as Physical, with one look per path
// instead of one per component of each. Every look without following is
// kept too, so that the plan's later questions about a path (what kind of
// entry, whether a placeholder left so far) need no look of their own.
class PhysicalPaths {
 public:
  std::string Of(const std::string& p) {
    if (p == "/") return p;
    if (p.empty() || p[0] != '/' || p.back() == '/' || p.find("/./") != std::string::npos ||
        p.find("/../") != std::string::npos || p.ends_with("/.") || p.ends_with("/..") ||
        p.find("//") != std::string::npos) {
      return Physical(p);
    }
    if (auto found = known_.find(p); found != known_.end()) return found->second;
    const size_t slash = p.rfind('/');
    const std::string dir = Of(slash == 0 ? "/" : p.substr(0, slash));
    std::string out;
    if (!dir.empty()) {
      out = (dir == "/" ? "" : dir) + p.substr(slash);
      struct stat st{};
      if (Look(out, st) != 0) {
        out.clear();
      } else if (S_ISLNK(st.st_mode)) {
        out = Physical(out);
      }
    }
    known_.emplace(p, out);
    return out;
  }

  // lstat of `p`, once per plan: 0 with `st` filled, else the errno.
  int Look(const std::string& p, struct stat& st) {
    auto [it, fresh] = looks_.try_emplace(p);
    if (fresh) it->second.err = ::lstat(p.c_str(), &it->second.st) == 0 ? 0 : errno;
    st = it->second.st;
    return it->second.err;
  }

 private:
  struct Looked {
    int err = 0;
    struct stat st{};
  };
  std::unordered_map<std::string, std::string> known_;
  std::unordered_map<std::string, Looked> looks_;
};

// One rule of the profile's order: a path (with everything below it) or a
// glob, allowing or denying reads or writes.
struct PathRule {
  bool write = false;  // a write rule, else a read rule
  bool allow = false;
  std::string path;    // non-glob rules
  std::optional<GlobRegex> glob;
  std::vector<std::string> except;  // folders below `path` the rule leaves alone
  bool Matches(const std::string& p) const {
    if (glob) return glob->Matches(p);
    if (!AtOrBelow(p, path)) return false;
    return std::none_of(except.begin(), except.end(),
                        [&](const std::string& e) { return AtOrBelow(p, e); });
  }
  static bool AtOrBelow(const std::string& p, const std::string& top) {
    return p == top || top == "/" ||
           (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/');
  }
};

class RuleList {
 public:
  // Paths are resolved through `physical`, the plan's own.
  RuleList(std::string cwd, const HostPaths& host, PhysicalPaths& physical)
      : cwd_(std::move(cwd)), host_(host), physical_(physical) {}
  RuleList(const RuleList&) = delete;  // globs_ points into rules_
  RuleList& operator=(const RuleList&) = delete;

  // Adds the rule of a settings entry; a glob that cannot be compiled adds
  // nothing (Validate has no rule for globs, and RE2 accepts every
  // translation GlobToRegex makes).
  void Add(std::string_view entry, bool write, bool allow) {
    if (base::TrimSpace(entry).empty()) return;
    PathRule r{.write = write, .allow = allow};
    const std::string form = PreservingSymlinkBoundary(entry);
    if (IsGlobPattern(form)) {
      auto g = GlobRegex::Compile(form);
      if (!g) return;
      r.glob = std::move(*g);
      has_globs_ = true;
    } else {
      r.path = form;
    }
    rules_.push_back(std::move(r));
    set_ready_ = false;
  }

  // Denies writes to the folder `path` and everything below it but the
  // folders `open` (physical paths below it), which keep their verdicts.
  void AddReadOnlyTree(const std::string& path, std::vector<std::string> open) {
    rules_.push_back(
        PathRule{.write = true, .allow = false, .path = path, .except = std::move(open)});
  }

  // Whether reads and writes of `p` are allowed: the last matching rule of
  // each kind decides; reads default to allowed, writes to denied.
  std::pair<bool, bool> Verdict(const std::string& p) const {
    const std::vector<bool> glob_hits = GlobHits(p);
    bool read = true, write = false;
    size_t glob = 0;
    for (const PathRule& r : rules_) {
      if (!(r.glob ? glob_hits[glob++] : r.Matches(p))) continue;
      (r.write ? write : read) = r.allow;
    }
    return {read, write};
  }

  bool AnyGlobMatches(const std::string& p) const {
    const std::vector<bool> hits = GlobHits(p);
    return std::find(hits.begin(), hits.end(), true) != hits.end();
  }
  bool HasGlobs() const { return has_globs_; }
  // Names the glob rules: equal keys, equal matches.
  std::string GlobKey() const {
    std::string key;
    for (const PathRule& r : rules_) {
      if (r.glob) key.append(r.glob->Regex()).push_back('\0');
    }
    return key;
  }
  const std::vector<PathRule>& Rules() const { return rules_; }

  // NormalizePathPreservingSymlinkBoundary, each folder resolved once for
  // the whole plan.
  std::string PreservingSymlinkBoundary(std::string_view entry) {
    std::string n = NormalizePath(entry, cwd_, false, host_);
    if (n.empty() || IsGlobPattern(entry)) return n;
    const std::string real = physical_.Of(n);
    if (real.empty()) return n;
    std::string r = NormalizeDarwinPath(base::path::Clean(real), host_.platform);
    return SymlinkResolutionExpandsBoundary(n, r, host_.platform) ? n : r;
  }

 private:
  // Whether each glob rule, in order, matches `p`: all in one pass of their
  // set where it can answer, else one by one.
  std::vector<bool> GlobHits(const std::string& p) const {
    if (!set_ready_) {
      globs_.clear();
      for (const PathRule& r : rules_) {
        if (r.glob) globs_.push_back(&*r.glob);
      }
      set_.reset();
      if (!globs_.empty()) {
        if (auto set = GlobSet::Compile(globs_)) set_ = std::move(*set);
      }
      set_ready_ = true;
    }
    std::vector<bool> hits(globs_.size(), false);
    if (globs_.empty()) return hits;
    std::vector<int> matched;
    if (set_ && set_->Match(p, matched)) {
      for (int i : matched) hits[static_cast<size_t>(i)] = true;
      return hits;
    }
    for (size_t i = 0; i < globs_.size(); ++i) hits[i] = globs_[i]->Matches(p);
    return hits;
  }

  std::string cwd_;
  HostPaths host_;
  PhysicalPaths& physical_;
  std::vector<PathRule> rules_;
  bool has_globs_ = false;
  // The glob rules and their set, made on first use after the last Add.
  mutable bool set_ready_ = false;
  mutable std::vector<const GlobRegex*> globs_;
  mutable std::optional<GlobSet> set_;
};

// Where a glob rule starts: the folder before its first name with a
// wildcard, as named and as it is physically, and the pattern after it.
struct GlobStartPoint {
  std::string named, real, rest;
};

// Folders no glob may have walked whole: the system's own trees.
constexpr std::array<std::string_view, 3> kUnwalkedTrees = {"/proc", "/sys", "/dev"};

// Where the glob `entry` starts; nullopt for no glob, or for a folder that
// is not there (nothing to hide yet). A glob that would have the whole
// system, or one of its kernel trees, walked fails, naming the entry.
base::Result<std::optional<GlobStartPoint>> GlobStart(const std::string& entry,
                                                      const std::string& cwd, const HostPaths& host,
                                                      PhysicalPaths& physical) {
  if (base::TrimSpace(entry).empty() || !IsGlobPattern(entry)) return std::nullopt;
  const std::string n = NormalizePath(entry, cwd, false, host);
  const size_t slash = n.rfind('/', n.find_first_of("*?["));
  if (slash == std::string::npos) return std::nullopt;
  const std::string named = slash == 0 ? "/" : n.substr(0, slash);
  const std::string real = named == "/" ? named : physical.Of(named);
  if (real.empty()) return std::nullopt;
  const bool kernel = std::any_of(kUnwalkedTrees.begin(), kUnwalkedTrees.end(), [&](auto t) {
    return real == t || real.starts_with(std::string(t) + "/");
  });
  if (real == "/" || kernel) {
    return base::Fail(base::Errorf(
        "sandbox: the denyRead entry \"{}\" cannot be enforced: it would have {} searched "
        "whole; start the pattern in the folder that holds what it hides",
        entry, real));
  }
  struct stat st{};
  if (physical.Look(real, st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return GlobStartPoint{.named = named, .real = real, .rest = n.substr(slash)};
}

// The glob entries of `deny_read`, quoted, for an error.
std::string DenyReadGlobs(const std::vector<std::string>& deny_read) {
  std::string out;
  for (const std::string& e : deny_read) {
    if (!IsGlobPattern(e)) continue;
    if (!out.empty()) out += ", ";
    out += "\"" + e + "\"";
  }
  return out;
}

// A folder this user owns that is no symbolic link: the only kind of shared
// default write path worth binding (another user may plant a link there).
bool OwnRealFolder(const std::string& p, uint32_t uid) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

size_t Depth(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

// Files under the program's own folder that hold secrets: login tokens,
// credentials and the MCP servers' tokens, plugin credentials included.
bool LooksSecret(const std::string& name) {
  const std::string lower = base::ToLowerASCII(name);
  for (const char* part : {"auth", "credential", "token", "secret"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

// Every entry below `root` named like a secret, at any depth, as `index`
// knows the tree (kept between commands, so that a large folder is listed
// once per change). No limit leaves one out: a tree too large is an error.
base::Result<std::vector<std::string>> FindSecrets(const std::string& root, TreeIndex& index) {
  auto found = index.Refresh({root}, "secrets", [](const std::string& p) {
    return LooksSecret(base::path::Base(p));
  });
  if (!found) return base::Fail(found.error());
  std::vector<std::string> out;
  out.reserve(found->size());
  for (IndexedMatch& m : *found) out.push_back(Mountable(m.path));
  return out;
}

// A match of the walk as it is now: the physical path to hide and the
// identity of the folder holding it, which the exec helper checks again
// after the mounts are made. `real` is empty for a dangling link (nothing to
// show).
struct ResolvedMatch {
  std::string named, real;
  uint64_t parent_dev = 0, parent_ino = 0;
  uint64_t entry_dev = 0, entry_ino = 0;  // of `real`
  bool dir = false;                       // `real` is a folder
  bool whole = false;                     // a folder hidden whole, whatever the rules say
};

// Resolves `m` against the tree as it is now; nullopt when the walk's view no
// longer holds (the folder under its path is not the one listed, or the entry
// is gone): a rename moved it between the walk and now, and hiding what the
// path names now would leave the moved entry readable. An entry the walk saw
// as no link needs no look: the walk has just found every folder on its way
// as it was listed (none is a link below `root`), so its physical path is
// that of the root with the rest of its path (`real_root`), and the exec
// helper checks the folder's and the entry's identity again at mount time.
std::optional<ResolvedMatch> ResolveWalked(const IndexedMatch& m, const std::string& root,
                                           const std::string& real_root) {
  if (m.type != 0 && m.type != S_IFLNK && !real_root.empty() && m.path.size() > root.size() &&
      m.path.starts_with(root) && (root == "/" || m.path[root.size()] == '/')) {
    return ResolvedMatch{
        .named = m.path,
        .real = (real_root == "/" ? "" : real_root) + m.path.substr(root == "/" ? 0 : root.size()),
        .parent_dev = m.parent_dev,
        .parent_ino = m.parent_ino,
        .entry_dev = m.entry_dev,
        .entry_ino = m.entry_ino,
        .dir = m.type == S_IFDIR,
        .whole = m.whole};
  }
  const std::string real_dir = Physical(base::path::Dir(m.path));
  struct stat dir {
  }, entry{};
  if (real_dir.empty() || ::stat(real_dir.c_str(), &dir) != 0 || dir.st_dev != m.parent_dev ||
      dir.st_ino != m.parent_ino) {
    return std::nullopt;
  }
  ResolvedMatch out{.named = m.path,
                    .real = base::path::Join(real_dir, base::path::Base(m.path)),
                    .parent_dev = m.parent_dev,
                    .parent_ino = m.parent_ino,
                    .whole = m.whole};
  if (::lstat(out.real.c_str(), &entry) != 0) return std::nullopt;
  if (S_ISLNK(entry.st_mode)) {
    // A link named like a secret: its target is hidden, in its own folder.
    out.real = Physical(out.real);
    struct stat target_dir{};
    if (out.real.empty() || ::stat(base::path::Dir(out.real).c_str(), &target_dir) != 0 ||
        ::lstat(out.real.c_str(), &entry) != 0) {
      out.real.clear();
      return out;
    }
    out.parent_dev = target_dir.st_dev;
    out.parent_ino = target_dir.st_ino;
  }
  out.entry_dev = entry.st_dev;
  out.entry_ino = entry.st_ino;
  out.dir = S_ISDIR(entry.st_mode);
  return out;
}

// Walks the glob roots (through `index` when given) and resolves every match
// against the tree as it is then. A match that moved in between starts the
// walk again; a tree that keeps moving is an error, never a plan that misses
// a match.
base::Result<std::vector<ResolvedMatch>> WalkMatches(const std::vector<std::string>& roots,
                                                     const RuleList& rules, TreeIndex* index,
                                                     PhysicalPaths& physical) {
  TreeIndex own;
  TreeIndex& walk = index != nullptr ? *index : own;
  std::vector<std::string> real_roots;
  for (const std::string& r : roots) real_roots.push_back(physical.Of(r));
  for (int attempt = 0; attempt < kPlanAttempts; ++attempt) {
    // Every ".git" too: the checkouts below the roots.
    auto found = walk.Refresh(roots, rules.GlobKey() + ".git", [&](const std::string& p) {
      return base::path::Base(p) == ".git" || rules.AnyGlobMatches(p);
    });
    if (!found) return base::Fail(found.error());
    std::vector<ResolvedMatch> out;
    bool moved = false;
    for (const IndexedMatch& m : *found) {
      // The root the match was found below: the longest that holds it.
      size_t at = roots.size();
      for (size_t i = 0; i < roots.size(); ++i) {
        const std::string& r = roots[i];
        if ((r == "/" ||
             (m.path.starts_with(r) && m.path.size() > r.size() && m.path[r.size()] == '/')) &&
            (at == roots.size() || r.size() > roots[at].size())) {
          at = i;
        }
      }
      auto r = at == roots.size() ? ResolveWalked(m, "", "")
                                  : ResolveWalked(m, roots[at], real_roots[at]);
      if (!r) {
        moved = true;
        break;
      }
      out.push_back(std::move(*r));
    }
    if (!moved) return out;
  }
  return base::Fail(base::Errorf(
      "sandbox: the files below {} kept changing while protected files were looked for; run "
      "the command again",
      roots.front()));
}

using PlannedMounts = std::map<std::pair<size_t, std::string>, Mount::Kind>;
// Mount kinds by path, looked up by any part of a path.
using KindsByPath = std::map<std::string, Mount::Kind, std::less<>>;

// Calls `f` with each folder strictly above the clean absolute path `p`,
// "/" first, as views into `p`: a tree's many matches cost no copy of each
// of their folders.
template <typename F>
void ForEachFolderAbove(std::string_view p, F&& f) {
  if (p.size() <= 1) return;
  for (size_t slash = p.find('/'); slash != std::string_view::npos && slash + 1 < p.size();
       slash = p.find('/', slash + 1)) {
    f(slash == 0 ? std::string_view("/") : p.substr(0, slash));
  }
}

// The kind of the planned mount nearest above `p` (itself excluded), and its
// path; nullopt when none is planned above it.
std::optional<std::pair<std::string, Mount::Kind>> Enclosing(const KindsByPath& by_path,
                                                             const std::string& p) {
  KindsByPath::const_iterator nearest = by_path.end();
  ForEachFolderAbove(p, [&](std::string_view a) {
    if (auto found = by_path.find(a); found != by_path.end()) nearest = found;
  });
  if (nearest == by_path.end()) return std::nullopt;
  return *nearest;
}

// Whether `name` is a `.env` file's name: ".env" or ".env.<anything>".
bool IsEnvFileName(std::string_view name) {
  return name == ".env" || (name.starts_with(".env.") && name.size() > 5);
}

// Adds a read-only placeholder for each absent protected path that a
// command could create (its folder is writable), then makes every folder
// between a protected mount and the writable mount around it a mount point
// of its own, so that no rename of a parent can carry a protected path away
// (renaming a mount point fails with EBUSY). Paths in `found_anywhere` need
// no such folders: they are hidden by their name at any depth, so the next
// command's walk finds them wherever a rename put them.
void AddPlaceholdersAndAnchors(const std::vector<AbsentPath>& absent, const RuleList& rules,
                               const std::set<std::string>& found_anywhere, PlannedMounts& planned,
                               std::set<std::string>& keep, PhysicalPaths& physical,
                               const LeftPlaceholders* left) {
  for (const AbsentPath& a : absent) {
    const std::string parent = base::path::Dir(a.path);
    if (physical.Of(parent) != parent) continue;
    // There after all: only a placeholder left so far, or an empty folder
    // (a ".git" no repository has filled) becomes one.
    const std::string real = physical.Of(a.path);
    struct stat st{};
    const bool left_here =
        !real.empty() && physical.Look(a.path, st) == 0 && IsLeftPlaceholder(left, a.path, st);
    std::error_code ec;
    if (!real.empty() && !left_here &&
        !(a.folder && real == a.path && fs::is_empty(real, ec) && !ec)) {
      continue;
    }
    if (rules.Verdict(parent) != std::make_pair(true, true)) continue;
    planned[{Depth(a.path), a.path}] =
        a.folder ? Mount::Kind::kPlaceholderFolder : Mount::Kind::kPlaceholderFile;
    keep.insert(a.path);
  }
  KindsByPath by_path;
  for (const auto& [key, kind] : planned) by_path[key.second] = kind;
  std::vector<std::string> anchors;
  for (const auto& [path, kind] : by_path) {
    if (kind == Mount::Kind::kWritable || found_anywhere.contains(path)) continue;
    auto outer = Enclosing(by_path, path);
    if (!outer || outer->second != Mount::Kind::kWritable) continue;
    for (std::string& d : FoldersBetween(outer->first, path)) anchors.push_back(std::move(d));
  }
  for (std::string& d : anchors) {
    planned.try_emplace({Depth(d), d}, Mount::Kind::kWritable);
    keep.insert(std::move(d));
  }
}

// The mount points of the mount table `text` (/proc/self/mountinfo): each
// line's fifth field with its octal escapes undone.
std::vector<std::string> ParseMountPoints(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::string_view escaped = line.substr(at, line.find(' ', at) - at);
    std::string point;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size()) {
        const std::string_view digits = escaped.substr(i + 1, 3);
        if (std::all_of(digits.begin(), digits.end(),
                        [](char c) { return c >= '0' && c <= '7'; })) {
          point.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                            (digits[2] - '0')));
          i += 3;
          continue;
        }
      }
      point.push_back(escaped[i]);
    }
    out.push_back(std::move(point));
  }
  return out;
}

// The mount points of this process's mount table, read again only when it
// changed: the kernel marks an open mountinfo file at each change of the
// table, and a poll sees (and clears) the mark. The mark is cleared before
// the table is read, so a change while it is read is seen next time.
class MountPointCache {
 public:
  ~MountPointCache() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      pollfd p{fd_, POLLPRI, 0};
      if (::poll(&p, 1, 0) == 0) return points_;
      ::close(fd_);
    }
    // A newly opened file holds no mark.
    fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return {};
    std::string text;
    char buf[16384];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd_);
        fd_ = -1;
        return {};
      }
      text.append(buf, static_cast<size_t>(n));
    }
    points_ = ParseMountPoints(text);
    return points_;
  }

 private:
  std::mutex mu_;  // guards fd_, points_
  int fd_ = -1;
  std::vector<std::string> points_;
};

std::vector<std::string> HostMountPoints() {
  static MountPointCache cache;
  return cache.Get();
}

// Whether the exec helper can make every mount of `plan`, in its order,
// just as bwrap would: no mount lies below a hidden entry or a placeholder
// (bwrap makes such a mount point inside the empty folder, from a source the
// helper no longer sees there), and no mount of the host lies below a
// writable bind (bwrap's writable bind keeps what the host mounted
// read-only below it; the helper's is writable throughout).
bool HelperCanMountAll(const MountPlan& plan) {
  const auto below = [](const std::string& p, const std::string& top) {
    return p.size() > top.size() && p.starts_with(top) && (top == "/" || p[top.size()] == '/');
  };
  std::vector<const std::string*> writable;
  std::set<std::string_view> covering;
  for (const Mount& m : plan.mounts) {
    if (m.kind == Mount::Kind::kWritable) {
      writable.push_back(&m.path);
    } else if (m.kind != Mount::Kind::kReadOnly) {
      covering.insert(m.path);
    }
  }
  // Each folder above each mount, looked up among the covering ones.
  for (const Mount& m : plan.mounts) {
    const std::string_view p = m.path;
    for (size_t slash = p.rfind('/'); slash != std::string_view::npos && p != "/";
         slash = slash == 0 ? std::string_view::npos : p.rfind('/', slash - 1)) {
      if (covering.contains(slash == 0 ? std::string_view("/") : p.substr(0, slash))) return false;
    }
  }
  if (writable.empty()) return true;
  for (const std::string& point : HostMountPoints()) {
    for (const std::string* w : writable) {
      if (below(point, *w)) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> SandboxedEnvironment(const std::optional<ProxyPorts>& ports,
                                              const HostPaths& host) {
  // One entry per name, the later value winning, so no C library's choice
  // between duplicates matters.
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  for (std::string& v : GenerateProxyEnvVars(ports, host)) all.push_back(std::move(v));
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) last[all[i].substr(0, all[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (last[all[i].substr(0, all[i].find('='))] == i) out.push_back(std::move(all[i]));
  }
  return out;
}

std::string NoProxyWithoutAllowed(std::string_view no_proxy,
                                  const std::vector<std::string>& allowed) {
  const auto covers = [&](std::string_view entry) {
    const std::optional<IpPrefix> net =
        entry.find('/') != std::string_view::npos ? ParseIPPrefix(entry) : std::nullopt;
    for (const std::string& a : allowed) {
      const std::string host = CanonicalizeHost(a);
      if (net) {
        auto ip = ParseIPLiteral(host);
        if (ip && net->Contains(*ip)) return true;
      } else if (entry.starts_with('.')) {
        if (host.ends_with(entry) || host == entry.substr(1)) return true;
      } else if (host == CanonicalizeHost(entry)) {
        return true;
      }
    }
    return false;
  };
  std::string out;
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    const std::string_view entry = no_proxy.substr(start, comma - start);
    start = comma + 1;
    if (entry.empty() || covers(entry)) continue;
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

base::Result<MountPlan> PlanLinuxMounts(const std::string& cwd, const Config& config,
                                        const std::vector<std::string>& protected_dirs,
                                        const HostPaths& host, TreeIndex* index,
                                        const LeftPlaceholders* left, TreeIndex* secrets_index) {
  const FilesystemConfig& f = config.filesystem;
  PhysicalPaths physical;
  RuleList rules(cwd, host, physical);
  // Reads, in the profile's order. A denyRead glob hides what it matches
  // wherever it points: the folder it starts in is walked too, by its
  // physical path, which the glob is also given in.
  std::vector<std::string> glob_roots;
  for (const std::string& e : f.deny_read) {
    rules.Add(e, false, false);
    auto start = GlobStart(e, cwd, host, physical);
    if (!start) return base::Fail(start.error());
    if (!*start) continue;
    if ((*start)->named != (*start)->real) {
      rules.Add((*start)->real + (*start)->rest, false, false);
    }
    glob_roots.push_back((*start)->real);
  }
  for (const std::string& e : f.allow_read) rules.Add(e, false, true);
  for (std::string_view env : kEnvFilePatterns) {
    rules.Add(env, false, false);
    rules.Add("**/" + std::string(env), false, false);
  }
  // Writes. Shared default folders count only when they are our own real
  // folders; the devices come from bwrap's own /dev.
  for (const std::string& p : GetDefaultWritePaths(host)) {
    if (p.starts_with("/dev/")) continue;
    if (p != GetSandboxTempDir(host) && !OwnRealFolder(p, host.uid)) continue;
    rules.Add(p, true, true);
  }
  std::vector<std::string> writable_roots;
  for (const std::string& e : f.allow_write) {
    const std::string form = rules.PreservingSymlinkBoundary(e);
    // A writable bind through a symbolic link would open its target.
    if (!IsGlobPattern(form) && physical.Of(form) != form) continue;
    rules.Add(e, true, true);
    if (!IsGlobPattern(form)) writable_roots.push_back(form);
  }
  for (const std::string& e : f.deny_write) rules.Add(e, true, false);
  // The roots as NormalizePath resolves them, through the plan's own looks.
  const auto normalized = [&](std::string_view entry) {
    const std::string n = NormalizePath(entry, cwd, false, host);
    const std::string real = n.empty() ? n : physical.Of(n);
    return real.empty() ? n : NormalizeDarwinPath(real, host.platform);
  };
  std::vector<std::string> deny_roots = {normalized(cwd)};
  for (const std::string& e : f.allow_write) deny_roots.push_back(normalized(e));
  BareGitEntries cwd_bare;
  for (const std::string& p :
       MandatoryDenyWritePathsOfRoots(deny_roots, f.allow_git_config, host, &cwd_bare)) {
    rules.Add(p, true, false);
  }
  for (const std::string& p : GetMandatoryDenyWritePatterns(f.allow_git_config)) {
    rules.Add(p, true, false);
  }
  // The settings folders are read-only as a whole at every depth, as in a
  // root: a later start of this program there obeys all they hold.
  for (std::string_view d : kWholeProtectedFolders) rules.Add("**/" + std::string(d), true, false);
  for (const std::string& p : protected_dirs) rules.Add(p, true, false);
  // Below every writable root (the working folder, the writable entries and
  // the home folder), what mounts need to protect as the rules above mean.
  std::vector<std::string> guard_roots = {physical.Of(base::path::Clean(cwd))};
  guard_roots.insert(guard_roots.end(), writable_roots.begin(), writable_roots.end());
  if (!host.home.empty()) guard_roots.push_back(physical.Of(base::path::Clean(host.home)));
  std::set<std::string> keep;  // mount points that must stay, even when redundant
  std::vector<AbsentPath> absent;
  std::set<std::string> guarded;
  std::set<std::string> git_seen;         // git folders guarded so far
  std::vector<std::string> open_folders;  // inside read-only trees
  const LookAt look = [&physical](const std::string& p, struct stat& st) {
    return physical.Look(p, st);
  };
  const auto add_guard = [&](RootGuard& g) -> base::Status {
    if (!g.refused.empty()) return base::Fail(base::Error(g.refused));
    for (const std::string& p : g.read_only) rules.Add(p, true, false);
    for (ReadOnlyTree& t : g.trees) {
      // Each open folder is a mount of its own below the read-only one.
      open_folders.insert(open_folders.end(), t.open.begin(), t.open.end());
      rules.AddReadOnlyTree(t.path, std::move(t.open));
    }
    for (std::string& p : g.anchors) keep.insert(std::move(p));
    for (AbsentPath& a : g.absent) absent.push_back(std::move(a));
    return {};
  };
  // The folders a command may write into, where protected names are looked
  // for around it (name_guard.h).
  std::vector<std::string> name_roots;
  for (const std::string& root : guard_roots) {
    if (root.empty() || !guarded.insert(root).second) continue;
    if (rules.Verdict(root) != std::make_pair(true, true)) continue;
    name_roots.push_back(root);
    RootGuard g = GuardRoot(root, f.allow_git_config, left, look, &git_seen);
    if (auto st = add_guard(g); !st) return base::Fail(st.error());
  }
  // The user's start-up files, git's files outside the repository and the
  // hooks folders git's configuration names.
  {
    std::vector<std::string> checkouts;
    for (const std::string& r : guard_roots) {
      if (!r.empty() && std::find(checkouts.begin(), checkouts.end(), r) == checkouts.end()) {
        checkouts.push_back(r);
      }
    }
    UserFileGuard user = GuardUserFiles(host, checkouts);
    if (!user.refused.empty()) return base::Fail(base::Error(user.refused));
    for (const std::string& p : user.read_only) rules.Add(p, true, false);
    for (AbsentPath& a : user.absent) absent.push_back(std::move(a));
  }
  // The program's own data folders, whatever the settings say, but for
  // what this session's commands must read there.
  if (!host.home.empty()) {
    for (std::string_view d : kDataFolders) rules.Add(base::path::Join(host.home, d), false, false);
    for (const std::string& p : f.session_readable) rules.Add(p, false, true);
  }
  // The program's own secrets, whatever the settings say.
  if (!host.home.empty()) {
    TreeIndex own;
    auto secrets =
        FindSecrets(base::path::Join(host.home, ".zedod"), secrets_index ? *secrets_index : own);
    if (!secrets) return base::Fail(secrets.error());
    for (const std::string& s : *secrets) rules.Add(s, false, false);
  }

  std::vector<std::string> roots_walked;
  std::vector<ResolvedMatch> walked;
  if (rules.HasGlobs()) {
    roots_walked = {base::path::Clean(cwd)};
    std::vector<std::string> candidates = writable_roots;
    candidates.insert(candidates.end(), glob_roots.begin(), glob_roots.end());
    // A root at or below another (allowWrite "." is the working folder
    // itself) would only be walked twice.
    const auto at_or_below = [](const std::string& p, const std::string& r) {
      return p == r || p.starts_with(r == "/" ? r : r + "/");
    };
    for (const std::string& w : candidates) {
      if (std::any_of(roots_walked.begin(), roots_walked.end(),
                      [&](const std::string& r) { return at_or_below(w, r); })) {
        continue;
      }
      std::erase_if(roots_walked, [&](const std::string& r) { return at_or_below(r, w); });
      roots_walked.push_back(w);
    }
    auto found = WalkMatches(roots_walked, rules, index, physical);
    if (!found) {
      if (glob_roots.empty()) return base::Fail(found.error());
      return base::Fail(base::Wrap(
          found.error(), fmt::format("sandbox: the denyRead entries {} cannot be enforced",
                                     DenyReadGlobs(f.deny_read))));
    }
    walked = std::move(*found);
  }
  // The checkouts the walk found below the roots (submodules, nested
  // worktrees and repositories): their ".git" and the git folders it leads
  // to, guarded as a root's are.
  size_t checkouts = 0;
  for (const ResolvedMatch& m : walked) {
    if (m.real.empty() || base::path::Base(m.real) != ".git") continue;
    // A root's own is guarded with the root.
    if (guarded.contains(base::path::Dir(m.real))) continue;
    if (rules.Verdict(m.real) != std::make_pair(true, true)) continue;
    if (++checkouts > kGitFolderLimit) {
      return base::Fail(base::Errorf(
          "sandbox: more than {} git checkouts below {}: the sandbox protects at most that many; "
          "commands are refused until there are fewer",
          kGitFolderLimit, roots_walked.front()));
    }
    RootGuard g;
    GuardCheckout(base::path::Dir(m.real), f.allow_git_config, left, look, git_seen, g);
    if (auto st = add_guard(g); !st) return base::Fail(st.error());
  }
  // Mount points: each existing rule path and each glob match found by the
  // walk.
  std::vector<std::string> points(keep.begin(), keep.end());
  points.insert(points.end(), open_folders.begin(), open_folders.end());
  for (const PathRule& r : rules.Rules()) {
    if (!r.glob && !r.path.empty() && !r.path.starts_with("/dev/") && r.path != "/dev") {
      points.push_back(r.path);
    }
  }
  // Each point with its physical path: a walked match as it was resolved
  // against the walk, any other as it is now.
  struct Point {
    std::string named, real;
    const ResolvedMatch* walked = nullptr;  // whether a folder is known from the walk
  };
  std::vector<Point> resolved;
  for (std::string& p : points) {
    std::string real = physical.Of(p);
    resolved.push_back({std::move(p), std::move(real)});
  }
  std::map<std::string, const ResolvedMatch*> walked_at;  // physical path → its match
  for (const ResolvedMatch& m : walked) {
    if (!m.real.empty()) walked_at[m.real] = &m;
    resolved.push_back({m.named, m.real, &m});
  }

  // Each point's own verdict; physical paths, deduplicated, shallow first.
  std::map<std::pair<size_t, std::string>, Mount::Kind> planned;
  // Folders hidden whole for what the walk found in them or of them: the
  // next walk finds them again wherever a rename puts them, and a rename
  // carries the mount that hides them along.
  std::set<std::string> walk_hidden;
  for (const auto& [named, real, walked_match] : resolved) {
    if (real.empty() || real.starts_with("/proc") || real == "/dev" || real.starts_with("/dev/")) {
      continue;
    }
    auto [read, write] = rules.Verdict(named);
    if (real != named) {
      // A link's target takes the stricter of both verdicts.
      auto [read2, write2] = rules.Verdict(real);
      read = read && read2;
      write = write && write2;
    }
    // A physical path holds no link, so the plan's look at it is as good as
    // one that follows.
    struct stat st{};
    const bool dir = walked_match != nullptr ? walked_match->dir
                                             : physical.Look(real, st) == 0 && S_ISDIR(st.st_mode);
    Mount::Kind kind = !read    ? (dir ? Mount::Kind::kHiddenFolder : Mount::Kind::kHiddenFile)
                       : write ? Mount::Kind::kWritable
                               : Mount::Kind::kReadOnly;
    if (walked_match != nullptr && walked_match->whole) kind = Mount::Kind::kHiddenFolder;
    // A path too long to mount on: the folder above that can take a mount is
    // hidden whole (a read-only or writable bind there would show `real`).
    const std::string at = Mountable(real);
    if (at != real) kind = Mount::Kind::kHiddenFolder;
    if (walked_match != nullptr && (at != real || walked_match->whole)) walk_hidden.insert(at);
    // A folder a glob entry makes writable.
    if (walked_match != nullptr && dir && kind == Mount::Kind::kWritable &&
        rules.AnyGlobMatches(named)) {
      name_roots.push_back(at);
    }
    auto key = std::make_pair(Depth(at), at);
    auto found = planned.find(key);
    // Two names of one place: the stricter verdict holds.
    if (found == planned.end() || static_cast<int>(kind) > static_cast<int>(found->second)) {
      planned[key] = kind;
    }
  }
  // `.env` files found by the walk and named by no rule of their own.
  std::set<std::string> found_anywhere;
  for (const ResolvedMatch& m : walked) {
    if (!m.real.empty() && IsEnvFileName(base::path::Base(m.real))) found_anywhere.insert(m.real);
  }
  for (size_t i = 0; i < points.size(); ++i) found_anywhere.erase(resolved[i].real);  // literal
  found_anywhere.merge(walk_hidden);
  AddPlaceholdersAndAnchors(absent, rules, found_anywhere, planned, keep, physical, left);
  // Drop a mount that repeats what its nearest planned ancestor gives.
  // Looked up by the folders above each path, so that a tree with many
  // matches costs no comparison of every mount with every other.
  MountPlan plan;
  plan.bare_missing = std::move(cwd_bare.missing);
  plan.name_roots = std::move(name_roots);
  std::vector<Mount>& out = plan.mounts;
  KindsByPath emitted;
  for (const auto& [key, kind] : planned) {
    Mount::Kind inherited = Mount::Kind::kReadOnly;
    bool hidden_above = false;
    ForEachFolderAbove(key.second, [&](std::string_view a) {  // shallow first: the deepest wins
      auto found = emitted.find(a);
      if (found == emitted.end()) return;
      inherited = found->second;
      if (inherited != Mount::Kind::kWritable && inherited != Mount::Kind::kReadOnly) {
        hidden_above = true;
      }
    });
    if (kind == inherited && !hidden_above && !keep.contains(key.second)) continue;
    // Below a hidden folder (or a placeholder) nothing can be seen unless
    // something is mounted back in between: a hidden entry there needs no
    // mount, and a mount on a path that is not there would only fail.
    const bool hidden_kind = kind == Mount::Kind::kHiddenFile || kind == Mount::Kind::kHiddenFolder;
    if (hidden_kind && inherited != Mount::Kind::kWritable && inherited != Mount::Kind::kReadOnly) {
      continue;
    }
    out.push_back({kind, key.second});
    emitted[key.second] = kind;
  }
  // Views into the paths of `out`, which stays as it is from here on.
  std::unordered_set<std::string_view> with_mounts_below;
  for (const Mount& m : out) {
    ForEachFolderAbove(m.path, [&](std::string_view a) { with_mounts_below.insert(a); });
  }
  // The folder of each hidden mount and the entry itself as the walk found
  // them, else as they are now. The helper mounts what has no mount below it
  // (bwrap's mounts all come first) and whose entry it can know by identity,
  // when zedod runs as root: inside the user namespace bwrap makes for an
  // ordinary user the kernel refuses the helper's mounts (EPERM), so there
  // bwrap makes them all.
  const bool helper_mounts = ::geteuid() == 0;
  for (const Mount& m : out) {
    if (m.kind != Mount::Kind::kHiddenFile && m.kind != Mount::Kind::kHiddenFolder) continue;
    MountCheck c{.folder = m.kind == Mount::Kind::kHiddenFolder, .path = m.path};
    struct stat entry{};
    bool known = false;
    if (auto w = walked_at.find(m.path); w != walked_at.end()) {
      c.parent_dev = w->second->parent_dev;
      c.parent_ino = w->second->parent_ino;
      c.entry_dev = w->second->entry_dev;
      c.entry_ino = w->second->entry_ino;
      known = true;
    } else {
      // Physical paths: the plan's looks serve.
      struct stat st{};
      if (physical.Look(base::path::Dir(m.path), st) != 0) continue;  // gone: nothing to show
      c.parent_dev = st.st_dev;
      c.parent_ino = st.st_ino;
      if (physical.Look(m.path, entry) == 0 && !S_ISLNK(entry.st_mode)) {
        c.entry_dev = entry.st_dev;
        c.entry_ino = entry.st_ino;
        known = true;
      }
    }
    c.by_helper = helper_mounts && known && !with_mounts_below.contains(m.path);
    plan.checks.push_back(std::move(c));
  }
  return plan;
}

base::Result<WrappedCommand> WrapCommandLinux(const base::Context& ctx, const std::string& command,
                                              const std::string& cwd,
                                              const std::optional<ProxyPorts>& ports,
                                              const ProxySockets& sockets, const Config& config,
                                              const HostPaths& host,
                                              const LinuxLauncher& launcher,
                                              TreeIndex* index, const LeftPlaceholders* left,
                                              TreeIndex* secrets) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto tmp = EnsureSandboxTempDir(host);
  if (!tmp) return base::Fail(tmp.error());

  std::vector<RelaySpec> relays;
  std::vector<std::string> socket_dirs;
  if (ports) {
    if (ports->http > 0 && !sockets.http.empty()) relays.push_back({ports->http, sockets.http});
    if (ports->socks > 0 && !sockets.socks.empty()) relays.push_back({ports->socks, sockets.socks});
  }
  // The sockets' folders stay read-only inside, so a command cannot put a
  // link to another socket where the relay connects.
  for (const RelaySpec& r : relays) socket_dirs.push_back(base::path::Dir(r.socket_path));
  const bool own_network = LimitsNetwork(config) || !relays.empty();

  auto plan = PlanLinuxMounts(cwd, config, socket_dirs, host, index, left, secrets);
  if (!plan) return base::Fail(plan.error());
  // Under root the helper makes the mounts, each with a few calls, where
  // bwrap reads the whole mount table again for each. Every hidden entry is
  // then found by identity: one the plan could not know fails the command.
  const bool helper_mounts_all = ::geteuid() == 0 && HelperCanMountAll(*plan);
  std::set<std::string> by_helper;
  for (MountCheck& c : plan->checks) {
    if (helper_mounts_all) c.by_helper = true;
    if (c.by_helper) by_helper.insert(c.path);
  }

  WrappedCommand out;
  out.program = launcher.bwrap;
  auto& a = out.args;
  // Whoever runs this, the command gets no capability (bwrap started by root
  // would pass on all of them) and cannot gain any (bwrap sets
  // no-new-privileges). The helper keeps the right to mount (and to reach
  // any folder) for the mounts it makes, and the right to empty the
  // bounding set (which bwrap started by root leaves whole), and gives up
  // every capability before anything else runs. The helper is the
  // sandbox's first process (bwrap's own would stay outside the command's
  // filter within its reach).
  a = {"--die-with-parent", "--new-session", "--unshare-pid", "--as-pid-1",
       "--cap-drop",        "ALL",           "--cap-add",     "CAP_SETPCAP"};
  if (!by_helper.empty() || helper_mounts_all) {
    a.insert(a.end(), {"--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_DAC_OVERRIDE"});
  }
  if (own_network) a.push_back("--unshare-net");
  a.insert(a.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  std::vector<HelperMount> helper_mounts;
  // A fresh /proc lets its owner write the kernel's settings; root keeps
  // owning them without capabilities.
  for (std::string_view p : kReadOnlyProcEntries) {
    const std::string path = "/proc/" + std::string(p);
    if (helper_mounts_all) {
      helper_mounts.push_back({"--ro-bind-try", path});
    } else {
      a.insert(a.end(), {"--ro-bind-try", path, path});
    }
  }
  for (const Mount& m : plan->mounts) {
    if (by_helper.contains(m.path)) continue;
    const bool placeholder =
        m.kind == Mount::Kind::kPlaceholderFile || m.kind == Mount::Kind::kPlaceholderFolder;
    if (placeholder) out.placeholders.push_back(m.path);
    if (helper_mounts_all) {
      switch (m.kind) {
        case Mount::Kind::kWritable:
          helper_mounts.push_back({"--bind", m.path});
          break;
        case Mount::Kind::kReadOnly:
          helper_mounts.push_back({"--ro-bind", m.path});
          break;
        case Mount::Kind::kPlaceholderFile:
          helper_mounts.push_back({"--placeholder-file", m.path});
          break;
        case Mount::Kind::kPlaceholderFolder:
          helper_mounts.push_back({"--placeholder-dir", m.path});
          break;
        case Mount::Kind::kHiddenFile:
        case Mount::Kind::kHiddenFolder:
          break;  // each has its check, made by the helper
      }
      continue;
    }
    switch (m.kind) {
      case Mount::Kind::kWritable: a.insert(a.end(), {"--bind", m.path, m.path}); break;
      case Mount::Kind::kReadOnly: a.insert(a.end(), {"--ro-bind", m.path, m.path}); break;
      case Mount::Kind::kHiddenFile: a.insert(a.end(), {"--ro-bind", "/dev/null", m.path}); break;
      case Mount::Kind::kHiddenFolder: a.insert(a.end(), {"--tmpfs", m.path}); break;
      case Mount::Kind::kPlaceholderFile:
        a.insert(a.end(), {"--ro-bind", "/dev/null", m.path});
        break;
      case Mount::Kind::kPlaceholderFolder:
        a.insert(a.end(), {"--tmpfs", m.path, "--remount-ro", m.path});
        break;
    }
  }
  a.insert(a.end(), {"--chdir", cwd, "--"});
  const std::vector<std::string> shell = {"/bin/bash", "-c", command};
  const bool filter = own_network && !config.network.allow_all_unix_sockets &&
                      config.network.allow_unix_sockets.empty();
  // Every command starts through the helper: it keeps the command off the
  // user's keyrings whatever else it is asked.
  if (launcher.helper.empty()) {
    return base::Fail(base::Error("sandbox: no exec helper to start the command"));
  }
  a.insert(a.end(), launcher.helper.begin(), launcher.helper.end());
  const auto helper_args = ExecHelperArgs(relays, filter, helper_mounts, plan->checks, shell);
  a.insert(a.end(), helper_args.begin(), helper_args.end());

  out.bare_missing = std::move(plan->bare_missing);
  out.name_roots = std::move(plan->name_roots);
  out.env = SandboxedEnvironment(ports, host);
  if (own_network && config.network.allowed_domains) {
    for (std::string& e : out.env) {
      for (std::string_view name : {"NO_PROXY=", "no_proxy="}) {
        if (!e.starts_with(name)) continue;
        e = std::string(name) + NoProxyWithoutAllowed(std::string_view(e).substr(name.size()),
                                                      *config.network.allowed_domains);
      }
    }
  }
  return out;
}

}  // namespace zedod::sandbox
