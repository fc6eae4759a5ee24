// Stream decoding throughput of the OpenAI Responses, Gemini and
// chat-completions clients:
// their whole stream tasks (event framing, payload decoding, the state
// machine, the hand-over to a reading thread) over the recorded streams,
// repeated to about 8 MB (goal >= 300 MB/s, as for framing plus decoding).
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
#include "platform/http/http.h"
#include "smoke.h"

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

std::filesystem::path Wire() { return std::filesystem::path(ZEDOD_FIXTURES_DIR) / "wire"; }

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

// Runs `task` with a reader draining the stream on another thread.
template <class Task>
void Measure(benchmark::State& state, const std::string& corpus, Task task) {
  std::size_t bytes = 0, events = 0;
  for (auto _ : state) {
    provider::EventStream stream = provider::NewEventStream();
    std::jthread reader([&] {
      while (stream->Receive(Context::Background())) ++events;
    });
    task(zedod::platform::http::MemoryBody(corpus), stream);
    reader.join();
    bytes += corpus.size();
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.SetLabel("goal >= 300 MB/s");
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

}  // namespace
