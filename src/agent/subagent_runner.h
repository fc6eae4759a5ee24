// Sub-agents: the runner behind the Agent tool and forked skills. A child is
// a second Agent built from its parent and a definition: its own tools over
// the parent's file system and shell, a child permission engine, its own
// reminders, the definition's hooks only, and its model chain. It runs one
// turn on an empty conversation; its last assistant text is the result. In
// the foreground it runs inside the tool call that asked for it; in the
// background it is a task of the parent's store, started through the
// background launcher, whose end reaches the parent as a task notification.
//
// Built by the agent when its Config holds a SubAgentConfig; the front ends
// fill that config and, for background runs, bind the launcher to
// RunBackgroundSubAgent (localenv's AgentBackgroundParent does).
//
// THREAD-SAFETY: a foreground child runs on the tool call's thread, several
// at once when one reply asks for several; a background child on a thread of
// the launcher. Each child is its own Agent with its own locks; children
// share the parent's router, event callback, file system, shell, stores and
// checkpoint tracker, all of which accept calls from several threads. Task
// records are changed through one read-change-write each (ModifyTask).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/reminder.h"
#include "agent/task_notification.h"
#include "base/context.h"
#include "base/error.h"
#include "env/env.h"
#include "env/task.h"
#include "event/event.h"
#include "message/message.h"
#include "subagent/agent_tool.h"
#include "subagent/definition.h"
#include "tool/tool.h"

namespace zedod::agent {

// What a front end gives an agent to enable sub-agents.
struct SubAgentConfig {
  // The launchable agents, built-ins first; a lookup takes the first exact
  // name match.
  std::vector<subagent::AgentDefinition> definitions;
  // Extra tools every child gets.
  std::vector<std::shared_ptr<tool::Tool>> tools;
  // Text given to every child once at its start; empty text: none.
  std::function<std::string()> context_provider;
  // Called after each successful foreground run of a named definition.
  std::function<void(const base::Context&, const std::string& definition_name,
                     const std::string& sub_agent_id,
                     const std::vector<message::ContentBlock>& content)>
      on_primary_complete;

  const subagent::AgentDefinition* Find(std::string_view name) const;
  std::vector<std::string> Names() const;
};

// "parent_context" at session start: the front end's context text.
class StaticReminderProvider final : public ReminderProvider {
 public:
  explicit StaticReminderProvider(std::string text) : text_(std::move(text)) {}
  std::string Name() const override { return "parent_context"; }
  std::vector<int> Points() const override { return {kReminderSessionStart}; }
  base::Result<ReminderResult> Provide(int, const ReminderContext&) override {
    return ReminderResult{text_, ""};
  }

 private:
  std::string text_;
};

// "read_only" after every batch of tool results.
class ReadOnlyReminderProvider final : public ReminderProvider {
 public:
  std::string Name() const override { return "read_only"; }
  std::vector<int> Points() const override { return {kReminderAfterTools}; }
  base::Result<ReminderResult> Provide(int, const ReminderContext&) override;
};

// An alias's target, a retired name's replacement, then a pseudo model's
// route; unknown names pass unchanged.
std::string ResolveSubAgentModel(std::string_view name);

// The last assistant message with text, its text blocks joined by "\n";
// else "Sub-agent completed but produced no text output. (N messages in
// history)".
std::string ExtractSubAgentResult(const std::vector<message::Message>& messages);

// What a background child's event says it is doing; "" for events that say
// nothing.
std::string BackgroundAgentActivitySummary(const event::Event& e);

// The task record of a new background sub-agent, "in_progress" from the start.
env::Task NewBackgroundAgentTask(std::string id, std::string definition_name,
                                 std::string description, std::string prompt, std::string model,
                                 std::string tool_use_id, int64_t now_ms);

// Runs a launched background sub-agent to its end on the calling thread (the
// launcher's): the task ends "completed", "stopped" or "failed" unless
// someone else ended it first. The notification is to be delivered when
// `deliver` is set. Errors (the launcher then fails the task): "parent agent
// required", a spec that is no agent launch, "parent agent has no task
// store", an unknown definition.
struct BackgroundSubAgentOutcome {
  bool deliver = false;
  TaskNotification notification;
};
base::Result<BackgroundSubAgentOutcome> RunBackgroundSubAgent(const base::Context& ctx,
                                                              Agent* parent,
                                                              const env::BackgroundSpec& spec);

// The runner: private access to the parent and the child it builds.
class SubAgentRunner {
 public:
  // The Agent tool's factory: a foreground run, or a background launch.
  static base::Result<std::string> Run(Agent& parent, const base::Context& ctx,
                                       const subagent::AgentRequest& request);
  static base::Result<std::string> RunForeground(Agent& parent, const base::Context& ctx,
                                                 const subagent::AgentRequest& request);
  static base::Result<std::string> StartBackground(Agent& parent, std::string tool_use_id,
                                                   const subagent::AgentRequest& request);
  static base::Result<BackgroundSubAgentOutcome> RunBackground(Agent& parent,
                                                               const base::Context& ctx,
                                                               const env::BackgroundSpec& spec);

  struct Resolved {
    const subagent::AgentDefinition* def = nullptr;  // may be absent; points into `config`
    std::string name;
    std::shared_ptr<const SubAgentConfig> config;  // the set `def` came from, held for the run
  };
  static base::Result<Resolved> Resolve(const Agent& parent, std::string_view name);

  // Builds the child; `emit` receives its events (already stamped).
  static std::unique_ptr<Agent> BuildChild(Agent& parent, const subagent::AgentDefinition* def,
                                           bool headless, event::EventSink emit);

  struct InvokeArgs {
    const subagent::AgentDefinition* def = nullptr;
    std::string name;
    std::string id;
    bool headless = false;
    std::string description;
    std::vector<message::ContentBlock> content;
    std::string model_override;
    std::string shadow_of;
    std::function<void(const event::Event&)> observer;  // the child's own events
  };
  // The result text, also beside an error (the partial result).
  struct InvokeResult {
    std::string text;
    std::optional<base::Error> err;
  };
  static InvokeResult Invoke(Agent& parent, const base::Context& ctx, InvokeArgs args);

  // Registers the Agent tool and the Skill tool's fork runner.
  static void RegisterTools(Agent& parent);
};

}  // namespace zedod::agent
