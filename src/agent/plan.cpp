// Plan mode: the switch, the restore after a revert, plan-file tracking and
// the plan object of run-state records.
#include "agent/plan.h"

#include "agent/agent.h"
#include "base/path.h"
#include "tool/coretool/plan_mode_tools.h"

namespace zedod::agent {

void WriteJSON(base::json::Writer& w, const PlanState& s) {
  w.BeginObject();
  w.Key("active").Bool(s.active);
  // Keys left out here stand for the defaults that PlanStateFromJSON starts from: an absent flag
  // reads back as false and an absent count as 0.
  w.StringIfNotEmpty("lastPlanFile", s.last_plan_file);
  w.StringIfNotEmpty("plansDir", s.plans_dir);
  w.BoolIfTrue("pendingEnterReminder", s.pending_enter_reminder);
  w.BoolIfTrue("pendingExitReminder", s.pending_exit_reminder);
  w.IntIfNotZero("toolResultCount", s.tool_result_count);
  w.EndObject();
}

std::optional<PlanState> PlanStateFromJSON(const base::json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  PlanState s;
  // Writes to `out` when the key is there with the right type and otherwise leaves it alone, so
  // {"active":"yes"} yields an inactive state and not a failure.
  auto flag = [&](std::string_view key, bool& out) {
    if (const auto* f = base::json::Field(v, key); f && f->is_boolean()) out = f->get<bool>();
  };
  auto text = [&](std::string_view key, std::string& out) {
    if (const auto* f = base::json::Field(v, key); f && f->is_string()) {
      out = f->get<std::string>();
    }
  };
  flag("active", s.active);
  text("lastPlanFile", s.last_plan_file);
  text("plansDir", s.plans_dir);
  flag("pendingEnterReminder", s.pending_enter_reminder);
  flag("pendingExitReminder", s.pending_exit_reminder);
  // A number written as 3.0 is not an integer to the parser and is ignored.
  if (const auto* f = base::json::Field(v, "toolResultCount");
      f && f->is_number_integer()) {
    s.tool_result_count = f->get<int64_t>();
  }
  return s;
}

namespace {

// The agent as the plan tools see it.
class AgentPlanController final : public tool::coretool::PlanModeController {
 public:
  // Holds a plain pointer, so the agent must outlive the controller and the tools that keep it.
  // Calls are forwarded to the agent's public methods, which do their own locking.
  explicit AgentPlanController(Agent* agent) : agent_(agent) {}
  std::string LastPlanFile() override { return agent_->LastPlanFile(); }
  bool PlanMode() override { return agent_->PlanMode(); }
  void SetPermissionMode(std::string_view mode) override { agent_->SetPermissionMode(mode); }
  void SetPlanMode(bool on) override { agent_->SetPlanMode(on); }

