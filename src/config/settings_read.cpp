/*
 * Reads settings files under a size limit and tells an absent file from other failures.
 */
#include "config/settings_read.h"

#include <cerrno>

#include "platform/os/bounded_read.h"
#include "platform/os/os_error.h"

namespace zedod::config {

base::Result<std::string> ReadSettingsFile(std::string_view path) {
  return platform::os::ReadRegularFile(path, platform::os::kMaxSettingsFileBytes);
}

bool IsMissingSettingsFile(const base::Error& err) {
  const int code = platform::os::Errno(err);
  // ENOTDIR means a parent in the path is not a folder.
  return base::Is(err, platform::os::kErrNoSuchFile) || code == ENOENT || code == ENOTDIR;
}

}  // namespace zedod::config
