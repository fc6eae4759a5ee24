#include "permission/bashperm/git_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/file_stamp.h"
#include "base/path.h"
#include "base/text.h"
#include "permission/bashperm/git_config.h"

namespace zedod::permission::bashperm {
namespace {

// git refuses includes nested deeper than this.
constexpr int kMaxIncludeDepth = 10;
// Configuration files larger than this are not read (git's own files are a
// few kilobytes); such a file counts as unreadable.
constexpr off_t kMaxConfigBytes = 4 << 20;
constexpr size_t kMaxCachedFiles = 256;

constexpr std::string_view kUnreadable = "unreadable configuration";

// What one configuration file says, apart from what its includes say.
struct ConfigFacts {
  std::optional<std::string> program;  // the first key naming a program
  std::vector<std::string> includes;   // include paths as written
  std::optional<std::string> hooks_path;
};

bool IsTrue(const GitConfigEntry& e) { return !e.has_value || !GitConfigFalse(e.value); }

// Whether the entry names a program that some git command runs (or, for the
// remote keys, a fetch that runs one), so that git can no longer be trusted to
// only read in this repository.
bool NamesProgram(const GitConfigEntry& e) {
  const std::string& s = e.section;
  const std::string& k = e.key;
  const bool sub = !e.subsection.empty();
  const std::string_view v = base::TrimSpace(e.value);
  if (s == "core") {
    if (k == "fsmonitor") return IsTrue(e);
    return k == "pager" || k == "editor" || k == "sshcommand" || k == "askpass" ||
           k == "gitproxy" || k == "alternaterefscommand";
  }
  if (s == "pager") return e.has_value && !GitConfigFalse(v) && !base::EqualFoldASCII(v, "true");
  if (s == "diff") return sub ? (k == "textconv" || k == "command") : k == "external";
  if (s == "difftool" || s == "mergetool") return sub && (k == "cmd" || k == "path");
  if (s == "merge") return sub && k == "driver";
  if (s == "filter") return sub && (k == "clean" || k == "smudge" || k == "process");
  if (s == "gpg") return k == "program" || (e.subsection == "ssh" && k == "defaultkeycommand");
  if (s == "credential") return k == "helper";
  if (s == "alias") return v.starts_with('!');
  if (s == "uploadpack") return k == "packobjectshook";
  if (s == "sequence") return k == "editor";
  if (s == "interactive") return k == "difffilter";
  if (s == "web") return k == "browser";
  if (s == "browser" || s == "man") return sub && (k == "cmd" || k == "path");
  if (s == "remote") {
    return sub && (k == "uploadpack" || k == "receivepack" || k == "vcs" ||
                   (k == "promisor" && IsTrue(e)));
  }
  if (s == "extensions") return k == "partialclone";
  if (s == "submodule") return k == "update" && v.starts_with('!');
  return false;
}

ConfigFacts FactsOf(const std::vector<GitConfigEntry>& entries) {
  ConfigFacts f;
  for (const GitConfigEntry& e : entries) {
    const std::string& s = e.section;
    if ((s == "include" || (s == "includeif" && !e.subsection.empty())) && e.key == "path") {
      if (e.has_value) f.includes.push_back(e.value);
      continue;
    }
    if (s == "core" && e.key == "hookspath" && e.has_value) f.hooks_path = e.value;
    if (!f.program && NamesProgram(e)) {
      f.program = e.section + (e.subsection.empty() ? "" : "." + e.subsection) + "." + e.key;
    }
  }
  return f;
}

// The identity and times of a file: a cached reading holds while they match.
using base::FileStamp;
using base::StampOf;

class FactsCache {
 public:
  // The facts of the file at `path`, nothing when it does not exist, and an
  // unreadable finding when it cannot be read or parsed.
  std::optional<ConfigFacts> Get(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return Unreadable();
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxConfigBytes) return Unreadable();
    const FileStamp stamp = StampOf(st);
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(path); it != entries_.end() && it->second.stamp == stamp) {
        return it->second.facts;
      }
    }
    std::string text;
    if (!ReadAll(path, st.st_size, text)) return Unreadable();
    auto parsed = ParseGitConfig(text);
    const ConfigFacts facts = parsed ? FactsOf(*parsed) : *Unreadable();
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxCachedFiles) entries_.clear();
    entries_[path] = Entry{stamp, facts};
    return facts;
  }

 private:
  struct Entry {
    FileStamp stamp;
    ConfigFacts facts;
  };

  static std::optional<ConfigFacts> Unreadable() {
    ConfigFacts f;
    f.program = std::string(kUnreadable);
    return f;
  }

  static bool ReadAll(const std::string& path, off_t size, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return true;
  }

  std::mutex mu_;  // guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

