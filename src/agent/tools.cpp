// Tool execution: the calls of one reply pass the permission gate, then run
// one after another or together, and each result is shaped (persisted,
// truncated, rewritten by a hook, marked empty, wrapped as an error) before it
// is reported and returned for the next model call.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "agent/tool_exec_internal.h"
#include "agent/trace_content.h"
#include "base/text.h"
#include "message/trusted_event.h"
#include "otelutil/trace.h"
#include "tool/read_fence.h"

namespace zedod::agent {

namespace {

namespace trace = platform::trace;
constexpr std::string_view kToolTracer = "zedod_agent_sdk";
constexpr std::size_t kMaxOutputBytes = 50'000;
constexpr std::size_t kMaxOutputLines = 2'000;

otelutil::Attributes ToolSpanAttrs(std::string_view id, std::string_view name) {
  return {trace::String("gen_ai.operation.name", "execute_tool"),
          trace::String("gen_ai.tool.name", std::string(name)),
          trace::String("gen_ai.tool.call.id", std::string(id)),
          trace::String("gen_ai.tool.type", "function")};
}

// Empty output stays empty instead of turning into an empty pair of tags.
std::string WrapToolUseError(std::string_view output) {
  if (output.empty()) return "";
  return "<tool_use_error>" + std::string(output) + "</tool_use_error>";
}

// The trusted user events of a result's metadata (one event or a list).
std::vector<message::TrustedUserEvent> TrustedEventsOf(const tool::Metadata& meta) {
  auto it = meta.find(std::string(tool::kMetaTrustedUserEvents));
  if (it == meta.end()) return {};
  // A single event is put into an array of one, so that both forms go through the same parser. A
  // list that does not parse gives no events and no error.
  base::json::Json list =
      it->second.is_object() ? base::json::Json::array({it->second}) : it->second;
  auto events = message::TrustedUserEventsFromJson(list);
  if (!events) return {};
  return std::move(*events);
}

// Counts only when the metadata holds a non-empty shell_reason, whatever the exit code says.
// Without an exit code the bucket is "unknown"; a code that is not an integer counts as 0. So 127
// falls into "2-127", 130 into "128-255" and -1 into "other", which keeps the number of distinct
// tag values small.
void EmitBashFailureMetric(provider::MetricSink& sink, const tool::Metadata& meta) {
  auto reason = meta.find("shell_reason");
  if (reason == meta.end() || !reason->second.is_string() ||
      reason->second.get_ref<const std::string&>().empty()) {
    return;
  }
  std::string bucket = "unknown";
  if (auto code_it = meta.find("exit_code"); code_it != meta.end()) {
    int64_t code = code_it->second.is_number_integer() ? code_it->second.get<int64_t>() : 0;
    if (code == 0) {
      bucket = "0";
    } else if (code == 1) {
      bucket = "1";
    } else if (code >= 2 && code <= 127) {
      bucket = "2-127";
    } else if (code >= 128 && code <= 255) {
      bucket = "128-255";
    } else {
      bucket = "other";
    }
  }
  sink.Counter("zedod.bash.failure", 1,
               {{"shell_reason", reason->second.get<std::string>()}, {"exit_code_bucket", bucket}});
}

// A rewritten output from the merged PostToolUse answer, or nullopt.
std::optional<std::string> PickRewrittenToolOutput(std::string_view tool_name,
                                                   const HookOutcome& merged) {
  // The general field wins, and the MCP field is looked at only for tools whose name starts with
  // "mcp__". A JSON string is unpacked to its text, while an object or plain text is used as it
  // stands. A JSON string that is empty still counts as a rewrite, to empty output.
  std::string raw = merged.updated_tool_output;
  if (raw.empty() && tool_name.starts_with("mcp__")) raw = merged.updated_mcp_tool_output;
  if (raw.empty()) return std::nullopt;
  if (auto v = base::json::Parse(raw); v && v->is_string()) return v->get<std::string>();
  return raw;
}

}  // namespace

std::string TruncateToolOutput(std::string output, const tool::Metadata& meta) {
  // A tool that reports having truncated its own output is left alone, so there are never two
  // notices.
  if (meta.contains(std::string(tool::kMetaTruncated))) return output;
  // The byte limit comes first and returns, so output over both limits gets only the byte notice.
  // The notice is added after the cut, which makes the result slightly longer than the limit.
  if (output.size() > kMaxOutputBytes) {
    output.resize(kMaxOutputBytes);
    output += "\n\n[Output truncated: exceeded 50KB limit]";
    return output;
  }
  // A line is a line feed's worth of text, or the unterminated text after
  // the last one: output that ends with a line feed has no empty line after it.
  std::size_t feeds = 0;
  // Set once, just past the 2000th line feed. More than 2000 lines need at least 2000 line feeds,
  // so the cut is always set by the time the resize uses it.
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] != '\n') continue;
    if (++feeds == kMaxOutputLines) cut = i + 1;
  }
  // With 2000 line feeds and nothing after the last one there are 2000 lines and the output stays
  // whole. One more character makes 2001 lines, and it is cut.
  const std::size_t lines = feeds + (output.empty() || output.back() == '\n' ? 0 : 1);
  if (lines <= kMaxOutputLines) return output;
  output.resize(cut);
  output += fmt::format("\n[Output truncated: showing {} of {} lines]", kMaxOutputLines, lines);
  return output;
}

