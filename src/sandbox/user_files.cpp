#include "sandbox/user_files.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "platform/os/bounded_read.h"
#include "sandbox/protected_paths.h"

namespace zedod::sandbox {

namespace {

// The largest git configuration file read; a larger one refuses commands,
// since what it names cannot be known.
constexpr size_t kGitConfigBytes = 4 << 20;
// How deep git follows includes.
constexpr int kIncludeDepth = 10;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Moves `i` past the end of the line it is on.
void SkipLine(std::string_view text, size_t& i) {
  const size_t eol = text.find('\n', i);
  i = eol == std::string_view::npos ? text.size() : eol + 1;
}

// The value that starts at `i` (just after "="), to the end of its logical
// line, which `i` is moved past.
std::string ParseValue(std::string_view text, size_t& i) {
  while (i < text.size() && Blank(text[i])) ++i;
  std::string out;
  size_t keep = 0;  // the length without trailing blanks outside quotes
  bool quoted = false;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '\n') break;
    if (!quoted && (c == '#' || c == ';')) {
      SkipLine(text, i);
      break;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == '\\') {
      if (i >= text.size()) break;
      const char n = text[i++];
      if (n == '\n') continue;  // the value goes on in the next line
      if (n == '\r' && i < text.size() && text[i] == '\n') {
        ++i;
        continue;
      }
      switch (n) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'b':
          if (!out.empty()) out.pop_back();
          break;
        default:
          out.push_back(n);
          break;
      }
      keep = out.size();
      continue;
    }
    if (c == '\r' && i < text.size() && text[i] == '\n') continue;
    out.push_back(c);
    if (quoted || !Blank(c)) keep = out.size();
  }
  out.resize(keep);
  return out;
}

// The physical form of an existing `p`; empty when it cannot be resolved.
std::string RealPath(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

// `value` as a path: "~/" from the home, a relative one from `base`.
std::string Resolve(std::string_view value, const std::string& base, const HostPaths& host) {
  if (value == "~" || value.starts_with("~/")) {
    if (host.home.empty()) return "";
    return base::path::Clean(base::path::Join(host.home, value.substr(value == "~" ? 1 : 2)));
  }
  if (value.starts_with('/')) return base::path::Clean(value);
  return base::path::Clean(base::path::Join(base, value));
}

class Collector {
 public:
  explicit Collector(const HostPaths& host) : host_(host) {}

  // Keeps the absolute, clean `p` as it is: read-only when it is there, else
  // the first folder missing on its way (or `p` itself) may not be made.
  void Protect(const std::string& p, bool folder) {
    if (p.empty() || p[0] != '/' || !seen_.insert(p).second) return;
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) {
      out_.read_only.push_back(p);
      return;
    }
    std::string above = base::path::Dir(p);
    while (above != "/" && ::lstat(above.c_str(), &st) != 0) {
      if (errno != ENOENT) return;
      above = base::path::Dir(above);
    }
    const std::string real = RealPath(above);
    if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const size_t start = above == "/" ? 1 : above.size() + 1;
    const size_t end = p.find('/', start);
    const std::string first = base::path::Join(real, p.substr(start, end - start));
    if (absent_.insert(first).second)
      out_.absent.push_back({first, end != std::string::npos || folder});
  }

  // Reads the git configuration `file` and what it includes; its hooks
  // folders are taken from `hooks_base` (when relative). `outside`: the
  // file lies outside every repository and is kept as it is too; what a
  // file includes always is.
  void GitConfig(const std::string& file, const std::vector<std::string>& hooks_base, bool outside,
                 int depth = 0) {
    if (file.empty()) return;
    if (outside) Protect(file, false);
    if (depth > kIncludeDepth || !read_.insert(file).second) return;
    auto text = platform::os::ReadRegularFile(file, kGitConfigBytes);
    if (!text) {
      if (base::Is(text.error(), platform::os::kErrFileTooLarge) && out_.refused.empty()) {
        out_.refused = fmt::format(
            "sandbox: the git configuration {} is larger than {} bytes, so the hooks it names "
            "cannot be protected; the command was not run",
            file, kGitConfigBytes);
      }
      return;
    }
    const GitConfigRefs refs = ParseGitConfig(*text);
    for (const std::string& h : refs.hooks_paths) {
      if (h.empty()) continue;
      for (const std::string& b : hooks_base) Protect(Resolve(h, b, host_), true);
    }
    for (const std::string& inc : refs.includes) {
      if (inc.empty()) continue;
      GitConfig(Resolve(inc, base::path::Dir(file), host_), hooks_base, true, depth + 1);
    }
  }

  UserFileGuard Take() { return std::move(out_); }

 private:
  const HostPaths& host_;
  std::set<std::string> seen_;
  std::set<std::string> read_;
  std::set<std::string> absent_;
  UserFileGuard out_;
};

