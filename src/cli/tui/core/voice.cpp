// Voice input: Ctrl+G and the held Space.
#include "cli/tui/core/model.h"

namespace zedod::cli::tui::core {

termui::Cmd Model::ToggleVoiceRecording() { return nullptr; }

}  // namespace zedod::cli::tui::core
