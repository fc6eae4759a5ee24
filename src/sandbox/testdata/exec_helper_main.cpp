// The sandbox exec helper as a program of its own, for the sandbox tests.
#include <string>
#include <vector>

#include "sandbox/exec_helper.h"

int main(int argc, char** argv) {
  return zedod::sandbox::ExecHelperMain(std::vector<std::string>(argv + 1, argv + argc));
}
