// The model-call loop of a turn: calls with retries and model fallback, the
// assistant reply appended to the conversation, and the decision whether the
// turn goes on.
#include <algorithm>
#include <cmath>
#include <random>
#include <shared_mutex>
#include <tuple>

#include "agent/agent.h"
#include "agent/reply_limit.h"
#include "base/crypto.h"
#include "base/thread_random.h"
#include "otelutil/trace.h"
#include "provider/aggregate.h"
#include "provider/error.h"

namespace zedod::agent {

namespace {

namespace trace = platform::trace;
// Drives a turn by calling the model, appending its reply and acting on the stop reason until
// nothing is left to do. Loop first shrinks the history if needed, then sends it through
// CallWithRetries, which handles backoff and the move to other models. A tool-use reply goes to
// RunToolPass, which finds it in the history by uuid, runs its calls and appends the results for
// the next call. Other replies pass the stop hook and then the queued input, either of which can
// start another round. Error classification decides what is retried and labels spans and metrics.
constexpr std::string_view kLoopTracer = "zedod_agent_sdk";

// One first try plus three retries. This bound controls the loop, while kMaxRetry is only reported
// in the retry event, so the two have to change together.
constexpr int kAttemptsPerModel = 4;
constexpr int kMaxRetry = 3;
constexpr int kMaxStopContinuations = 3;
constexpr std::string_view kEmptyReplyText = "[model produced reasoning but no visible output]";
constexpr std::string_view kNudgeText =
    "[The previous turn produced no text or tool call. Please continue.]";
constexpr std::string_view kStopContinuationText = "[Hook requested continuation]";

double DefaultJitter() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(base::ThreadRandom());
}

message::Message UserText(std::string_view text) {
  return message::Message{.role = std::string(message::kRoleUser),
                          .content = {message::TextBlock{std::string(text)}}};
}

}  // namespace

// Marks the span as failed but leaves it open; the caller still has to end it.
void RecordSpanError(platform::trace::Span& span, const base::Error& err,
                     std::string_view error_type) {
  span.RecordError(err);
  span.SetAttributes({platform::trace::String("error.type", std::string(error_type))});
  span.SetStatus(platform::trace::StatusCode::kError, err.What());
}

// Typed errors are checked before the text, because wording can vary while the error identity does
// not. Only what no typed check settles reaches the text classifier.
std::string ClassifyLLMError(const std::optional<base::Error>& err) {
  if (!err) return "llm_error";
  if (base::Is(*err, provider::kErrContextLengthExceeded)) return "context_length_exceeded";
  // Decided here, not by the text, which quotes the model's own id.
  if (base::Is(*err, kErrInvalidToolUseID)) return "invalid_request";
  if (base::Is(*err, kErrReplyTooLarge)) return "invalid_request";
  if (const auto* api = base::As<provider::APIError>(*err)) {
    if (api->status_code == 402) return "payment_required";
    // 529 is left to the text classifier instead of being counted as a plain server error; 500 or
    // 503 returns here.
    if (api->status_code >= 500 && api->status_code != 529) return "server_error";
  }
  return otelutil::ClassifyLLMError(err->What());
}

bool IsRetryableError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (base::Is(*err, kErrCancelledByUser)) return false;
  if (base::Is(*err, provider::kErrRequestNotSendable)) return false;
  // A request the server refused as it stands (a model or path it does not
  // serve, a body it cannot take) fails the same way again; a timeout, a
  // conflict and a rate limit may pass.
  if (const auto* api = base::As<provider::APIError>(*err)) {
    const int status = api->status_code;
    // For example, 404 stops here without a retry, while 429 goes on to the class check below.
    if (status >= 400 && status < 500 && status != 408 && status != 409 && status != 429) {
      return false;
    }
  }
  std::string cls = ClassifyLLMError(err);
  // This is a list of exclusions, so a class not named here, such as server_error or rate_limited,
  // is retried.
  return cls != "cancelled" && cls != "auth_error" && cls != "invalid_request" &&
         cls != "payment_required" && cls != "context_length_exceeded";
}

// The wait doubles from one second and is capped at eight: retries 1, 2, 3 and 4 give 1, 2, 4 and
// 8 s. Jitter then adds up to a quarter of that, so retry 2 with jitter 0.5 waits 2 s + 0.25 s =
// 2.25 s. The clamp keeps the shift within 0 to 3 for any retry number, zero and negatives
// included.
std::chrono::nanoseconds RetryDelay(int retry, double jitter) {
  using namespace std::chrono;
  nanoseconds base = seconds(1) * (1LL << std::clamp(retry - 1, 0, 3));
  base = std::min<nanoseconds>(base, seconds(8));
  return base + duration_cast<nanoseconds>(
                    duration<double, std::nano>(static_cast<double>(base.count()) * 0.25 * jitter));
}

