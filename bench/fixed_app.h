// The fixed application record the pseudo-terminal benches run the UI model
// over, as the UI tests' host does: no session behind it, the same version,
// model, folders and branch in every run. Header-only.
#pragma once

#include "cli/tui/core/app_info.h"

namespace zedod::bench {

inline cli::tui::core::StaticAppInfo FixedAppInfo() {
  cli::tui::core::StaticAppInfo app;
  app.version = "1.0.0";
  app.model_id = "test/model";
  app.cwd = "/work/project";
  app.home = "/home/me";
  app.git_branch = "main";
  return app;
}

}  // namespace zedod::bench