// The git folders whose configuration git reads in the checkout `folder`.
std::vector<std::string> GitFoldersOf(const std::string& folder) {
  const std::string dot_git = base::path::Join(folder, ".git");
  struct stat st{};
  if (::lstat(dot_git.c_str(), &st) != 0) return {};
  std::optional<std::string> git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = dot_git;
  } else {
    git_dir = IsGitWorktree(folder);
  }
  if (!git_dir) return {};
  std::vector<std::string> out = {*git_dir};
  auto commondir = platform::os::ReadRegularFile(base::path::Join(*git_dir, "commondir"), 8192);
  if (commondir) {
    const std::string_view target = base::TrimSpace(*commondir);
    if (!target.empty()) {
      out.push_back(target.starts_with('/')
                        ? base::path::Clean(target)
                        : base::path::Clean(base::path::Join(*git_dir, target)));
    }
  }
  return out;
}

}  // namespace

GitConfigRefs ParseGitConfig(std::string_view text) {
  GitConfigRefs out;
  std::string section;  // lower case
  bool sub = false;     // a subsection was named
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (Blank(c) || c == '\n') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      SkipLine(text, i);
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      std::string name;
      while (j < text.size() && text[j] != ']' && text[j] != '\n' && !Blank(text[j]) &&
             text[j] != '"') {
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[j++]))));
      }
      sub = false;
      while (j < text.size() && Blank(text[j])) ++j;
      if (j < text.size() && text[j] == '"') {
        sub = true;
        for (++j; j < text.size() && text[j] != '"' && text[j] != '\n'; ++j) {
          if (text[j] == '\\') ++j;
        }
        if (j < text.size() && text[j] == '"') ++j;
      }
      while (j < text.size() && text[j] != ']' && text[j] != '\n') ++j;
      if (const size_t dot = name.find('.'); dot != std::string::npos) {
        sub = true;
        name.resize(dot);
      }
      section = j < text.size() && text[j] == ']' ? std::move(name) : std::string();
      i = j < text.size() && text[j] == ']' ? j + 1 : j;
      continue;  // a key may follow on the same line
    }
    size_t j = i;
    std::string key;
    while (j < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-')) {
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[j++]))));
    }
    while (j < text.size() && Blank(text[j])) ++j;
    if (key.empty() || j >= text.size() || text[j] != '=') {
      SkipLine(text, i);
      continue;
    }
    ++j;
    std::string value = ParseValue(text, j);
    i = j;
    if (section == "core" && !sub && key == "hookspath")
      out.hooks_paths.push_back(std::move(value));
    else if (key == "path" && ((section == "include" && !sub) || (section == "includeif" && sub))) {
      out.includes.push_back(std::move(value));
    }
  }
  return out;
}

UserFileGuard GuardUserFiles(const HostPaths& host, const std::vector<std::string>& checkouts) {
  Collector c(host);
  if (!host.home.empty()) {
    for (std::string_view f : kBashStartupFiles) c.Protect(base::path::Join(host.home, f), false);
    for (std::string_view f : kZshStartupFiles) c.Protect(base::path::Join(host.home, f), false);
  }
  if (!host.zdotdir.empty()) {
    const std::string zdot = Resolve(host.zdotdir, host.home, host);
    for (std::string_view f : kZshStartupFiles) c.Protect(base::path::Join(zdot, f), false);
  }
  // Every place git looks for the user's and the system's configuration,
  // with the attributes beside them; a hooks folder they name counts for
  // every checkout.
  std::vector<std::string> configs = {"/etc/gitconfig"};
  std::vector<std::string> config_folders;
  if (!host.home.empty()) {
    configs.push_back(base::path::Join(host.home, ".gitconfig"));
    config_folders.push_back(base::path::Join(host.home, ".config/git"));
  }
  if (!host.xdg_config_home.empty()) {
    config_folders.push_back(base::path::Join(Resolve(host.xdg_config_home, "/", host), "git"));
  }
  for (const std::string& d : config_folders) {
    configs.push_back(base::path::Join(d, "config"));
    c.Protect(base::path::Join(d, "attributes"), false);
  }
  if (!host.git_config_global.empty()) {
    configs.push_back(Resolve(host.git_config_global, host.home.empty() ? "/" : host.home, host));
  }
  for (const std::string& f : configs) c.GitConfig(f, checkouts, true);
  for (const std::string& checkout : checkouts) {
    for (const std::string& git_dir : GitFoldersOf(checkout)) {
      for (const char* name : {"config", "config.worktree"}) {
        c.GitConfig(base::path::Join(git_dir, name), {checkout}, false);
      }
    }
  }
  return c.Take();
}

}  // namespace zedod::sandbox
