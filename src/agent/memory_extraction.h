// The agent's own memory extractor: the memory package's Extractor behind the
// agent's MemoryExtractor seam, given the agent's model settings (client,
// model, session, system blocks, tools, effort, output limit) as they stood
// when the turn's thread launched the extraction.
//
// THREAD-SAFETY: the agent's turn thread calls SetCallSettings before each
// launch; Run runs on the agent's extraction threads, the rest on any thread.
// mu_ guards settings_.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/seams.h"
#include "memory/extractor.h"

namespace zedod::agent {

struct ExtractionCallSettings {
  std::shared_ptr<provider::LLM> llm;
  std::string model;
  std::string session_id;
  std::vector<provider::SystemBlock> system;
  std::vector<tool::Definition> tools;
  provider::ThinkingEffort thinking_effort;
  int max_tokens = 0;
};

class OwnMemoryExtractor final : public MemoryExtractor {
 public:
  explicit OwnMemoryExtractor(std::shared_ptr<memory::Extractor> extractor)
      : extractor_(std::move(extractor)) {}

  void SetCallSettings(ExtractionCallSettings settings);

  base::Status Run(const base::Context& ctx, const message::MessageList& messages,
                   bool forced) override;
  base::Status Drain(const base::Context& ctx) override { return extractor_->Drain(ctx); }
  void ResetCursor() override { extractor_->ResetCursor(); }
  ExtractorSnapshot Snapshot() const override;
  void RestoreFromSnapshot(const ExtractorSnapshot& snapshot) override;

 private:
  const std::shared_ptr<memory::Extractor> extractor_;
  std::mutex mu_;  // guards settings_
  ExtractionCallSettings settings_;
};

}  // namespace zedod::agent
