// The side-model call of the intent extractor, traced as an
// "intent_analysis" span with a client span for the chat beneath it.
#include <memory>
#include <utility>

#include "cli/presence/intent.h"
#include "otelutil/trace.h"
#include "provider/aggregate.h"
#include "provider/provider.h"

namespace zedod::cli::presence {

namespace {

// Ends the chat span, then the analysis span, on every return.
struct EndIntentSpans {
  std::shared_ptr<platform::trace::Span>& chat;
  std::shared_ptr<platform::trace::Span>& analysis;
  // The child ends before its parent, so a recorder lists the chat span first.
  ~EndIntentSpans() {
    chat->End();
    analysis->End();
  }
};

}  // namespace

base::Result<std::string> IntentExtractor::CallModel(const base::Context& ctx,
                                                     const std::string& prompt,
                                                     std::string_view mode) {
  namespace trace = platform::trace;
  std::string session_id;
  {
    // Copied under the lock because SetSessionID may change it from another thread; the lock is
    // gone before the model is called.
    std::lock_guard lock(mu_);
    session_id = session_.session_id;
  }
  otelutil::Attributes attrs{trace::String("zedod.component", "presence"),
                             trace::String("zedod.feature", "team_task"),
                             trace::String("zedod.intent.mode", std::string(mode)),
                             trace::Bool("zedod.internal", true),
                             trace::String("gen_ai.agent.name", "team_presence"),
                             trace::String("gen_ai.conversation.id", session_id)};
  auto [analysis_ctx, analysis] = otelutil::StartSpan(ctx, "presence", "intent_analysis", attrs);

  std::string chain;
  // Comma-joined without spaces, so two models "a" and "b" are recorded as "a,b".
  for (const std::string& m : models_) {
    if (!chain.empty()) chain += ',';
    chain += m;
  }
  // front() on an empty vector is undefined, so an empty chain gives an empty name.
  const std::string model = models_.empty() ? std::string() : models_.front();
  // A copy, so the model attributes added below appear on the chat span and not on the analysis
  // span.
  otelutil::Attributes chat_attrs = attrs;
  chat_attrs.push_back(trace::String("gen_ai.operation.name", "chat"));
  chat_attrs.push_back(trace::String("gen_ai.request.model", model));
  chat_attrs.push_back(trace::String("zedod.model_chain", chain));
  auto [chat_ctx, chat] =
      otelutil::StartClientSpan(analysis_ctx, "presence", "chat " + model, chat_attrs);
  // Declared after both spans, so it is destroyed first and its references still hold when it ends
  // them. From here on every return closes both.
  EndIntentSpans end{chat, analysis};

  provider::ChatParams params = provider::PresenceIntentParams();
  // The whole prompt travels as a single user message; earlier analyses leave no conversation
  // behind.
  params.messages = std::vector<message::Message>{message::Message{
      .role = std::string(message::kRoleUser), .content = {message::TextBlock{prompt}}}};
  auto reply = provider::ChatAggregatedWithFallback(chat_ctx, router_, models_, params);
  if (!reply) {
    // Both spans get the error, so a failed call shows at either level of the trace.
    for (auto* span : {&chat, &analysis}) {
      (*span)->RecordError(reply.error());
      (*span)->SetStatus(trace::StatusCode::kError, reply.error().What());
    }
    return base::Fail(reply.error());
  }
  // Only the first text block counts; blocks of other kinds before it are passed over, and later
  // text is ignored.
  for (const message::ContentBlock& block : reply->content) {
    if (const auto* text = std::get_if<message::TextBlock>(&block)) return StripFence(text->text);
  }
  // A reply without text is reported as a failure, so the callers handle it like a failed call.
  return base::Fail(base::Error("no text in LLM response"));
}

}  // namespace zedod::cli::presence
