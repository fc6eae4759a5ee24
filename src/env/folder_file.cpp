/*
 * Reads bounded files through the file system's confined reader when it has one, and otherwise
 * through Stat followed by ReadFile.
 */
#include "env/file_system.h"

namespace zedod::env {

base::Result<std::optional<std::string>> ReadFolderFile(FileSystem& fs, std::string_view path,
                                                        std::string_view root,
                                                        std::size_t max_bytes) {
  if (auto* confined = dynamic_cast<ConfinedReader*>(&fs)) {
    return confined->ReadFileWithin(path, root, max_bytes);
  }
  auto info = fs.Stat(path);
  // Any Stat failure counts as absence here, so the caller gets nullopt and not an error.
  if (!info) return std::optional<std::string>();
  if (info->is_dir)
    return base::Fail(base::Errorf("read {}: not a regular file (directory)", path));
  auto text = fs.ReadFile(path);
  if (!text) return base::Fail(text.error());
  // The bound is inclusive: with max_bytes 10, a 10-byte file is returned and an 11-byte one
  // refused.
  if (text->size() > max_bytes) {
    return base::Fail(
        base::Errorf("read {}: file too large (more than {} bytes)", path, max_bytes));
  }
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::optional<std::string>> ReadDataFile(FileSystem& fs, std::string_view path,
                                                      std::size_t max_bytes) {
  // Every absolute path lies under "/", so this root excludes none of them while the size bound
  // still applies.
  return ReadFolderFile(fs, path, "/", max_bytes);
}

}  // namespace zedod::env
