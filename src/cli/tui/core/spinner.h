// The one spinner clock of the UI model, shared by named busy indicators
// ("tasks", "btw", "plugin-reload", ...). Start into an idle clock hands out
// the first 100 ms tick; each SpinnerTickMsg calls Tick, which schedules the
// next tick while any subscriber remains, so the chain runs out at the first
// tick after the last Stop.
//
// At most one tick is ever in flight: a Start while the last tick of an
// ended chain is still pending schedules nothing, and that pending tick
// carries on for the new subscriber. (Starting a second chain there would
// advance the frame twice as fast, and once more for every quick stop and
// start.) The command Start or Tick returns must therefore be run.
//
// THREAD-SAFETY: UI thread only; the tick arrives as a UI message.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

struct SpinnerTickMsg {};

class Spinner {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};

  // Subscribes `name`; the first tick command when no tick is in flight.
  platform::termui::Cmd Start(const std::string& name);
  void Stop(const std::string& name) { subs_.erase(name); }
  bool Active() const { return !subs_.empty(); }
  bool Has(const std::string& name) const { return subs_.contains(name); }
  // Handles a SpinnerTickMsg: with subscribers, the next frame and the next
  // tick command; without, none (the chain ends, the frame stays).
  platform::termui::Cmd Tick();
  std::string_view Frame() const;
  int FrameIndex() const { return frame_; }
  bool TickInFlight() const { return tick_in_flight_; }

 private:
  platform::termui::Cmd Schedule();

  std::set<std::string> subs_;
  int frame_ = 0;
  bool tick_in_flight_ = false;
};

}  // namespace zedod::cli::tui::core
