// The UI core may include its own headers and the panel framework under it.
#pragma once
#include "cli/tui/core/state.h"
#include "cli/tui/panel/panel.h"
