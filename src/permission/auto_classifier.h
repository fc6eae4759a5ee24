// The auto-mode classifier: in the permission mode "auto", a tool call that the
// rules and safety checks would put to the user is first shown to a model,
// which answers whether the call must be blocked.
//
// The interactive application builds one TranscriptClassifierApprover per
// session, sets its router and metric sink, and installs it with the engine's
// SetAutoApprover; the engine calls Approve (AutoApprover) for each question it
// may settle, from the agent's thread and from tool calls running in
// parallel. The agent attaches the action, the conversation and the tools to
// the call's context (permission.h) before it asks.
//
//   auto approver = NewTranscriptClassifierApprover(llm, settings, current_model, {});
//   approver->SetRouter(router);
//   approver->SetMetricSink(sink);
//   engine.SetAutoApprover(approver);
//
// A few harmless tools are allowed outright; every other call is classified
// by the chain of classifier models in one or two stages (a quick verdict,
// and a reasoning stage that confirms every block). Whatever goes wrong fails
// closed: an unreachable model, an unreadable reply or an unexpected error
// denies the call; only a transcript too long for the model asks the user;
// cancellation is handed back to the caller. No lock is held across a model
// call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "message/message.h"
#include "permission/permission.h"
#include "permission/settings.h"
#include "provider/metrics.h"
#include "provider/provider.h"
#include "provider/router.h"

namespace zedod::platform::trace {
class Span;
}  // namespace zedod::platform::trace

namespace zedod::permission {

// How many model calls a classification makes: "both" (a short first stage,
// and a reasoning stage only after a block), "fast" (the short stage alone)
// or "thinking" (the reasoning stage alone). Any other text runs "both".
using AutoClassifierStageMode = std::string;
inline constexpr std::string_view kStageModeBoth = "both";
inline constexpr std::string_view kStageModeFast = "fast";
inline constexpr std::string_view kStageModeThinking = "thinking";

// Stage names, as metrics and spans show them.
inline constexpr std::string_view kStageFast = "fast";
inline constexpr std::string_view kStageThinking = "thinking";

// Metric names.
inline constexpr std::string_view kMetricAutoGranted = "zedod.permission.auto.granted";
inline constexpr std::string_view kMetricAutoDenied = "zedod.permission.auto.denied";

struct AutoClassifierConfig {
  std::string model;                // one classifier model ("vendor/model")
  std::vector<std::string> models;  // the chain of classifier models; wins over `model`
  AutoClassifierStageMode two_stage_classifier;  // "both" when empty
  bool jsonl_transcript = false;                 // JSON-object transcript lines
  int stage1_max_tokens = 0;                     // first stage of "both"; 64 when not positive
  int stage1_fast_max_tokens = 0;                // the "fast" stage; 256 when not positive
  int stage2_max_tokens = 0;                     // the reasoning stage; 4096 when not positive
};

// The outcome of one classification with one model.
struct AutoClassifierResult {
  bool should_block = true;
  std::string verdict_reason;
  bool unavailable = false;          // unreachable; the next model may be tried
  bool transcript_too_long = false;  // beyond the model's context window
  std::string used_model;
  message::TokenUsage stage_usage;  // of the last stage
  int64_t duration_ms = 0;          // of the last stage's first model call
  std::string last_stage;           // "fast" or "thinking"
};

class TranscriptClassifierApprover final : public AutoApprover {
 public:
  // `llm` serves models the router has no client for (or all of them without
  // a router); `auto_mode` null keeps every default section of the system
  // prompt; `get_model` (may be empty) names the session's main model.
  // Applies the config's defaults and builds the system prompt once.
  TranscriptClassifierApprover(std::shared_ptr<provider::LLM> llm,
                               const AutoModeSettings* auto_mode,
                               std::function<std::string()> get_model, AutoClassifierConfig config);

  // Replace the clients and the chain; meant for start-up and session changes.
  void SetLLM(std::shared_ptr<provider::LLM> llm);
  void SetRouter(std::shared_ptr<provider::Router> router);
  void SetModels(std::vector<std::string> models);
  // Null installs a sink that drops everything.
  void SetMetricSink(std::shared_ptr<provider::MetricSink> sink);

