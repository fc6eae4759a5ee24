// PtyTerminal: runs a program in a pseudo-terminal of a given size and reads
// what it writes into a VirtualTerminal, for tests of terminal programs.
//
// The test writes the program's input, resizes the terminal (the program
// gets SIGWINCH), waits (bounded) for a screen condition, and reads the
// screen, the scrollback in order and the raw byte log. TtyState() is the
// terminal's `stty -g`, to check that a program put the terminal back.
//
// Not thread-safe: one test thread drives it. The child is killed and reaped
// on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testkit/virtual_terminal.h"

namespace zedod::testkit {

class PtyTerminal {
 public:
  struct Options {
    std::vector<std::string> argv;
    int rows = 24;
    int cols = 80;
    std::vector<std::string> env;  // "NAME=value" added to the environment
    // Runs the program as a job of its own under a small supervisor, as a
    // shell with job control would, so that SIGTSTP stops it. pid() and
    // Kill() then address the program; WaitExit the supervisor, which ends
    // as the program did.
    bool job_control = false;
  };

  static base::Result<std::unique_ptr<PtyTerminal>> Start(Options opts);
  ~PtyTerminal();

  // The program's input.
  void Write(std::string_view bytes);
  // New size for the terminal and the emulator; what was read so far is
  // drawn at the old size.
  void Resize(int rows, int cols);

  // Reads output until `pred` holds or `timeout` passes; whether it held.
  bool WaitFor(const std::function<bool(const VirtualTerminal&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether `text` appears in some line of the scrollback or screen.
  bool WaitForText(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the program to end, reading its output; its wait status.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill(int sig);

  const VirtualTerminal& term() const { return *term_; }
  const std::string& raw_log() const { return log_; }
  // `stty -g` of the terminal now, and before the program started.
  std::string TtyState() const;
  const std::string& initial_tty_state() const { return initial_state_; }
  pid_t pid() const { return program_; }

 private:
  PtyTerminal() = default;
  // Reads what is available within `timeout`; false at end of output.
  bool Pump(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;      // the forked child (the supervisor under job control)
  pid_t program_ = -1;  // the program itself
  std::optional<int> status_;
  std::string slave_path_;
  std::string initial_state_;
  std::unique_ptr<VirtualTerminal> term_;
  std::string log_;
};

}  // namespace zedod::testkit
