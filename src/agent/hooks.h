// The agent's hook runner over the hook engine: which handlers run for one
// event (the settings hooks, then the scoped hooks of skills and sub-agents
// in key order, minus the handlers the user switched off), the input fields
// every event shares, the run itself through hook::RunGroup, failures
// reported as HOOK_ERROR events and metrics, and the merged answer reduced
// to what the turn acts on.
//
// The agent builds one at construction when its host gives a hook executor
// (a host may instead give its own HookRunner). Run and RunFull may be called
// from several threads at once (parallel tool calls); scope_mu_ guards the
// scope map and the disabled set and is never held while handlers run. The
// transcript bridge is asked for a path only for an event that has handlers
// to run, so an event nobody listens to costs no transcript write.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/seams.h"
#include "env/env.h"
#include "event/event.h"
#include "hook/hook.h"
#include "hook/merge.h"
#include "hook/run.h"
#include "message/message.h"
#include "provider/metrics.h"

namespace zedod::agent {

// One configured handler as the hooks panel lists it.
struct HookInventoryEntry {
  std::string scope;  // "base" or a scope key ("skill:<name>", "subagent:<name>")
  hook::Event event;
  std::string matcher;
  hook::Handler handler;
  // Scope, event, matcher, type and the command (else URL, else prompt),
  // joined with "|": the key of the disabled set.
  std::string HookID() const;
};

std::string HookID(std::string_view scope, std::string_view event, std::string_view matcher,
                   const hook::Handler& handler);

// A copy of `hooks` whose handlers carry `source` and `plugin_id`; nothing
// for an absent or empty map.
std::optional<hook::HookMap> StampHookSource(const hook::HookMap* hooks, std::string_view source,
                                             std::string_view plugin_id);

// The input field an event's matchers test ("tool_name" for tool events,
// "source" for SessionStart, ...); "" for events matched against nothing.
std::string_view MatcherTargetFor(std::string_view event, const hook::Input& input);

// The agent's fields a hook input reads, taken at each event.
struct HookAgentView {
  std::function<std::string()> session_id;
  std::string cwd;
  std::function<std::string()> permission_mode;  // "" when there is no engine
  std::function<message::TokenUsage()> session_usage;
  std::function<void(event::Event)> emit;
  std::function<event::BaseEvent(std::string_view)> base_event;
  std::shared_ptr<provider::MetricSink> metrics;
};

struct HookEngineConfig {
  std::optional<hook::Settings> settings;  // the settings hooks ("base" scope)
  std::shared_ptr<hook::Executor> executor;  // null: no hook ever runs
  // Whether the project folders of project hooks are trusted; null: all.
  std::shared_ptr<hook::TrustGate> trust;
  std::shared_ptr<env::HookTranscriptBridge> transcript_bridge;
  std::string session_file_path;  // "transcript_path" when the bridge has none
  std::string host_version;
};

class HookEngine final : public HookRunner {
 public:
  HookEngine(HookEngineConfig config, HookAgentView view);

  HookOutcome Run(const base::Context& ctx, const HookInput& input) override;
  bool Listens(std::string_view event) const override { return MayRun(event); }
  // The one path every event takes; `input` is filled in place.
  hook::MergedOutput RunFull(const base::Context& ctx, std::string_view event, hook::Input input);

  // Replaces the settings hooks ("base" scope) whole, as a reload of the
  // settings and plugins found them; absent or empty: none. Events already
  // choosing their handlers keep the set they took.
  void SetSettingsHooks(std::optional<hook::Settings> settings);
  // Installs (or, for absent or empty settings, removes) the hooks of a scope.
  void AddScopedHooks(const std::string& scope, std::optional<hook::Settings> settings);
  void RemoveScopedHooks(const std::string& scope);
  // Replaces the disabled set by the ids mapped to true.
  void SetDisabledHookIDs(const std::map<std::string, bool>& ids);
  std::vector<std::string> DisabledHookIDs() const;
  std::vector<HookInventoryEntry> Inventory() const;
  // What the engine was built with (a sub-agent's engine runs with the same
  // executor, gate and bridge); its settings are those of the start.
  const HookEngineConfig& EngineConfig() const { return config_; }
  // The session log named as "transcript_path" when the bridge has none:
  // the configured one until a session switch sets another.
  void SetSessionFilePath(std::string path);
  std::string SessionFilePath() const;

  // The handlers that run for `event` with this target, in order.
  std::vector<hook::Handler> FindActiveHandlers(std::string_view event, std::string_view target,
                                                bool base, const hook::Input& input) const;
  // Fills the fields every event shares except "transcript_path".
  void PopulateBaseInput(std::string_view event, hook::Input& input) const;

 private:
  // Whether any scope has hooks for `event` and there is an executor to run
  // them: without, an event's input (a tool's, perhaps tens of megabytes) is
  // not even copied.
  bool MayRun(std::string_view event) const;

  const HookEngineConfig config_;
  const HookAgentView view_;
  std::shared_ptr<hook::TrustGate> trust_;
  // scope_mu_ guards the three pointers; each is replaced whole on a change,
  // so a reader keeps what it took under the lock.
  mutable std::mutex scope_mu_;
  std::shared_ptr<const hook::Settings> base_;  // the settings hooks; null: none
  std::shared_ptr<const std::map<std::string, hook::Settings>> scopes_;
  std::shared_ptr<const std::set<std::string>> disabled_;
  std::string session_file_path_;  // guarded by scope_mu_
};

// The hook engine's input for one of the turn's events.
hook::Input ToHookInput(const HookInput& in);
// The merged answer as the turn reads it.
HookOutcome ToHookOutcome(std::string_view event, const hook::MergedOutput& merged);

}  // namespace zedod::agent