// Plain, case-sensitive substring tests in which the first match decides: an error that mentions
// both "cancelled" and "permission" is classed as "cancelled". Changing the order changes the
// reported error types.
std::string ClassifyToolError(std::string_view text) {
  if (text.find("tool not found") != std::string_view::npos) return "tool_not_found";
  if (text.find("cancelled") != std::string_view::npos) return "cancelled";
  if (text.find("timeout") != std::string_view::npos ||
      text.find("deadline") != std::string_view::npos) {
    return "timeout";
  }
  if (text.find("permission") != std::string_view::npos) return "permission_denied";
  return "execution_error";
}

// Text that already is JSON passes unchanged, so an output of 42 reaches a hook as a number, while
// the word done becomes a quoted string. Empty text is not JSON and becomes an empty JSON string.
std::string ToJSONResponse(std::string_view text) {
  if (base::json::Valid(text)) return std::string(text);
  std::string out;
  base::json::AppendQuoted(out, text);
  return out;
}

// The gate decides on the whole batch before the first call runs, so when it fails or pauses, no
// tool has been started and the error alone is returned.
Agent::ToolBatchResult Agent::ExecuteTools(const base::Context& ctx,
                                           const std::vector<message::ContentBlock>& blocks) {
  // Otherwise an interrupt left by an earlier batch could be taken for one of this batch.
  SetLastInterrupt(std::nullopt);
  std::vector<ToolCall> calls;
  for (const auto& b : blocks) {
    if (const auto* tu = std::get_if<message::ToolUseBlock>(&b)) {
      calls.push_back({tu->id, tu->name, tu->input.text, tu->signature});
    }
  }
  auto decisions = PermissionGate(ctx, calls);
  if (!decisions) return ToolBatchResult{.err = decisions.error()};
  if (calls.empty()) return {};

  // One parallel-capable tool in a batch of two or more is enough to choose the parallel path.
  // That path still runs the calls that are not capable one at a time.
  bool parallel = false;
  if (calls.size() > 1) {
    for (const auto& c : calls) {
      auto it = tools_.find(c.name);
      if (it != tools_.end() && it->second->Definition().supports_parallel) parallel = true;
    }
  }
  ToolBatchResult out = parallel ? ExecuteToolsParallel(ctx, calls, *decisions)
                                 : ExecuteToolsSequential(ctx, calls, *decisions);
  // After a pause the user's answers, the cached results and the pending interrupts are what the
  // resumed turn works from, so they stay. After any other end they are dropped, so that a later
  // batch cannot pick them up.
  if (!out.err || !base::Is(*out.err, permission::kErrInterrupted)) {
    ClearResolutions();
    ClearToolResults();
    StorePendingInterrupts({});
  }
  if (!out.err && !out.blocks.empty()) {
    HookInput batch{.event_name = std::string(kHookPostToolBatch)};
    for (const auto& c : calls) {
      std::string response;
      // Results are matched to calls by id, because the blocks also hold images and other content
      // and do not line up with the calls. A call without a result block keeps an empty response.
      for (const auto& b : out.blocks) {
        const auto* r = std::get_if<message::ToolResultBlock>(&b);
        if (r != nullptr && r->tool_use_id == c.id) response = ToJSONResponse(r->content);
      }
      batch.tool_calls.push_back(
          {c.name, HookToolInput(kHookPostToolBatch, c.input), c.id, std::move(response)});
    }
    RunHook(ctx, std::move(batch));
  }
  return out;
}

