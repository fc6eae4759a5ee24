// The plan-mode state that travels with a conversation: whether plan mode is
// on, the plan file the model wrote last, the plans folder, and the flags and
// counter the plan-mode reminder uses to announce changes and to repeat
// itself. Plain values; the agent keeps one behind its plan lock (see
// Agent::SetPlanMode and Agent::WithPlanState) and copies it into its
// run-state records, whose "planState" object is written and read here.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace zedod::agent {

struct PlanState {
  bool active = false;
  std::string last_plan_file;
  std::string plans_dir;
  bool pending_enter_reminder = false;
  bool pending_exit_reminder = false;
  int64_t tool_result_count = 0;
  // When plan mode was last switched on; not persisted.
  std::optional<std::chrono::steady_clock::time_point> entered_at;

  // The persisted fields only.
  bool SameRecord(const PlanState& o) const {
    return active == o.active && last_plan_file == o.last_plan_file &&
           plans_dir == o.plans_dir && pending_enter_reminder == o.pending_enter_reminder &&
           pending_exit_reminder == o.pending_exit_reminder &&
           tool_result_count == o.tool_result_count;
  }
};

// The plan object of a run-state record: "active" always, the other keys
// when set.
void WriteJSON(base::json::Writer& w, const PlanState& s);
// Reads a plan object; keys of the wrong type are left at their defaults.
// Nothing for a value that is not an object.
std::optional<PlanState> PlanStateFromJSON(const base::json::Json& v);

// The folder of plan files when none is configured.
inline constexpr std::string_view kDefaultPlansDir = "~/.zedod/plans";

}  // namespace zedod::agent
