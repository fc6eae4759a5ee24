// Reading a plugin's own files without trusting the plugin folder: the
// folder comes from outside (a fetched repository, a marketplace), so any
// name in it may be a link to the user's home, a link loop, a FIFO nobody
// writes to, or a file of gigabytes.
//
// ReadPluginFile reads a file only when its real path (links followed) lies
// inside the plugin folder's real path, it is a regular file, and it holds at
// most kMaxPluginTextBytes; PluginFileSystem puts the same rule behind the
// FileSystem contract for readers that take one (the manifest reader).
//
// Used by plugin loading (load.h) and by whatever reads plugin command, agent
// and skill files. Stateless apart from the wrapped file system; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "env/file_system.h"

namespace zedod::plugin {

// The bound of one plugin text file (manifest, hooks, MCP file, command,
// agent or skill text).
inline constexpr std::size_t kMaxPluginTextBytes = std::size_t{8} << 20;

// The real path of `path` (links followed; it must exist); nullopt when it
// cannot be resolved (missing, a link loop, a NUL byte).
std::optional<std::string> RealPathOf(std::string_view path);
// Whether `path` is `dir` or lies below it (both clean and absolute).
bool PathWithin(std::string_view path, std::string_view dir);

// The bytes of `path`, which must resolve inside `plugin_dir`. Fails with
// "read <path>: outside the plugin directory" for a path that leaves the
// folder through a link or "..", and with the bounded reader's errors ("not
// a regular file (fifo)", "file too large (more than 8388608 bytes)", "no
// such file or directory").
base::Result<std::string> ReadPluginFile(std::string_view plugin_dir, std::string_view path);

// A FileSystem whose reads go through ReadPluginFile for one plugin folder;
// listing and describing are the wrapped file system's. Writes are refused.
class PluginFileSystem final : public env::FileSystem {
 public:
  PluginFileSystem(env::FileSystem& inner, std::string plugin_dir)
      : inner_(inner), plugin_dir_(std::move(plugin_dir)) {}

  base::Status AppendFile(std::string_view path, std::string_view content) override;
  base::Status DeleteFile(std::string_view path) override;
  base::Result<std::vector<std::string>> Glob(std::string_view pattern,
                                              std::string_view folder) override;
  base::Result<std::vector<env::GrepMatch>> Grep(std::string_view pattern, std::string_view path,
                                                 const env::GrepOptions& options) override;
  base::Result<std::vector<env::DirEntry>> ReadDir(std::string_view path) override;
  base::Result<std::string> ReadFile(std::string_view path) override;
  base::Result<std::string> ReadFileBytes(std::string_view path) override;
  base::Result<env::FileInfo> Stat(std::string_view path) override;
  base::Status WriteFile(std::string_view path, std::string_view content) override;

 private:
  env::FileSystem& inner_;
  std::string plugin_dir_;
};

}  // namespace zedod::plugin
