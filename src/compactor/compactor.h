// The summarising compactor: keeps a conversation inside the model's window.
//
// Engineering compaction (engineering.h) runs first; when that is not enough,
// or after repeated engineering passes, a Summarizer writes a summary that
// replaces the history beside the user's recent inputs. The agent calls
// Compact once per user turn and EmergencyCompact before every model call,
// always from the turn's thread, one call at a time; the compactor holds no
// lock. Front ends build one at start, only when the model has a window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/seams.h"
#include "event/event.h"
#include "message/message.h"
#include "provider/metrics.h"

namespace zedod::compactor {

inline constexpr std::string_view kKindEngineering = "engineering";
inline constexpr std::string_view kKindSemantic = "semantic";

struct SummarizingConfig {
  int64_t context_window = 0;  // 0 or less turns both compactions off
  int64_t max_output_tokens = 0;
  int64_t compact_reserve_tokens = 0;     // default 20000
  int64_t semantic_buffer_tokens = 0;     // default 13000
  int64_t engineering_buffer_tokens = 0;  // default 40000
  std::string session_file_path;          // named in the summary's transcript hint
  bool omit_transcript_hint = false;
  int64_t retain_user_messages = 0;        // 0: no count limit
  int64_t user_message_token_budget = 0;   // default 4096
  int64_t engineering_escalation_count = 0;  // default 2
  int64_t system_and_tools_overhead = 0;   // default 20000; negative: none
  std::function<std::vector<message::Message>(const std::vector<message::Message>&)>
      token_estimate_filter;
};

// The config with every zero field given its default.
SummarizingConfig WithDefaults(SummarizingConfig config);

class SummarizingCompactor final : public agent::Compactor {
 public:
  // `summarizer` and `on_event` may be null.
  SummarizingCompactor(std::shared_ptr<agent::Summarizer> summarizer, event::EventSink on_event,
                       SummarizingConfig config);

  base::Result<agent::CompactResult> Compact(const base::Context& ctx,
                                             const agent::CompactInput& input) override;
  int64_t EffectiveWindow() const override;
  base::Result<agent::CompactResult> EmergencyCompact(const base::Context& ctx,
                                                      const agent::CompactInput& input) override;
  int64_t EstimateTokens(const std::vector<message::Message>& messages) const override;
  int64_t SemanticTrigger() const override;
  void SetModelLimits(int64_t context_window, int64_t max_output_tokens) override;

  // A null sink becomes one that discards.
  void SetMetricSink(std::shared_ptr<provider::MetricSink> sink);
  void NoteCompactionAtTurn(int64_t turn);

 private:
  struct Report {
    int64_t before_tokens, after_tokens, before_count, after_count;
    std::string_view kind, trigger;
    int64_t turn;
  };
  int64_t Reserve() const;
  int64_t EngineeringTrigger() const;
  int64_t FullEstimate(const std::vector<message::Message>& messages,
                       const agent::CompactInput& input) const;
  std::vector<message::Message> Filtered(const std::vector<message::Message>& messages) const;
  void Emit(const Report& r);
  void EmitStart(int64_t count, std::string_view trigger);
  void EmitSummaryMetrics(const std::string& summary, int64_t tokens, std::string_view kind,
                          std::string_view trigger);
  void EmitError(std::string_view trigger, const base::Error& err);
  std::optional<agent::PendingCompactTokenStats> PendingStats(
      const std::vector<message::Message>& messages, std::string_view kind,
      std::string_view trigger) const;
  base::Result<agent::Summary> CappedSummarize(
      const base::Context& ctx, const std::vector<message::Message>& messages,
      const agent::CompactInput& input, std::string_view trigger);
  agent::CompactResult EngineeringResult(std::vector<message::Message> list, int64_t before,
                                         const agent::CompactInput& input);
  message::Message SummaryMessage(const std::string& summary) const;

  std::shared_ptr<agent::Summarizer> summarizer_;
  event::EventSink on_event_;
  // Shared with the pending statistics, which resolve through the current sink.
  std::shared_ptr<std::shared_ptr<provider::MetricSink>> metrics_;
  SummarizingConfig config_;
  int64_t engineering_count_ = 0;
  int64_t last_compact_turn_ = 0;
};

// The user's own inputs worth keeping beside a summary, cleaned, oldest
// first: the newest always, older ones while `max_keep` (when positive) and
// `token_budget` (when positive) allow.
std::vector<message::Message> ExtractUserInputs(const std::vector<message::Message>& messages,
                                                int64_t max_keep, int64_t token_budget);
// Whether a message is something the user typed (not tool results, a
// summary, a turn boundary or reminders only).
bool IsPureUserInput(const message::Message& message);
// The user message that carries a summary; an empty path leaves out the
// transcript hint.
message::Message BuildSummaryMessage(std::string_view summary, std::string_view session_file_path);

// The error_type tag of a failed summary.
std::string ClassifyCompactionError(const base::Error& err);

// The split of an emergency compaction: everything before the current turn,
// and the current turn.
std::pair<std::vector<message::Message>, std::vector<message::Message>> SeparateMessages(
    const std::vector<message::Message>& messages);

// The newest messages that fit `budget` tokens (the newest always), never
// starting with a tool-result message unless that is the newest; the flag
// tells whether anything was dropped.
std::pair<std::vector<message::Message>, bool> CapMessagesForSummary(
    const std::vector<message::Message>& messages, int64_t budget);

}  // namespace zedod::compactor
