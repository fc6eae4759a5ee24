// One model call: the reply's blocks, usage and stop reason, translated live
// into text, reasoning and tool-call events.
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "agent/reply_limit.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/text.h"
#include "env/session_record.h"
#include "platform/os/huge_pages.h"

namespace zedod::agent {

namespace {

// Turns one model reply into content blocks for the conversation and events for the front end,
// either from a whole reply or from a stream. The streaming path gathers text, reasoning and
// signatures in buffers and tool inputs in accumulators, and once reading ends it settles stream
// error, cancellation, id check and JSON check, in that order. Both paths share the id check and
// the stop-reason rule. Streamed calls that were announced but will not run are answered with
// synthetic error results where they have an id. The small helpers pick prompt or reply text out
// of blocks.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

std::string UnexecutedToolResultContent(std::string_view reason,
                                        const std::optional<base::Error>& err) {
  if (reason == "llm_stream_error") {
    std::string text = "Tool call did not run because the model stream ended before execution";
    if (err) text += ": " + err->What();
    return text;
  }
  if (reason == "cancelled") {
    std::string text = "Tool call did not run because the run was cancelled";
    if (err) text += ": " + err->What();
    return text;
  }
  if (reason == "invalid_arguments") {
    return "Tool call did not run because the model produced invalid tool arguments";
  }
  return "Tool call did not run";
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

const base::Error kErrInvalidToolUseID =
    base::Error::Sentinel("invalid tool-use id in model reply");

const base::Error kErrReplyTooLarge = base::Error::Sentinel("model reply too large");

namespace {

base::Error InvalidToolUseID(std::string_view detail) {
  return base::Error(fmt::format("{}: {}", kErrInvalidToolUseID.Message(), detail))
      .WithCause(kErrInvalidToolUseID, false);
}

}  // namespace

// Results are matched to calls by id, so a call without an id of its own
// would take another call's result, or none, and break every later request.
base::Status CheckToolUseIDs(const std::vector<message::ContentBlock>& blocks) {
  // The views point into the ids inside blocks, which stay unchanged for the length of the check.
  // For ids a, b, a the third insert fails and the reply is refused; blocks of other kinds are
  // passed over.
  std::unordered_set<std::string_view> seen;
  for (const auto& b : blocks) {
    const auto* tu = std::get_if<message::ToolUseBlock>(&b);
    if (tu == nullptr) continue;
    if (tu->id.empty()) {
      return base::Fail(
          InvalidToolUseID(fmt::format("tool call {} has an empty id", base::Quote(tu->name))));
    }
    if (!seen.insert(tu->id).second) {
      return base::Fail(InvalidToolUseID(
          fmt::format("id {} names more than one tool call", base::Quote(tu->id))));
    }
  }
  return base::Ok();
}

struct Agent::ToolAccumulator {
  std::string id;
  std::string name;
  // The input as it streams in: once past kFirstBlock bytes it goes on in
  // blocks of kInputBlock bytes that stay where they are, joined once when
  // the reply ends. A string doubling as it grows would copy a large input
  // (tens of megabytes) again at each growth and leave its old buffers behind
  // as free memory too small for any later copy of it. The large blocks are
  // advised for huge pages: filled by small pieces, they would otherwise
  // fault a page at a time.
  std::vector<std::string> input;
  // Position in the reply's content of the placeholder block that receives this input at the end;
  // it stays right because ChatStream only appends to the content until then.
  std::size_t block_idx = 0;

  static constexpr std::size_t kFirstBlock = std::size_t{1} << 20;
  static constexpr std::size_t kInputBlock = std::size_t{8} << 20;

  // A piece is never split. With 900 KiB in the first block, a piece of 200 KiB would pass 1 MiB,
  // so it starts a second block; that one takes pieces while its total stays within 8 MiB. The
  // very first piece goes into the first block whatever its size.
  void Append(std::string_view piece) {
    if (input.empty()) {
      input.emplace_back();
    } else if (input.back().size() + piece.size() >
               (input.size() == 1 ? kFirstBlock : kInputBlock)) {
      std::string& block = input.emplace_back();
      // Reserving before the first append keeps the buffer from moving later, so the huge-page
      // advice stays on the memory that is filled. A single piece above 8 MiB gets a block of its
      // own size, and the piece after it opens another.
      block.reserve(std::max(kInputBlock, piece.size()));
      platform::os::AdviseHugePages(block.data(), block.capacity());
    }
    input.back().append(piece);
  }

  // The whole input; the blocks are freed as they are joined, and a large
  // join is made in huge pages, which it fills front to back.
  std::string Take() {
    // An input that fitted in one block is handed over without a copy; no pieces at all give an
    // empty string, which ChatStream reads as a call without arguments.
    if (input.size() == 1) return std::move(input.front());
    std::size_t total = 0;
    for (const auto& block : input) total += block.size();
    std::string out;
    // The buffer is sized once and left unfilled until the copies reach it; a plain resize would
    // first write zeros over the whole of it, touching its pages before the advice is given.
    out.resize_and_overwrite(total, [&](char* buf, std::size_t size) {
      platform::os::AdviseHugePages(buf, size);
      std::size_t at = 0;
      for (auto& block : input) {
        std::memcpy(buf + at, block.data(), block.size());
        at += block.size();
        block = std::string();
      }
      return size;
    });
    input.clear();
    return out;
  }
};

// The blocks decide before the vendor's word does: a tool call makes the reason tool use whatever
// was reported, and a reported tool use without a call becomes end of turn. So a reply whose only
// call was dropped for bad arguments gets end of turn, while another reason, if not empty, passes
// through unchanged.
provider::StopReason NormalizeStopReason(const std::vector<message::ContentBlock>& blocks,
                                         provider::StopReason reason) {
  for (const auto& b : blocks) {
    if (std::holds_alternative<message::ToolUseBlock>(b))
      return std::string(provider::kStopToolUse);
  }
  if (reason.empty() || reason == provider::kStopToolUse)
    return std::string(provider::kStopEndTurn);
  return reason;
}

std::string ExtractPromptText(const std::vector<message::ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<message::TextBlock>(&b)) {
      if (!first) out += "\n";
      out += t->text;
      first = false;
    }
  }
  return out;
}

// Walks from the back and stops at the last text block. A blank last block yields an empty string;
// earlier text is not tried.
std::string ExtractUserPrompt(const std::vector<message::ContentBlock>& blocks) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (const auto* t = std::get_if<message::TextBlock>(&*it)) {
      return std::string(base::TrimSpace(t->text));
    }
  }
  return "";
}

