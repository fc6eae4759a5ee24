// zedod: a terminal AI coding agent.
#include "cli/entry.h"
#include "platform/os/free_memory.h"

int main(int argc, char** argv) {
  zedod::platform::os::TuneAllocator();
  return zedod::cli::Main(argc, argv);
}
