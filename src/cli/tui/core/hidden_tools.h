// The bookkeeping tools whose calls never get a block of their own on the
// live screen: the task list and the background-task status show their
// effect instead. The event bridge leaves their calls off the screen and the
// transcript replay leaves off their failures; both read this one list.
//
// Pure data; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace zedod::cli::tui::core {

inline constexpr std::array<std::string_view, 6> kHiddenToolNames = {
    "TaskCreate", "TaskGet", "TaskList", "TaskUpdate", "BackgroundTaskStop", "BackgroundTaskOutput",
};

constexpr bool IsHiddenTool(std::string_view name) {
  return std::find(kHiddenToolNames.begin(), kHiddenToolNames.end(), name) !=
         kHiddenToolNames.end();
}

}  // namespace zedod::cli::tui::core
