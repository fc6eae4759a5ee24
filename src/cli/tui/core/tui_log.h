// While the interactive UI owns the terminal, the program's log goes to
// ~/.zedod/log/cli.log (appended, never truncated) instead of standard error.
//
// Called by the process entry on the main thread before the UI program
// starts; it runs the returned function after the program ends.
#pragma once

#include <functional>
#include <string>

namespace zedod::cli::tui::core {

// Makes a logger appending key=value lines at level info and above to
// `<home>/.zedod/log/cli.log` the process logger (folders made with mode
// 0755, the file with 0644) and returns the function that puts the previous
// logger back and closes the file. On any failure the logger is left as it
// is and the function does nothing. An empty `home`: the user's home folder.
std::function<void()> SetupTUILog(std::string home = {});

}  // namespace zedod::cli::tui::core