bool HasActionableContent(const std::vector<message::ContentBlock>& blocks) {
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<message::TextBlock>(&b); t != nullptr && !IsBlank(t->text)) {
      return true;
    }
    if (std::holds_alternative<message::ToolUseBlock>(b)) return true;
  }
  return false;
}

// Goes back past assistant messages that hold no text block, such as ones with tool calls alone,
// to the latest that has one. Takes msg_mu_ shared, so a caller must not hold that lock already.
std::string Agent::LastAssistantText() const {
  std::shared_lock lock(msg_mu_);
  for (auto it = conversation_.Working().rbegin(); it != conversation_.Working().rend(); ++it) {
    if (it->role != message::kRoleAssistant) continue;
    std::string out;
    bool any = false;
    for (const auto& b : it->content) {
      if (const auto* t = std::get_if<message::TextBlock>(&b)) {
        if (any) out += "\n";
        out += t->text;
        any = true;
      }
    }
    if (any) return out;
  }
  return "";
}

void Agent::EmitSyntheticResults(const std::vector<ToolAccumulator>& accs,
                                 const std::optional<base::Error>& err, std::string_view reason) {
  for (const auto& acc : accs) {
    if (acc.id.empty()) continue;
    event::ToolCallResultEvent e{Base(event::kTypeToolCallResult),         NextMsgID(), acc.id,
                                 UnexecutedToolResultContent(reason, err), true,        {}};
    e.metadata["not_executed"] = true;
    e.metadata["reason"] = std::string(reason);
    Emit(std::move(e));
  }
}

