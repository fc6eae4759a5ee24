// The places where later features plug into a turn: hooks and reminders.
//
// The agent calls a HookRunner at the fixed points of a turn (session start,
// setup, prompt submit, stop, stop failure, session end) and a
// ReminderCollector at the four reminder points. Hosts that have no hooks or
// reminders leave them unset; the agent then uses the no-op forms below, which
// change nothing. Both are called on the turn's thread.
#pragma once
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "message/message.h"

namespace zedod::agent {

// Hook event names fired by the turn.
inline constexpr std::string_view kHookSessionStart = "SessionStart";
inline constexpr std::string_view kHookSetup = "Setup";
inline constexpr std::string_view kHookUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kHookStop = "Stop";
inline constexpr std::string_view kHookStopFailure = "StopFailure";
inline constexpr std::string_view kHookSessionEnd = "SessionEnd";

// What a hook is told. Fields that do not apply to an event stay empty.
struct HookInput {
  std::string event_name;
  std::string source;
  std::string trigger;
  std::string model;
  std::string prompt;
  std::string reason;
  std::string error;
  std::string last_assistant_message;
  bool stop_hook_active = false;
};

// The merged answer of every hook that ran for one event.
struct HookOutcome {
  std::string decision;            // "block" stops what the event guards; else ""
  std::string additional_context;  // formatted context for the model; "" for none
  std::string session_title;       // a title for the session; "" for none
};

class HookRunner {
 public:
  virtual ~HookRunner() = default;
  // Hook failures never fail the turn: a runner reports them itself and
  // answers with what it has.
  virtual HookOutcome Run(const base::Context& ctx, const HookInput& input) = 0;
};

// Runs no hooks: every outcome is empty.
class NopHookRunner final : public HookRunner {
 public:
  HookOutcome Run(const base::Context&, const HookInput&) override { return {}; }
};

// Reminder points of a turn.
inline constexpr int kReminderSessionStart = 0;
inline constexpr int kReminderBeforePrompt = 1;
inline constexpr int kReminderAfterPrompt = 2;
inline constexpr int kReminderAfterTools = 3;

class ReminderCollector {
 public:
  virtual ~ReminderCollector() = default;
  // The reminder blocks for `point`; an error fails the turn.
  virtual base::Result<std::vector<message::ContentBlock>> Collect(const base::Context& ctx,
                                                                   int point) = 0;
};

// Collects nothing.
class NopReminderCollector final : public ReminderCollector {
 public:
  base::Result<std::vector<message::ContentBlock>> Collect(const base::Context&, int) override {
    return std::vector<message::ContentBlock>{};
  }
};

}  // namespace zedod::agent