FactsCache& Cache() {
  static auto* cache = new FactsCache();
  return *cache;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The first line of a small file, without its line end; nothing when absent.
std::optional<std::string> FirstLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  text = text.substr(0, text.find('\n'));
  return std::string(base::TrimSpace(text));
}

std::string Absolute(std::string_view p, std::string_view base_dir) {
  return base::path::IsAbs(p) ? base::path::Clean(p) : base::path::Join(base_dir, p);
}

// A folder git accepts as a repository by itself: HEAD, objects and refs.
bool LooksLikeGitDir(const std::string& dir) {
  return IsFile(base::path::Join(dir, "HEAD")) && IsDir(base::path::Join(dir, "objects")) &&
         IsDir(base::path::Join(dir, "refs"));
}

struct Repository {
  std::string git_dir;
  std::string common_dir;
  std::string top;  // the work tree's top; empty for a bare repository
};

// The repository git would use from `dir`, following the `GIT_DIR` of this
// process's environment when set.
std::optional<Repository> FindRepository(std::string_view dir) {
  Repository r;
  if (const char* env = std::getenv("GIT_DIR"); env != nullptr && *env != '\0') {
    r.git_dir = Absolute(env, dir);
  } else {
    std::string cur = base::path::Clean(dir);
    for (;;) {
      const std::string dot_git = base::path::Join(cur, ".git");
      if (IsDir(dot_git)) {
        r.git_dir = dot_git;
        r.top = cur;
        break;
      }
      if (IsFile(dot_git)) {
        std::optional<std::string> line = FirstLine(dot_git);
        if (!line || !line->starts_with("gitdir:")) return std::nullopt;
        r.git_dir = Absolute(base::TrimSpace(std::string_view(*line).substr(7)), cur);
        r.top = cur;
        break;
      }
      if (LooksLikeGitDir(cur)) {
        r.git_dir = cur;
        break;
      }
      if (cur == "/" || cur.empty()) return std::nullopt;
      cur = base::path::Dir(cur);
    }
  }
  r.common_dir = r.git_dir;
  if (std::optional<std::string> common = FirstLine(base::path::Join(r.git_dir, "commondir"))) {
    if (!common->empty()) r.common_dir = Absolute(*common, r.git_dir);
  }
  return r;
}

// Walks one configuration file and its includes; the first finding wins.
class ConfigWalk {
 public:
  explicit ConfigWalk(std::string_view home) : home_(home) {}

  std::optional<std::string> Visit(const std::string& path, int depth) {
    if (depth > kMaxIncludeDepth) return std::string(kUnreadable);
    std::optional<ConfigFacts> facts = Cache().Get(path);
    if (!facts) return std::nullopt;
    if (facts->program) return facts->program;
    if (facts->hooks_path) hooks_path_ = facts->hooks_path;
    for (const std::string& include : facts->includes) {
      std::string target;
      if (include.starts_with("~/")) {
        if (home_.empty()) return std::string(kUnreadable);
        target = base::path::Join(home_, include.substr(2));
      } else if (include.starts_with("~")) {
        return std::string(kUnreadable);  // another user's home
      } else {
        target = Absolute(include, base::path::Dir(path));
      }
      if (auto found = Visit(target, depth + 1)) return found;
    }
    return std::nullopt;
  }

  const std::optional<std::string>& hooks_path() const { return hooks_path_; }

 private:
  std::string_view home_;
  std::optional<std::string> hooks_path_;
};

}  // namespace

std::optional<std::string> RepositoryProgram(std::string_view dir, std::string_view home) {
  std::optional<Repository> repo = FindRepository(dir);
  if (!repo) return std::nullopt;
  ConfigWalk walk(home);
  if (auto found = walk.Visit(base::path::Join(repo->common_dir, "config"), 0)) return found;
  if (auto found = walk.Visit(base::path::Join(repo->git_dir, "config.worktree"), 0)) {
    return found;
  }
  std::string hooks = base::path::Join(repo->common_dir, "hooks");
  if (const auto& configured = walk.hooks_path()) {
    std::string p = *configured;
    if (p.starts_with("~/") && !home.empty()) p = base::path::Join(home, p.substr(2));
    hooks = Absolute(p, repo->top.empty() ? repo->git_dir : repo->top);
  }
  const std::string hook = base::path::Join(hooks, "post-index-change");
  if (::access(hook.c_str(), X_OK) == 0) return std::string("post-index-change hook");
  if ((!repo->top.empty() && Exists(base::path::Join(repo->top, ".gitmodules"))) ||
      Exists(base::path::Join(repo->common_dir, "modules"))) {
    return std::string("submodules");
  }
  return std::nullopt;
}

}  // namespace zedod::permission::bashperm
