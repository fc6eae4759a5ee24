#include "cli/tui/core/services.h"

#include <cstdlib>

#include "config/settings_read.h"
#include "platform/termui/commands.h"
#include "platform/termui/qrcode.h"

namespace zedod::cli::tui::core {

std::vector<std::string> SettingsPaths(std::string_view project_dir, std::string_view home) {
  std::vector<std::string> out;
  auto add = [&](std::string_view root) {
    for (const char* dir : {"/.ziruva/", "/.zedod/"}) {
      for (const char* file : {"settings.json", "settings.local.json"}) {
        out.push_back(std::string(root) + dir + file);
      }
    }
  };
  if (!home.empty()) add(home);
  add(project_dir);
  return out;
}

namespace {
std::string EnvHome() {
  const char* h = std::getenv("HOME");
  return h == nullptr ? std::string() : std::string(h);
}
}  // namespace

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
  std::vector<const config::Settings*> files;
  for (const config::Settings& s : parsed) files.push_back(&s);
  return config::Merge(files);
}

std::optional<config::Settings> LoadSettings(std::string_view project_dir) {
  return LoadSettings(project_dir, EnvHome());
}

std::string FormatQRCode(std::string_view text) {
  auto qr = platform::termui::RenderQrCode(text);
  return qr ? *qr : std::string();
}

platform::termui::Cmd WindowTitle(std::string title) {
  return platform::termui::SetWindowTitle(std::move(title));
}

}  // namespace zedod::cli::tui::core
