// The UI's log file.
#include "cli/tui/core/tui_log.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "platform/os/private_dir.h"

namespace zedod::cli::tui::core {

namespace {
std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}
}  // namespace

std::function<void()> SetupTUILog(std::string home) {
  if (home.empty()) home = UserHome();
  if (home.empty()) return [] {};
  namespace fs = std::filesystem;
  // The program's folder and its logs are the user's alone; folders made
  // with a wider mode before are narrowed, never widened.
  const fs::path own = fs::path(home) / ".zedod";
  const fs::path dir = own / "log";
  if (!platform::os::MakePrivateDir(own.string()) || !platform::os::MakePrivateDir(dir.string())) {
    return [] {};
  }
  auto logger = base::log::OpenFileLogger((dir / "cli.log").string(), base::log::Level::kInfo);
  if (!logger) return [] {};
  base::log::Logger previous = base::log::SetDefault(*logger);
  // Dropping the file logger with the last reference closes the file.
  return [previous] { base::log::SetDefault(previous); };
}

}  // namespace zedod::cli::tui::core
