// Side questions: one model call over a copy of the conversation as it
// stands, answered to the caller and never added to the conversation.
#include <utility>

#include "agent/agent.h"
#include "base/text.h"
#include "otelutil/trace.h"
#include "prompt/prompt.h"

namespace zedod::agent {

namespace {

namespace trace = platform::trace;

// Agent::AskSideQuestion takes a snapshot of the model settings and the messages, appends the
// question as a user message, opens a client span and makes one call that carries the agent's tool
// definitions. A client that can stream goes through the streaming helper, another through the
// unary one; both return trimmed text and leave other reply blocks, tool calls included, unused.
// Errors from the model are recorded on the span by the helpers, and the span, once started, ends
// on each way out.
constexpr std::string_view kSideQuestionTracer = "zedod_agent_sdk";

base::Result<std::string> AskSideQuestionStream(const base::Context& ctx, trace::Span& span,
                                                provider::StreamingLLM& llm,
                                                const provider::ChatParams& params) {
  // The producer stops with this call, also when the reader leaves early.
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  auto stream = llm.ChatStream(call_ctx, params);
  if (!stream) {
    RecordSpanError(span, stream.error(), ClassifyLLMError(stream.error()));
    return base::Fail(stream.error());
  }
  std::string text;
  std::optional<base::Error> err;
  // An error event does not end the loop: reading goes on until Receive yields nothing, and the
  // error kept last is judged afterwards, so text gathered around it is never returned as an
  // answer.
  while (auto ev = (*stream)->Receive(call_ctx)) {
    if (auto* t = std::get_if<provider::TextDeltaEvent>(&*ev)) {
      text += t->text;
    } else if (auto* e = std::get_if<provider::ErrorEvent>(&*ev)) {
      err = e->err;
    }
  }
  if (err) {
    RecordSpanError(span, *err, ClassifyLLMError(err));
    return base::Fail(*err);
  }
  // A context that ended may have cut the answer short, so its error is returned in place of
  // partial text that would look complete.
  if (auto ctx_err = ctx.Err()) return base::Fail(*ctx_err);
  return std::string(base::TrimSpace(text));
}

base::Result<std::string> AskSideQuestionUnary(const base::Context& ctx, trace::Span& span,
                                               provider::LLM& llm,
                                               const provider::ChatParams& params) {
  auto reply = llm.Chat(ctx, params);
  if (!reply) {
    RecordSpanError(span, reply.error(), ClassifyLLMError(reply.error()));
    return base::Fail(reply.error());
  }
  std::string text;
  for (const auto& b : reply->content) {
    const auto* t = std::get_if<message::TextBlock>(&b);
    if (t == nullptr) continue;
    // Text blocks "a" and "b" become "a", a blank line, then "b"; streamed deltas are pieces of
    // running text and are joined with nothing between.
    if (!text.empty()) text += "\n\n";
    text += t->text;
  }
  return std::string(base::TrimSpace(text));
}

}  // namespace

base::Result<std::string> Agent::AskSideQuestion(const base::Context& parent,
                                                 std::string_view question) {
  ModelSettings settings = ModelSettingsSnapshot();
  // Held as a shared pointer until the call is over, so the client lives as long as the stream or
  // reply that uses it.
  std::shared_ptr<provider::LLM> client =
      llm_router_ ? llm_router_->For(settings.model) : nullptr;
  if (!client) return base::Fail(base::Error("side question: no LLM available"));

  std::vector<message::Message> messages = Messages();
  // Asked while tools run, the copy ends in their calls: every vendor wants
  // each call answered in the next message, so the question follows results
  // that say the calls are still running.
  message::Message ask{.role = std::string(message::kRoleUser)};
  // With calls A and B open, the new message holds a result for A, a result for B, then the
  // question; with none open it holds the question alone.
  if (!messages.empty() && messages.back().role == message::kRoleAssistant) {
    for (const auto& b : messages.back().content) {
      if (const auto* tu = std::get_if<message::ToolUseBlock>(&b)) {
        ask.content.emplace_back(
            message::ToolResultBlock{tu->id, std::string(kRunningToolCallText), false});
      }
    }
  }
  ask.content.emplace_back(message::TextBlock{prompt::RenderSideQuestion(question)});
  messages.push_back(std::move(ask));

  auto [ctx, span] = otelutil::StartClientSpan(
      WithAgentTraceAttrs(parent), kSideQuestionTracer, "btw " + settings.model,
      {trace::String("gen_ai.operation.name", "chat"),
       trace::String("gen_ai.provider.name", VendorOf(settings.model)),
       trace::String("gen_ai.request.model", settings.model)});
  struct EndOnExit {
    std::shared_ptr<trace::Span>& s;
    ~EndOnExit() { s->End(); }
  } end_on_exit{span};

  provider::ChatParams params = provider::BtwParams();
  params.model = settings.model;
  params.system = std::move(settings.system);
  params.messages = std::move(messages);
  params.tools = ToolDefinitions();
  params.max_tokens = settings.max_tokens;
  params.thinking_effort = std::move(settings.thinking_effort);
  if (auto* streaming = dynamic_cast<provider::StreamingLLM*>(client.get())) {
    return AskSideQuestionStream(ctx, *span, *streaming, params);
  }
  return AskSideQuestionUnary(ctx, *span, *client, params);
}

}  // namespace zedod::agent