HookOutcome Agent::RunHook(const base::Context& ctx, HookInput input) {
  return hooks_->Run(ctx, input);
}

// Copies the tool input only when a hook listens for the event, which spares large inputs a
// needless copy.
std::string Agent::HookToolInput(std::string_view event, std::string_view input) const {
  return hooks_->Listens(event) ? std::string(input) : std::string();
}

// Tries each candidate model up to kAttemptsPerModel times and returns the first success. On
// failure the caller gets the error of the last attempt made, or the cancellation error if a wait
// between attempts was cut short.
base::Result<Agent::CallResult> Agent::CallWithRetries(const base::Context& ctx,
                                                       const provider::ChatParams& base_params) {
  std::vector<std::string> models;
  // Fallback needs at least two models and no earlier lock. Once model_locked_ is set, calls use
  // model_ alone, with the same retries.
  const bool chain = model_fallback_chain_.size() >= 2 && !model_locked_;
  if (chain) {
    models = model_fallback_chain_;
  } else {
    models = {model_};
  }
  std::optional<base::Error> last_err;
  for (std::size_t mi = 0; mi < models.size(); ++mi) {
    if (chain) {
      // model_ changes under its mutex before the request is built from it, so the request, its
      // span and its metrics name the same model.
      std::lock_guard lock(model_mu_);
      model_ = models[mi];
    }
    provider::ChatParams params = base_params;
    params.model = model_;
    last_err.reset();
    for (int attempt = 0; attempt < kAttemptsPerModel; ++attempt) {
      // From the second attempt on, last_err holds the failure of the attempt before, so reading
      // it for the event and the metric is valid.
      if (attempt > 0) {
        auto delay = RetryDelay(attempt, jitter_ ? jitter_() : DefaultJitter());
        Emit(event::APIRetryEvent{
            Base(event::kTypeAPIRetry), attempt, kMaxRetry,
            std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(),
            last_err->What()});
        on_metric_->Counter("zedod.llm.api.retry", 1,
                            {{"model", model_},
                             {"error_type", ClassifyLLMError(last_err)},
                             {"attempt", std::to_string(attempt)},
                             {"lane", params.call_lane},
                             {"call_site", params.call_site},
                             {"execution_phase", params.execution_phase}});
        // A wait that was cut short, or a context that ended during it, counts as a cancellation
        // and not as the model error that led to the retry.
        if (!sleep_(ctx, delay) || ctx.Done()) return base::Fail(kErrCancelledByUser);
      }
      auto [span_ctx, span] =
          otelutil::StartClientSpan(ctx, kLoopTracer, "chat " + model_,
                                    {trace::String("gen_ai.operation.name", "chat"),
                                     trace::String("gen_ai.provider.name", VendorOf(model_)),
                                     trace::String("gen_ai.request.model", model_),
                                     trace::Int("gen_ai.request.max_tokens", params.max_tokens)});
      std::shared_ptr<provider::LLM> client = llm_router_ ? llm_router_->For(model_) : nullptr;
      // This error stands when the router has no client for the model; it then takes the same path
      // as a failed call, including the retry check.
      base::Result<CallResult> res = base::Fail(base::Errorf("no client for model {}", model_));
      if (client) {
        if (auto* streaming = dynamic_cast<provider::StreamingLLM*>(client.get())) {
          res = ChatStream(span_ctx, *streaming, params);
        } else {
          res = ChatNonStream(span_ctx, *client, params);
        }
      }
      if (res) {
        span->SetAttributes(
            {trace::Int("gen_ai.usage.input_tokens", res->usage.input_tokens),
             trace::Int("gen_ai.usage.output_tokens", res->usage.output_tokens),
             trace::Int("gen_ai.usage.cache_read.input_tokens", res->usage.cache_read_input_tokens),
             trace::Int("gen_ai.usage.cache_creation.input_tokens",
                        res->usage.cache_creation_input_tokens),
             trace::String("gen_ai.response.finish_reasons", res->stop_reason)});
        // The span ends once the reply is in the log (see Loop).
        last_chat_span_ = std::move(span);
        ++llm_call_count_;
        // The first success in a chain pins its model, so later calls do not start again at the
        // head of the chain.
        if (chain) model_locked_ = true;
        return res;
      }
      last_err = res.error();
      RecordSpanError(*span, *last_err, ClassifyLLMError(last_err));
      span->End();
      if (ClassifyLLMError(last_err) == "rate_limited") {
        on_metric_->Counter("zedod.llm.ratelimit.hit", 1,
                            {{"model", model_},
                             {"lane", params.call_lane},
                             {"call_site", params.call_site},
                             {"execution_phase", params.execution_phase}});
      }
      // Leaves only the attempts for this model; whether another model gets a turn is decided
      // below.
      if (base::Is(*last_err, kErrCancelledByUser) || ctx.Done() || !IsRetryableError(last_err)) {
        break;
      }
    }
    if (!chain) break;
    // A cancellation returns before the lock is set, so the chain stays open for a later call.
    if (base::Is(*last_err, kErrCancelledByUser) || ctx.Done()) return base::Fail(*last_err);
    // An error that is not worth retrying on this model can still move on to the next one, since
    // fallback has its own test.
    if (provider::ShouldFallbackLLMError(*last_err) && mi + 1 < models.size()) continue;
    model_locked_ = true;
    break;
  }
  // last_err is set here: the model list is not empty, and an attempt that does not return records
  // its error.
  return base::Fail(*last_err);
}

