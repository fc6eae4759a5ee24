// The environment itself may include its own headers.
#include "cli/localenv/filesystem.h"
