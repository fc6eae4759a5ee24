/*
 * Turns a file path into the spellings a permission check compares, and tests whether they lie in
 * a folder. GetPathsForPermissionCheck makes the path absolute, then derives the written form, the
 * resolved form and their lower-case variants. AllFormsInside takes only the exact forms, through
 * AllowForms, and asks IsSubPath about each. Nothing is cached, so links are read afresh on each
 * call.
 */
#include "permission/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "base/physical_path.h"
#include "base/text.h"

namespace zedod::permission {
namespace {

// Normalises again because lower-casing can expose a foldable prefix: "/Private/tmp/a" lowers to
// "/private/tmp/a" and is stored as "/tmp/a". The duplicate test therefore compares final
// spellings.
void AddForm(std::vector<std::string>& forms, std::string_view form) {
  if (form.empty()) return;
  std::string normalized = NormalizePath(form);
  for (const std::string& f : forms) {
    if (f == normalized) return;
  }
  forms.push_back(std::move(normalized));
}

}  // namespace

std::string NormalizePath(std::string_view path) {
  std::string p = base::path::Clean(path);
  // The trailing slashes keep the match on whole components: "/private/var/db" becomes "/var/db",
  // while "/private/variable" stays.
  if (p.starts_with("/private/var/") || p.starts_with("/private/tmp/") || p == "/private/var" ||
      p == "/private/tmp") {
    p.erase(0, std::string_view("/private").size());
  }
  return p;
}

std::optional<std::string> ResolveExistingLinks(std::string_view path) {
  auto resolved = base::ResolvePhysicalPath(path);
  if (!resolved) return std::nullopt;
  return NormalizePath(*resolved);
}

std::vector<std::string> PathCandidates::AllowForms() const {
  if (!resolved) return {};
  if (*resolved == absolute) return {absolute};
  return {absolute, *resolved};
}

PathCandidates GetPathsForPermissionCheck(std::string_view path) {
  PathCandidates c;
  if (path.empty()) return c;
  // The links are followed on the path as written: a ".." after a link
  // leaves the link's target, so cleaning first would judge another file than
  // the one the kernel opens.
  const std::string raw = base::AbsoluteUncleaned(path);
  c.absolute = NormalizePath(raw);
  AddForm(c.forms, c.absolute);
  c.resolved = ResolveExistingLinks(raw);
  if (c.resolved) AddForm(c.forms, *c.resolved);
  // AddForm appends to the same vector, so the bound is fixed first and only the exact forms are
  // lowered. "/A" resolving to "/B" yields "/A", "/B", "/a", "/b".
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
  // From base "/a/b", "/a/bc" gives "../bc" and is outside, but "/a/b/..c" gives "..c" and is
  // inside, hence the slash in the prefix.
  return *rel != ".." && !rel->starts_with("../");
}

bool AllFormsInside(const PathCandidates& candidates, std::string_view folder) {
  if (folder.empty()) return false;
  std::vector<std::string> forms = candidates.AllowForms();
  // Without this, an unresolved path would skip the loop and count as inside.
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