// Each pass makes one model call, retries included. The turn ends with success only when a reply
// asks for no tools, the stop hook lets it end and no queued input remains to deliver.
base::Status Agent::Loop(const base::Context& ctx) {
  int iteration = 0;
  int stop_continuations = 0;
  bool nudged = false;
  for (;; ++iteration) {
    if (ctx.Done()) return base::Fail(kErrCancelledByUser);
    // Zero or a negative limit means no limit. Passes caused by a nudge, a hook or queued input
    // count too: with a limit of 2, the third pass fails before its call.
    if (max_turns_ > 0 && iteration >= max_turns_) return base::Fail(kErrMaxTurnsReached);

    std::vector<tool::Definition> tool_defs = ToolDefinitions();
    // Compaction and the tool result budget run before the window check, so the estimate is taken
    // on the history as it will be sent.
    if (compactor_) EmergencyCompaction(ctx, tool_defs);
    if (tool_result_store_) {
      std::vector<message::Message> budgeted;
      bool changed = false;
      {
        // The shared lock covers only the scan; it is released before the boundary is recorded and
        // the history replaced.
        std::shared_lock lock(msg_mu_);
        std::tie(budgeted, changed) = EnforceToolResultBudget(
            conversation_.Working(), tool_result_budget_, tool_result_store_.get(), agent_ctx_.session_id);
      }
      if (changed) {
        RecordCompactBoundary(ctx, budgeted, "budget");
        SetMessages(std::move(budgeted));
      }
    }
    if (compactor_ && compactor_->EffectiveWindow() > 0) {
      int64_t estimate = 0;
      {
        // Read in place: a copy of the whole history per call is what made
        // long sessions quadratic.
        std::shared_lock lock(msg_mu_);
        estimate = compactor_->EstimateTokens(conversation_.Working());
      }
      // Fails before any request is made. An estimate equal to the window already counts as over
      // it.
      if (estimate >= compactor_->EffectiveWindow()) {
        return base::Fail(
            NewContextOverWindowError({estimate, compactor_->EffectiveWindow(), model_}));
      }
    }

    provider::ChatParams params;
    params.system = system_;
    params.messages = SharedMessages();
    params.tools = std::move(tool_defs);
    params.max_tokens = max_tokens_;
    params.thinking_effort = thinking_effort_;
    params.call_lane =
        std::string(agent_id_.empty() ? provider::kLaneMain : provider::kLaneSubagent);
    params.call_site =
        std::string(agent_id_.empty() ? provider::kSiteAgentLoop : provider::kSiteSubagentLoop);
    params.execution_phase = std::string(provider::kPhaseExecute);
    // Chosen before the call because it ties things together afterwards: it marks the stored reply
    // and the chat span, and RunToolPass uses it to find the reply.
    std::string assistant_uuid = base::NewUUID();

    auto res = CallWithRetries(ctx, params);
    // Let go of the shared history now, so that the reply below is appended
    // in place instead of copying the whole list.
    params.messages.clear();
    if (!res) {
      // Cancellations return before the stop-failure hook, which therefore runs only for real call
      // failures.
      if (base::Is(res.error(), kErrCancelledByUser)) return base::Fail(res.error());
      if (ctx.Done()) return base::Fail(kErrCancelledByUser);
      RunHook(ctx, HookInput{.event_name = std::string(kHookStopFailure),
                             .error = res.error().What(),
                             .last_assistant_message = LastAssistantText()});
      return base::Fail(base::Wrap(res.error(), "llm chat"));
    }
    CallResult& reply = *res;

    // A tool-use stop is not treated as empty, whatever the content looks like, so its calls still
    // reach the tool pass.
    const bool empty =
        reply.stop_reason != provider::kStopToolUse && !HasActionableContent(reply.content);
    if (empty) {
      // The placeholder gives the stored message visible content, and the three events show the
      // same text to listeners.
      reply.content = {message::TextBlock{std::string(kEmptyReplyText)}};
      std::string m = NextMsgID();
      Emit(event::TextMessageStartEvent{Base(event::kTypeTextMessageStart), m, "assistant"});
      Emit(event::TextMessageContentEvent{Base(event::kTypeTextMessageContent), m,
                                          std::string(kEmptyReplyText)});
      Emit(event::TextMessageEndEvent{Base(event::kTypeTextMessageEnd), m});
    }

    // The reply's content moves into the history, so a tool input of tens of
    // megabytes is held once; the tool pass reads it back from there.
    message::Message assistant{
        .role = std::string(message::kRoleAssistant),
        .content = std::move(reply.content),
        .usage = reply.usage,
        .meta = message::MessageMeta{.provider = VendorOf(model_), .model = model_},
        .uuid = assistant_uuid};
    {
      // Moving the span out means it ends on both outcomes of the append. The message uuid is
      // attached only when the append succeeded, so the span does not point to a message that was
      // not stored.
      auto span = std::move(last_chat_span_);
      auto st = AppendMessageCtx(ctx, std::move(assistant));
      if (span) {
        if (st) span->SetAttributes({trace::String("zedod.gen_ai.message_uuid", assistant_uuid)});
        span->End();
      }
      if (!st) return st;
    }

    int64_t total_messages = 0;
    {
      std::shared_lock lock(msg_mu_);
      total_messages = static_cast<int64_t>(conversation_.Working().size());
    }
    Emit(event::UsageUpdateEvent{Base(event::kTypeUsageUpdate), reply.usage.input_tokens,
                                 reply.usage.output_tokens, reply.usage.cache_read_input_tokens,
                                 reply.usage.cache_creation_input_tokens, total_messages});
    if (!pending_compact_stats_.empty()) {
      // The whole prompt is the uncached part plus both cache parts: 200 input, 5000 read and 300
      // created give 5500. The input count alone would make a compacted history look far too
      // small.
      int64_t tokens = reply.usage.input_tokens + reply.usage.cache_read_input_tokens +
                       reply.usage.cache_creation_input_tokens;
      for (auto& stats : pending_compact_stats_) {
        if (stats.resolve) stats.resolve(tokens);
      }
      pending_compact_stats_.clear();
    }
    {
      std::lock_guard lock(session_usage_mu_);
      session_usage_.input_tokens += reply.usage.input_tokens;
      session_usage_.output_tokens += reply.usage.output_tokens;
      session_usage_.cache_read_input_tokens += reply.usage.cache_read_input_tokens;
      session_usage_.cache_creation_input_tokens += reply.usage.cache_creation_input_tokens;
    }

    // A first empty reply gets one nudge and a new call. If the next reply is empty too, it goes
    // on to the stop hook like a finished one.
    if (empty && !nudged) {
      if (auto st = AppendMessageCtx(ctx, UserText(kNudgeText)); !st) return st;
      nudged = true;
      continue;
    }
    // A reply with content clears the flag, so a later empty reply can be nudged again.
    nudged = nudged && empty;

    if (reply.stop_reason == provider::kStopToolUse) {
      if (auto st = RunToolPass(ctx, assistant_uuid); !st) return st;
      // Tool work counts as progress, so the hook's continuation count starts over.
      stop_continuations = 0;
      continue;
    }

    HookOutcome stop = RunHook(ctx, HookInput{.event_name = std::string(kHookStop),
                                              .last_assistant_message = LastAssistantText(),
                                              .stop_hook_active = stop_continuations > 0});
    if (stop.decision == "block") {
      ++stop_continuations;
      // The first and second block since the last tool pass continue the turn; the third falls
      // through, so a hook that keeps blocking cannot hold the turn open forever.
      if (stop_continuations < kMaxStopContinuations) {
        if (auto st = AppendMessageCtx(ctx, UserText(kStopContinuationText)); !st) return st;
        continue;
      }
    }
    // Input that arrived during the reply continues the turn.
    auto interjected = DeliverInterjectsAtReplyEnd(ctx);
    if (!interjected) return base::Fail(interjected.error());
    if (*interjected) continue;
    // Asynchronous input is looked at only when no interjection was delivered; otherwise it waits
    // for a later pass.
    auto queued = DeliverAsyncInputAtReplyEnd(ctx);
    if (!queued) return base::Fail(queued.error());
    if (*queued) continue;
    // Reached only after both kinds of input reported nothing to deliver.
    MarkRunIdle();
    return base::Ok();
  }
}

