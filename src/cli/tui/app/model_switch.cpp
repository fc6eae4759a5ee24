// Switching the session's model and keeping what depends on it in step: the
// agent, the compactor's limits, the summarizer (which may lag until the
// next summary), the auto-mode reviewer's chain, the remembered choice and
// the context estimate shown by the input box.
#include "agent/summarizer.h"
#include "cli/analytics/tracker.h"
#include "cli/sidemodels/sidemodels.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "cli/tui/core/preferences.h"
#include "message/utils.h"

namespace zedod::cli::tui::app {

namespace {

// The real model behind `id`: a pseudo model's route, else `id`.
std::string SwitchRoutedID(std::string_view id) {
  if (const auto* cfg = provider::GetModelConfig(id); cfg != nullptr && !cfg->routes_to.empty()) {
    return cfg->routes_to;
  }
  return std::string(id);
}

// The summarizer's output limit for a model that writes up to `max_tokens`.
int64_t SwitchSummaryLimit(int64_t max_tokens) {
  return max_tokens >= 1 && max_tokens <= 19999 ? max_tokens : 20000;
}

}  // namespace

std::string App::ModelID() const {
  std::lock_guard lock(model_id_mu_);
  return model_id_;
}

int App::SummarizerMaxTokens() const {
  return svc_->summarizer ? static_cast<int>(svc_->summarizer->MaxOutputTokens()) : 0;
}

std::string App::SummarizerModel() const {
  return svc_->summarizer ? svc_->summarizer->Model() : std::string();
}

void App::SwitchModel(const provider::ModelConfig& model, provider::ThinkingEffort effort) {
  effort = provider::ClampThinkingEffort(model.name, effort);
  const std::string previous_id = ModelID();
  const int64_t previous_window = context_window_;

  // The agent takes model, output limit, effort and system blocks in one step.
  agent_->SwitchModel(model, effort);
  if (model.context_window > 0) agent_->SetModelLimits(model.context_window, model.max_tokens);
  thinking_effort_ = effort;
  model_name_ = model.display;
  {
    std::lock_guard lock(model_id_mu_);
    model_id_ = model.name;
    model_cfg_ = model;
  }
  context_window_ = model.context_window;

  core::SavePreference(home_, core::kPrefModel, model.name);
  core::SaveThinkingEffortForModel(home_, model.name, effort);

  analytics::Props props = analytics::Props::object();
  props["from_model"] = previous_id;
  props["to_model"] = model.name;
  tracker_->Track("action_model_changed", props);
  analytics::Props super = analytics::Props::object();
  super["model"] = model.name;
  tracker_->SetSuperProps(super);

  if (!svc_->summarizer) {
    FinishModelSwitch();
    return;
  }
  // While a switch is deferred, the window the next summary still assumes is
  // the pending one, not that of the model in between.
  const int64_t pending = agent_->PendingSummaryWindow();
  const int64_t summary_window = pending > 0 ? pending : previous_window;
  if (context_window_ < summary_window) {
    const int64_t estimate = EstimateContextTokens();
    if (agent_->SemanticTrigger() < estimate) {
      agent_->SetPendingSummaryWindow(summary_window);
      return;
    }
  }
  FinishModelSwitch();
  agent_->SetPendingSummaryWindow(0);
}

void App::FinishModelSwitch() {
  if (!svc_->summarizer) return;
  const std::string routed = SwitchRoutedID(ModelID());
  svc_->summarizer->SetLLM(svc_->router->For(routed), routed,
                           SwitchSummaryLimit(agent_->MaxTokens()));
}

void App::SetSuggestions(bool on) {
  if (agent_) agent_->SetEnableSuggestion(on);
}

void App::RebuildSessionABChains(const std::string& session_id) {
  App::Services& s = *svc_;
  if (!s.auto_approver) return;
  s.auto_approver->SetModels(sidemodels::ReachableChain(
      sidemodels::ResolveChain(config::SideModelsOrNull(s.side_models), session_id,
                            config::kRolePermission, SwitchRoutedID(ModelID())),
      direct_anthropic_));
}

int App::EstimateContextTokens() const {
  if (!agent_) return 0;
  // The shared list, not a copy: the input box asks on every frame. The
  // estimate is kept while the list's length, its first and last messages,
  // the last reported usage and the model's vendor stay the same.
  const message::MessageList messages = agent_->SharedMessages();
  const std::vector<message::Message>& vec = messages.vec();
  const std::string vendor = provider::SchemeOf(SwitchRoutedID(ModelID()));
  int64_t last_usage = 0;
  for (auto it = vec.rbegin(); it != vec.rend(); ++it) {
    if (it->usage) {
      last_usage = it->usage->input_tokens + it->usage->output_tokens +
                   it->usage->cache_read_input_tokens + it->usage->cache_creation_input_tokens;
      break;
    }
  }
  std::lock_guard lock(estimate_mu_);
  EstimateCache& c = estimate_cache_;
  const std::string first = vec.empty() ? std::string() : vec.front().uuid;
  const std::string last = vec.empty() ? std::string() : vec.back().uuid;
  if (c.valid && c.count == vec.size() && c.last_usage == last_usage && c.vendor == vendor &&
      c.first_uuid == first && c.last_uuid == last) {
    return c.tokens;
  }
  const int64_t tokens = message::EstimateMessageTokensForProvider(vec, vendor);
  c = EstimateCache{.valid = true,
                    .count = vec.size(),
                    .first_uuid = first,
                    .last_uuid = last,
                    .last_usage = last_usage,
                    .vendor = vendor,
                    .tokens = static_cast<int>(tokens)};
  return c.tokens;
}

}  // namespace zedod::cli::tui::app
