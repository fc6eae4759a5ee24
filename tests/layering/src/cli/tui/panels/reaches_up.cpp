// A panel's source reaching up into the commands: the layering check must refuse it.
#include "cli/tui/commands/cmd_info.h"
