// The interactive UI model on the real terminal, for tests in a
// pseudo-terminal: the header, the framed input box and the status bar over
// a fixed application record. Ctrl+C twice quits, as in the program.
// TUI_HOST_LANGUAGE ("en" or "zh") picks the catalogue's language.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/app_info.h"
#include "cli/tui/core/model.h"
#include "platform/termui/program.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;

int main() {
  if (const char* lang = std::getenv("TUI_HOST_LANGUAGE")) zedod::cli::i18n::Set(lang);
  core::StaticAppInfo app;
  app.version = "1.0.0";
  app.model_id = "test/model";
  app.cwd = "/work/project";
  app.home = "/home/me";
  app.git_branch = "main";
  app.context_window = 200000;
  core::Model model(app);
  model.model_name = "Test Model";
  termui::Program program(model, termui::ProgramOptions{});
  const auto r = program.Run();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().What().c_str());
    return 1;
  }
  return 0;
}
