/*
 * Decides when a conversation is too large and shrinks it, by fixed rules or by a model summary.
 * Compact compares an estimate with two thresholds taken from the context window: past the lower
 * one the rules run, past the higher one a summary may replace everything but some user inputs.
 * EmergencyCompact first splits off the current turn and works on the history, touching the turn
 * itself only when that is not enough. The count of rule-based passes carries over between Compact
 * calls and eventually forces a summary. A failed summary is reported as a metric and falls back
 * to the rules, so neither entry point passes the error on.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "compactor/compactor.h"
#include "compactor/engineering.h"
#include "message/utils.h"
#include "prompt/prompt.h"
#include "provider/error.h"

namespace zedod::compactor {
namespace {

using message::Message;

constexpr std::string_view kTriggerNormal = "normal";
constexpr std::string_view kTriggerEscalated = "escalated";
constexpr std::string_view kTriggerEmergency = "emergency";
constexpr std::string_view kTriggerForced = "forced";

// Callers take PendingStats from the input messages, so resetting the usage on the returned list
// does not lose the original total.
void ClearUsage(std::vector<Message>& messages) {
  for (auto& m : messages) m.usage.reset();
}

// Adds up the per-message estimates only, with nothing for the system prompt or the tools;
// FullEstimate adds that share.
int64_t MessageSum(const std::vector<Message>& messages) {
  int64_t sum = 0;
  for (const auto& m : messages) sum += message::EstimateSingleMessage(m);
  return sum;
}

bool IsSummaryMessage(const Message& m) {
  return m.meta && m.meta->kind == message::kKindSummary;
}

// An empty message is not reminder-only: there is no reminder in it, and the loop alone would have
// answered true.
bool IsReminderOnly(const Message& m) {
  if (m.content.empty()) return false;
  for (const auto& b : m.content) {
    const auto* t = std::get_if<message::TextBlock>(&b);
    if (t == nullptr || t->reminder_source.empty()) return false;
  }
  return true;
}

bool HasToolResult(const Message& m) {
  for (const auto& b : m.content) {
    if (std::holds_alternative<message::ToolResultBlock>(b)) return true;
  }
  return false;
}

bool HasToolUse(const Message& m) {
  for (const auto& b : m.content) {
    if (std::holds_alternative<message::ToolUseBlock>(b)) return true;
  }
  return false;
}

// Every block has to be a tool result. HasToolResult is the looser test, satisfied by a single
// one.
bool IsToolResultMessage(const Message& m) {
  if (m.role != message::kRoleUser || m.content.empty()) return false;
  for (const auto& b : m.content) {
    if (!std::holds_alternative<message::ToolResultBlock>(b)) return false;
  }
  return true;
}

// Takes head by value: callers that need their list again pass it as an lvalue and keep it, at the
// price of a copy.
std::vector<Message> Concat(std::vector<Message> head, const std::vector<Message>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

// Zero means unset. Negative values pass through and have their own meaning: a negative user
// budget lifts that limit, a negative escalation count turns escalation off, and a negative
// overhead leaves the system prompt and tools out of the estimate.
SummarizingConfig WithDefaults(SummarizingConfig c) {
  if (c.compact_reserve_tokens == 0) c.compact_reserve_tokens = 20000;
  if (c.semantic_buffer_tokens == 0) c.semantic_buffer_tokens = 13000;
  if (c.engineering_buffer_tokens == 0) c.engineering_buffer_tokens = 40000;
  if (c.user_message_token_budget == 0) c.user_message_token_budget = 4096;
  if (c.engineering_escalation_count == 0) c.engineering_escalation_count = 2;
  if (c.system_and_tools_overhead == 0) c.system_and_tools_overhead = 20000;
  return c;
}

// The metric sink sits behind two pointers. The outer cell is shared with the callbacks made by
// PendingStats, so SetMetricSink reaches them too and they stay valid after the compactor is gone.
// The cell starts with a no-op sink, so metric calls need no null check.
SummarizingCompactor::SummarizingCompactor(std::shared_ptr<agent::Summarizer> summarizer,
                                           event::EventSink on_event, SummarizingConfig config)
    : summarizer_(std::move(summarizer)),
      on_event_(std::move(on_event)),
      metrics_(std::make_shared<std::shared_ptr<provider::MetricSink>>(
          provider::SinkOrNop(nullptr))),
      config_(WithDefaults(std::move(config))) {}

void SummarizingCompactor::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  *metrics_ = provider::SinkOrNop(std::move(sink));
}

// Lets a host record an earlier compaction without emitting metrics; Emit then measures the
// distance to the next one from this turn. Zero and negative turns are ignored, as they stand for
// an unknown turn.
void SummarizingCompactor::NoteCompactionAtTurn(int64_t turn) {
  if (turn > 0) last_compact_turn_ = turn;
}

// The thresholds are worked out from these values on each call, so new limits apply from the next
// compaction. A window of zero or less turns both entry points into no-ops.
void SummarizingCompactor::SetModelLimits(int64_t context_window, int64_t max_output_tokens) {
  config_.context_window = context_window;
  config_.max_output_tokens = max_output_tokens;
}

// Tokens held back for the model's answer: the smaller of the output limit and the configured
// reserve. With the default reserve of 20000, a limit of 8000 gives 8000, a limit of 32000 gives
// 20000, and an unknown limit of 0 gives 20000.
int64_t SummarizingCompactor::Reserve() const {
  if (config_.max_output_tokens > 0 && config_.max_output_tokens < config_.compact_reserve_tokens) {
    return config_.max_output_tokens;
  }
  return config_.compact_reserve_tokens;
}

int64_t SummarizingCompactor::EffectiveWindow() const {
  if (config_.context_window <= 0) return 0;
  return config_.context_window - Reserve();
}

// With a window of 200000, a reserve of 20000 and the default buffer of 13000, this is 167000.
int64_t SummarizingCompactor::SemanticTrigger() const {
  if (config_.context_window <= 0) return 0;
  return config_.context_window - Reserve() - config_.semantic_buffer_tokens;
}

// The larger buffer makes this the earlier threshold: with the same window and reserve and the
// default of 40000 it is 140000. It has no check for an unknown window, so callers must rule that
// out first, as Compact does.
int64_t SummarizingCompactor::EngineeringTrigger() const {
  return config_.context_window - Reserve() - config_.engineering_buffer_tokens;
}

std::vector<Message> SummarizingCompactor::Filtered(const std::vector<Message>& messages) const {
  return config_.token_estimate_filter ? config_.token_estimate_filter(messages) : messages;
}

// Used on the incoming list to decide whether to act at all. FullEstimate judges the rewritten
// lists instead, so the two figures for one conversation can differ.
int64_t SummarizingCompactor::EstimateTokens(const std::vector<Message>& messages) const {
  if (!config_.token_estimate_filter) return message::EstimateMessageTokens(messages);
  return message::EstimateMessageTokens(config_.token_estimate_filter(messages));
}

// Sums the messages one by one and adds a share for the system prompt and tool definitions, which
// take up the window as well. The optional filter affects only the count, not the list that is
// returned to the caller.
int64_t SummarizingCompactor::FullEstimate(const std::vector<Message>& messages,
                                           const agent::CompactInput& input) const {
  int64_t total = config_.token_estimate_filter
                      ? MessageSum(config_.token_estimate_filter(messages))
                      : MessageSum(messages);
  if (config_.system_and_tools_overhead < 0) return total;
  int64_t chars = 0;
  for (const auto& b : input.system) chars += static_cast<int64_t>(b.text.size());
  for (const auto& t : input.tools) {
    chars += static_cast<int64_t>(t.name.size() + t.description.size() +
                                  t.input_schema.text.size());
  }
  // Three characters count as one token, with the configured overhead as the floor. At a floor of
  // 20000, 45000 characters give 15000 and the floor applies; 90000 give 30000 and replace it.
  return total + std::max(config_.system_and_tools_overhead, chars / 3);
}

// Reports one finished compaction to the metrics and, if a listener is set, as an event. It also
// moves last_compact_turn_ forward, so it should run only when a compaction really took place.
void SummarizingCompactor::Emit(const Report& r) {
  provider::MetricTags tags{{"compact_kind", std::string(r.kind)},
                            {"compact_trigger", std::string(r.trigger)}};
  (*metrics_)->Counter("zedod.compact.run", 1, tags);
  if (r.turn > 0) {
    (*metrics_)->Histogram("zedod.compact.turn_at_trigger", static_cast<double>(r.turn), tags);
    // The first compaction has no predecessor, so no distance is recorded. This must read the old
    // turn before the line below overwrites it.
    if (last_compact_turn_ > 0) {
      (*metrics_)->Histogram("zedod.compact.turns_since_previous",
                          static_cast<double>(r.turn - last_compact_turn_), tags);
    }
    last_compact_turn_ = r.turn;
  }
  if (on_event_) {
    event::ContextCompactEvent ev{.base = event::NewBaseEvent(event::kTypeContextCompact),
                                  .original_tokens = r.before_tokens,
                                  .compacted_tokens = r.after_tokens,
                                  .original_count = r.before_count,
                                  .compacted_count = r.after_count,
                                  .method = std::string(r.kind),
                                  .trigger = std::string(r.trigger)};
    on_event_(ev);
  }
}

// Sent before the summary request, so a listener can show progress while the model works. A start
// may be followed by a failure, which EmitError counts under the same trigger.
void SummarizingCompactor::EmitStart(int64_t count, std::string_view trigger) {
  (*metrics_)->Counter("zedod.compact.semantic.start", 1,
                    {{"compact_trigger", std::string(trigger)}});
  if (on_event_) {
    on_event_(event::SemanticCompactStartEvent{
        .base = event::NewBaseEvent(event::kTypeSemanticCompactStart),
        .message_count = count,
        .trigger = std::string(trigger)});
  }
}

void SummarizingCompactor::EmitSummaryMetrics(const std::string& summary, int64_t tokens,
                                              std::string_view kind, std::string_view trigger) {
  provider::MetricTags tags{{"compact_kind", std::string(kind)},
                            {"compact_trigger", std::string(trigger)}};
  (*metrics_)->Histogram("zedod.compact.summary.bytes", static_cast<double>(summary.size()), tags);
  // A count of zero is taken as not reported and left out, so it does not drag the histogram down.
  if (tokens > 0) {
    (*metrics_)->Histogram("zedod.compact.summary.tokens", static_cast<double>(tokens), tags);
  }
}

void SummarizingCompactor::EmitError(std::string_view trigger, const base::Error& err) {
  (*metrics_)->Counter("zedod.compact.semantic.error", 1,
                    {{"compact_trigger", std::string(trigger)},
                     {"error_type", ClassifyCompactionError(err)}});
}

// Gives a small, fixed set of labels fit for a metric tag. Cancellation and deadline are tested
// first, so they win even if an API error is also in the chain.
std::string ClassifyCompactionError(const base::Error& err) {
  if (base::Is(err, base::kCanceled)) return "cancelled";
  if (base::Is(err, base::kDeadlineExceeded)) return "deadline_exceeded";
  const auto* api = base::As<provider::APIError>(err);
  if (api == nullptr) return "other";
  int status = api->status_code;
  // Has to come before the general 4xx answer at the end, which would otherwise swallow it.
  if (status == 429) return "rate_limit";
  if (status >= 500) return "api_5xx";
  // Statuses below 400 keep their number, so a status of 0 reads as "api_0" and stays apart from
  // real client errors.
  if (status < 400) return fmt::format("api_{}", status);
  return "api_4xx";
}

// Prepares the before-and-after figures while the real size afterwards is still unknown; resolve
// is called later with that number. The callback captures copies and the metric cell, not the
// compactor.
std::optional<agent::PendingCompactTokenStats> SummarizingCompactor::PendingStats(
    const std::vector<Message>& messages, std::string_view kind, std::string_view trigger) const {
  int64_t total = message::LastUsageTotalAll(messages);
  // Without a reported total there is nothing to compare with, and the ratio in the callback would
  // divide by zero.
  if (total < 1) return std::nullopt;
  // The sink as it is when the stats resolve: the host may have replaced it.
  auto cell = metrics_;
  provider::MetricTags tags{{"compact_kind", std::string(kind)},
                            {"compact_trigger", std::string(trigger)}};
  return agent::PendingCompactTokenStats{
      .original_tokens = total,
      .kind = std::string(kind),
      .trigger = std::string(trigger),
      .resolve = [cell, total, tags](int64_t after) {
        const auto& sink = *cell;
        sink->Histogram("zedod.compact.original_tokens", static_cast<double>(total), tags);
        sink->Histogram("zedod.compact.compacted_tokens", static_cast<double>(after), tags);
        sink->Histogram("zedod.compact.ratio",
                        static_cast<double>(after) / static_cast<double>(total), tags);
      }};
}

// Keeps the longest run of newest messages that fits the budget. With estimates of 50, 40, 30 and
// 20 and a budget of 60, it takes 20, then 30 for 50 in total, and stops because 40 more would
// make 90. Tool results left at the front are then skipped, since the tool uses they answer were
// cut off, but at least one message remains. The flag tells whether anything was dropped.
std::pair<std::vector<Message>, bool> CapMessagesForSummary(const std::vector<Message>& messages,
                                                            int64_t budget) {
  if (MessageSum(messages) <= budget || messages.empty()) return {messages, false};
  std::size_t start = messages.size() - 1;  // the newest always stays
  int64_t total = message::EstimateSingleMessage(messages.back());
  while (start > 0) {
    int64_t next = total + message::EstimateSingleMessage(messages[start - 1]);
    // Stops at the first message that does not fit instead of looking for smaller older ones, so
    // the kept part has no gaps.
    if (next > budget) break;
    total = next;
    --start;
  }
  while (start + 1 < messages.size() && IsToolResultMessage(messages[start])) ++start;
  return {std::vector<Message>(messages.begin() + static_cast<std::ptrdiff_t>(start),
                               messages.end()),
          start > 0};
}

// Trims the messages so the summary request itself fits the window. It uses summarizer_ without a
// check, so callers must have made sure that one is set.
base::Result<agent::Summary> SummarizingCompactor::CappedSummarize(
    const base::Context& ctx, const std::vector<Message>& messages,
    const agent::CompactInput& input, std::string_view trigger) {
  // The override replaces only the window; the reserve still follows the configured limits.
  int64_t window = input.summary_window_override > 0 ? input.summary_window_override
                                                     : config_.context_window;
  // For a window of 200000 and a reserve of 20000 this leaves 178000. If the window is too small
  // the budget becomes 1, which cuts the request down to about the newest message.
  int64_t budget = window - Reserve() - 2000;
  if (budget <= 0) budget = 1;
  auto [capped, cut] = CapMessagesForSummary(messages, budget);
  if (cut) {
    (*metrics_)->Counter("zedod.compact.summary_truncated", 1,
                      {{"compact_trigger", std::string(trigger)}});
  }
  return summarizer_->Summarize(ctx, agent::SummaryRequest{.messages = std::move(capped),
                                                           .system = input.system,
                                                           .tools = input.tools,
                                                           .thinking_effort =
                                                               input.thinking_effort});
}

Message SummarizingCompactor::SummaryMessage(const std::string& summary) const {
  return BuildSummaryMessage(summary,
                             config_.omit_transcript_hint ? "" : config_.session_file_path);
}

// Finishes a rule-based pass for Compact. Raising engineering_count_ here is what leads to
// escalation: with the default of 2, two such passes in a row make the next one that reaches the
// semantic threshold ask for a summary straight away.
agent::CompactResult SummarizingCompactor::EngineeringResult(std::vector<Message> list,
                                                             int64_t before,
                                                             const agent::CompactInput& input) {
  int64_t after = FullEstimate(list, input);
  ++engineering_count_;
  Emit({before, after, static_cast<int64_t>(input.messages.size()),
        static_cast<int64_t>(list.size()), kKindEngineering, kTriggerNormal, input.turn});
  auto stats = PendingStats(input.messages, kKindEngineering, kTriggerNormal);
  ClearUsage(list);
  return agent::CompactResult{.messages = std::move(list),
                              .compacted = true,
                              .kind = std::string(kKindEngineering),
                              .pending_token_stats = std::move(stats)};
}

// Picks the mildest step that fits the estimate. With the thresholds at 140000 and 167000, an
// estimate of 139999 changes nothing, 150000 runs the rules alone, and 167000 or more may lead to
// a summary.
base::Result<agent::CompactResult> SummarizingCompactor::Compact(
    const base::Context& ctx, const agent::CompactInput& input) {
  const auto& in = input.messages;
  auto n = static_cast<int64_t>(in.size());
  agent::CompactResult unchanged{.messages = in};
  if (config_.context_window <= 0 || in.empty()) return unchanged;
  int64_t before = EstimateTokens(in);
  if (before < EngineeringTrigger()) return unchanged;
  // The changed flag is not looked at here, so a pass that finds nothing to shorten still counts
  // towards escalation.
  if (before < SemanticTrigger()) return EngineeringResult(EngineeringCompress(in).first, before, input);

  // Builds the result of a successful summary: the retained user inputs, oldest first, then the
  // summary as the last message. It resets the count of rule-based passes, so escalation starts
  // over.
  auto semantic = [&](const agent::Summary& s, std::string_view trigger) {
    engineering_count_ = 0;
    EmitSummaryMetrics(s.text, s.output_tokens, kKindSemantic, trigger);
    // Taken from the original messages, not the compressed ones, so the retained inputs do not
    // depend on which list was summarised.
    std::vector<Message> list = ExtractUserInputs(in, config_.retain_user_messages,
                                                  config_.user_message_token_budget);
    list.push_back(SummaryMessage(s.text));
    Emit({before, MessageSum(list), n, static_cast<int64_t>(list.size()), kKindSemantic, trigger,
          input.turn});
    return agent::CompactResult{.messages = std::move(list),
                                .compacted = true,
                                .kind = std::string(kKindSemantic),
                                .pending_token_stats = PendingStats(in, kKindSemantic, trigger)};
  };

  // Reached only with an estimate at or above the semantic threshold. Escalation and force both
  // skip the rules and summarise the untouched messages, which gives the model full tool results
  // to work from.
  bool escalated = config_.engineering_escalation_count >= 1 &&
                   engineering_count_ >= config_.engineering_escalation_count;
  if ((escalated || input.force_semantic) && summarizer_) {
    // Escalation takes precedence over the caller's label; a forced run without a label is
    // reported as "forced".
    std::string trigger(escalated ? kTriggerEscalated
                                  : (input.trigger_label.empty() ? kTriggerForced
                                                                 : std::string_view(input.trigger_label)));
    EmitStart(n, trigger);
    auto s = CappedSummarize(ctx, in, input, trigger);
    if (s) return semantic(*s, trigger);
    // No return here: the rules get their turn below, and if they do not free enough, a second
    // summary is tried on the shorter list.
    EmitError(trigger, s.error());
  }

  auto [compressed, changed] = EngineeringCompress(in);
  // The rules suffice only if they changed something and the new estimate is below the semantic
  // threshold. Without a summarizer their result is returned in any case, even if it is still too
  // large.
  if ((changed && FullEstimate(compressed, input) < SemanticTrigger()) || !summarizer_) {
    return EngineeringResult(std::move(compressed), before, input);
  }
  EmitStart(n, kTriggerNormal);
  auto s = CappedSummarize(ctx, compressed, input, kTriggerNormal);
  if (!s) {
    EmitError(kTriggerNormal, s.error());
    // The compressed list is still an improvement, so a failed summary ends as a rule-based result
    // and raises the count.
    return EngineeringResult(std::move(compressed), before, input);
  }
  return semantic(*s, kTriggerNormal);
}

// Tries four steps in order of loss: rules on the history, a summary of the history, that summary
// plus a compressed current turn, and, if no summary can be had, rules on both parts. It neither
// reads nor changes engineering_count_.
base::Result<agent::CompactResult> SummarizingCompactor::EmergencyCompact(
    const base::Context& ctx, const agent::CompactInput& input) {
  const auto& in = input.messages;
  auto n = static_cast<int64_t>(in.size());
  agent::CompactResult unchanged{.messages = in};
  if (config_.context_window <= 0 || in.empty()) return unchanged;
  int64_t before = EstimateTokens(in);
  int64_t limit = SemanticTrigger();
  if (before < limit) return unchanged;

  auto [history, current] = SeparateMessages(in);
  auto [compressed, changed] = EngineeringCompress(history);
  // Passed as a copy because compressed is needed again for the summary and for the last fallback.
  std::vector<Message> combined = Concat(compressed, current);
  int64_t d = FullEstimate(combined, input);
  // If the rules changed nothing, this step would return the same conversation, so it goes on even
  // when the new estimate is below the limit.
  if (changed && d < limit) {
    Emit({before, d, n, static_cast<int64_t>(combined.size()), kKindEngineering,
          kTriggerEmergency, input.turn});
    auto stats = PendingStats(in, kKindEngineering, kTriggerEmergency);
    ClearUsage(combined);
    return agent::CompactResult{.messages = std::move(combined),
                                .compacted = true,
                                .kind = std::string(kKindEngineering),
                                .pending_token_stats = std::move(stats)};
  }

  // A history that already ends in a summary has nothing newer to condense, so it is not
  // summarised again. An empty history, where the current turn is the whole list, skips this step
  // too.
  if (!compressed.empty() && summarizer_ && !IsSummaryMessage(compressed.back())) {
    EmitStart(n, kTriggerEmergency);
    auto s = CappedSummarize(ctx, compressed, input, kTriggerEmergency);
    if (s) {
      EmitSummaryMetrics(s->text, s->output_tokens, kKindSemantic, kTriggerEmergency);
      // Drawn from the uncompressed history only; the inputs of the current turn follow in current
      // and would otherwise appear twice.
      std::vector<Message> head = ExtractUserInputs(history, config_.retain_user_messages,
                                                    config_.user_message_token_budget);
      head.push_back(SummaryMessage(s->text));
      std::vector<Message> r = Concat(head, current);
      int64_t e = FullEstimate(r, input);
      Emit({before, e, n, static_cast<int64_t>(r.size()), kKindSemantic, kTriggerEmergency,
            input.turn});
      auto stats = PendingStats(in, kKindSemantic, kTriggerEmergency);
      // The usage reported before the summary counts the old conversation:
      // left on the kept messages it would keep the estimate above the window.
      if (e < limit) {
        ClearUsage(r);
        return agent::CompactResult{.messages = std::move(r),
                                    .compacted = true,
                                    .kind = std::string(kKindSemantic),
                                    .pending_token_stats = std::move(stats)};
      }
      // The summary alone was not enough, so the older tool results of the current turn are
      // replaced as well. The outcome is returned without another check against the limit.
      std::vector<Message> final_list = Concat(head, EngineeringCompressCurrentTurn(current));
      // This second report covers only the extra step, so its starting size and count are those of
      // the summarised list, not of the input.
      Emit({e, MessageSum(final_list), static_cast<int64_t>(r.size()),
            static_cast<int64_t>(final_list.size()), kKindEngineering, kTriggerEmergency,
            input.turn});
      ClearUsage(final_list);
      return agent::CompactResult{.messages = std::move(final_list),
                                  .compacted = true,
                                  .kind = std::string(kKindSemantic),
                                  .pending_token_stats = std::move(stats)};
    }
    EmitError(kTriggerEmergency, s.error());
  }

  // Last resort when there is no summarizer, nothing to summarise, or the summary failed. The list
  // is returned whatever its size.
  std::vector<Message> s = Concat(compressed, EngineeringCompressCurrentTurn(current));
  Emit({before, MessageSum(s), n, static_cast<int64_t>(s.size()), kKindEngineering,
        kTriggerEmergency, input.turn});
  auto stats = PendingStats(in, kKindEngineering, kTriggerEmergency);
  ClearUsage(s);
  return agent::CompactResult{.messages = std::move(s),
                              .compacted = true,
                              .kind = std::string(kKindEngineering),
                              .pending_token_stats = std::move(stats)};
}

// Splits the list into history and current turn, looking for the newest marked boundary first.
// Joined again, the two parts give the input in its original order.
std::pair<std::vector<Message>, std::vector<Message>> SeparateMessages(
    const std::vector<Message>& messages) {
  std::optional<std::size_t> boundary;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (m.meta && (m.meta->kind == message::kKindUserInput ||
                   m.meta->kind == message::kKindTurnBoundary)) {
      boundary = i;
      break;
    }
  }
  // With no marked message, the newest user message that has no tool result and is not made of
  // reminders alone is taken as the start of the turn.
  if (!boundary) {
    for (std::size_t i = messages.size(); i-- > 0;) {
      const auto& m = messages[i];
      if (m.role == message::kRoleUser && !HasToolResult(m) && !IsReminderOnly(m)) {
        boundary = i;
        break;
      }
    }
  }
  // With no boundary, or one at the very start, there is no history and everything belongs to the
  // current turn.
  if (!boundary || *boundary == 0) return {{}, messages};
  std::size_t b = *boundary;
  // An assistant message with a tool use just before the boundary moves into the current turn, so
  // that a result at the boundary is not parted from its call. With a boundary at 6 and tool uses
  // at 4 and 5, the split lands on 4.
  while (b > 0 && messages[b - 1].role == message::kRoleAssistant && HasToolUse(messages[b - 1])) {
    --b;
  }
  auto mid = messages.begin() + static_cast<std::ptrdiff_t>(b);
  return {std::vector<Message>(messages.begin(), mid), std::vector<Message>(mid, messages.end())};
}

bool IsPureUserInput(const Message& m) {
  if (m.role != message::kRoleUser) return false;
  // An explicit mark settles it, even if the message also carries tool results or only reminders;
  // the checks below merely infer.
  if (m.meta && m.meta->kind == message::kKindUserInput) return true;
  if (m.meta && (m.meta->kind == message::kKindSummary ||
                 m.meta->kind == message::kKindTurnBoundary)) {
    // Summaries and turn boundaries also have the user role. Keeping them out stops an old summary
    // from being retained as if the user had typed it.
    return false;
  }
  if (HasToolResult(m)) return false;
  return !IsReminderOnly(m);
}

// Walks from the newest input backwards and stops at the first limit it meets. With a budget of
// 4096 and sizes of 3000, 1000 and 500 from the newest, the totals are 3000, 4000 and 4500, so two
// are kept. A limit of zero or less does not apply.
std::vector<Message> ExtractUserInputs(const std::vector<Message>& messages, int64_t max_keep,
                                       int64_t token_budget) {
  std::vector<Message> kept;
  int64_t total = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (!IsPureUserInput(messages[i])) continue;
    Message cleaned = message::CleanUserMessage(messages[i]);
    total += message::EstimateSingleMessage(cleaned);
    // The newest input skips both limits, so it is kept even if it alone exceeds the budget.
    if (!kept.empty()) {
      if (max_keep > 0 && static_cast<int64_t>(kept.size()) >= max_keep) break;
      if (token_budget > 0 && total > token_budget) break;
    }
    kept.push_back(std::move(cleaned));
  }
  // Collected newest first, so reading it in reverse restores the conversation's order.
  return {std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend())};
}

// The summary kind set on the result is what IsSummaryMessage and IsPureUserInput go by later;
// without it the message would pass for typed input.
Message BuildSummaryMessage(std::string_view summary, std::string_view session_file_path) {
  std::string text = prompt::Text(prompt::kSummaryPreamble);
  text += "\n\n";
  text += summary;
  // An empty path, which SummaryMessage also passes when the hint is turned off, leaves the
  // transcript hint out.
  if (!session_file_path.empty()) {
    text += "\n\n";
    text += base::TrimSpace(prompt::RenderSummaryTranscriptHint(session_file_path));
  }
  Message m{.role = std::string(message::kRoleUser), .content = {message::TextBlock{std::move(text)}}};
  m.meta.emplace().kind = std::string(message::kKindSummary);
  return m;
}

}  // namespace zedod::compactor
