/*
 * Turns plugin ids into folder paths and gives the lock, read and replace steps that the
 * registries are built on. An id is split and checked as plain path components, then mapped to a
 * folder form, and that form is checked as well before it is joined to a path. Neither reading nor
 * writing a file takes the lock, so a caller that changes what it read must hold the descriptor
 * from LockPluginsDir across both steps.
 */
#include "cli/pluginio/plugins_dir.h"

#include <fcntl.h>

#include "base/path.h"
#include "base/strconv.h"
#include "base/utf8.h"
#include "platform/os/bounded_read.h"
#include "platform/os/file_lock.h"
#include "platform/os/os_error.h"
#include "platform/os/replace_file.h"
#include "plugin/manifest.h"

namespace zedod::cli::pluginio {

std::string PluginsDir(const config::Env& env) {
  if (env.home_dir.empty()) return ".zedod/plugins";
  return base::path::Join(env.home_dir, ".zedod/plugins");
}

base::Status CheckPathComponent(std::string_view what, std::string_view name) {
  // The length 3 is given outright because a literal's own length would stop at the NUL, which
  // would then go unchecked.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Fail(base::Errorf("{} {} is not a plain folder name", what, base::Quote(name)));
  }
  return base::Ok();
}

base::Status CheckPluginID(std::string_view id) {
  const plugin::Identifier parts = plugin::ParseIdentifier(id);
  auto st = CheckPathComponent("plugin name", parts.name);
  if (!st) return st;
  // The "@" itself decides, not an empty marketplace: "fmt" passes without one, while "fmt@" has
  // an empty marketplace and is refused.
  if (id.find('@') != std::string_view::npos) {
    return CheckPathComponent("marketplace name", parts.marketplace);
  }
  return base::Ok();
}

std::string PrivateHomeName(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  // The step differs from the output length: in "é@m" the two-byte é advances i by 2 but adds one
  // underscore, then "@" adds another, giving "__m".
  for (std::size_t i = 0; i < id.size();) {
    const char c = id[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(keep ? c : '_');
    // One "_" per character: a multi-byte one (or each invalid byte) as a whole.
    i += keep ? 1 : static_cast<std::size_t>(base::DecodeRune(id.substr(i)).width);
  }
  // An empty id gets a name here, yet PluginSandboxDir still refuses it, since CheckPluginID runs
  // on the id itself.
  if (out.empty()) return "plugin";
  // "." and ".." would name the sandbox folder itself or the one above it.
  if (out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
  return out;
}

namespace {

base::Result<std::string> FolderFor(std::string_view plugins_dir, std::string_view sub,
                                    std::string_view id, const std::string& form) {
  auto st = CheckPluginID(id);
  if (!st) return base::Fail(st.error());
  st = CheckPathComponent("plugin folder", form);
  if (!st) return base::Fail(st.error());
  return base::path::Join(plugins_dir, sub, form);
}

}  // namespace

base::Result<std::string> PluginDataDir(std::string_view plugins_dir, std::string_view id) {
  return FolderFor(plugins_dir, "data", id, plugin::SanitizeID(id));
}

base::Result<std::string> PluginSandboxDir(std::string_view plugins_dir, std::string_view id) {
  return FolderFor(plugins_dir, "sandbox", id, PrivateHomeName(id));
}

base::Result<platform::os::UniqueFd> LockPluginsDir(std::string_view plugins_dir) {
  auto made = platform::os::MkdirAll(plugins_dir, 0755);
  if (!made) return base::Fail(base::Wrap(made.error(), "create plugins folder"));
  // The lock sits on the folder, not on a file in it: a save renames a new file over the old one,
  // and a lock on the old file would not cover the new.
  auto fd = platform::os::OpenFile(plugins_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "lock plugins folder"));
  auto locked = platform::os::LockFile(fd->get());
  if (!locked) return base::Fail(base::Wrap(locked.error(), "lock plugins folder"));
  return std::move(*fd);
}

base::Status WritePluginsFile(std::string_view plugins_dir, std::string_view name,
                              std::string_view text, mode_t mode) {
  return platform::os::WriteFileAtomically(base::path::Join(plugins_dir, name), text, mode);
}

base::Result<std::optional<std::string>> ReadPluginsFile(std::string_view plugins_dir,
                                                         std::string_view name) {
  auto bytes = platform::os::ReadRegularFile(base::path::Join(plugins_dir, name),
                                             platform::os::kMaxStateFileBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only a missing file becomes an empty optional. Other failures stay errors, so an edit cannot
  // take an unreadable registry for an empty one and overwrite it.
  if (base::Is(bytes.error(), platform::os::kErrNoSuchFile)) return std::optional<std::string>();
  return base::Fail(bytes.error());
}

}  // namespace zedod::cli::pluginio
