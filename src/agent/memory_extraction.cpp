// The agent's side of memory extraction: building its own extractor and
// handing it the model settings of the launching turn.
#include "agent/memory_extraction.h"

#include "agent/agent.h"

namespace zedod::agent {

// Connects the agent to the memory package's extractor. BuildMemoryExtractor sets up the agent's
// own one, NoteExtractionSettings stores the current model settings in it, and Run combines those
// settings with the messages it is given. The settings have to be noted before a launch, because
// Run uses whatever was stored last.
void OwnMemoryExtractor::SetCallSettings(ExtractionCallSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

base::Status OwnMemoryExtractor::Run(const base::Context& ctx, const message::MessageList& messages,
                                     bool forced) {
  ExtractionCallSettings s;
  {
    // Copies the settings and releases the lock before the long call. A later SetCallSettings can
    // then proceed without waiting and does not change a run already under way; settings_ itself
    // stays filled for the next run.
    std::lock_guard lock(mu_);
    s = settings_;
  }
  extractor_->Run(ctx, memory::ExtractParams{.llm = std::move(s.llm),
                                             .model = std::move(s.model),
                                             .session_id = std::move(s.session_id),
                                             .system = std::move(s.system),
                                             .messages = messages,
                                             .tools = std::move(s.tools),
                                             .thinking_effort = std::move(s.thinking_effort),
                                             .max_tokens = s.max_tokens,
                                             .forced = forced});
  return base::Ok();
}

ExtractorSnapshot OwnMemoryExtractor::Snapshot() const {
  memory::ExtractorSnapshot s = extractor_->Snapshot();
  return ExtractorSnapshot{s.last_msg_index, s.call_count, s.extracted};
}

void OwnMemoryExtractor::RestoreFromSnapshot(const ExtractorSnapshot& snapshot) {
  extractor_->RestoreFromSnapshot(
      memory::ExtractorSnapshot{snapshot.last_msg_index, snapshot.call_count, snapshot.extracted});
}

void Agent::BuildMemoryExtractor(const Config& config) {
  // An extractor that is already set is kept, and none is built without a project memory directory
  // and a file system.
  if (memory_extractor_ || config.project_memory_dir.empty() || !file_system_) return;
  auto extractor = std::make_shared<memory::Extractor>(file_system_, config.project_memory_dir,
                                                       config.global_memory_dir, clock_);
  extractor->SetMetricSink(on_metric_);
  own_extractor_ = std::make_shared<OwnMemoryExtractor>(std::move(extractor));
  // Both pointers share one object: memory_extractor_ is the general interface, while
  // own_extractor_ gives access to SetCallSettings and stays null when another extractor is in
  // use.
  memory_extractor_ = own_extractor_;
}

void Agent::NoteExtractionSettings() {
  if (!own_extractor_) return;
  // Without a router the client is null, while the other settings are still stored.
  own_extractor_->SetCallSettings(
      ExtractionCallSettings{.llm = llm_router_ ? llm_router_->For(model_) : nullptr,
                             .model = model_,
                             .session_id = SessionID(),
                             .system = system_,
                             .tools = ToolDefinitions(),
                             .thinking_effort = thinking_effort_,
                             .max_tokens = max_tokens_});
}

}  // namespace zedod::agent
