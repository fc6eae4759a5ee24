// The environment itself may include its own headers.
#include "cli/localio/filesystem.h"
