/*
 * Finds, reads and merges the settings files, and wraps the toolkit's QR code and window title.
 * One ordered file list per folder serves both LoadSettings and MergeSettingsServers, so the two
 * agree on precedence: the home folder comes before the project, and a later file is laid over an
 * earlier one.
 */
#include "cli/tui/core/services.h"

#include <cstdlib>

#include "config/settings_read.h"
#include "permission/types.h"
#include "platform/termui/commands.h"
#include "platform/termui/qrcode.h"

namespace zedod::cli::tui::core {

namespace {

// The four settings files of one folder, in load order.
std::vector<std::string> FolderSettingsFiles(std::string_view root) {
  // The nested loops put both .ziruva files before both .zedod files, and settings.local.json
  // after settings.json within each, so .zedod/settings.local.json has the last word in a folder.
  std::vector<std::string> out;
  for (const char* dir : {"/.ziruva/", "/.zedod/"}) {
    for (const char* file : {"settings.json", "settings.local.json"}) {
      out.push_back(std::string(root) + dir + file);
    }
  }
  return out;
}

std::string EnvHome() {
  // getenv returns null for an unset variable, and building a string from null is undefined.
  const char* h = std::getenv("HOME");
  return h == nullptr ? std::string() : std::string(h);
}

}  // namespace

std::vector<std::string> SettingsPaths(std::string_view project_dir, std::string_view home) {
  std::vector<std::string> out;
  // An empty home would turn into paths at the filesystem root, such as /.zedod/settings.json.
  if (!home.empty()) out = FolderSettingsFiles(home);
  for (std::string& path : FolderSettingsFiles(project_dir)) out.push_back(std::move(path));
  return out;
}

std::vector<std::string> SettingsPaths(std::string_view project_dir) {
  return SettingsPaths(project_dir, EnvHome());
}

std::optional<config::Settings> LoadSettings(std::string_view project_dir, std::string_view home) {
  std::vector<config::Settings> parsed;
  for (const std::string& path : SettingsPaths(project_dir, home)) {
    auto text = config::ReadSettingsFile(path);  // bounded; never a FIFO or device
    if (!text) continue;
    auto s = config::Parse(*text);
    if (!s) continue;
    parsed.push_back(std::move(*s));
  }
  if (parsed.empty()) return std::nullopt;
  // Pointers are taken only once parsed is complete, because a push_back that reallocates would
  // leave earlier ones dangling.
  std::vector<const config::Settings*> files;
  for (const config::Settings& s : parsed) files.push_back(&s);
  return config::Merge(files);
}

std::optional<config::Settings> LoadSettings(std::string_view project_dir) {
  return LoadSettings(project_dir, EnvHome());
}

std::optional<mcpio::MCPConfig> MergeSettingsServers(std::optional<mcpio::MCPConfig> config,
                                                     std::string_view project_dir,
                                                     std::string_view home) {
  std::vector<std::pair<std::string_view, std::string_view>> folders;  // root, origin
  if (!home.empty()) folders.emplace_back(home, permission::kUserSettings);
  // Run in the home folder, the folder's files are the user's own.
  if (!project_dir.empty() && project_dir != home) {
    folders.emplace_back(project_dir, permission::kProjectSettings);
  }
  for (const auto& [root, origin] : folders) {
    for (const std::string& path : FolderSettingsFiles(root)) {
      auto text = config::ReadSettingsFile(path);  // bounded; never a FIFO or device
      if (!text) continue;
      auto parsed = config::Parse(*text);
      // Skipping files without servers lets an absent config stay absent when no file adds any.
      if (!parsed || parsed->mcp_servers.empty()) continue;
      // The result feeds the next round, so each file is merged over all those before it.
      config = mcpio::MergeFromSettings(std::move(config), parsed->mcp_servers, origin).config;
    }
  }
  return config;
}

std::string FormatQRCode(std::string_view text) {
  auto qr = platform::termui::RenderQrCode(text);
  return qr ? *qr : std::string();
}

platform::termui::Cmd WindowTitle(std::string title) {
  return platform::termui::SetWindowTitle(std::move(title));
}

}  // namespace zedod::cli::tui::core
