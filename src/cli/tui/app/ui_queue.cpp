#include "cli/tui/app/ui_queue.h"

#include <cassert>

#include "base/context.h"

namespace zedod::cli::tui::app {

namespace termui = platform::termui;

std::shared_ptr<UISender> UISender::Start(termui::Program& program) {
  std::shared_ptr<UISender> sender(new UISender(program));
  sender->forwarder_ = std::jthread([s = sender.get()](std::stop_token stop) { s->Forward(stop); });
  return sender;
}

UISender::UISender(termui::Program& program) : program_(program) {}

UISender::~UISender() { Stop(); }

void UISender::Send(termui::Msg msg) {
  if (!msg || closed_.load(std::memory_order_acquire)) return;
  if (OnUIThread()) {
    assert(false && "the UI thread returns its messages as commands");
    SendFromUIThread(std::move(msg));
    return;
  }
  if (program_stopped_.load(std::memory_order_acquire)) return;
  // Fails only once Stop closed the queue: the message is dropped then.
  (void)queue_.Send(base::Context::Background(), std::move(msg));
}

void UISender::SendFromUIThread(termui::Msg msg) {
  if (!msg || !OnUIThread()) return;
  program_.Send(std::move(msg));
}

void UISender::Stop() {
  std::lock_guard lock(stop_mu_);
  if (closed_.exchange(true)) return;
  forwarder_.request_stop();  // lets go of a message the program has not taken
  queue_.Close();             // wakes the forwarder and every waiting poster
  if (forwarder_.joinable()) forwarder_.join();
}

void UISender::Forward(std::stop_token stop) {
  const base::Context ctx = base::Context::Background();
  while (std::optional<termui::Msg> msg = queue_.Receive(ctx)) {
    if (stop.stop_requested()) return;
    // After the program stopped the queue is only emptied, so that no
    // poster waits for room that never comes.
    if (program_stopped_.load(std::memory_order_relaxed)) continue;
    if (!program_.SendWait(std::move(*msg), stop) && !stop.stop_requested()) {
      program_stopped_.store(true, std::memory_order_release);
    }
  }
}

}  // namespace zedod::cli::tui::app
