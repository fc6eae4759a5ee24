/*
 * Carries messages from posting threads to the UI program through a deque under one mutex, drained
 * by a single thread. Send appends and counts a message, Forward pops one at a time and hands it
 * over with the mutex released, and Flush compares the two counters. Two flags end delivery
 * differently: closed_ makes Forward return, while program_stopped_ keeps it popping and
 * discarding.
 */
#include "cli/tui/app/ui_queue.h"

#include <cassert>
#include <optional>

namespace zedod::cli::tui::app {

namespace termui = platform::termui;

std::shared_ptr<UISender> UISender::Start(termui::Program& program) {
  std::shared_ptr<UISender> sender(new UISender(program));
  // The thread gets a raw pointer: a shared one would keep the sender alive, so dropping the last
  // outside reference would never run the destructor that stops the thread.
  sender->forwarder_ = std::jthread([s = sender.get()](std::stop_token stop) { s->Forward(stop); });
  return sender;
}

UISender::UISender(termui::Program& program) : program_(program) {}

UISender::~UISender() { Stop(); }

void UISender::Send(termui::Msg msg) {
  if (!msg) return;
  if (OnUIThread()) {
    assert(false && "the UI thread returns its messages as commands");
    SendFromUIThread(std::move(msg));
    return;
  }
  if (program_stopped_.load(std::memory_order_acquire)) return;
  {
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [this] { return closed_ || queue_.size() < kCapacity; });
    if (closed_) return;
    queue_.push_back(std::move(msg));
    ++queued_;
  }
  ready_cv_.notify_one();
}

void UISender::SendFromUIThread(termui::Msg msg) {
  if (!msg || !OnUIThread()) return;
  program_.Send(std::move(msg));
}

void UISender::Flush() {
  if (OnUIThread()) return;
  std::unique_lock lock(mu_);
  // Later posts do not lengthen the wait: with queued_ at 100 here, it ends once finished_ reaches
  // 100.
  const uint64_t target = queued_;
  finished_cv_.wait(lock, [&] { return closed_ || finished_ >= target; });
}

std::size_t UISender::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void UISender::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  room_cv_.notify_all();
  ready_cv_.notify_all();
  finished_cv_.notify_all();
  forwarder_.request_stop();  // lets go of a message the program has not taken
  if (forwarder_.joinable()) forwarder_.join();
}

void UISender::Forward(std::stop_token stop) {
  while (true) {
    std::optional<termui::Msg> msg;
    {
      std::unique_lock lock(mu_);
      ready_cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
    }
    room_cv_.notify_one();
    // After the program stopped the queue is only emptied, so that no
    // poster waits for room that never comes.
    if (!program_stopped_.load(std::memory_order_relaxed) &&
        !program_.SendWait(std::move(*msg), stop) && !stop.stop_requested()) {
      program_stopped_.store(true, std::memory_order_release);
    }
    {
      std::lock_guard lock(mu_);
      // Counts discarded messages too, or a Flush would wait for ever after the program stopped.
      ++finished_;
    }
    finished_cv_.notify_all();
  }
}

}  // namespace zedod::cli::tui::app
