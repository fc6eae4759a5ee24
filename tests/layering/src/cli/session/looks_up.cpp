// Fixture: the session assembly reaching up into a host.
#include "cli/headless/headless.h"
