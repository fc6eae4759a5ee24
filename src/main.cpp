// zedod: a terminal AI coding agent.
#include "cli/entry.h"

int main(int argc, char** argv) { return zedod::cli::Main(argc, argv); }