// Runs the calls of one stored reply and appends their results as a single user message, followed
// by any interjections left over. An error from the batch is returned only after the results it
// did produce are stored.
base::Status Agent::RunToolPass(const base::Context& ctx, std::string_view reply_uuid) {
  // The calls are read from the history's own copy of the reply, shared
  // (not copied) for the length of the batch.
  message::MessageList history = SharedMessages();
  const message::Message* reply = nullptr;
  // Searches from the end, where the reply was just appended.
  for (auto it = history.rbegin(); it != history.rend() && reply == nullptr; ++it) {
    if (it->uuid == reply_uuid) reply = &*it;
  }
  if (reply == nullptr) return base::Fail(base::Errorf("the reply to act on left the history"));
  ToolBatchResult batch = ExecuteTools(ctx, reply->content);
  // The ExitPlanMode calls, the only part of the reply needed after the run.
  std::vector<std::string> plan_exits;
  for (const auto& b : reply->content) {
    const auto* tu = std::get_if<message::ToolUseBlock>(&b);
    if (tu != nullptr && tu->name == "ExitPlanMode") plan_exits.push_back(tu->id);
  }
  // Let go of the history before appending the results, so that they are
  // appended in place instead of copying every message.
  reply = nullptr;
  history.clear();
  // A paused batch leaves before anything is appended, so no partial results message enters the
  // history.
  if (batch.err && base::Is(*batch.err, permission::kErrInterrupted)) return base::Fail(*batch.err);
  if (!batch.blocks.empty()) {
    // Leases still pending from before are handed back first, so that the acknowledgement at the
    // end covers only what this pass picked up.
    NackPendingAsyncInputLeases();
    auto reminders = reminders_->Collect(ctx, kReminderAfterTools);
    if (!reminders) {
      NackPendingAsyncInputLeases();
      return base::Fail(reminders.error());
    }
    message::ToolResultBlock* last = nullptr;
    for (auto& b : batch.blocks) {
      // Keeps the last match, so the reminders land at the end of the final tool result and not in
      // a block of their own.
      if (auto* r = std::get_if<message::ToolResultBlock>(&b)) last = r;
    }
    if (last != nullptr) {
      for (const auto& b : *reminders) {
        // Only text reminders can be joined to the result's string; other block types are passed
        // over.
        if (const auto* t = std::get_if<message::TextBlock>(&b)) last->content += "\n" + t->text;
      }
    }
    message::Message results{.role = std::string(message::kRoleUser),
                             .content = std::move(batch.blocks)};
    if (!batch.events.empty()) {
      results.meta.emplace().trusted_user_events = std::move(batch.events);
    }
    if (!batch.clear) {
      for (const auto& id : plan_exits) {
        // A plan exit whose result is an error does not mark a turn boundary; the message then
        // keeps its ordinary kind.
        bool failed = false;
        for (const auto& rb : results.content) {
          const auto* r = std::get_if<message::ToolResultBlock>(&rb);
          if (r != nullptr && r->tool_use_id == id) failed = r->is_error;
        }
        if (!failed) {
          if (!results.meta) results.meta.emplace();
          results.meta->kind = std::string(message::kKindTurnBoundary);
        }
      }
    }
    // If storing fails, the leases are handed back, since their input did not make it into the
    // history.
    if (auto st = AppendMessageCtx(ctx, std::move(results)); !st) {
      NackPendingAsyncInputLeases();
      return st;
    }
    // Interjections the reminder did not carry follow as their own message.
    InterjectReminderProvider::Combined rest = interject_->DrainCombined();
    if (auto st = AppendCombinedInterject(ctx, std::move(rest.blocks), rest.ids); !st) {
      NackPendingAsyncInputLeases();
      return st;
    }
    // Acknowledged only after both appends succeeded; doing it sooner could lose input that was
    // never stored.
    AckPendingAsyncInputLeases();
  }
  if (batch.err) return base::Fail(*batch.err);
  // Clearing comes last, once the results are in the history and the batch is known to have no
  // error.
  if (batch.clear) return ApplyClearContext(ctx, batch.clear->new_user_message);
  return base::Ok();
}

}  // namespace zedod::agent