namespace {

// What a finished call adds to the batch besides its blocks.
void CollectMeta(const tool::Metadata& meta, std::vector<message::TrustedUserEvent>& events,
                 std::optional<std::string>& clear_message) {
  auto more = TrustedEventsOf(meta);
  events.insert(events.end(), more.begin(), more.end());
  auto clear = meta.find(std::string(tool::kMetaClearContext));
  auto msg = meta.find(std::string(tool::kMetaNewUserMessage));
  // The context is cleared only when the flag is true and there is a non-empty message to go on
  // with. Otherwise clear_message is left as it was.
  if (clear != meta.end() && clear->second.is_boolean() && clear->second.get<bool>() &&
      msg != meta.end() && msg->second.is_string() &&
      !msg->second.get_ref<const std::string&>().empty()) {
    clear_message = msg->second.get<std::string>();
  }
}

}  // namespace

// Runs the calls in the reply's order and stops at the first one that ends the batch. After a
// denial, a cancellation or a cleared context, each call not yet run gets a cancelled result, so
// no tool call stays unanswered. After a pause the later calls get nothing, because the resumed
// turn runs them.
Agent::ToolBatchResult Agent::ExecuteToolsSequential(
    const base::Context& ctx, const std::vector<ToolCall>& calls,
    const std::map<std::string, ToolDecision>& decisions) {
  ToolBatchResult out;
  auto append = [&](std::vector<message::ContentBlock> blocks) {
    out.blocks.insert(out.blocks.end(), std::make_move_iterator(blocks.begin()),
                      std::make_move_iterator(blocks.end()));
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::span<const ToolCall> rest(calls.begin() + static_cast<std::ptrdiff_t>(i) + 1, calls.end());
    if (ctx.Done()) {
      // The call at i has not started either, so it is cancelled along with the rest. The check
      // after the call cancels only the later ones and keeps the result just made.
      append(CancelRemainingTools(ctx, std::span<const ToolCall>(calls).subspan(i)));
      out.err = kErrCancelledByUser;
      return out;
    }
    auto it = decisions.find(calls[i].id);
    SingleOutcome one =
        ExecuteSingleTool(ctx, it == decisions.end() ? nullptr : &it->second, calls[i]);
    // Cached before the error checks, so that if a later call pauses the batch, the resumed turn
    // replays this result and does not run the tool a second time.
    CacheIfDone(calls[i].id, one);
    append(std::move(one.blocks));
    if (one.err) {
      if (base::Is(*one.err, permission::kErrPermissionDenied) && !rest.empty()) {
        append(CancelRemainingTools(ctx, rest));
      }
      out.err = std::move(one.err);
      return out;
    }
    std::optional<std::string> clear;
    CollectMeta(one.meta, out.events, clear);
    if (clear) {
      // A cleared context ends the batch without an error. The later calls are cancelled, as their
      // results would belong to the conversation being dropped.
      out.clear = ClearContextAction{std::move(*clear)};
      append(CancelRemainingTools(ctx, rest));
      return out;
    }
    if (ctx.Done()) {
      append(CancelRemainingTools(ctx, rest));
      out.err = kErrCancelledByUser;
      return out;
    }
  }
  return out;
}

