// Stream decoding throughput of the OpenAI Responses, Gemini and
// chat-completions clients: their whole stream tasks (event framing, payload
// decoding, the state machine, the hand-over to a reading thread that takes
// each wake's whole batch, as the agent does) over the recorded streams,
// repeated to about 8 MB (goal >= 300 MB/s). The Anthropic Messages client is
// measured whole, from request to last event, against the loopback fake
// gateway sending an 8 MB reply built from its recordings (goal >= 600 MB/s).
//
//   scripts/build.sh bench -j3 --target zedod_llm_client_bench &&
//   build/bench/bench/zedod_llm_client_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/llm/call_metrics.h"
#include "cli/llm/chatcompletions/client.h"
#include "cli/llm/gemini.h"
#include "cli/llm/responses.h"
#include "cli/llm/ziruva/ziruva.h"
#include "fakegateway/fake_gateway.h"
#include "message/message.h"
#include "platform/http/http.h"
#include "smoke.h"
#include "testkit/paths/paths.h"

namespace {

namespace llm = zedod::cli::llm;
namespace provider = zedod::provider;
using zedod::base::Context;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path Wire() { return std::filesystem::path(zedod::testkit::FixturesDir()) / "wire"; }

std::string Repeat(const std::string& one) {
  std::string all;
  while (all.size() < zedod::bench::SmokeOr(8u << 20, 64u << 10)) all += one;
  return all;
}

// The successful Responses recordings, one "data:" event per line.
const std::string& ResponsesCorpus() {
  static const std::string corpus = [] {
    std::string one;
    for (const char* name : {"text_ok.chunks.txt", "function_call_get_weather.chunks.txt"}) {
      std::istringstream lines(ReadFile(Wire() / "openai-responses" / name));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) one += "data: " + line + "\n\n";
      }
    }
    return Repeat(one);
  }();
  return corpus;
}

// The successful Gemini recordings as sent.
const std::string& GeminiCorpus() {
  static const std::string corpus = [] {
    std::string one;
    for (const auto& e : std::filesystem::directory_iterator(Wire() / "gemini")) {
      if (e.path().filename().string().starts_with("streaming-success")) {
        one += ReadFile(e.path()) + "\r\n\r\n";
      }
    }
    return Repeat(one);
  }();
  return corpus;
}

// The chat-completions recordings without their "[DONE]" lines, which would
// end the stream, and one "[DONE]" at the very end.
const std::string& ChatCompletionsCorpus() {
  static const std::string corpus = [] {
    std::string one;
    for (const auto& e : std::filesystem::directory_iterator(Wire() / "chat-completions")) {
      std::istringstream lines(ReadFile(e.path()));
      for (std::string line; std::getline(lines, line);) {
        if (line != "data: [DONE]") one += line + "\n";
      }
    }
    return Repeat(one) + "data: [DONE]\n\n";
  }();
  return corpus;
}

// One Anthropic Messages reply of about 8 MB: the recordings' text deltas
// (pings among them) repeated inside one text block, between one
// message_start and one message_stop.
const std::string& AnthropicCorpus() {
  static const std::string corpus = [] {
    auto event = [](std::string_view name, std::string_view data) {
      return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
    };
    std::string deltas;
    for (const char* name : {"basic_response.txt", "tool_use_response.txt"}) {
      std::istringstream lines(ReadFile(Wire() / "anthropic-messages" / name));
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("data: ")) continue;
        std::string_view data = std::string_view(line).substr(6);
        if (data.find("\"text_delta\"") != std::string_view::npos) {
          std::string zeroed(data);
          if (auto at = zeroed.find("\"index\":"); at != std::string::npos) {
            zeroed.replace(at, zeroed.find(',', at) - at, "\"index\":0");
          }
          deltas += event("content_block_delta", zeroed);
        } else if (data.find("\"ping\"") != std::string_view::npos) {
          deltas += event("ping", data);
        }
      }
    }
    std::string all = event(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","content":[],"model":"ziruva-3-apex-latest","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":11,"output_tokens":1}}})");
    all += event("content_block_start",
                 R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    while (all.size() < zedod::bench::SmokeOr(8u << 20, 64u << 10)) all += deltas;
    all += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    all += event(
        "message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":6}})");
    all += event("message_stop", R"({"type":"message_stop"})");
    return all;
  }();
  return corpus;
}

