// The package's free_memory.cpp, compiled once more for the unsanitized test
// beside it (the package builds its own copy in a batch with its other files).
#include "platform/os/free_memory.cpp"  // NOLINT(bugprone-suspicious-include)
