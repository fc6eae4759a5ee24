// Permission rules kept beyond the session: PersistRule adds a rule to the
// `permissions` section of the program's own local, project or user settings
// file, RemoveRule takes it out again. Both go through EditSettingsFile
// (settings_file.h), so unknown keys survive and concurrent writers do not
// lose each other's changes. Writing the local file also makes sure git
// ignores local settings files, through the user's global ignore file.
//
// Called by the interactive application's rule applier ("allow for this
// project", "allow for all projects"); the git commands run on the caller's
// thread, each bounded by 10 seconds.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/settings.h"

namespace zedod::config {

// The file a rule source is written to: "localSettings"
// <cwd>/.zedod/settings.local.json, "projectSettings"
// <cwd>/.zedod/settings.json, "userSettings" <home>/.zedod/settings.json.
// Fails for an empty home folder and for any other source.
base::Result<std::string> SettingsPathForSource(const Env& env, std::string_view source,
                                                std::string_view cwd);

// Appends `rule` to permissions.<behavior> of the source's file unless an
// equal string is there already (then nothing is written). Fails with
// "marshal settings: ..." / "write settings: ...", and without touching the
// file when it exists but cannot be read or does not hold a JSON object. For
// "localSettings" the ignore step follows; its failures are ignored.
base::Status PersistRule(const base::Context& ctx, const Env& env, std::string_view source,
                         std::string_view behavior, std::string_view rule, std::string_view cwd);

// Drops every string equal to `rule` from permissions.<behavior>; the key
// holds null once nothing is left. Nothing to remove, or a file that cannot
// be read or is no JSON object, is success without a write.
base::Status RemoveRule(const Env& env, std::string_view source, std::string_view behavior,
                        std::string_view rule, std::string_view cwd);

// The entry "**/settings.local.json" goes into <home>/.config/git/ignore when
// the settings file at `path` lies in a git work tree that does not ignore
// it. Needs the environment's shell; does nothing without one.
void EnsureLocalSettingsGitignored(const base::Context& ctx, const Env& env, std::string_view path);

}  // namespace zedod::config
