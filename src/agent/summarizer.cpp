/*
 * Turns a conversation into hand-off text by sending it, followed by a summary instruction, to a
 * streaming model. Summarize copies the client, model name and limit under the lock, builds one
 * request and reuses it for up to three attempts, each read to its end by RunAttempt. A failed
 * attempt is followed by a wait and another try, while a completed reply without usable text ends
 * the call at once. Usable text passes through FormatSummaryResponse, and one span covers the
 * whole call, waits included.
 */
#include "agent/summarizer.h"

#include "agent/agent.h"
#include "base/text.h"
#include "otelutil/trace.h"
#include "prompt/prompt.h"

namespace zedod::agent {

const base::Error kErrSummarizerNeedsStreaming =
    base::Error::Sentinel("summarizer: streaming LLM required");
const base::Error kErrSummarizerNoText =
    base::Error::Sentinel("summarizer: no text in LLM response");

namespace {

constexpr std::string_view kSummarizerTracer = "zedod/agent/summarizer";

// Each search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// When err is set, text may hold only part of a reply, and Summarize ignores it.
struct Attempt {
  std::string text;
  int64_t output_tokens = 0;
  std::optional<base::Error> err;
};

Attempt RunAttempt(const base::Context& ctx, provider::StreamingLLM& llm,
                   const provider::ChatParams& params) {
  // The producer stops with this call, also when the reader leaves early.
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  Attempt out;
  auto stream = llm.ChatStream(call_ctx, params);
  if (!stream) {
    out.err = stream.error();
    return out;
  }
  while (auto ev_opt = (*stream)->Receive(call_ctx)) {
    provider::StreamEvent& ev = *ev_opt;
    if (auto* t = std::get_if<provider::TextDeltaEvent>(&ev)) {
      out.text += t->text;
    } else if (auto* c = std::get_if<provider::MessageCompleteEvent>(&ev)) {
      out.output_tokens = c->usage.output_tokens;
    } else if (auto* e = std::get_if<provider::ErrorEvent>(&ev)) {
      // An error event does not leave the loop; reading goes on until Receive gives nothing, and
      // the last error is kept.
      out.err = e->err;
    }
  }
  // A cancelled stream may simply stop without an error event. Without this check its partial text
  // would pass for a complete summary.
  if (!out.err && ctx.Done()) out.err = ctx.Err();
  return out;
}

// Whether anything but the tags and white space is left.
bool HasSummaryContent(std::string s) {
  for (std::string_view tag : {"<analysis>", "</analysis>", "<summary>", "</summary>"}) {
    ReplaceAll(s, tag, "");
  }
  return !base::TrimSpace(s).empty();
}

}  // namespace

// Tags are matched literally, so one in another case or with attributes stays in the text. Line
// breaks between the sections are kept; only the ends are trimmed.
std::string FormatSummaryResponse(std::string_view raw) {
  std::string s(raw);
  ReplaceAll(s, "<analysis>", "Analysis:");
  ReplaceAll(s, "</analysis>", "");
  ReplaceAll(s, "<summary>", "Summary:");
  ReplaceAll(s, "</summary>", "");
  return std::string(base::TrimSpace(s));
}

LLMSummarizer::LLMSummarizer(std::shared_ptr<provider::LLM> llm, std::string model,
                             int64_t max_output_tokens)
    : sleep_([](const base::Context& ctx, std::chrono::nanoseconds d) {
        return base::SleepFor(ctx, d);
      }) {
  SetLLM(std::move(llm), std::move(model), max_output_tokens);
}

void LLMSummarizer::SetLLM(std::shared_ptr<provider::LLM> llm, std::string model,
                           int64_t max_output_tokens) {
  std::lock_guard lock(mu_);
  llm_ = std::move(llm);
  model_ = std::move(model);
  max_output_tokens_ = (max_output_tokens >= 1 && max_output_tokens <= 19999) ? max_output_tokens
                                                                               : 20000;
}

base::Result<Summary> LLMSummarizer::Summarize(const base::Context& ctx,
                                               const SummaryRequest& request) {
  std::shared_ptr<provider::LLM> llm;
  std::string model;
  int64_t max_output_tokens = 0;
  {
    // Copied together, so a SetLLM during the call cannot pair the old client with the new model
    // name. The shared pointer keeps a replaced client alive until this call returns, and the lock
    // is not held while waiting on the network.
    std::lock_guard lock(mu_);
    llm = llm_;
    model = model_;
    max_output_tokens = max_output_tokens_;
  }
  auto* streaming = dynamic_cast<provider::StreamingLLM*>(llm.get());
  if (streaming == nullptr) return base::Fail(kErrSummarizerNeedsStreaming);
  namespace trace = platform::trace;
  auto [span_ctx, span] = otelutil::StartClientSpan(
      ctx, kSummarizerTracer, "generate_summary " + model,
      {trace::String("gen_ai.operation.name", "chat"),
       trace::String("gen_ai.provider.name", VendorOf(model)),
       trace::String("gen_ai.request.model", model),
       trace::Int("gen_ai.request.max_tokens", max_output_tokens)});
  struct EndOnExit {
    std::shared_ptr<trace::Span>& s;
    ~EndOnExit() { s->End(); }
  } end_on_exit{span};

  provider::ChatParams params = provider::CompactionSummaryParams();
  params.model = model;
  params.system = request.system;
  std::vector<message::Message> messages = request.messages;
  messages.push_back(message::Message{
      .role = std::string(message::kRoleUser),
      .content = {message::TextBlock{prompt::Text(prompt::kSummaryInstruction)}}});
  params.messages = std::move(messages);
  params.tools = request.tools;
  // The narrowing loses nothing, since SetLLM stores only values from 1 to 20,000.
  params.max_tokens = static_cast<int>(max_output_tokens);
  params.thinking_effort = request.thinking_effort;

  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) {
      auto slept = sleep_(span_ctx, std::chrono::seconds(attempt - 1));
      if (!slept || ctx.Done()) {
        // If the sleep succeeded, this branch was entered because ctx is done, so ctx.Err() has a
        // value to take.
        base::Error err = slept ? *ctx.Err() : slept.error();
        RecordSpanError(*span, err, "cancelled");
        return base::Fail(err);
      }
    }
    Attempt a = RunAttempt(span_ctx, *streaming, params);
    if (a.err) {
      // A cancellation during an attempt lands here too; if another attempt was due, the check
      // after the wait ends the call instead.
      last = a.err;
      continue;
    }
    // Blanks, or tags with nothing in them, would replace the conversation
    // with the bare preamble: no usable summary.
    if (a.text.empty() || !HasSummaryContent(a.text)) {
      RecordSpanError(*span, kErrSummarizerNoText, "invalid_response");
      return base::Fail(kErrSummarizerNoText);
    }
    return Summary{FormatSummaryResponse(a.text), a.output_tokens};
  }
  // last is set whenever this point is reached, because the loop runs out only after three failed
  // attempts. Wrapping keeps the cause readable, such as its HTTP status.
  base::Error err = base::Wrap(*last, "summarizer: failed after 3 attempts");
  RecordSpanError(*span, err, ClassifyLLMError(last));
  return base::Fail(err);
}

}  // namespace zedod::agent
