// UISender: the one road by which the session's other threads reach the UI.
// A bounded queue of 256 UI messages and one forwarding thread that hands
// them, in order, to the UI program and waits until the UI thread has taken
// each one. The agent's event bridge, the permission checker, the plan and
// question handlers and every other poster outside the UI thread post here.
//
// Start makes the sender once the program exists (App::SetProgram). A full
// queue makes the poster wait: the agent runs at most 256 messages ahead of
// the screen. Once the program has stopped (or Stop was called) every
// message is dropped and no poster waits.
//
// Flush waits until everything posted before it has reached the UI thread:
// a turn calls it before it returns, so the end of the turn (a command's
// message, which does not go through the queue) never overtakes the turn's
// own messages still waiting here.
//
// The UI thread never posts here: it would wait on itself once the queue is
// full. Its own messages are returned as commands; Send called on it is a
// programming error (asserted; without assertions the message goes to the
// program as a command's result would, never waiting).
//
// Life: the program must outlive the sender's forwarding thread: call Stop
// (or drop the last reference) before the program is destroyed. The App
// calls Stop in Close.
//
// THREAD-SAFETY: Send from any thread but the UI thread; SendFromUIThread
// on the UI thread; Flush, OnUIThread, Waiting and Stop from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/tui/requests/prompt_msgs.h"
#include "platform/termui/msg.h"
#include "platform/termui/program.h"

namespace zedod::cli::tui::app {

class UISender final : public core::Messenger {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Creates the queue and starts the forwarding thread.
  static std::shared_ptr<UISender> Start(platform::termui::Program& program);
  ~UISender() override;
  UISender(const UISender&) = delete;
  UISender& operator=(const UISender&) = delete;

  // Queues `msg`, waiting while 256 messages wait; dropped at once when the
  // program has stopped or the sender was stopped.
  void Send(platform::termui::Msg msg) override;
  // Whether the caller is the program's UI thread.
  bool OnUIThread() const { return platform::termui::Program::RunningHere() == &program_; }
  // Hands `msg` to the program from the UI thread without the queue, as a
  // returned command's message goes: handled after the current message,
  // never waiting.
  void SendFromUIThread(platform::termui::Msg msg);
  // Waits until every message posted before the call has been taken by
  // the UI thread or dropped. At once on the UI thread (which alone lets
  // the queue move) and once the sender was stopped.
  void Flush();
  // Messages waiting in the queue now (not yet handed to the program).
  std::size_t Waiting() const;
  // Stops the forwarding thread and joins it; what still waits is dropped
  // and later posts are dropped at once. Idempotent.
  void Stop();

 private:
  explicit UISender(platform::termui::Program& program);
  void Forward(std::stop_token stop);

  platform::termui::Program& program_;
  mutable std::mutex mu_;                // guards queue_, queued_, finished_ and closed_
  std::condition_variable room_cv_;      // the queue has room, or closed
  std::condition_variable ready_cv_;     // the queue has a message, or closed
  std::condition_variable finished_cv_;  // finished_ moved on, or closed
  std::deque<platform::termui::Msg> queue_;
  uint64_t queued_ = 0;    // messages ever queued
  uint64_t finished_ = 0;  // of those, taken by the UI thread or dropped
  bool closed_ = false;    // Stop was called
  // Set by the forwarding thread once the program refused a message: it has
  // stopped, and from then on nothing touches it.
  std::atomic<bool> program_stopped_{false};
  std::mutex stop_mu_;  // serialises Stop
  std::jthread forwarder_;
};

}  // namespace zedod::cli::tui::app