 private:
  Agent* agent_;
};

}  // namespace

std::shared_ptr<tool::coretool::PlanModeController> Agent::PlanController() {
  return std::make_shared<AgentPlanController>(this);
}

// Changes the state and the engine together under plan_mu_, then announces the change once the
// lock is released. Asking for the mode already in force returns early, with no event and no dump.
void Agent::SetPlanMode(bool on) {
  {
    std::lock_guard lock(plan_mu_);
    // The state is created on first use, even by a call that asks for "off" and then returns, and
    // from then on WithPlanState has something to work on.
    if (!plan_) plan_.emplace(PlanState{.plans_dir = plans_dir_});
    if (plan_->active == on) return;
    plan_->active = on;
    if (on) {
      plan_->pending_enter_reminder = true;
      plan_->entered_at = std::chrono::steady_clock::now();
      if (perm_engine_) perm_engine_->EnterPlanMode();
    } else {
      // A start never announced needs no end either.
      if (plan_->pending_enter_reminder) {
        plan_->pending_enter_reminder = false;
      } else {
        plan_->pending_exit_reminder = true;
      }
      // The next stretch of plan mode starts counting from zero.
      plan_->tool_result_count = 0;
      if (perm_engine_) perm_engine_->ExitPlanMode();
    }
  }
  // Sent without the lock, so a listener may call PlanMode or LastPlanFile, which take it. The
  // result of the dump that follows is discarded: a failed save does not undo the switch.
  event::PlanModeChangedEvent e{.base = Base(event::kTypePlanModeChanged), .enabled = on};
  Emit(std::move(e));
  (void)DumpRuntimeState(base::Context::Background());
}

bool Agent::PlanMode() const {
  std::lock_guard lock(plan_mu_);
  return plan_ && plan_->active;
}

std::string Agent::LastPlanFile() const {
  std::lock_guard lock(plan_mu_);
  return plan_ ? plan_->last_plan_file : std::string();
}

void Agent::SetLastPlanFile(std::string path) {
  std::lock_guard lock(plan_mu_);
  if (!plan_) plan_.emplace(PlanState{.plans_dir = plans_dir_});
  plan_->last_plan_file = std::move(path);
}

void Agent::SetPermissionMode(std::string_view mode) {
  if (perm_engine_) perm_engine_->SetMode(mode);
}

std::optional<PlanState> Agent::PlanStateSnapshot() const {
  std::lock_guard lock(plan_mu_);
  return plan_;
}

// Replaces the whole state, and an empty `state` counts as plan mode off. The old mode has to be
// read before the assignment, since the engine and the listeners are told only when the two
// differ. Unlike SetPlanMode it raises no reminder flag, because the restored state brings its
// own.
void Agent::RestorePlanState(std::optional<PlanState> state) {
  bool changed = false;
  bool now_on = false;
  {
    std::lock_guard lock(plan_mu_);
    const bool was_on = plan_ && plan_->active;
    plan_ = std::move(state);
    now_on = plan_ && plan_->active;
    changed = was_on != now_on;
    // The engine follows the restored state, so what the screen shows and
    // what the checks enforce never part.
    if (changed && perm_engine_) {
      if (now_on) {
        perm_engine_->EnterPlanMode();
      } else {
        perm_engine_->ExitPlanMode();
      }
    }
  }
  if (changed) {
    Emit(event::PlanModeChangedEvent{.base = Base(event::kTypePlanModeChanged), .enabled = now_on});
  }
}

// `f` runs with plan_mu_ held, so it should work on the reference it gets and not go back through
// the agent's plan methods. Without a state it is not called and the result is false.
bool Agent::WithPlanState(const std::function<void(PlanState&)>& f) {
  std::lock_guard lock(plan_mu_);
  if (!plan_) return false;
  f(*plan_);
  return true;
}

// Remembers the file named in a tool call's JSON input when it lies inside the plans folder. Input
// that does not parse or has no usable path is ignored and leaves the last plan file as it was.
void Agent::TrackPlanFile(std::string_view input) {
  auto parsed = base::json::Parse(input);
  if (!parsed || !parsed->is_object()) return;
  const auto* f = base::json::Field(*parsed, "file_path");
  if (f == nullptr || !f->is_string()) return;
  std::string path = f->get<std::string>();
  if (path.empty()) return;
  std::lock_guard lock(plan_mu_);
  if (!plan_ || plan_->plans_dir.empty()) return;
  std::string dir = base::path::Clean(plan_->plans_dir);
  std::string clean = base::path::Clean(path);
  // A bare prefix test would take "/plans-old/a.md" as lying in "/plans", so the next character
  // must be a slash. The size check keeps that index in range and rules out the folder itself. The
  // root folder already ends in its slash, hence its own case.
  if (clean.size() > dir.size() && clean.starts_with(dir) &&
      (clean[dir.size()] == '/' || dir == "/")) {
    // The path is kept as the model gave it; the cleaned form serves the comparison alone.
    plan_->last_plan_file = std::move(path);
  }
}

}  // namespace zedod::agent
