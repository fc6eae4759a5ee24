// ScriptedLLM: a streaming model client for tests that plays back scripted
// replies, per model name, the way a real client would emit them.
//
// Tests script replies as event sequences (with optional delays before
// events) or as failures with an HTTP status, hand the model to a Router or
// call it directly, and read back the calls it received, the headers it was
// given and its metric sink. Each stream is filled by a producer thread owned
// by the model; a producer stops (and closes its stream) when the call's
// context ends or the model is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace zedod::testkit {

// Wait `delay` (cut short when the call's context ends), then send `event`.
struct ScriptStep {
  provider::StreamEvent event;
  std::chrono::milliseconds delay{0};
};

// The reply to one call.
struct ScriptedReply {
  // When not 0, the call fails to start with an APIError of this status
  // ("<status>: <fail_message>"), as a client does for an error response.
  int fail_status = 0;
  std::string fail_message;
  std::vector<ScriptStep> steps;

  // Text deltas (one per piece), then MessageComplete with "end_turn".
  static ScriptedReply Text(std::vector<std::string> pieces, message::TokenUsage usage = {});
  // One tool call with its input in one delta, then MessageComplete with "tool_use".
  static ScriptedReply ToolCall(std::string id, std::string name, std::string input_json,
                                message::TokenUsage usage = {});
  static ScriptedReply Failure(int status, std::string message);
  static ScriptedReply Events(std::vector<ScriptStep> steps);
};

class ScriptedLLM final : public provider::StreamingLLM,
                          public provider::HeaderSettable,
                          public provider::MetricSinkSettable {
 public:
  ScriptedLLM() = default;
  ScriptedLLM(const ScriptedLLM&) = delete;
  ScriptedLLM& operator=(const ScriptedLLM&) = delete;
  // Stops every producer and waits for it.
  ~ScriptedLLM() override;

  // Queues a reply for the next call to `model`; replies scripted under ""
  // serve models that have none of their own. A call with no reply left fails
  // with "testkit: no scripted reply for model <model>".
  void Script(std::string model, ScriptedReply reply);

  // ChatStream, folded with AggregateStream.
  base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                            const provider::ChatParams& params) override;
  base::Result<provider::EventStream> ChatStream(const base::Context& ctx,
                                                 const provider::ChatParams& params) override;
  void SetHeader(std::string_view key, std::string_view value) override;
  void SetMetricSink(std::shared_ptr<provider::MetricSink> sink) override;

  // Every call so far, in order.
  std::vector<provider::ChatParams> Calls() const;
  // Headers as set, last value per key, and how many SetHeader calls were made.
  std::map<std::string, std::string> Headers() const;
  std::size_t SetHeaderCount() const;
  std::shared_ptr<provider::MetricSink> MetricSink() const;

  // Waits until every stream started so far has been closed by its producer;
  // false when `timeout` passed first.
  bool WaitProducersDone(std::chrono::nanoseconds timeout) const;

 private:
  void Produce(base::Context ctx, std::vector<ScriptStep> steps,
               std::shared_ptr<base::Channel<provider::StreamEvent>> stream);

  mutable std::mutex mu_;
  mutable std::condition_variable producers_done_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<provider::ChatParams> calls_;
  std::map<std::string, std::string> headers_;
  std::size_t set_header_count_ = 0;
  std::shared_ptr<provider::MetricSink> metric_sink_;
  std::size_t active_producers_ = 0;
  std::vector<std::function<void()>> cancel_producers_;
  std::vector<std::jthread> producers_;  // last member: joined first
};

}  // namespace zedod::testkit
