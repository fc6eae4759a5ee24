// The terminal while a program runs: raw mode, the bytes that undo the
// program's terminal modes, and signal handlers that put the terminal back.
//
// Restoring runs on every way out: Restore() on a normal end or an error;
// in the handler of SIGINT, SIGTERM and SIGHUP (which then passes the signal
// on to the handler that was there before, by default ending the process);
// on SIGTSTP (restored, stopped, then raw again and the modes re-entered on
// SIGCONT). Window changes and continues are reported through signal_fd().
//
// The state is process-wide, as signals are: one session at a time. Start,
// AddMode and Restore are called from the program's UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::platform::termui {

class TerminalSession {
 public:
  struct Options {
    int in_fd = 0;
    int out_fd = 1;
    bool raw = true;      // raw mode on in_fd, when it is a terminal
    bool signals = true;  // install the signal handlers
    std::string enter;    // written at start and on resume
    std::string exit;     // written on every exit path and on suspend
  };

  // Fails when another session is running, or raw mode cannot be set.
  static base::Result<std::unique_ptr<TerminalSession>> Start(Options opts);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Adds a mode: `exit` is written before the earlier exit bytes.
  void AddMode(std::string_view enter, std::string_view exit);

  // Hands the terminal over for a while: writes `last` and the exit bytes
  // and leaves raw mode; until Resume the signal handlers do nothing (a
  // Ctrl+C then belongs to whoever has the terminal).
  void Suspend(std::string_view last = {});
  // Raw mode and the enter bytes again.
  void Resume();

  // Writes `last` and the exit bytes, leaves raw mode, removes the handlers.
  // Idempotent.
  void Restore(std::string_view last = {});

  // Read end of the signal pipe: "W" after a window change, "C" after a
  // continue (the screen must be redrawn).
  int signal_fd() const { return signal_read_fd_; }

 private:
  TerminalSession() = default;
  int signal_read_fd_ = -1;
  bool restored_ = false;
};

// The size of the terminal on `fd` (width, height), or {0, 0} when unknown.
struct TermSize {
  int width = 0;
  int height = 0;
};
TermSize QueryTermSize(int fd);

}  // namespace zedod::platform::termui
