#include "permission/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "base/path.h"
#include "base/text.h"

namespace zedod::permission {
namespace {

// Links followed before resolution gives up, as the kernel's limit.
constexpr int kMaxLinkHops = 40;

void SplitInto(std::string_view path, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

void AddForm(std::vector<std::string>& forms, std::string_view form) {
  if (form.empty()) return;
  std::string normalized = NormalizePath(form);
  for (const std::string& f : forms) {
    if (f == normalized) return;
  }
  forms.push_back(std::move(normalized));
}

std::string Absolute(std::string_view path) {
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return std::string(path);
  return base::path::Join(std::string_view(buf), path);
}

}  // namespace

std::string NormalizePath(std::string_view path) {
  std::string p = base::path::Clean(path);
  if (p.starts_with("/private/var/") || p.starts_with("/private/tmp/") || p == "/private/var" ||
      p == "/private/tmp") {
    p.erase(0, std::string_view("/private").size());
  }
  return p;
}

std::optional<std::string> ResolveExistingLinks(std::string_view path) {
  if (!base::path::IsAbs(path) || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::deque<std::string> todo;
  SplitInto(path, todo, false);
  std::string done = "/";
  bool missing = false;  // once a component is missing, the rest is kept as written
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      done = base::path::Dir(done);
      continue;
    }
    std::string next = base::path::Join(done, part);
    if (missing) {
      done = std::move(next);
      continue;
    }
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) {
      missing = true;
      done = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    ssize_t n = readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    if (base::path::IsAbs(target)) done = "/";
    SplitInto(target, todo, true);
  }
  return NormalizePath(done);
}

std::vector<std::string> PathCandidates::AllowForms() const {
  if (!resolved) return {};
  if (*resolved == absolute) return {absolute};
  return {absolute, *resolved};
}

PathCandidates GetPathsForPermissionCheck(std::string_view path) {
  PathCandidates c;
  if (path.empty()) return c;
  c.absolute = NormalizePath(Absolute(path));
  AddForm(c.forms, c.absolute);
  c.resolved = ResolveExistingLinks(c.absolute);
  if (c.resolved) AddForm(c.forms, *c.resolved);
  const size_t exact = c.forms.size();
  for (size_t i = 0; i < exact; ++i) {
    std::string lower = base::ToLowerASCII(c.forms[i]);
    if (lower != c.forms[i]) AddForm(c.forms, lower);
  }
  return c;
}

bool IsSubPath(std::string_view path, std::string_view base) {
  auto rel = base::path::Rel(base, path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

bool AllFormsInside(const PathCandidates& candidates, std::string_view folder) {
  if (folder.empty()) return false;
  std::vector<std::string> forms = candidates.AllowForms();
  if (forms.empty()) return false;
  const std::string written = NormalizePath(folder);
  const std::optional<std::string> resolved = ResolveExistingLinks(written);
  for (const std::string& form : forms) {
    if (IsSubPath(form, written)) continue;
    if (resolved && IsSubPath(form, *resolved)) continue;
    return false;
  }
  return true;
}

bool IsInProjectDir(std::string_view path, std::string_view working_dir) {
  if (path.empty() || working_dir.empty() || !base::path::IsAbs(path)) return false;
  return AllFormsInside(GetPathsForPermissionCheck(path), working_dir);
}

}  // namespace zedod::permission
