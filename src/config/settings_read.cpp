#include "config/settings_read.h"

#include "platform/os/bounded_read.h"

namespace zedod::config {

base::Result<std::string> ReadSettingsFile(std::string_view path) {
  return platform::os::ReadRegularFile(path, platform::os::kMaxSettingsFileBytes);
}

bool IsMissingSettingsFile(const base::Error& err) {
  return base::Is(err, platform::os::kErrNoSuchFile);
}

}  // namespace zedod::config
