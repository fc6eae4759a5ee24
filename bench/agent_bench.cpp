// Agent overhead per turn: one user turn against a model that has its whole
// reply ready when the call starts, so the time measured is the agent's own
// (events, messages, the session-store calls), not the model's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "tool/permission_request.h"
#include "smoke.h"

namespace {

using namespace zedod;

// Streams a short reply (reasoning, ten text pieces, usage) with no thread:
// the stream is filled and closed before ChatStream returns.
class InstantLLM final : public provider::StreamingLLM {
 public:
  base::Result<provider::ChatResponse> Chat(const base::Context&,
                                            const provider::ChatParams&) override {
    return provider::ChatResponse{.content = {message::TextBlock{"hello"}},
                                  .stop_reason = "end_turn"};
  }
  base::Result<provider::EventStream> ChatStream(const base::Context&,
                                                 const provider::ChatParams&) override {
    provider::EventStream s = provider::NewEventStream();
    (void)s->TrySend(provider::ThinkingDeltaEvent{"thinking about it"});
    (void)s->TrySend(provider::ThinkingBlockBoundaryEvent{});
    for (int i = 0; i < 10; ++i) (void)s->TrySend(provider::TextDeltaEvent{"some words "});
    (void)s->TrySend(provider::MessageCompleteEvent{"end_turn", {100, 20, 0, 0}});
    s->Close();
    return s;
  }
};

void BM_AgentTurnOverhead(benchmark::State& state) {
  auto router = provider::NewRouter();
  auto llm = std::make_shared<InstantLLM>();
  router->Register("anthropic", [llm] { return llm; });
  agent::Config config;
  config.llm_router = router;
  config.model = "anthropic/bench";
  std::size_t events = 0;
  config.emit = [&events](const event::Event&) { ++events; };
  auto a = agent::New(config);
  std::vector<message::ContentBlock> prompt{message::TextBlock{"hi"}};
  for (auto _ : state) {
    a->Reset();  // every turn starts from an empty conversation
    if (!a->Run(base::Context::Background(), prompt)) state.SkipWithError("turn failed");
  }
  state.counters["events/turn"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
  state.SetLabel("goal <= 200 us per turn");
}
BENCHMARK(BM_AgentTurnOverhead)->Unit(benchmark::kMicrosecond);

// A parallel-capable tool that takes {"ms": n} milliseconds.
class SleepTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override {
    return {"Sleep", "waits", {R"({"type":"object"})"}, true};
  }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view input) override {
    auto params = tool::ParsePermissionParams(input);
    if (!params) return base::Fail(params.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(params->at("ms").get<int>()));
    return tool::TextResult("slept");
  }
};

// The first call of each turn asks for ten Sleep calls of 55 to 100 ms; the
// second ends the turn.
class TenCallsLLM final : public provider::StreamingLLM {
 public:
  base::Result<provider::ChatResponse> Chat(const base::Context&,
                                            const provider::ChatParams&) override {
    return base::Fail(base::Error("not used"));
  }
  base::Result<provider::EventStream> ChatStream(const base::Context&,
                                                 const provider::ChatParams&) override {
    provider::EventStream s = provider::NewEventStream();
    if (calls_++ % 2 == 0) {
      for (int i = 0; i < 10; ++i) {
        (void)s->TrySend(provider::ToolUseStartEvent{"t" + std::to_string(i), "Sleep", ""});
        (void)s->TrySend(
            provider::ToolInputDeltaEvent{"{\"ms\":" + std::to_string(55 + 5 * i) + "}"});
      }
      (void)s->TrySend(provider::MessageCompleteEvent{"tool_use", {100, 20, 0, 0}});
    } else {
      (void)s->TrySend(provider::TextDeltaEvent{"done"});
      (void)s->TrySend(provider::MessageCompleteEvent{"end_turn", {100, 20, 0, 0}});
    }
    s->Close();
    return s;
  }

 private:
  std::atomic<int> calls_{0};
};

// One reply of ten parallel-capable calls: the turn takes about as long as
// its slowest call (100 ms), not the sum (775 ms).
void BM_TenParallelCallsWall(benchmark::State& state) {
  auto router = provider::NewRouter();
  auto llm = std::make_shared<TenCallsLLM>();
  router->Register("anthropic", [llm] { return llm; });
  agent::Config config;
  config.llm_router = router;
  config.model = "anthropic/bench";
  config.tools = {std::make_shared<SleepTool>()};
  auto a = agent::New(config);
  std::vector<message::ContentBlock> prompt{message::TextBlock{"hi"}};
  double total_ms = 0;
  for (auto _ : state) {
    a->Reset();
    const auto start = std::chrono::steady_clock::now();
    if (!a->Run(base::Context::Background(), prompt)) state.SkipWithError("turn failed");
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["x_slowest_call"] = total_ms / static_cast<double>(state.iterations()) / 100.0;
  state.SetLabel("goal: x_slowest_call <= 1.3");
}
BENCHMARK(BM_TenParallelCallsWall)->Unit(benchmark::kMillisecond)->Iterations(zedod::bench::SmokeOr(10, 1))->UseRealTime();

}  // namespace
