// Small services of the UI: the settings reader the application uses to
// learn the enabled plugins and the files to watch, the QR-code text of the
// remote-control login, and the window title command.
//
// SettingsPaths and LoadSettings read files on the calling thread and keep
// no state; FormatQRCode is pure; WindowTitle builds a UI command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mcpio/load.h"
#include "config/settings.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

// The eight settings files, user files first (only when `home` is not
// empty), later files winning: settings.json and settings.local.json in
// ~/.ziruva, ~/.zedod, <project>/.ziruva and <project>/.zedod.
std::vector<std::string> SettingsPaths(std::string_view project_dir, std::string_view home);
// The same with the home folder of the environment.
std::vector<std::string> SettingsPaths(std::string_view project_dir);

// Every readable, valid file of SettingsPaths merged in order; unreadable or
// invalid files are skipped silently. None when no file was parsed.
std::optional<config::Settings> LoadSettings(std::string_view project_dir, std::string_view home);
std::optional<config::Settings> LoadSettings(std::string_view project_dir);

// The `mcpServers` of the files of SettingsPaths laid over `config` file by
// file, a later file's entry replacing an earlier one of the same name. Each
// entry's origin is its file's rule source: "userSettings" for the home
// folder's files, "projectSettings" for the project's (none without a
// project folder).
std::optional<mcpio::MCPConfig> MergeSettingsServers(std::optional<mcpio::MCPConfig> config,
                                                     std::string_view project_dir,
                                                     std::string_view home);

// The text drawn as a QR code in half blocks (level L, quiet zone of one);
// empty when it does not fit a code.
std::string FormatQRCode(std::string_view text);

// Sets the terminal window's title. The title (a model-made name or one the
// user typed) is shown, never executed: control characters reach the
// terminal in caret form.
platform::termui::Cmd WindowTitle(std::string title);

}  // namespace zedod::cli::tui::core
