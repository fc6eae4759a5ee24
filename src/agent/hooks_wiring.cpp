// The agent's own hook runner and reminder providers, built at construction,
// and the InstructionsLoaded event of a conversation's first turn.
#include "agent/agent.h"
#include "agent/file_changes.h"
#include "base/path.h"
#include "permission/permission.h"
#include "provider/model_config.h"

namespace zedod::agent {

// Builds the hook engine, then the memory provider, then the reminder set. Hooks or reminders
// supplied by the caller take the place of the agent's own. Several config fields are moved from
// here, so they must not be read afterwards.
void Agent::BuildHooksAndReminders(Config& config) {
  if (!config.hooks && config.hook_executor) {
    // The callbacks capture this and read the agent's state when called, so a changed session id
    // or permission mode is picked up. The engine must therefore not call them once the agent is
    // gone. Without a permission engine the mode is an empty string.
    HookAgentView view{
        .session_id = [this] { return SessionID(); },
        .cwd = cwd_,
        .permission_mode =
            [this] { return perm_engine_ ? perm_engine_->GetMode() : std::string(); },
        .session_usage = [this] { return SessionUsage(); },
        .emit = [this](event::Event e) { Emit(std::move(e)); },
        .base_event = [this](std::string_view type) { return Base(type); },
        .metrics = on_metric_};
    hook_engine_ = std::make_shared<HookEngine>(
        HookEngineConfig{.settings = std::move(config.hook_settings),
                         .executor = std::move(config.hook_executor),
                         .trust = std::move(config.hook_trust),
                         .transcript_bridge = std::move(config.transcript_bridge),
                         .session_file_path = std::move(config.session_file_path),
                         .host_version = std::move(config.host_version)},
        std::move(view));
    hooks_ = hook_engine_;
  }

  // Both directories and a file system are required. This comes before the early return below
  // because RunInstructionsLoadedHooks needs the provider even when the caller brought its own
  // reminders.
  if (!config.global_memory_dir.empty() && !config.project_memory_dir.empty() && file_system_) {
    // The review models fall back to the default side model when none are configured. projects_dir
    // lies two levels above the project memory directory: /p/x/memory gives /p.
    memory_provider_ = std::make_shared<MemoryReminderProvider>(MemoryReminderConfig{
        .fs = file_system_,
        .global_dir = config.global_memory_dir,
        .project_dir = config.project_memory_dir,
        .user_dir = config.memory_user_dir,
        .cwd = cwd_,
        .review_models = config.memory_review_models.empty()
                             ? std::vector<std::string>{provider::DefaultSideModel()}
                             : config.memory_review_models,
        .projects_dir = base::path::Dir(base::path::Dir(config.project_memory_dir)),
        .on_metric = on_metric_});
  }
  if (config.reminders) return;
  // The caller's providers stay at the front of the list, and the agent's own are appended after
  // them.
  std::vector<std::shared_ptr<ReminderProvider>> providers = std::move(config.reminder_providers);
  if (config.skill_loader) providers.push_back(std::make_shared<SkillReminderProvider>(config.skill_loader));
  if (memory_provider_) providers.push_back(memory_provider_);
  providers.push_back(interject_);
  providers.push_back(NewAsyncInputReminder());
  if (file_content_store_) {
    providers.push_back(std::make_shared<FileChangeReminderProvider>(file_content_store_));
  }
  providers.push_back(std::make_shared<PlanModeReminderProvider>(this));
  // The estimate is empty without a compactor, which is different from an estimate of zero.
  // Compactor and model are looked up at each call, not fixed here.
  providers.push_back(std::make_shared<ContextUsageReminderProvider>(
      [this](const std::vector<message::Message>& messages) -> std::optional<int64_t> {
        if (!compactor_) return std::nullopt;
        return compactor_->EstimateTokens(messages);
      },
      [this] { return model_; }));
  reminder_set_ = std::make_shared<ReminderSet>(
      std::move(providers),
      ReminderSet::Host{.session_id = [this] { return SessionID(); },
                        .messages = [this] { return SharedMessages(); },
                        .emit = [this](event::Event e) { Emit(std::move(e)); },
                        .base_event = [this](std::string_view type) { return Base(type); }});
  reminders_ = reminder_set_;
}

// Does nothing when the caller supplied the reminders, since the agent then holds no set of its
// own.
void Agent::ResetReminderCaches() {
  if (reminder_set_) reminder_set_->ResetCaches();
}

// Fires the event once for each instruction file, so a hook sees one path and type at a time, and
// gathers the context of all runs into at most one text block at the end of blocks. It needs the
// agent's own hook engine and the memory provider.
void Agent::RunInstructionsLoadedHooks(const base::Context& ctx,
                                       std::vector<message::ContentBlock>& blocks) {
  if (!memory_provider_ || !hook_engine_) return;
  std::vector<InstructionFile> files = memory_provider_->InstructionFiles();
  if (files.empty()) return;
  std::vector<hook::ContextChunk> chunks;
  for (const auto& f : files) {
    hook::Input in;
    in.file_path = f.path;
    in.memory_type = f.type;
    in.load_reason = "session_start";
    hook::MergedOutput merged =
        hook_engine_->RunFull(ctx, hook::kInstructionsLoaded, std::move(in));
    chunks.insert(chunks.end(), merged.additional_context.begin(),
                  merged.additional_context.end());
  }
  std::string text = hook::FormatContextChunks(hook::kInstructionsLoaded, chunks);
  // Hooks that add no context leave blocks unchanged, so no empty text block gets into the
  // message.
  if (!text.empty()) blocks.push_back(message::TextBlock{std::move(text)});
}

// Returns a copy made under the lock, so it can be called while a turn on another thread is
// recording its end.
std::string Agent::LastTurnEnd() const {
  std::lock_guard lock(turn_end_mu_);
  return last_turn_end_;
}

std::string Agent::LastTurnEndText() const {
  std::lock_guard lock(turn_end_mu_);
  return last_turn_end_text_;
}

}  // namespace zedod::agent
