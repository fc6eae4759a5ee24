// The fixture the gateway clients' tests share (chat completions, OpenAI
// Responses, Gemini): a private HOME for error dumps, the fake gateway, a
// recording metric sink and the client under test on the gateway's URL with
// token "tok" and a 300 ms idle limit; streaming one answer, several at once
// or under a recording span, and the calls' outcomes. Test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/llm/gateway_client.h"
#include "cli/llm/middleware/span_test_util.h"
#include "cli/llm/stream_test_home.h"
#include "cli/llm/stream_test_util.h"
#include "fakegateway/fake_gateway.h"
#include "testkit/recording_metric_sink.h"

namespace zedod::cli::llm::testing {

// "data: <payload>" events, each line ended by `eol` and each event by a
// blank line.
inline std::string SseData(const std::vector<std::string>& payloads, std::string_view eol = "\n") {
  std::string out;
  for (const std::string& p : payloads) {
    out += "data: ";
    out += p;
    out += eol;
    out += eol;
  }
  return out;
}

// A request as the gateway must get it: POST to `target`, the token "tok" as
// the bearer, a JSON body, "Accept: <accept>", no User-Agent.
inline void ExpectGatewayPost(const fakegateway::RecordedRequest& r, std::string_view target,
                              std::string_view accept) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), accept);
  EXPECT_FALSE(r.HasHeader("User-Agent"));
}

template <class Client>
class GatewayClientTest : public ::testing::Test {
 protected:
  // `url_tail` is added to the gateway's URL (slashes the client drops);
  // `chunk` is the size the fake gateway cuts a streamed answer into.
  GatewayClientTest(std::string model, std::string_view url_tail, std::size_t chunk)
      : model_(std::move(model)),
        chunk_(chunk),
        client_(
            gw_.BaseUrl() + std::string(url_tail), [] { return base::Result<std::string>("tok"); },
            GatewayClientOptions{.stream_idle_limit = std::chrono::milliseconds(300)}) {
    if constexpr (std::derived_from<Client, provider::MetricSinkSettable>) {
      client_.SetMetricSink(sink_);
    }
  }

  // One user message "hi" to the model.
  virtual provider::ChatParams Params() {
    provider::ChatParams p;
    p.model = model_;
    p.messages = {message::Message{.role = "user", .content = {message::TextBlock{"hi"}}}};
    return p;
  }

  // Streams `response` and returns the events.
  std::vector<std::string> Stream(fakegateway::Response response,
                                  std::vector<base::Error>* errors = nullptr) {
    gw_.Enqueue(std::move(response));
    auto stream = client_.ChatStream(base::Context::Background(), Params());
    if (!stream) return {"start failed: " + stream.error().What()};
    return Drain(*stream, errors);
  }
  std::vector<std::string> Stream(std::string body, std::vector<base::Error>* errors = nullptr) {
    return Stream(fakegateway::Response::Sse(std::move(body), chunk_), errors);
  }

  // The events of `n` streaming calls made at once on the one client.
  std::vector<std::vector<std::string>> StreamsAtOnce(std::size_t n) {
    std::vector<std::vector<std::string>> results(n);
    std::vector<std::jthread> callers;
    for (auto& result : results) {
      callers.emplace_back([&] {
        auto stream = client_.ChatStream(base::Context::Background(), Params());
        result = stream ? Drain(*stream) : std::vector<std::string>{stream.error().What()};
      });
    }
    callers.clear();  // joins
    return results;
  }

  // The span of one streaming call with `params`, its answer queued already.
  platform::trace::SpanData TracedStream(const provider::ChatParams& params) {
    SpanRecorder spans;
    return spans.Capture([&](const base::Context& ctx) {
      auto stream = client_.ChatStream(ctx, params);
      ASSERT_TRUE(stream.has_value()) << stream.error().What();
      Drain(*stream);
    });
  }

  // "success/<stop>" or "error/<type>" per recorded call.
  std::vector<std::string> Outcomes() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->Named("zedod.llm.api.calls")) {
      const auto& t = r.tags;
      out.push_back(t.at("status") + "/" +
                    (t.contains("stop_reason") ? t.at("stop_reason") : t.at("error_type")));
    }
    return out;
  }

  const std::string model_;
  const std::size_t chunk_;
  ScopedHome home_;
  fakegateway::FakeGateway gw_;
  std::shared_ptr<testkit::RecordingMetricSink> sink_ =
      std::make_shared<testkit::RecordingMetricSink>();
  Client client_;
};

}  // namespace zedod::cli::llm::testing
