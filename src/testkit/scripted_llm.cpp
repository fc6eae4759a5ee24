/*
 * Plays prepared replies in place of a language model. Script queues them per model; ChatStream
 * takes the front one, from a shared fallback queue if the model has none left, and starts a
 * thread that sends its steps into the returned stream. mu_ guards the queues, the recorded calls
 * and the count of running producers, and a producer takes it only as it finishes. The destructor
 * cancels the producers before it joins them.
 */
#include "testkit/scripted_llm.h"

#include <utility>

#include "provider/aggregate.h"
#include "provider/error.h"

namespace zedod::testkit {

ScriptedReply ScriptedReply::Text(std::vector<std::string> pieces, message::TokenUsage usage) {
  ScriptedReply reply;
  // Each piece becomes a delta of its own: "Hel" and "lo" give two deltas and a completion, three
  // steps in all.
  for (std::string& piece : pieces) {
    reply.steps.push_back({provider::TextDeltaEvent{std::move(piece)}});
  }
  reply.steps.push_back(
      {provider::MessageCompleteEvent{std::string(provider::kStopEndTurn), usage}});
  return reply;
}

ScriptedReply ScriptedReply::ToolCall(std::string id, std::string name, std::string input_json,
                                      message::TokenUsage usage) {
  ScriptedReply reply;
  reply.steps.push_back({provider::ToolUseStartEvent{std::move(id), std::move(name), ""}});
  // The input goes out whole in one delta and is not parsed, so a test can also script malformed
  // JSON.
  reply.steps.push_back({provider::ToolInputDeltaEvent{std::move(input_json)}});
  reply.steps.push_back(
      {provider::MessageCompleteEvent{std::string(provider::kStopToolUse), usage}});
  return reply;
}

ScriptedReply ScriptedReply::Failure(int status, std::string message) {
  ScriptedReply reply;
  // ChatStream treats 0 as no failure, so a status of 0 would give a stream that closes without
  // events.
  reply.fail_status = status;
  reply.fail_message = std::move(message);
  return reply;
}

ScriptedReply ScriptedReply::Events(std::vector<ScriptStep> steps) {
  ScriptedReply reply;
  reply.steps = std::move(steps);
  return reply;
}

ScriptedLLM::~ScriptedLLM() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    // The cancels are copied so that they and the join run without mu_: each producer needs the
    // lock to finish, and joining while holding it would deadlock. Cancelling comes first because
    // a producer may be waiting in a delay or for a reader.
    cancels = cancel_producers_;
  }
  for (auto& cancel : cancels) cancel();
  producers_.clear();  // joins
}

void ScriptedLLM::Script(std::string model, ScriptedReply reply) {
  std::lock_guard lock(mu_);
  scripts_[std::move(model)].push_back(std::move(reply));
}

base::Result<provider::ChatResponse> ScriptedLLM::Chat(const base::Context& ctx,
                                                       const provider::ChatParams& params) {
  return provider::ChatAggregated(ctx, *this, params);
}

base::Result<provider::EventStream> ScriptedLLM::ChatStream(const base::Context& ctx,
                                                            const provider::ChatParams& params) {
  std::lock_guard lock(mu_);
  // Recorded before a reply is looked up, so Calls() also holds calls that fail.
  calls_.push_back(params);
  auto script = scripts_.find(params.model);
  if (script == scripts_.end() || script->second.empty()) script = scripts_.find("");
  if (script == scripts_.end() || script->second.empty()) {
    return base::Fail(base::Errorf("testkit: no scripted reply for model {}", params.model));
  }
  ScriptedReply reply = std::move(script->second.front());
  // A failure is used up like any other reply: after Failure then Text, the first call fails and
  // the second streams the text.
  script->second.pop_front();
  if (reply.fail_status != 0) {
    return base::Fail(provider::NewAPIError(reply.fail_status, base::Error(reply.fail_message)));
  }

  // Capacity 1: the reader takes each event before the next can be queued,
  // as with a client's unbuffered hand-over.
  auto stream = provider::NewEventStream();
  // A context of its own lets the destructor stop this producer even when the caller never cancels
  // ctx.
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  cancel_producers_.push_back(cancel);
  // Counted here rather than in the thread, so WaitProducersDone cannot see zero before the new
  // thread has run.
  ++active_producers_;
  producers_.emplace_back([this, call_ctx, cancel, steps = std::move(reply.steps), stream] {
    Produce(call_ctx, steps, stream);
    cancel();
  });
  return stream;
}

void ScriptedLLM::Produce(base::Context ctx, std::vector<ScriptStep> steps,
                          std::shared_ptr<base::Channel<provider::StreamEvent>> stream) {
  for (ScriptStep& step : steps) {
    // A cancelled delay or send skips the remaining steps but still reaches the close and the
    // count below.
    if (step.delay.count() > 0 && !base::SleepFor(ctx, step.delay)) break;
    if (!stream->Send(ctx, std::move(step.event))) break;
  }
  // Closed before the count drops, so once WaitProducersDone returns true the streams handed out
  // so far are closed.
  stream->Close();
  std::lock_guard lock(mu_);
  --active_producers_;
  producers_done_.notify_all();
}

void ScriptedLLM::SetHeader(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  headers_[std::string(key)] = std::string(value);
  // Counts calls, not keys: setting one key twice leaves one header and a count of 2.
  ++set_header_count_;
}

void ScriptedLLM::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  std::lock_guard lock(mu_);
  metric_sink_ = std::move(sink);
}

std::vector<provider::ChatParams> ScriptedLLM::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::map<std::string, std::string> ScriptedLLM::Headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

std::size_t ScriptedLLM::SetHeaderCount() const {
  std::lock_guard lock(mu_);
  return set_header_count_;
}

std::shared_ptr<provider::MetricSink> ScriptedLLM::MetricSink() const {
  std::lock_guard lock(mu_);
  return metric_sink_;
}

bool ScriptedLLM::WaitProducersDone(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // Also true at once when no stream was ever started.
  return producers_done_.wait_for(lock, timeout, [this] { return active_producers_ == 0; });
}

}  // namespace zedod::testkit
