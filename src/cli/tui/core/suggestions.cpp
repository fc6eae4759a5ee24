// Slash-command suggestions and their completion.
#include "cli/tui/core/model.h"

namespace zedod::cli::tui::core {

bool Model::CompleteSlashCommand() { return false; }

}  // namespace zedod::cli::tui::core
