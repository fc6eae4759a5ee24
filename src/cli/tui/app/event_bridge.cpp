/*
 * Turns agent events into UI messages under the state lock and hands them to the sender by one of
 * two routes. On the UI thread they leave through SendFromUIThread; on other threads the posting
 * lock spans both translation and sending. Reset takes no lock and only raises a counter, which
 * the next translation or OpenEntries compares with the last value seen before it uses the
 * translator.
 */
#include "cli/tui/app/event_bridge.h"

#include <utility>

namespace zedod::cli::tui::app {

namespace termui = platform::termui;

EventBridge::EventBridge(std::string cwd, std::function<int64_t()> pending_summary_window,
                         const base::Clock* clock)
    : translator_(
          EventTranslator::Options{.cwd = std::move(cwd),
                                   .pending_summary_window = std::move(pending_summary_window),
                                   .clock = clock}) {}

void EventBridge::Attach(std::shared_ptr<UISender> sender) {
  std::lock_guard lock(state_mu_);
  sender_ = std::move(sender);
}

void EventBridge::Reset() { generation_.fetch_add(1, std::memory_order_acq_rel); }

// Needs state_mu_ held. Several resets between two events collapse into one Clear, because the
// generations are only compared for equality.
void EventBridge::ApplyResetLocked() const {
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  if (gen == seen_generation_) return;
  translator_.Clear();
  seen_generation_ = gen;
}

std::size_t EventBridge::OpenEntries() const {
  std::lock_guard lock(state_mu_);
  ApplyResetLocked();
  return translator_.OpenEntries();
}

std::vector<termui::Msg> EventBridge::Translate(const event::Event& e) {
  std::lock_guard lock(state_mu_);
  if (!sender_) return {};
  ApplyResetLocked();
  return translator_.Translate(e);
}

void EventBridge::HandleEvent(const event::Event& e) {
  std::shared_ptr<UISender> sender;
  {
    std::lock_guard lock(state_mu_);
    sender = sender_;
  }
  if (!sender) return;
  if (sender->OnUIThread()) {
    if (drop_ui_plan_events_ && std::holds_alternative<event::PlanModeChangedEvent>(e)) return;
    // Waiting here could freeze the program: the posting lock may be held
    // by a thread that waits for the UI thread to make room.
    for (termui::Msg& m : Translate(e)) sender->SendFromUIThread(std::move(m));
    return;
  }
  // Taken before translating, so that messages are posted in the order in which their events
  // changed the translator's state.
  std::lock_guard order(post_mu_);
  for (termui::Msg& m : Translate(e)) sender->Send(std::move(m));
}

}  // namespace zedod::cli::tui::app
