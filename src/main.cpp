// zedod: a terminal AI coding agent.
#include <cstdio>
#include <cstring>

#include "prompt/prompt.h"

int main(int argc, char** argv) {
  zedod::prompt::MustCheckTemplates();
  if (argc > 1 &&
      (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-version") == 0)) {
    std::puts("zedod 0.1.0");
    return 0;
  }
  std::fputs("Error: zedod has no front end yet; only --version works in this build\n", stderr);
  return 1;
}
