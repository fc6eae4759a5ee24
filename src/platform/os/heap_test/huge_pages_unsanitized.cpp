// The package's huge_pages.cpp, compiled once more for the unsanitized test
// beside it (the package builds its own copy in a batch with its other files).
#include "platform/os/huge_pages.cpp"  // NOLINT(bugprone-suspicious-include)
