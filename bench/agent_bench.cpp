// Agent overhead per turn: one user turn against a model that has its whole
// reply ready when the call starts, so the time measured is the agent's own
// (events, messages, the session-store calls), not the model's.
#include <benchmark/benchmark.h>

#include "agent/agent.h"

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

}  // namespace