  // Reads only the request's tool name and parameters. No result when the
  // approver has no client at all; a cancellation or deadline comes back as
  // the error; everything else is an allow, ask or deny result.
  base::Result<std::optional<AutoApprovalResult>> Approve(
      const base::Context& ctx, const Request& request, const Decision& decision,
      const ToolPermissionContext& context) override;

  // Built once at construction; settings changed later do not reach it.
  const std::string& system_prompt() const { return system_prompt_; }

 private:
  struct Clients {
    std::shared_ptr<provider::LLM> llm;
    std::shared_ptr<provider::Router> router;
    std::vector<std::string> models;
  };
  // One classification's result and, when it failed, why.
  struct Outcome {
    AutoClassifierResult result;
    std::optional<base::Error> err;
  };
  struct Stage {
    std::string_view name;
    int max_tokens = 0;
    std::vector<std::string> stop_sequences;
    std::string_view instruction;
  };
  // What every stage of one classification shares.
  struct Job {
    const Clients& clients;
    std::string_view tool_name;
    const std::vector<message::Message>& prefix;
    const std::vector<message::ContentBlock>& transcript;
  };

  Clients Snapshot() const;
  std::shared_ptr<provider::MetricSink> MetricSink() const;
  std::vector<std::string> ClassifierModels(const Clients& clients) const;

  Outcome Classify(const base::Context& ctx, const Clients& clients,
                   std::span<const message::Message> messages, const AutoClassifierTools* tools,
                   std::string_view tool_name, const base::json::Json& input);
  Outcome ClassifyWithModel(const base::Context& ctx, const Job& job, const std::string& model);
  Outcome RunStage(const base::Context& ctx, const Job& job, const std::string& model,
                   const Stage& stage);
  // The stage's model call and the reading of its reply, inside `span`.
  Outcome CallStage(const base::Context& ctx, const Job& job, const std::string& model,
                    const Stage& stage, provider::ChatParams params, AutoClassifierResult result,
                    platform::trace::Span& span);

  bool UsesAlwaysOnThinkingModel(std::string_view model) const;
  void RememberAlwaysOnThinkingModel(std::string_view model);

  AutoClassifierConfig config_;  // defaults applied; its chain lives in clients_
  std::optional<AutoModeSettings> auto_mode_;
  std::string system_prompt_;
  std::function<std::string()> get_model_;

  // The setters may run while a classification is under way (a session
  // change); each classification works on its own snapshot.
  mutable std::mutex clients_mu_;  // guards clients_
  Clients clients_;

  mutable std::shared_mutex metric_mu_;  // guards metric_sink_
  std::shared_ptr<provider::MetricSink> metric_sink_;

  mutable std::shared_mutex always_on_mu_;  // guards always_on_thinking_models_
  std::set<std::string, std::less<>> always_on_thinking_models_;
};

std::shared_ptr<TranscriptClassifierApprover> NewTranscriptClassifierApprover(
    std::shared_ptr<provider::LLM> llm, const AutoModeSettings* auto_mode,
    std::function<std::string()> get_model, AutoClassifierConfig config);

// ---- Steps, exposed for their tests ----

// Tools the classifier never needs to see: the task, cron and plan-mode
// tools, questions to the user and background-task reads; "CronCreate" only
// while its "durable" parameter is not the boolean true.
bool IsAutoModeAllowlistedTool(std::string_view tool_name, const tool::Params& params);

// The reply's text blocks joined by line breaks.
std::string ExtractClassifierText(const provider::ChatResponse& response);

// The verdict of a reply (its reasoning elements removed): the last
// "<block>yes|no" element, closed or ending the text; the reason is read only
// for a block. Nothing when the reply holds no verdict.
struct ClassifierDecision {
  bool block = false;
  std::string reason;
};
std::optional<ClassifierDecision> ParseXMLDecision(std::string_view text);

// "" for a blank name, "anthropic" without a vendor part, else the vendor.
std::string AutoClassifierProviderName(std::string_view model);

}  // namespace zedod::permission