void Report(benchmark::State& state, std::size_t bytes, const char* goal) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.SetLabel(goal);
}

// Takes every event of `stream`, a whole batch per wake; the count of events.
std::size_t Drain(const provider::EventStream& stream) {
  std::size_t events = 0;
  std::vector<provider::StreamEvent> batch;
  while (stream->ReceiveAll(Context::Background(), batch)) events += batch.size();
  return events;
}

// Runs `task` with a reader draining the stream on another thread.
template <class Task>
void Measure(benchmark::State& state, const std::string& corpus, Task task) {
  std::size_t bytes = 0, events = 0;
  for (auto _ : state) {
    provider::EventStream stream = provider::NewEventStream();
    std::jthread reader([&] { events += Drain(stream); });
    task(zedod::platform::http::MemoryBody(corpus), stream);
    reader.join();
    bytes += corpus.size();
  }
  benchmark::DoNotOptimize(events);
  Report(state, bytes, "goal >= 300 MB/s");
}

void BM_ResponsesStream(benchmark::State& state) {
  provider::ChatParams params;
  params.model = "openai/gpt-5.5";
  Measure(state, ResponsesCorpus(), [&](auto body, const provider::EventStream& stream) {
    auto recorder = std::make_shared<llm::LLMMetricRecorder>(nullptr, "openai", params);
    llm::RunResponsesStream(Context::Background(), std::move(body), stream, recorder,
                            zedod::platform::http::kStreamIdleLimit);
  });
}
BENCHMARK(BM_ResponsesStream)->Unit(benchmark::kMillisecond);

void BM_GeminiStream(benchmark::State& state) {
  Measure(state, GeminiCorpus(), [](auto body, const provider::EventStream& stream) {
    llm::RunGeminiStream(Context::Background(), std::move(body), stream,
                         zedod::platform::http::kStreamIdleLimit);
  });
}
BENCHMARK(BM_GeminiStream)->Unit(benchmark::kMillisecond);

void BM_ChatCompletionsStream(benchmark::State& state) {
  provider::ChatParams params;
  params.model = "deepseek/deepseek-v4-pro";
  Measure(state, ChatCompletionsCorpus(), [&](auto body, const provider::EventStream& stream) {
    llm::LLMMetricRecorder recorder(nullptr, "", params);
    llm::chatcompletions::RunStream(Context::Background(), std::move(body), stream, recorder,
                                    zedod::platform::http::kStreamIdleLimit);
  });
}
BENCHMARK(BM_ChatCompletionsStream)->Unit(benchmark::kMillisecond);

void BM_AnthropicMessagesStream(benchmark::State& state) {
  namespace fakegateway = zedod::fakegateway;
  const std::string& corpus = AnthropicCorpus();
  fakegateway::FakeGateway gateway;
  llm::ziruva::Ziruva client(llm::ziruva::Config{.base_url = gateway.BaseUrl(), .api_key = "k"});
  provider::ChatParams params;
  params.model = "anthropic/ziruva-3-apex-latest";
  params.max_tokens = 1024;
  params.messages.push_back(zedod::message::Message{
      .role = std::string(zedod::message::kRoleUser),
      .content = {zedod::message::TextBlock{"hi"}}});
  std::size_t bytes = 0, events = 0;
  for (auto _ : state) {
    gateway.Enqueue(fakegateway::Response::Sse(corpus, 64u << 10));
    auto stream = client.ChatStream(Context::Background(), params);
    if (!stream) {
      state.SkipWithError(stream.error().What().c_str());
      return;
    }
    events += Drain(*stream);
    bytes += corpus.size();
  }
  if (events < bytes / 1000) state.SkipWithError("the reply did not arrive whole");
  Report(state, bytes, "goal >= 600 MB/s");
}
BENCHMARK(BM_AnthropicMessagesStream)->Unit(benchmark::kMillisecond);

}  // namespace