Agent::ToolBatchResult Agent::ExecuteToolsParallel(
    const base::Context& ctx, const std::vector<ToolCall>& calls,
    const std::map<std::string, ToolDecision>& decisions) {
  // The reply's order holds for every call that is not parallel-capable: a
  // run of consecutive parallel-capable calls goes together, each on its own
  // thread, and any other call runs alone, after every earlier call has
  // finished and before any later one starts. So an edit followed by a
  // command sees the edited file, and a second edit finds what the first made.
  std::vector<SingleOutcome> slots(calls.size());
  // A name with no tool behind it is not capable, so that call runs alone and reports that the
  // tool was not found.
  auto capable = [&](std::size_t i) {
    auto it = tools_.find(calls[i].name);
    return it != tools_.end() && it->second->Definition().supports_parallel;
  };
  auto run = [&](std::size_t i) {
    // A call whose turn comes after the cancellation gets a cancelled result without being
    // started.
    if (ctx.Done()) {
      slots[i].blocks = CancelRemainingTools(ctx, std::span<const ToolCall>(&calls[i], 1));
      return;
    }
    auto d = decisions.find(calls[i].id);
    slots[i] = ExecuteSingleTool(ctx, d == decisions.end() ? nullptr : &d->second, calls[i]);
  };
  std::size_t next = 0;  // every call before it has run
  while (next < calls.size()) {
    // The group is the range from next up to, but not including, end. Capable, capable, not
    // capable, capable gives the groups 0 to 1, 2 and 3.
    std::size_t end = next + 1;
    if (capable(next)) {
      while (end < calls.size() && capable(end)) ++end;
    }
    if (end - next == 1) {
      run(next);
    } else {
      std::vector<std::jthread> threads;
      threads.reserve(end - next);
      // Each thread writes only its own slot.
      for (std::size_t i = next; i < end; ++i) threads.emplace_back([&run, i] { run(i); });
    }  // joins the run
    // Looks only at the group that has just finished. When several of its calls failed, this finds
    // the first by position in the reply, not the first in time.
    const auto stopped = std::find_if(slots.begin() + static_cast<std::ptrdiff_t>(next),
                                      slots.begin() + static_cast<std::ptrdiff_t>(end),
                                      [](const SingleOutcome& o) { return o.err.has_value(); });
    // Moved on before the error is looked at, so from here on next divides the calls that ran from
    // those never started. Both the cancelling below and the caching after the loop rely on that.
    next = end;
    if (stopped == slots.begin() + static_cast<std::ptrdiff_t>(end)) continue;
    // A pause leaves the later calls to the resumed turn; after a hard stop
    // they are cancelled, as in a sequential batch.
    if (!base::Is(*stopped->err, permission::kErrInterrupted)) {
      for (std::size_t j = next; j < calls.size(); ++j) {
        slots[j].blocks = CancelRemainingTools(ctx, std::span<const ToolCall>(&calls[j], 1));
      }
    }
    break;
  }
  // Calls held back by a pause never ran: the resumed turn runs them.
  for (std::size_t i = 0; i < next; ++i) CacheIfDone(calls[i].id, slots[i]);

  // Assembled from the slots only after the threads are done, so the results appear in the reply's
  // order whatever order the calls finished in.
  ToolBatchResult out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto& slot = slots[i];
    out.blocks.insert(out.blocks.end(), slot.blocks.begin(), slot.blocks.end());
    if (slot.err) {
      // On a pause, later calls of the same group may have finished already. Their blocks are not
      // returned now, but they were cached above, and the resumed turn replays them.
      if (base::Is(*slot.err, permission::kErrInterrupted)) {
        (void)DumpRuntimeState(base::Context::Background());
      } else {
        // After a hard stop the remaining slots are added, finished and cancelled alike, so that
        // each call has its result. Their metadata is not collected.
        for (std::size_t j = i + 1; j < slots.size(); ++j) {
          out.blocks.insert(out.blocks.end(), slots[j].blocks.begin(), slots[j].blocks.end());
        }
      }
      out.err = std::move(slot.err);
      return out;
    }
    std::optional<std::string> clear;
    CollectMeta(slot.meta, out.events, clear);
    // The other calls have already run, so nothing is cancelled here. When two calls ask for a
    // cleared context, the later one in the reply's order wins.
    if (clear) out.clear = ClearContextAction{std::move(*clear)};
  }
  return out;
}

// A call that paused has no result yet, and caching its empty blocks would make the resumed turn
// skip it.
void Agent::CacheIfDone(const std::string& id, const SingleOutcome& outcome) {
  if (!outcome.err) CacheToolResult(id, outcome.blocks);
}

