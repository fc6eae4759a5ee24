// Small texts of the session commands: the program name the fork's resume
// hint names, and a session title made fit for the log's title record and
// the terminal's title bar.
//
// THREAD-SAFETY: pure functions (ExecName reads the process's own command
// line); any thread.
#pragma once

#include <string>
#include <string_view>

namespace zedod::cli::tui::core {

// The base name of the path the program was started with; "zedod" when it
// cannot be read.
std::string ExecName();

// `title` without control characters (C0, DEL and C1); a line break (CR, LF,
// CR LF, U+2028, U+2029) or a tab becomes one space; trimmed. Everything
// else, case included, is kept as written.
std::string CleanSessionTitle(std::string_view title);

}  // namespace zedod::cli::tui::core
