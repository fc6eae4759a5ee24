// The forms under which the permission engine judges a file path, and the
// project-folder test.
//
// A path is judged as written (made absolute and cleaned) and with its
// symbolic links resolved. Resolution follows every link along the part of
// the path that exists, dangling links included, and keeps the missing rest
// as written, so a new file below a link that leads elsewhere is judged where
// it will really be created. Deny, ask and safety tests look at every form and
// ignore letter case; an allow needs the written form and the resolved form to
// qualify, each compared with its exact letters (names are case-sensitive
// here). Touches the file system only to resolve links; stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission {

// The cleaned path ("//a/./b/" → "/a/b", ".." resolved textually), with
// "/private/var" and "/private/tmp" folded to "/var" and "/tmp".
std::string NormalizePath(std::string_view path);

// `path` (absolute, as written: its ".." are applied after the links before
// them, as the kernel does) with the links of its existing part followed,
// normalised; nothing when the path is relative, holds a NUL byte, or the
// links loop.
std::optional<std::string> ResolveExistingLinks(std::string_view path);

struct PathCandidates {
  // Every form, without duplicates: the absolute form, the resolved form and
  // the lower-cased form of each. Deny, ask and safety tests try all of them.
  std::vector<std::string> forms;
  // The absolute, normalised form as written.
  std::string absolute;
  // The resolved form (equal to `absolute` when no link is involved); nothing
  // when it could not be computed, and then no allow may rest on the path.
  std::optional<std::string> resolved;

  // The forms an allow must hold for: the absolute and the resolved form;
  // empty when the resolved form is unknown.
  std::vector<std::string> AllowForms() const;
};

// The candidate forms of `path`; a relative path is made absolute against the
// process's working folder. An empty path gives no forms.
PathCandidates GetPathsForPermissionCheck(std::string_view path);

// Whether `path` equals `base` or lies below it, by lexical rules: the
// relative path from base exists and is not ".." or below "../".
bool IsSubPath(std::string_view path, std::string_view base);

// Whether `path` (as written, absolute) lies in the working folder, both in
// its written and in its resolved form; each form may lie in the folder as
// given or in its resolved form. Letters are compared exactly; a relative
// path is never inside.
bool IsInProjectDir(std::string_view path, std::string_view working_dir);

// Whether the exact forms of `candidates` all lie in `folder` (or in its
// resolved form): the test behind IsInProjectDir and the job-folder test.
bool AllFormsInside(const PathCandidates& candidates, std::string_view folder);

}  // namespace zedod::permission
