// The update step may reach the commands it dispatches to.
#include "cli/tui/commands/commands.h"
