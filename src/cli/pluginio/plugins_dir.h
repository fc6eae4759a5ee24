// The plugins folder (~/.zedod/plugins) and the rules for paths inside it:
// which folder a plugin's data and private home take, the plain-component
// check every folder name from outside data passes before a path is built,
// and the one advisory lock that serialises every read-change-write of the
// folder's small state files (the registries and credentials.json) across
// threads and processes, with their atomic replace.
//
// Used by the registry files (registry.h), the option store (options.h) and
// later the installer and the `plugin` subcommand. Any thread; holding the
// lock blocks other writers of the folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/settings.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::pluginio {

// <home>/.zedod/plugins, or the relative .zedod/plugins when `env.home_dir`
// is empty.
std::string PluginsDir(const config::Env& env);

// Whether `name` is one plain path component: not empty, no "/" or "\", no
// NUL, and neither "." nor "..". Fails with an error naming `what` and the
// value otherwise.
base::Status CheckPathComponent(std::string_view what, std::string_view name);

// The plugin id checked for use in paths: its name, and its marketplace when
// it has one, are plain components.
base::Status CheckPluginID(std::string_view id);

// The private-home form of an id: ASCII letters, digits, "-", "." and "_"
// kept, every other character (a multi-byte one as a whole, an invalid byte
// on its own) one "_"; an empty result is "plugin"; a result of dots only
// ("." or "..") becomes as many underscores.
std::string PrivateHomeName(std::string_view id);

// <plugins>/data/<data-folder form of the id> and
// <plugins>/sandbox/<private-home form of the id>; fail before building the
// path when the id or its form is not a plain component (so ".." never
// names the folder above).
base::Result<std::string> PluginDataDir(std::string_view plugins_dir, std::string_view id);
base::Result<std::string> PluginSandboxDir(std::string_view plugins_dir, std::string_view id);

// Holds the advisory lock on the plugins folder until destroyed; the folder
// is created (0755) when missing.
base::Result<platform::os::UniqueFd> LockPluginsDir(std::string_view plugins_dir);

// Replaces <plugins>/<name> with `text` atomically (a temporary file renamed
// over it), created with `mode`; a failure leaves the old file whole. The
// folder must exist (LockPluginsDir makes it).
base::Status WritePluginsFile(std::string_view plugins_dir, std::string_view name,
                              std::string_view text, mode_t mode);

// The bytes of <plugins>/<name>; std::nullopt when there is no such file.
base::Result<std::optional<std::string>> ReadPluginsFile(std::string_view plugins_dir,
                                                         std::string_view name);

}  // namespace zedod::cli::pluginio
