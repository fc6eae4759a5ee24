// Construction, the tool registry, model settings, events and run control.
#include "agent/agent.h"

#include <utility>

#include "agent/subagent_runner.h"
#include "agent/suggestion.h"
#include "provider/model_config.h"

namespace zedod::agent {

const base::Error kErrCancelledByUser = base::Error::Sentinel("agent: cancelled by user");
const base::Error kErrMaxTurnsReached = base::Error::Sentinel("max turns reached");
const base::Error kErrContextOverWindow =
    base::Error::Sentinel("agent: context exceeds model window after compaction");

// The text is formatted before `info` is moved into the payload. The sentinel is attached as a
// cause for matching only, so its wording is not repeated in the message.
base::Error NewContextOverWindowError(ContextOverWindowError info) {
  std::string text =
      fmt::format("agent: context ~{} tokens exceeds {} effective window {} after compaction",
                  info.estimated_tokens, info.model, info.effective_window);
  return base::Error(std::move(text))
      .WithCause(kErrContextOverWindow, /*in_text=*/false)
      .WithPayload(std::move(info));
}

std::string VendorOf(std::string_view model) {
  auto slash = model.find('/');
  // A name without a vendor part falls back: "m" and "/m" both give "anthropic", while "openai/m"
  // gives "openai".
  if (slash == std::string_view::npos || slash == 0) return "anthropic";
  return std::string(model.substr(0, slash));
}

std::unique_ptr<Agent> New(Config config) {
  // The constructor is private and New is a friend, so std::make_unique could not reach it.
  return std::unique_ptr<Agent>(new Agent(std::move(config)));
}

Agent::Agent(Config config)
    : agent_ctx_{std::move(config.emit), config.session_id},
      clock_(config.clock != nullptr ? config.clock : &base::SystemClock()),
      sleep_(config.sleep ? std::move(config.sleep) : Sleeper(&base::SleepFor)),
      jitter_(std::move(config.jitter)),
      session_store_(config.session_store ? std::move(config.session_store)
                                          : std::make_shared<env::NopSessionStore>()),
      llm_router_(std::move(config.llm_router)),
      on_metric_(provider::SinkOrNop(std::move(config.on_metric))),
      hooks_(config.hooks ? std::move(config.hooks) : std::make_shared<NopHookRunner>()),
      reminders_(config.reminders ? std::move(config.reminders)
                                  : std::make_shared<NopReminderCollector>()),
      perm_engine_(std::move(config.perm_engine)),
      plans_dir_(std::move(config.plans_dir)),
      compactor_(std::move(config.compactor)),
      memory_extractor_(std::move(config.memory_extractor)),
      on_session_id_changed_(std::move(config.on_session_id_changed)),
      tool_result_store_(std::move(config.tool_result_store)),
      run_coordinator_(std::move(config.run_coordinator)),
      owner_id_(std::move(config.owner_id)),
      run_lease_ttl_(config.run_lease_ttl),
      trace_extra_attrs_(std::move(config.trace_extra_attrs)),
      model_fallback_chain_(std::move(config.model_fallback_chain)),
      system_builder_(std::move(config.system_builder)),
      max_tokens_(config.max_tokens),
      max_turns_(config.max_turns),
      thinking_effort_(std::move(config.thinking_effort)),
      tool_filter_(std::move(config.tool_filter)),
      sub_agent_config_(std::move(config.sub_agent_config)),
      suggestion_(std::make_unique<SuggestionRunner>(config.enable_suggestion)) {
  if (config.preloaded_session) {
    preloaded_ = std::move(config.preloaded_session);
    // The id is kept beside the preloaded log to tell which session that log belongs to.
    preloaded_id_ = agent_ctx_.session_id;
  }
  if (config.environment) {
    file_system_ = config.environment->FileSystem();
    shell_ = config.environment->Shell();
  }
  model_ = config.model;
  if (const provider::ModelConfig* entry = provider::GetModelConfig(config.model);
      entry != nullptr && entry->IsPseudo()) {
    // A pseudo model is replaced by its route here, so the vendor that RebuildSystem derives below
    // is that of the routed model.
    model_ = entry->routes_to;
  }
  task_store_ = std::move(config.task_store);
  background_launcher_ = std::move(config.background_launcher);
  web_searcher_ = std::move(config.web_searcher);
  cwd_ = std::move(config.cwd);
  bash_max_output_length_ = config.bash_max_output_length;
  if (!plans_dir_.empty()) plan_.emplace(PlanState{.plans_dir = plans_dir_});
  // Both callbacks capture `this`, so they must not be called once the agent is gone.
  interject_ = std::make_shared<InterjectReminderProvider>(
      [this](const event::Event& e) { Emit(e); },
      [this](std::string_view type) { return Base(type); });
  async_input_ = std::make_shared<AsyncInputQueue>();
  // Needs model_ and system_builder_, both set above.
  RebuildSystem();
  BuildFileHistory(config);
  BuildHooksAndReminders(config);
  BuildMemoryExtractor(config);
  RegisterConfiguredTools(config);
}

// The background context never ends, so this wait has no deadline.
Agent::~Agent() { (void)suggestion_->Drain(base::Context::Background()); }

// The builder runs outside the lock, and only the finished blocks are stored under it. Without a
// builder, system_ stays as it is.
void Agent::RebuildSystem() {
  if (!system_builder_) return;
  auto blocks = system_builder_(VendorOf(model_));
  std::lock_guard lock(model_mu_);
  system_ = std::move(blocks);
}

void Agent::SetModel(std::string model) {
  {
    // The scope must close before RebuildSystem, which locks the same non-recursive mutex.
    std::lock_guard lock(model_mu_);
    model_ = std::move(model);
  }
  InvalidateToolDefinitions();
  RebuildSystem();
}

void Agent::SetModelConfig(const provider::ModelConfig& config) {
  const provider::ModelConfig* entry = provider::GetModelConfig(config.name);
  {
    std::lock_guard lock(model_mu_);
    model_ = entry != nullptr && entry->IsPseudo() ? entry->routes_to : config.name;
    // The limit comes from the config passed in, not from the entry a pseudo model routes to.
    max_tokens_ = config.max_tokens;
  }
  InvalidateToolDefinitions();
  RebuildSystem();
}

void Agent::SwitchModel(const provider::ModelConfig& config, provider::ThinkingEffort effort) {
  const provider::ModelConfig* entry = provider::GetModelConfig(config.name);
  std::string model = entry != nullptr && entry->IsPseudo() ? entry->routes_to : config.name;
  // Built before the lock: the builder reads files.
  std::vector<provider::SystemBlock> system;
  if (system_builder_) system = system_builder_(VendorOf(model));
  {
    std::lock_guard lock(model_mu_);
    model_ = std::move(model);
    max_tokens_ = config.max_tokens;
    thinking_effort_ = std::move(effort);
    // Without a builder the old blocks stay; an unconditional move would empty them.
    if (system_builder_) system_ = std::move(system);
  }
  InvalidateToolDefinitions();
}

Agent::ModelSettings Agent::ModelSettingsSnapshot() const {
  std::lock_guard lock(model_mu_);
  return ModelSettings{model_, system_, max_tokens_, thinking_effort_};
}

message::TokenUsage Agent::SessionUsage() const {
  std::lock_guard lock(session_usage_mu_);
  return session_usage_;
}

void Agent::Emit(event::Event e) const {
  if (agent_ctx_.emit) agent_ctx_.emit(e);
}

event::BaseEvent Agent::Base(std::string_view type) const {
  event::BaseEvent b = event::NewBaseEvent(type, *clock_);
  b.agent_id = agent_id_;
  return b;
}

std::string Agent::NextMsgID() {
  // fetch_add returns the old value, hence the + 1: a counter at 0 gives "msg_1". Relaxed order is
  // enough, since the ids only need to be unique.
  return fmt::format("msg_{}", event_id_counter_.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Raises the counter and never lowers it: at 5, n = 9 makes the next id "msg_10", while n = 3
// changes nothing. A failed exchange reloads `cur`, so the loop also stops when another thread has
// already passed n.
void Agent::SetIdCounterAtLeast(int64_t n) {
  int64_t cur = event_id_counter_.load(std::memory_order_relaxed);
  while (cur < n && !event_id_counter_.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

// --- Run control ---

std::pair<base::Context, std::function<void()>> Agent::WithCancel(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(run_mu_);
    run_cancel_ = cancel;
  }
  auto end = [this, cancel] {
    // Runs on a normal end too, and before run_mu_ is taken, so the cancel function is not called
    // under the lock.
    cancel();
    std::lock_guard lock(run_mu_);
    run_cancel_ = nullptr;
  };
  return {run_ctx, end};
}

// Forgets the cancel function without calling it: IsRunning turns false while the run's context
// stays uncancelled.
void Agent::MarkRunIdle() {
  std::lock_guard lock(run_mu_);
  run_cancel_ = nullptr;
}

void Agent::CancelInFlight() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(run_mu_);
    // Copied out so that it is called without run_mu_; whatever the cancellation sets off may then
    // take that lock.
    cancel = run_cancel_;
  }
  if (cancel) cancel();
}

void Agent::CancelDueToPreempt() {
  // Set before the cancel, so code that wakes on the cancelled context already finds the flag.
  preempted_.store(true);
  CancelInFlight();
}

void Agent::Cancel() {
  // Comes before the check for a turn, as a suggestion starts after a successful turn and may run
  // when run_cancel_ is empty.
  suggestion_->Cancel();
  std::lock_guard lock(run_mu_);
  if (run_cancel_) run_cancel_();
}

bool Agent::IsRunning() const {
  std::lock_guard lock(run_mu_);
  return static_cast<bool>(run_cancel_);
}

}  // namespace zedod::agent
