// Program: runs a Model inline in a terminal.
//
// Run() puts the terminal in raw mode, enables bracketed paste, sends the
// window size, runs Init and then, one message at a time, Update; after the
// messages waiting at that moment are handled it draws one frame from View
// (nothing is written when nothing changed). Keys and pastes come from the
// input reader thread, the window size from SIGWINCH, command results from
// the worker pool, timers from the timer thread, and other threads' messages
// from Send. The terminal is restored on every way out (see terminal.h).
//
// THREAD-SAFETY: only the thread inside Run() (the UI thread) calls the
// model's Init, Update and View, and touches the renderer. Send, SendWait,
// OnUIThread and Quit are safe from any thread; what is sent after the
// program stopped is dropped. Commands run on worker threads and must not
// touch the model.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/termui/msg.h"

namespace zedod::platform::termui {

struct ExecProcessMsg;

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
  // Lines the last View moved out of the live area for good (the oldest rows
  // of a reply taller than the screen), taken once: the frame prints them
  // above the area, after whatever was printed before it.
  virtual std::vector<std::string> TakeScrolledOut() { return {}; }
};

// Where frames go. The default writes to a file descriptor, each frame with
// as few write calls as the descriptor takes (one, on a terminal).
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Result<void> Write(std::string_view bytes) = 0;
};

struct ProgramOptions {
  int input_fd = 0;  // -1: no input
  int output_fd = 1;
  Output* output = nullptr;  // not owned; null writes to output_fd
  bool raw = true;           // raw mode when input_fd is a terminal
  bool catch_signals = true;
  bool bracketed_paste = true;
  std::chrono::milliseconds esc_timeout{50};
  int max_workers = 16;
  // Used when the terminal's size cannot be read (not a terminal).
  int fallback_width = 80;
  int fallback_height = 24;
};

class Program {
 public:
  Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a Quit command or Quit(); an error when the terminal could
  // not be set up or written.
  base::Result<void> Run();

  // Delivers `msg` to Update on the UI thread.
  void Send(Msg msg);
  // Delivers `msg` as Send does, then waits until the UI thread has taken it
  // off the program's queue. False, and the message dropped, when the
  // program has stopped (or its Run failed) first; also false when `stop` is
  // requested first, the message then still waiting in the queue. On the
  // UI thread, which alone empties the queue, it is Send.
  bool SendWait(Msg msg, std::stop_token stop);
  // Whether the caller is the thread inside Run().
  bool OnUIThread() const { return RunningHere() == this; }
  // The program whose Run() the calling thread is inside; null on any other
  // thread. Reads only the thread's own state, so a poster may ask it even
  // while another thread destroys a program.
  static const Program* RunningHere();
  // Ends Run after the current message.
  void Quit();
  // Runs `fn` once on the UI thread when Run's loop has ended, before Run
  // waits for the commands still running: a command waiting on something
  // long (an event feed, a model call) must be told here to give up, or
  // Run would not return. Set before Run.
  void OnStop(std::function<void()> fn) { on_stop_ = std::move(fn); }

 private:
  struct Envelope {
    Msg msg;
    std::function<void()> delivered;  // runs after the message was handled
  };
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::function<Msg(std::chrono::steady_clock::time_point)> fn;
    std::function<void()> delivered;
  };
  class Impl;

  void Post(Envelope env);
  void Exec(Cmd cmd, std::function<void()> delivered = nullptr);
  void RunSequence(std::shared_ptr<std::vector<Cmd>> cmds, size_t next);
  void TimerLoop(std::stop_token stop);
  // The input reader: keys, pastes, window changes and continues, until the
  // wake pipe is written.
  void StartInput(int signal_fd);
  // Runs an ExecProcess command's program with the terminal handed over;
  // the message its `done` makes of the outcome.
  Msg RunForeground(const ExecProcessMsg& m);

  Model& model_;
  ProgramOptions opts_;
  std::function<void()> on_stop_;
  std::unique_ptr<Impl> impl_;

  std::mutex mu_;  // guards queue_, stopped_, timers_, posted_ and taken_
  std::condition_variable cv_;
  std::deque<Envelope> queue_;
  bool stopped_ = false;
  // Messages ever queued and ever taken off the queue by the UI thread: the
  // message queued as number n has been taken once taken_ >= n.
  uint64_t posted_ = 0;
  uint64_t taken_ = 0;
  std::condition_variable_any taken_cv_;  // taken_ moved on, or the program stopped
  std::vector<Timer> timers_;
  std::condition_variable_any timer_cv_;
};

}  // namespace zedod::platform::termui
