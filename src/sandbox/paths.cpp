/*
 * Brings the paths and patterns of sandbox rules into one comparable form. NormalizePath expands
 * an entry and makes it absolute, then NormalizePathPreservingSymlinkBoundary decides whether the
 * link-free form may replace it; GlobToRegex separately translates patterns. User-specific values
 * come in through HostPaths, while links and an empty base are read from the running system, so
 * results can change with the file system.
 */
#include "sandbox/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/path.h"

namespace zedod::sandbox {

HostPaths HostPaths::Current() {
  HostPaths host;
#ifdef __APPLE__
  host.platform = Platform::kDarwin;
#endif
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  if (const char* home = ::getenv("HOME")) host.home = home;
  if (const char* tmp = ::getenv("TMPDIR")) host.tmpdir = tmp;
  if (const char* xdg = ::getenv("XDG_CONFIG_HOME")) host.xdg_config_home = xdg;
  if (const char* zdot = ::getenv("ZDOTDIR")) host.zdotdir = zdot;
  if (const char* global = ::getenv("GIT_CONFIG_GLOBAL")) host.git_config_global = global;
  host.uid = static_cast<uint32_t>(::getuid());
  return host;
}

bool IsGlobPattern(std::string_view entry) {
  return entry.find_first_of("*?[") != std::string_view::npos;
}

std::string NormalizeDarwinPath(std::string_view path, Platform platform) {
  if (platform != Platform::kDarwin) return std::string(path);
  if (path == "/tmp" || path == "/var" || path.starts_with("/tmp/") || path.starts_with("/var/")) {
    return "/private" + std::string(path);
  }
  return std::string(path);
}

namespace {

// The target of every symbolic link in `path`, or nothing when a component
// is missing or unreadable.
std::optional<std::string> ResolveLinks(const std::string& path) {
  // Given no buffer, realpath allocates its result with malloc, so free has to release it.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::string CurrentFolder() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace

std::string NormalizePath(std::string_view path, std::string_view base, bool resolve_symlinks,
                          const HostPaths& host) {
  if (path.empty()) return "";
  std::string p(path);
  if (!host.home.empty()) {
    if (p == "~") {
      p = host.home;
    } else if (p.starts_with("~/")) {
      p = base::path::Join(host.home, std::string_view(p).substr(2));
    }
  }
  if (!p.starts_with('/')) {
    std::string b = base.empty() ? CurrentFolder() : std::string(base);
    p = base::path::Join(b, p);
  }
  // ".." is folded away as text before links are followed, so "link/.." does not visit the link's
  // target.
  p = base::path::Clean(p);
  if (resolve_symlinks) {
    if (auto real = ResolveLinks(p)) p = std::move(*real);
  }
  return NormalizeDarwinPath(p, host.platform);
}

bool SymlinkResolutionExpandsBoundary(std::string_view named, std::string_view resolved,
                                      Platform platform) {
  const std::string n = base::path::Clean(named);
  const std::string r = base::path::Clean(resolved);
  const std::string d = NormalizeDarwinPath(n, platform);
  if (r == n || r == d) return false;
  // The added slash keeps a sibling out: "/a/bc" starts with "/a/b" but not with "/a/b/".
  if (r.starts_with(n + "/")) return false;
  if (d != n && r.starts_with(d + "/")) return false;
  return true;
}

std::string NormalizePathPreservingSymlinkBoundary(std::string_view entry, std::string_view cwd,
                                                   const HostPaths& host) {
  std::string n = NormalizePath(entry, cwd, false, host);
  // Tests the entry and not n, so a "[" in the working folder's name does not turn a plain entry
  // into a pattern.
  if (n.empty() || IsGlobPattern(entry)) return n;
  auto real = ResolveLinks(n);
  if (!real) return n;
  std::string r = NormalizeDarwinPath(base::path::Clean(*real), host.platform);
  // Keeps the named path when a link leads outside it, so the rule does not come to cover a place
  // it does not name.
  return SymlinkResolutionExpandsBoundary(n, r, host.platform) ? n : r;
}

std::string GlobToRegex(std::string_view pattern) {
  std::string out = "^";
  out.reserve(pattern.size() * 2 + 2);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      if (i + 2 < pattern.size() && pattern[i + 2] == '/') {
        out += "(.*/)?";
        i += 2;
      } else {
        out += ".*";
        i += 1;
      }
      continue;
    }
    switch (c) {
      case '*':
        out += "[^/]*";
        break;
      case '?':
        out += "[^/]";
        break;
      case '\\':
      case '.':
      case '+':
      case '(':
      case ')':
      case '|':
      case '{':
      case '}':
      case '^':
      case '$':
      // Brackets are literal here although IsGlobPattern counts "[" as a pattern sign: "[ab]"
      // matches only the path "[ab]".
      case '[':
      case ']':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  out += '$';
  return out;
}

}  // namespace zedod::sandbox
