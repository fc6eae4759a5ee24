// The values a user gives a plugin's declared options (`userConfig`):
// sensitive ones in credentials.json of the plugins folder (mode 0600, under
// the folder's lock, replaced atomically), the others under
// pluginConfigs.<id>.options of the user settings file. Loading merges both
// into the texts that fill the plugin's user-config variables.
//
// Callers: the `plugin configure` subcommand, the installer and session
// integration (later work). Any thread; saving blocks while another writer
// holds the plugins folder or the settings folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/settings.h"
#include "plugin/manifest.h"

namespace zedod::cli::pluginio {

inline constexpr std::string_view kCredentialsFile = "credentials.json";

using OptionValues = std::map<std::string, std::string>;

// Saves `values`: a key declared sensitive goes to credentials.json, merged
// into the plugin's stored secrets ("load credentials: ..." and "save
// credentials: ..."); every other key (undeclared ones too) is set as a JSON
// string in the user settings file, which also loses any plain copy of this
// call's secrets. Secrets are written first. A settings file that cannot be
// read or is not an object fails the save and stays as it was.
base::Status SavePluginOptions(const config::Env& env, std::string_view plugins_dir,
                               std::string_view id, const OptionValues& values,
                               const std::map<std::string, plugin::UserConfigField>& declared);

struct LoadedOptions {
  OptionValues values;
  // "load credentials: ..." when credentials.json could not be read; the
  // plain values are there all the same.
  std::optional<base::Error> error;
};
// The plain values of `plugin_configs` (the merged settings' pluginConfigs)
// for the id as texts (OptionText), with the stored secrets over them.
LoadedOptions LoadPluginOptions(std::string_view plugins_dir, std::string_view id,
                                const std::map<std::string, config::PluginConfig>& plugin_configs);

// Deletes the id's secrets (writing credentials.json, created when missing)
// and its pluginConfigs entry from the settings files of "user", "project"
// and "local" for `project`. Files that cannot be read or parsed are left
// alone; failures are not reported.
void DeletePluginOptions(const config::Env& env, std::string_view plugins_dir, std::string_view id,
                         std::string_view project);

// An option value as text: a string as it is, a boolean "true"/"false", a
// whole number in decimal, another number in its shortest form, lists as
// "[a b]", objects as "map[k:v]" (sorted keys) and null as "<nil>".
std::string OptionText(const base::json::Json& value);

}  // namespace zedod::cli::pluginio
