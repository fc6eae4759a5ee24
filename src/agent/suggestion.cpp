// The next-action suggestion: after a successful turn the model is asked, in
// the background, for the single most likely next thing the user will type.
#include <utility>

#include "agent/agent.h"
#include "agent/suggestion.h"
#include "base/text.h"
#include "otelutil/trace.h"
#include "prompt/prompt.h"

namespace zedod::agent {

namespace {

namespace trace = platform::trace;

constexpr std::string_view kSuggestionTracer = "zedod_agent_sdk";

// What the suggestion is asked from, taken when the turn ends.
struct SuggestionSnapshot {
  // Null when there is no router; the cast in GenerateSuggestion then gives null as well, and the
  // run ends without an event.
  std::shared_ptr<provider::LLM> client;
  Agent::ModelSettings settings;
  std::vector<message::Message> messages;
  std::vector<tool::Definition> tools;
  std::string session_id;
  int64_t turn = 0;
};

// The suggestion's text; nothing when the call failed, was cancelled or ran
// out of time.
std::optional<std::string> GenerateSuggestion(const base::Context& ctx, SuggestionSnapshot snap) {
  // One test covers two cases: a missing client, since casting a null pointer gives null, and a
  // client that cannot stream.
  auto* streaming = dynamic_cast<provider::StreamingLLM*>(snap.client.get());
  if (streaming == nullptr) return std::nullopt;
  // A reference into the snapshot, so settings.model must stay in place; the moves below take only
  // the other settings.
  const std::string& model = snap.settings.model;
  auto [span_ctx, span] = otelutil::StartClientSpan(
      ctx, kSuggestionTracer, "generate_suggestion " + model,
      {trace::String("gen_ai.operation.name", "chat"),
       trace::String("gen_ai.provider.name", VendorOf(model)),
       trace::String("gen_ai.request.model", model),
       trace::Int("gen_ai.request.max_tokens", snap.settings.max_tokens)});
  // Ends the span on each return path. It is declared before cancel_on_exit and so destroyed after
  // it: the call is cancelled first, then the span ends.
  struct EndOnExit {
    std::shared_ptr<trace::Span>& s;
    ~EndOnExit() { s->End(); }
  } end_on_exit{span};

  // Added to the snapshot's own vector, so the instruction does not become part of the agent's
  // conversation.
  snap.messages.push_back(message::Message{
      .role = std::string(message::kRoleUser),
      .content = {message::TextBlock{prompt::Text(prompt::kSuggestionInstruction)}}});
  provider::ChatParams params = provider::SuggestionParams();
  params.model = model;
  params.system = std::move(snap.settings.system);
  params.messages = std::move(snap.messages);
  params.tools = std::move(snap.tools);
  params.max_tokens = snap.settings.max_tokens;
  params.thinking_effort = std::move(snap.settings.thinking_effort);

  auto [call_ctx, cancel] = base::WithCancel(span_ctx);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  auto stream = streaming->ChatStream(call_ctx, params);
  if (!stream) {
    RecordSpanError(*span, stream.error(), ClassifyLLMError(stream.error()));
    return std::nullopt;
  }
  // Text before a stream error still counts; every other event is ignored.
  std::string text;
  while (auto ev = (*stream)->Receive(call_ctx)) {
    if (auto* t = std::get_if<provider::TextDeltaEvent>(&*ev)) text += t->text;
  }
  // The read loop ends the same way for a finished stream and a cancelled one. Without this check
  // a reply cut off by the time limit would be shown as a suggestion.
  if (ctx.Done()) return std::nullopt;
  std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

void Agent::SetEnableSuggestion(bool on) { suggestion_->SetEnabled(on); }

base::Status Agent::DrainSuggestion(const base::Context& ctx) { return suggestion_->Drain(ctx); }

// Everything the background run needs is gathered here, on the caller's thread, so the run does
// not read turn state that a next turn may be changing. The run still uses the agent through Emit,
// so its thread must end before the agent's members go away.
void Agent::MaybeStartSuggestion(const base::Context& ctx) {
  if (!suggestion_->Enabled()) return;
  SuggestionSnapshot snap{
      .client = nullptr,
      .settings = ModelSettingsSnapshot(),
      .messages = SharedMessages(),
      .tools = ToolDefinitions(),
      .session_id = SessionID(),
      .turn = turn_counter_,
  };
  // Looked up after the snapshot is built, because the model name in the captured settings picks
  // the client.
  snap.client = llm_router_ ? llm_router_->For(snap.settings.model) : nullptr;
  suggestion_->Start(WithAgentTraceAttrs(ctx), [this, snap = std::move(snap)](
                                                   const base::Context& run_ctx) mutable {
    // Both are taken out before snap is moved into the call. The event then names the turn the
    // suggestion was asked from, even if the agent has since gone on to another.
    std::string session_id = snap.session_id;
    int64_t turn = snap.turn;
    auto text = GenerateSuggestion(run_ctx, std::move(snap));
    if (!text) return;
    Emit(event::SuggestionEvent{Base(event::kTypeSuggestion), std::move(session_id), turn,
                                std::move(*text)});
  });
}

}  // namespace zedod::agent
