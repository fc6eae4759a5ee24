/*
 * Runs a self-renewing tick chain: Start and Tick both go through Schedule, which raises the flag
 * that keeps a second chain from starting.
 */
#include "cli/tui/core/spinner.h"

#include "cli/tui/conversation/blocks.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {

platform::termui::Cmd Spinner::Schedule() {
  tick_in_flight_ = true;
  return platform::termui::Tick(kInterval,
                                [](auto) { return platform::termui::Msg(SpinnerTickMsg{}); });
}

platform::termui::Cmd Spinner::Start(const std::string& name) {
  subs_.insert(name);
  if (tick_in_flight_) return nullptr;
  return Schedule();
}

platform::termui::Cmd Spinner::Tick() {
  // Lowered first because this tick has arrived; Schedule raises it again if the chain goes on.
  tick_in_flight_ = false;
  if (subs_.empty()) return nullptr;
  ++frame_;
  return Schedule();
}

std::string_view Spinner::Frame() const {
  return conversation::kSpinnerFrames[static_cast<size_t>(frame_) % 10];
}

}  // namespace zedod::cli::tui::core