base::Result<Agent::CallResult> Agent::ChatNonStream(const base::Context& ctx, provider::LLM& llm,
                                                     const provider::ChatParams& params) {
  auto resp = llm.Chat(ctx, params);
  if (!resp) return base::Fail(resp.error());
  // Checked before the first event goes out, so a refused reply leaves nothing half shown. The
  // streaming path can check only after the calls have been announced.
  if (auto st = CheckToolUseIDs(resp->content); !st) return base::Fail(st.error());
  CallResult out;
  for (auto& b : resp->content) {
    if (const auto* t = std::get_if<message::TextBlock>(&b); t != nullptr && IsBlank(t->text)) {
      continue;
    }
    if (const auto* th = std::get_if<message::ThinkingBlock>(&b)) {
      std::string m = NextMsgID();
      Emit(event::ReasoningStartEvent{Base(event::kTypeReasoningStart), m});
      Emit(event::ReasoningMessageStartEvent{Base(event::kTypeReasoningMessageStart), m,
                                             "reasoning"});
      Emit(event::ReasoningMessageContentEvent{Base(event::kTypeReasoningMessageContent), m,
                                               th->thinking});
      Emit(event::ReasoningMessageEndEvent{Base(event::kTypeReasoningMessageEnd), m});
      Emit(event::ReasoningEndEvent{Base(event::kTypeReasoningEnd), m});
    } else if (const auto* tu = std::get_if<message::ToolUseBlock>(&b)) {
      Emit(event::ToolCallStartEvent{Base(event::kTypeToolCallStart), tu->id, tu->name});
      Emit(event::ToolCallArgsEvent{Base(event::kTypeToolCallArgs), tu->id, tu->input.text});
      Emit(event::ToolCallEndEvent{Base(event::kTypeToolCallEnd), tu->id});
    } else if (const auto* t = std::get_if<message::TextBlock>(&b)) {
      std::string m = NextMsgID();
      Emit(event::TextMessageStartEvent{Base(event::kTypeTextMessageStart), m, "assistant"});
      Emit(event::TextMessageContentEvent{Base(event::kTypeTextMessageContent), m, t->text});
      Emit(event::TextMessageEndEvent{Base(event::kTypeTextMessageEnd), m});
    }
    out.content.push_back(std::move(b));
  }
  out.stop_reason = NormalizeStopReason(out.content, resp->stop_reason);
  out.usage = resp->usage;
  return out;
}

