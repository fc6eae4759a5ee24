#include "plugin/plugin_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "base/path.h"
#include "base/physical_path.h"
#include "platform/os/bounded_read.h"

namespace zedod::plugin {
namespace {

base::Error Refused(std::string_view path) {
  return base::Errorf("write {}: plugin files are read-only", path);
}

}  // namespace

std::optional<std::string> RealPathOf(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string p(path);
  // One walk by the kernel: open the path itself (O_PATH opens nothing for
  // reading, so a FIFO or device is never touched) and ask what it became.
  const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  ::close(fd);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // No /proc: the library walks the path link by link.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool PathWithin(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

base::Result<std::string> ReadPluginFile(std::string_view plugin_dir, std::string_view path) {
  const std::string absolute = base::path::Clean(base::AbsoluteUncleaned(path));
  std::optional<std::string> real = RealPathOf(absolute);
  if (!real) {
    // Nothing there (or a loop): the bounded reader words the failure.
    return platform::os::ReadRegularFile(absolute, kMaxPluginTextBytes);
  }
  const std::string base_abs = base::path::Clean(base::AbsoluteUncleaned(plugin_dir));
  // A resolved path below the folder as written is below its real path too
  // (a resolved path holds no link); only otherwise resolve the folder.
  if (!PathWithin(*real, base_abs) &&
      !PathWithin(*real, RealPathOf(base_abs).value_or(base_abs))) {
    return base::Fail(base::Errorf("read {}: outside the plugin directory", path));
  }
  return platform::os::ReadRegularFile(*real, kMaxPluginTextBytes);
}

base::Status PluginFileSystem::AppendFile(std::string_view path, std::string_view) {
  return base::Fail(Refused(path));
}
base::Status PluginFileSystem::DeleteFile(std::string_view path) {
  return base::Fail(Refused(path));
}
base::Result<std::vector<std::string>> PluginFileSystem::Glob(std::string_view pattern,
                                                              std::string_view folder) {
  return inner_.Glob(pattern, folder);
}
base::Result<std::vector<env::GrepMatch>> PluginFileSystem::Grep(std::string_view pattern,
                                                                 std::string_view path,
                                                                 const env::GrepOptions& options) {
  return inner_.Grep(pattern, path, options);
}
base::Result<std::vector<env::DirEntry>> PluginFileSystem::ReadDir(std::string_view path) {
  return inner_.ReadDir(path);
}
base::Result<std::string> PluginFileSystem::ReadFile(std::string_view path) {
  return ReadPluginFile(plugin_dir_, path);
}
base::Result<std::string> PluginFileSystem::ReadFileBytes(std::string_view path) {
  return ReadPluginFile(plugin_dir_, path);
}
base::Result<env::FileInfo> PluginFileSystem::Stat(std::string_view path) {
  return inner_.Stat(path);
}
base::Status PluginFileSystem::WriteFile(std::string_view path, std::string_view) {
  return base::Fail(Refused(path));
}

}  // namespace zedod::plugin