// Answers each call as if it had run and failed, with a span, an event and an error result, but
// runs neither the tool nor a hook. The event carries the plain text, the block for the model the
// wrapped one. No calls give no blocks.
std::vector<message::ContentBlock> Agent::CancelRemainingTools(const base::Context& ctx,
                                                               std::span<const ToolCall> calls) {
  std::vector<message::ContentBlock> out;
  for (const auto& c : calls) {
    auto [span_ctx, span] = otelutil::StartSpan(ctx, kToolTracer, "execute_tool " + c.name,
                                                ToolSpanAttrs(c.id, c.name));
    span->SetAttributes({trace::String("error.type", "cancelled")});
    span->SetStatus(trace::StatusCode::kError, kToolCancelledText);
    span->End();
    Emit(event::ToolCallResultEvent{Base(event::kTypeToolCallResult),
                                    NextMsgID(),
                                    c.id,
                                    std::string(kToolCancelledText),
                                    true,
                                    {}});
    out.push_back(message::ToolResultBlock{c.id, WrapToolUseError(kToolCancelledText), true});
  }
  return out;
}

// Takes one call from the gate's decision to its finished result. An unknown tool, a refusal, a
// failure and a success all meet after the big branch and share the hooks, the metrics and the
// event there. Only a replayed result and a pause return earlier. May run on several threads at
// once, one per call.
Agent::SingleOutcome Agent::ExecuteSingleTool(const base::Context& parent,
                                              const ToolDecision* decision, const ToolCall& call) {
  base::Context id_ctx = tool::WithToolCallID(parent, call.id);
  auto [ctx, span] = otelutil::StartSpan(id_ctx, kToolTracer, "execute_tool " + call.name,
                                         ToolSpanAttrs(call.id, call.name));
  // Previews cost a parse of the input: only for a span that keeps them.
  if (span->IsRecording()) {
    span->SetAttributes(
        {trace::String("gen_ai.tool.call.arguments", PreviewRawJSONForTracing(call.input))});
  }
  // Ends the span on every way out, including the early returns for a replayed result and for a
  // pause.
  struct EndSpan {
    std::shared_ptr<trace::Span>& s;
    ~EndSpan() { s->End(); }
  } end_span{span};

  // The call finished before the turn was paused. Its blocks are returned without running the
  // tool, a hook, a metric or an event again, and with empty metadata, so its trusted events are
  // not collected twice.
  if (auto cached = CachedToolResult(call.id)) {
    span->SetAttributes({trace::Bool("gen_ai.tool.replayed", true)});
    return SingleOutcome{std::move(*cached), {}, std::nullopt};
  }

  const auto start = clock_->SteadyNow();
  // An empty rewrite means that there is none. The view points into the decision or the call, and
  // both outlive this function.
  const std::string_view effective = decision != nullptr && !decision->effective_input.empty()
                                         ? std::string_view(decision->effective_input)
                                         : std::string_view(call.input);
  std::string output;
  bool is_err = false, perm_denied = false, hard_stop = false;
  tool::Metadata meta;
  std::vector<message::ContentBlock> extra;  // the result's blocks besides tool results

  const bool execute = decision == nullptr || decision->execute;
  if (execute) {
    auto it = tools_.find(call.name);
    if (it == tools_.end()) {
      output = "tool not found: " + call.name;
      is_err = true;
    } else {
      tool::Tool& t = *it->second;
      base::Context exec_ctx = ctx;
      if (decision != nullptr && decision->passthrough_only) {
        exec_ctx = tool::WithPassthroughOnly(exec_ctx);
      }
      // The search tools leave out what a Read deny rule closes, as the Read
      // tool would be refused it.
      if (perm_engine_) {
        // The fence keeps its own copies of the engine pointer and the context. Each path is
        // judged as if Read had been called on it, and only a denial that comes from a rule closes
        // it; a denial for another reason does not.
        exec_ctx = tool::WithReadFence(
            exec_ctx, [engine = perm_engine_, fence_ctx = exec_ctx](std::string_view path) {
              const permission::Request read{.tool_name = "Read",
                                             .params = {{"file_path", std::string(path)}}};
              const permission::Decision d = engine->Evaluate(fence_ctx, read);
              return d.behavior == permission::kDeny && d.reason == permission::kReasonRule;
            });
      }
      auto* input_tool = dynamic_cast<tool::UserInputTool*>(&t);
      if (input_tool != nullptr) {
        if (auto answer = ResolutionPayload(call.id, tool::OrApproval(input_tool->InputKind()))) {
          exec_ctx = tool::WithUserInput(ctx, std::move(*answer));
        }
      }
      auto res = t.Execute(exec_ctx, effective);
      // A pause is not a result: no hook, metric or event follows, and the error makes CacheIfDone
      // skip the call, so the resumed turn runs it again.
      if (!res && base::Is(res.error(), permission::kErrInterrupted)) {
        span->SetAttributes({trace::String("error.type", "interrupted")});
        span->SetStatus(trace::StatusCode::kError, "interrupted");
        permission::InterruptInfo info{call.id, call.name, {}, ""};
        if (auto req = BuildPermissionRequestForInput(t, call.name, effective)) {
          info.request = std::move(*req);
        }
        // When the error itself carries a request, it replaces the one built from the input, since
        // it is what the tool actually stopped at.
        if (const auto* inner = base::As<permission::InterruptedError>(res.error())) {
          info.request = inner->request;
        }
        info.kind = input_tool != nullptr ? tool::OrApproval(input_tool->InputKind())
                                          : std::string(tool::kInterruptApproval);
        SetLastInterrupt(std::move(info));
        (void)DumpRuntimeState(base::Context::Background());
        return SingleOutcome{{}, {}, res.error()};
      }
      if (!res) {
        const base::Error& err = res.error();
        // A failed tool may still hand back part of its work. Its metadata and its blocks other
        // than tool results are kept, while the text shown to the model is the error's.
        if (const tool::ToolResult* partial = tool::PartialResult(err)) {
          meta = partial->metadata;
          for (const auto& b : partial->content) {
            if (!std::holds_alternative<message::ToolResultBlock>(b)) extra.push_back(b);
          }
        }
        is_err = true;
        if (base::Is(err, permission::kErrPermissionDenied)) {
          output = err.What();
          perm_denied = hard_stop = true;
          RunHook(ctx, HookInput{.event_name = std::string(kHookPermissionDenied),
                                 .reason = output,
                                 .tool_name = call.name,
                                 .tool_input = std::string(call.input),
                                 .tool_use_id = call.id});
        } else {
          // Once the context is cancelled, whatever error the tool gave is replaced by the fixed
          // text, so the model sees the same words as for calls that never started.
          output = ctx.Done() ? std::string(kToolCancelledText) : err.What();
        }
      } else {
        meta = std::move(res->metadata);
        for (auto& b : res->content) {
          // Tool result blocks are left out because their text arrives through the output, and
          // this function builds the single result block of the call itself.
          if (!std::holds_alternative<message::ToolResultBlock>(b)) extra.push_back(std::move(b));
        }
        // Every text part the tool returned, and its own error flag.
        output = res->AllOutput();
        is_err = res->Failed();
        if ((call.name == "Write" || call.name == "Edit") && PlanMode()) TrackPlanFile(call.input);
        const bool other = HasNonToolResultBlock(res->content);
        std::string persisted = MaybePersistLargeToolResult(
            tool_result_store_.get(), agent_ctx_.session_id, call.id, call.name, other, output);
        // Unchanged text means that nothing was persisted, and then the size limits apply. Text
        // that replaces a persisted output is not truncated.
        if (persisted == output) {
          output = TruncateToolOutput(std::move(output), meta);
        } else {
          output = std::move(persisted);
        }
      }
    }
  } else {
    // A call the gate refused takes its text and flags from the decision, then goes through the
    // same failure hook, metrics and event as a tool that failed.
    output = decision->content;
    is_err = decision->is_err;
    perm_denied = decision->perm_denied;
    hard_stop = decision->hard_stop;
  }

  MarkBackgroundTaskNotifiedFromToolMeta(meta);
  if (is_err) {
    RunHook(ctx, HookInput{.event_name = std::string(kHookPostToolUseFailure),
                           .error = output,
                           .tool_name = call.name,
                           .tool_input = HookToolInput(kHookPostToolUseFailure, effective),
                           .tool_use_id = call.id});
    span->SetAttributes({trace::String("error.type", ClassifyToolError(output))});
    span->SetStatus(trace::StatusCode::kError, output);
  } else {
    HookOutcome post = RunHook(ctx, HookInput{.event_name = std::string(kHookPostToolUse),
                                              .tool_name = call.name,
                                              .tool_input = HookToolInput(kHookPostToolUse, effective),
                                              .tool_use_id = call.id,
                                              .tool_response = ToJSONResponse(output)});
    // Replaced before the event, the size metric and the result block are made, so all three show
    // the rewritten text. Only successful output can be rewritten; the answer of the failure hook
    // is not used.
    if (auto rewritten = PickRewrittenToolOutput(call.name, post)) output = std::move(*rewritten);
  }
  if (span->IsRecording()) {
    span->SetAttributes(
        {trace::String("gen_ai.tool.call.result", TruncateContent(SanitizeJSONString(output)))});
  }

  // Trusted user events are kept on success (and on a refused plan, whose
  // feedback is the user's own act), tagged with the call's id.
  if (meta.contains(std::string(tool::kMetaTrustedUserEvents))) {
    if (!is_err || call.name == "ExitPlanMode") {
      auto events = TrustedEventsOf(meta);
      for (auto& e : events) {
        if (e.tool_use_id.empty()) e.tool_use_id = call.id;
      }
      meta[std::string(tool::kMetaTrustedUserEvents)] = message::TrustedUserEventsToJson(events);
    } else {
      // Removed from the metadata itself, so neither the event below nor CollectMeta later sees
      // the events of a failed call.
      meta.erase(std::string(tool::kMetaTrustedUserEvents));
    }
  }

  // Done after the hook, which therefore sees the real, empty output. A command that prints only a
  // line feed gives "(Bash completed with no output)", while a result with an image and no text
  // keeps its empty text.
  if (!is_err && base::TrimSpace(output).empty() && !HasNonToolResultBlock(extra)) {
    output = fmt::format("({} completed with no output)", call.name);
  }

  std::string status = "success";
  // A denial is reported as such even when the context has been cancelled in the meantime.
  if (is_err) status = perm_denied ? "denied" : ctx.Done() ? "cancelled" : "error";
  provider::MetricTags tags{{"tool_name", tool::MetricToolName(call.name)}, {"status", status}};
  on_metric_->Counter("zedod.tool.executed", 1, tags);
  // The clock was started after the replay check and is read after the hooks, so the latency
  // includes their time and replayed calls are not measured.
  on_metric_->Histogram("zedod.tool.latency_ms",
                        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                clock_->SteadyNow() - start)
                                                .count()),
                        tags);
  on_metric_->Histogram("zedod.tool.output.bytes", static_cast<double>(output.size()), tags);
  if (call.name == "Bash") EmitBashFailureMetric(*on_metric_, meta);

  // Only the model's block wraps an error in tags. The event carries the plain output together
  // with the error flag.
  message::ToolResultBlock block{call.id, is_err ? WrapToolUseError(output) : output, is_err};
  Emit(event::ToolCallResultEvent{Base(event::kTypeToolCallResult), NextMsgID(), call.id, output,
                                  is_err, meta});
  SingleOutcome out;
  // The result block comes first, ahead of any images or other content that came with it.
  out.blocks.push_back(std::move(block));
  out.blocks.insert(out.blocks.end(), std::make_move_iterator(extra.begin()),
                    std::make_move_iterator(extra.end()));
  out.meta = std::move(meta);
  // The error is set beside the blocks and not instead of them, so the callers still add the
  // denial's result before they stop the batch. The lock is needed because parallel calls may be
  // denied at the same time; the last one to write leaves its text.
  if (hard_stop) {
    out.err = permission::kErrPermissionDenied;
    std::lock_guard lock(turn_end_mu_);
    last_denial_text_ = output;
  }
  return out;
}

}  // namespace zedod::agent
