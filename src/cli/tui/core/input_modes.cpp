// Input modes: Shift+Tab and /plan.
#include "cli/tui/core/model.h"

namespace zedod::cli::tui::core {

termui::Cmd Model::CycleInputMode() { return nullptr; }
termui::Cmd Model::TogglePlanMode() { return nullptr; }

}  // namespace zedod::cli::tui::core
