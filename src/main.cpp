// zedod: a terminal AI coding agent.
#include <string>
#include <string_view>
#include <vector>

#include "cli/entry.h"
#include "sandbox/exec_helper.h"

int main(int argc, char** argv) {
  // The first program inside a Linux command sandbox, before anything else.
  if (argc > 1 && std::string_view(argv[1]) == zedod::sandbox::kExecHelperArg) {
    return zedod::sandbox::ExecHelperMain(std::vector<std::string>(argv + 2, argv + argc));
  }
  return zedod::cli::Main(argc, argv);
}
