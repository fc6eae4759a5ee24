// The process entry: language, subcommands, flags and their checks, the
// one-shot actions (--version, --login, --logout), then a session: the
// process context with its interrupt handling, the account, and the headless
// print mode. Runs on the main thread; returns the process's exit status.
#pragma once

namespace zedod::cli {

int Main(int argc, char** argv);

// The build's version text: "v" and the project version.
const char* Version();

}  // namespace zedod::cli
