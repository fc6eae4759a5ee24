/*
 * Turns away a search root that cannot be used, shortens result paths against a working folder and
 * cuts a long listing into pages. ValidateSearchPath is the one function here that touches the
 * file system; the others compute from their arguments alone.
 */
#include "tool/coretool/search_paths.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/path.h"
#include "base/shown_path.h"
#include "base/text.h"

namespace zedod::tool::coretool {

// The UNC test comes before Stat, so a network path is refused without being looked up. Trimming
// serves the blank and UNC tests only: Stat gets the path as given, outer spaces included.
base::Status ValidateSearchPath(env::FileSystem& fs, std::string_view path,
                                bool directory_required) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Ok();
  if (IsUNCPath(trimmed)) {
    return base::Fail(base::Errorf("UNC/network paths are not supported: {}", path));
  }
  auto info = fs.Stat(path);
  if (!info) return base::Fail(base::Errorf("path does not exist: {}", path));
  if (directory_required && !info->is_dir) {
    return base::Fail(base::Errorf("path is not a directory: {}", path));
  }
  return base::Ok();
}

bool IsUNCPath(std::string_view path) {
  if (path.empty()) return false;
  if (path.starts_with("\\\\") || path.starts_with("/\\") || path.starts_with("\\/")) return true;
  if (path.starts_with("//") && path.find("://") == std::string_view::npos) return true;
  const std::string lower = base::ToLowerASCII(path);
  return lower.find("@ssl@") != std::string::npos ||
         lower.find("/davwwwroot/") != std::string::npos;
}

std::string ToRelativePath(std::string_view cwd, std::string_view path) {
  if (cwd.empty()) return std::string(path);
  auto rel = base::path::Rel(cwd, path);
  if (!rel || rel->starts_with("..")) return std::string(path);
  return std::move(*rel);
}

std::string ListedPath(std::string_view cwd, std::string_view path) {
  return base::ShowPath(ToRelativePath(cwd, path));
}

Page Paginate(size_t total, int64_t offset, int64_t page_size) {
  Page page;
  // Zero and below are handled before the cast, because -1 turned into a size_t would be huge and
  // would clamp to `total`, giving an empty page instead of the first one.
  page.begin = offset <= 0 ? 0 : std::min(total, static_cast<size_t>(offset));
  // With 10 items and offset 4, page size 3 gives [4, 7) and truncated; page size 6 equals what is
  // left, so the page stays [4, 10) and is not truncated.
  page.end = total;
  // Compared without adding, so no page size can overflow.
  if (page_size > 0 && static_cast<uint64_t>(page_size) < total - page.begin) {
    page.end = page.begin + static_cast<size_t>(page_size);
    page.truncated = true;
  }
  return page;
}

std::string TruncationHint(int64_t page_size, int64_t next_offset) {
  return fmt::format("[Results limited to {} entries. Use offset={} to see more.]", page_size,
                     next_offset);
}

}  // namespace zedod::tool::coretool
