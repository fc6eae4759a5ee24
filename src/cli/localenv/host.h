// Small host utilities of the front ends: session identifiers, the two
// terminal probes that choose between interactive and piped use, and the Bash
// tool's output limit from the environment. Stateless; any thread.
#pragma once

#include <string>

namespace zedod::cli::localenv {

// 32 lowercase hex digits from 16 bytes of the system's secure random source.
// A failing random source stops the process.
std::string GenerateSessionID();

// Whether standard input is not a character device (a pipe, file or socket);
// false when it cannot be examined.
bool IsStdinPiped();

// Whether standard output is a character device; true when it cannot be examined.
bool IsStdoutTTY();

// BASH_MAX_OUTPUT_LENGTH when it is a decimal integer above 0 ("+7" included);
// 0 when unset, empty, malformed, out of range, or 0 and below.
int BashMaxOutputLengthFromEnv();

}  // namespace zedod::cli::localenv
