/*
 * Replaces a file only while its state still matches the one the new content was made from, and
 * writes without that check when no such state or no checking file system is available.
 */
#include "tool/coretool/checked_write.h"

#include "tool/coretool/file_time.h"

namespace zedod::tool::coretool {

base::Status WriteUnlessChanged(env::FileSystem& fs, std::string_view path,
                                std::string_view content,
                                const std::optional<env::FileInfo>& made_from,
                                std::chrono::system_clock::time_point read_at) {
  auto* checked = dynamic_cast<env::CheckedFileWriter*>(&fs);
  if (checked == nullptr || !made_from) return fs.WriteFile(path, content);
  return checked->WriteFileChecked(path, content, [&]() -> base::Status {
    auto now = fs.Stat(path);
    // With no Stat result there is nothing to compare, so the write proceeds.
    if (!now || env::SameFileState(*now, *made_from)) return base::Ok();
    return base::Fail(StaleFileError(path, read_at, now->mod_time));
  });
}

}  // namespace zedod::tool::coretool