base::Result<Agent::CallResult> Agent::ChatStream(const base::Context& ctx,
                                                  provider::StreamingLLM& llm,
                                                  const provider::ChatParams& params) {
  // The producer runs under a child context that ends when this call returns,
  // so a producer never waits on a reader that stopped early.
  auto [call_ctx, cancel_call] = base::WithCancel(ctx);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_call};

  auto stream = llm.ChatStream(call_ctx, params);
  if (!stream) return base::Fail(stream.error());

  CallResult out;
  std::string text_buf, thinking_buf, signature_buf;
  bool text_open = false, reasoning_open = false;
  std::string text_id, reasoning_id;
  std::vector<ToolAccumulator> accs;
  std::optional<std::size_t> current;  // index into accs
  bool stop = false;
  bool complete_with_reason = false;
  bool cancelled = false;
  std::optional<base::Error> stream_err;
  // Bytes of the reply gathered so far (text, reasoning, signatures, tool
  // inputs). A reply past the largest record the log keeps could not be
  // stored, so reading stops there instead of holding gigabytes.
  std::size_t reply_bytes = 0;
  auto over_limit = [&](std::size_t more) {
    // Adds first and tests after, so the piece that crosses the limit is counted but its caller
    // returns without storing it; a reply of exactly the limit still passes.
    reply_bytes += more;
    if (reply_bytes <= env::kMaxSessionRecordBytes) return false;
    stop = true;
    stream_err = base::Error(fmt::format("{}: more than {} bytes", kErrReplyTooLarge.Message(),
                                         env::kMaxSessionRecordBytes))
                     .WithCause(kErrReplyTooLarge, false);
    return true;
  };

  auto close_reasoning = [&] {
    if (!reasoning_open) return;
    Emit(event::ReasoningMessageEndEvent{Base(event::kTypeReasoningMessageEnd), reasoning_id});
    Emit(event::ReasoningEndEvent{Base(event::kTypeReasoningEnd), reasoning_id});
    reasoning_open = false;
  };
  auto flush_thinking = [&] {
    if (thinking_buf.empty() && signature_buf.empty()) return;
    out.content.push_back(
        message::ThinkingBlock{std::move(thinking_buf), std::move(signature_buf)});
    // A moved-from string holds unspecified content, so it is cleared before the next block is
    // gathered in it.
    thinking_buf.clear();
    signature_buf.clear();
  };
  auto close_text = [&] {
    if (text_open) {
      Emit(event::TextMessageEndEvent{Base(event::kTypeTextMessageEnd), text_id});
      text_open = false;
    }
    if (!text_buf.empty()) {
      out.content.push_back(message::TextBlock{std::move(text_buf)});
      text_buf.clear();
    }
  };

  // Everything queued is taken at each wake and handled before the next wait.
  std::vector<provider::StreamEvent> batch;
  std::size_t next = 0;
  while (!stop) {
    // The index below needs at least one event whenever ReceiveAll returns true; the batch is
    // refilled only after each event in it has been handled.
    if (next == batch.size()) {
      next = 0;
      if (!(*stream)->ReceiveAll(ctx, batch)) {
        // Either the producer closed the stream (judged below) or the wait was
        // cut short by the context.
        if (ctx.Done() && !(*stream)->Closed()) cancelled = true;
        break;
      }
    }
    provider::StreamEvent& ev = batch[next++];
    // Tested for each event and not only at each wait, so a long batch does not go on being shown
    // after the context ends.
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    std::visit(
        Overload{
            [&](provider::ThinkingDeltaEvent& e) {
              if (!reasoning_open) {
                reasoning_id = NextMsgID();
                reasoning_open = true;
                Emit(event::ReasoningStartEvent{Base(event::kTypeReasoningStart), reasoning_id});
                Emit(event::ReasoningMessageStartEvent{Base(event::kTypeReasoningMessageStart),
                                                       reasoning_id, "reasoning"});
              }
              if (over_limit(e.thinking.size())) return;
              thinking_buf += e.thinking;
              Emit(event::ReasoningMessageContentEvent{Base(event::kTypeReasoningMessageContent),
                                                       reasoning_id, std::move(e.thinking)});
            },
            [&](provider::SignatureDeltaEvent& e) {
              if (over_limit(e.signature.size())) return;
              signature_buf += e.signature;
            },
            [&](provider::ThinkingBlockBoundaryEvent&) {
              flush_thinking();
              close_reasoning();
            },
            [&](provider::TextDeltaEvent& e) {
              // Reasoning is closed and stored before this text is gathered, so its block goes in
              // ahead of the text block, which is stored only when a tool call starts or the reply
              // ends.
              close_reasoning();
              flush_thinking();
              if (!text_open) {
                text_id = NextMsgID();
                text_open = true;
                Emit(event::TextMessageStartEvent{Base(event::kTypeTextMessageStart), text_id,
                                                  "assistant"});
              }
              if (over_limit(e.text.size())) return;
              text_buf += e.text;
              Emit(event::TextMessageContentEvent{Base(event::kTypeTextMessageContent), text_id,
                                                  std::move(e.text)});
            },
            [&](provider::ToolUseStartEvent& e) {
              close_reasoning();
              flush_thinking();
              close_text();
              // The index is taken before the placeholder is pushed: with one block already
              // stored, block_idx is 1 and the push below fills slot 1. Input deltas that follow
              // go to this call until another starts.
              accs.push_back(ToolAccumulator{e.id, e.name, {}, out.content.size()});
              current = accs.size() - 1;
              out.content.push_back(message::ToolUseBlock{e.id, e.name, {}, e.signature});
              Emit(event::ToolCallStartEvent{Base(event::kTypeToolCallStart), e.id, e.name});
            },
            [&](provider::ToolInputDeltaEvent& e) {
              if (!current || over_limit(e.partial_json.size())) return;
              accs[*current].Append(e.partial_json);
              Emit(event::ToolCallArgsEvent{Base(event::kTypeToolCallArgs), accs[*current].id,
                                            std::move(e.partial_json)});
            },
            [&](provider::MessageCompleteEvent& e) {
              out.stop_reason = e.stop_reason;
              out.usage = e.usage;
              complete_with_reason = !e.stop_reason.empty();
            },
            [&](provider::ErrorEvent& e) {
              stop = true;
              // Once the context has ended, an error from the producer is taken as a result of
              // that ending and reported as a cancellation.
              if (ctx.Done()) {
                cancelled = true;
              } else {
                stream_err = e.err;
              }
            },
        },
        ev);
  }
  // The producer may have closed the stream because the context ended. If it closed after bringing
  // its stop reason, the reply counts as complete and is kept; without one it is treated as cut
  // short.
  if (!cancelled && !stream_err && ctx.Done() && !complete_with_reason) cancelled = true;

  // What was opened is closed before the outcome is judged, so the front end is left with no open
  // message or call even after an error. Text and reasoning still in the buffers become blocks
  // here.
  close_reasoning();
  close_text();
  flush_thinking();
  for (const auto& acc : accs) {
    Emit(event::ToolCallEndEvent{Base(event::kTypeToolCallEnd), acc.id});
  }

  if (stream_err) {
    EmitSyntheticResults(accs, stream_err, "llm_stream_error");
    return base::Fail(*stream_err);
  }
  if (cancelled) {
    std::erase_if(out.content, [](const message::ContentBlock& b) {
      return std::holds_alternative<message::ToolUseBlock>(b);
    });
    EmitSyntheticResults(accs, kErrCancelledByUser, "cancelled");
    // The partial reply is not used by the loop: a cancelled call ends the turn.
    return base::Fail(kErrCancelledByUser);
  }
  // Needs the whole reply, since a later call may repeat an earlier id. The calls have been
  // announced by now, so a refusal also answers those that have an id.
  if (auto st = CheckToolUseIDs(out.content); !st) {
    EmitSyntheticResults(accs, st.error(), "invalid_tool_use_id");
    return base::Fail(st.error());
  }
  std::vector<bool> invalid(out.content.size(), false);
  for (auto& acc : accs) {
    std::string input = acc.Take();
    // A call without arguments streams no input; an empty object keeps it valid JSON.
    if (input.empty()) input = "{}";
    if (base::json::Valid(input)) {
      // Moved, not copied: a tool input may be tens of megabytes.
      std::get<message::ToolUseBlock>(out.content[acc.block_idx]).input.text = std::move(input);
    } else {
      // Only marked here, because erasing the block would shift the block_idx of the calls after
      // it. For text, A, B with A invalid, slot 1 is marked, B is still written to slot 2, and the
      // loop below keeps text and B.
      invalid[acc.block_idx] = true;
      EmitSyntheticResults({acc}, std::nullopt, "invalid_arguments");
    }
  }
  std::vector<message::ContentBlock> kept;
  kept.reserve(out.content.size());
  for (std::size_t i = 0; i < out.content.size(); ++i) {
    if (!invalid[i]) kept.push_back(std::move(out.content[i]));
  }
  out.content = std::move(kept);
  out.stop_reason = NormalizeStopReason(out.content, std::move(out.stop_reason));
  return out;
}

}  // namespace zedod::agent
