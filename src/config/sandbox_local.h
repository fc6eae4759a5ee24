// The `sandbox` section of the project's local settings file
// (<cwd>/.zedod/settings.local.json), as the sandbox panel and the exclusion
// commands of the interactive application read and change it. The writer
// goes through EditSettingsFile (settings_file.h): every other key of the
// file, and every key of the section not being set, stays as it was.
// Any thread; the writer blocks while another writer holds the folder.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "config/sandbox.h"
#include "config/settings.h"

namespace zedod::config {

// The local file's `sandbox` section; absent when the file or the key is
// missing (or null). Other read errors are returned unchanged, a decoding
// failure as "parse settings: ...".
base::Result<std::optional<SandboxSettings>> ReadSandboxLocal(const Env& env, std::string_view cwd);

// Writes what `settings` sets into the local file's section: set booleans,
// present lists (replacing the stored ones whole), non-zero ports, non-empty
// strings; a sub-object or section that ends up empty is removed. Nothing is
// ever deleted except by writing false or an empty list. Absent settings do
// nothing. Fails without touching the file when it exists but cannot be read
// or does not hold a JSON object. No git ignore entry is added.
base::Status PersistSandboxSettings(const Env& env, std::string_view cwd,
                                    const std::optional<SandboxSettings>& settings);

}  // namespace zedod::config
