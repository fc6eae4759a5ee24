// Tmux: a real terminal for tests, through a private tmux server (its own
// socket, killed on destruction). Keys go in as raw bytes (send-keys -H),
// pastes as bracketed pastes (paste-buffer -p); the pane is read with its
// scrollback (capture-pane -p -S - -J) and its title (#{pane_title}).
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::testkit {

class Tmux {
 public:
  // Starts `argv` in a detached session of `cols` x `rows`.
  static base::Result<std::unique_ptr<Tmux>> Start(const std::vector<std::string>& argv, int rows,
                                                   int cols);
  ~Tmux();

  base::Result<void> SendBytes(std::string_view bytes);
  base::Result<void> Paste(std::string_view text, bool bracketed = true);
  base::Result<void> Resize(int rows, int cols);
  // The pane's scrollback and screen, lines joined.
  base::Result<std::string> Capture();
  // The visible screen only, one line per row.
  base::Result<std::string> CaptureScreen();
  base::Result<std::string> PaneTitle();
  // Waits (bounded) until Capture() holds `text`.
  bool WaitForText(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  Tmux() = default;
  base::Result<std::string> Run(const std::vector<std::string>& args, std::string_view input = {});
  std::string socket_;
};

}  // namespace zedod::testkit
