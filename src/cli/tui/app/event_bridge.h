// EventBridge: the agent's event callback in the interactive session. The
// agent, its sub-agents and the compactor call HandleEvent synchronously on
// whatever thread they run on; the bridge translates each event into UI
// messages (event_translator.h) and posts them through the UI queue
// (ui_queue.h), so the screen follows the agent in order.
//
// Before Attach every event is dropped without touching any state (events
// of a session still being built never reach the screen).
//
// Calls from threads other than the UI thread are strictly sequential: the
// posting lock is held while a message waits for room in the queue, so a
// full queue slows every emitting thread to the UI's pace and no message is
// lost or reordered. The UI thread never waits on that lock nor on the
// queue (it alone empties the queue): an event it emits itself (a plan-mode
// switch, interjections it rejects) is handed to the program as a returned
// command's message is, and Reset only moves a generation that the next
// event sees under the state lock, which is never held while posting.
//
// THREAD-SAFETY: HandleEvent and Reset from any thread; Attach once, before
// the program runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/tui/app/event_translator.h"
#include "cli/tui/app/ui_queue.h"
#include "event/event.h"

namespace zedod::cli::tui::app {

class EventBridge {
 public:
  // `cwd` shortens sub-agent summaries; `pending_summary_window` answers
  // the agent's pending summary window (may be empty: 0). `clock` measures
  // sub-agent durations (null: the system clock).
  EventBridge(std::string cwd, std::function<int64_t()> pending_summary_window,
              const base::Clock* clock = nullptr);

  // Connects the bridge to the UI queue; events from now on reach the UI.
  void Attach(std::shared_ptr<UISender> sender);
  // The event callback.
  void HandleEvent(const event::Event& e);
  // Forgets open tool calls and running sub-agents (a conversation switch).
  // Never waits: the next event clears them under the state lock.
  void Reset();
  // Entries held for open tool calls and running sub-agents.
  std::size_t OpenEntries() const;
  // While set, a plan-mode event emitted on the UI thread is dropped: the
  // UI thread switched plan mode itself and applies the change in the same
  // update step. UI thread only.
  void DropPlanEventsOnUIThread(bool drop) { drop_ui_plan_events_ = drop; }

 private:
  // The messages for `e`; empty before Attach.
  std::vector<platform::termui::Msg> Translate(const event::Event& e);
  void ApplyResetLocked() const;

  // Serialises the posting threads and is held while a post waits for
  // room. Never taken on the UI thread.
  std::mutex post_mu_;
  // Guards translator_, sender_ and seen_generation_. Held only while an
  // event is translated, never while posting.
  mutable std::mutex state_mu_;
  mutable EventTranslator translator_;
  std::shared_ptr<UISender> sender_;
  mutable uint64_t seen_generation_ = 0;
  std::atomic<uint64_t> generation_{0};  // moved on by Reset
  bool drop_ui_plan_events_ = false;     // read and written on the UI thread only
};

}  // namespace zedod::cli::tui::app
