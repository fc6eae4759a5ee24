// Sub-agent speed: the start-up cost of a child (building the child agent
// and its tools, no model call) and a side question's overhead over its own
// model call in a 2,000-message conversation; each printed beside its goal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/subagent_runner.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/shell.h"
#include "conversation.h"
#include "provider/router.h"
#include "smoke.h"
#include "subagent/builtin.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

// Sets up one parent agent with a long conversation and a 20,000-character system prompt, then
// times building children from it and asking it side questions. The in-process model answers at
// once, so the figures reflect the program's own work. Every side question is paired with a direct
// call to the same model over the same history, and the difference of the two medians is the
// overhead. The goals are printed for comparison and do not affect the exit status.
constexpr double kChildStartGoalMillis = 2.0;
constexpr double kSideQuestionGoalMillis = 5.0;  // over the model call itself

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Answers every call at once with one text delta.
class InstantModel final : public provider::StreamingLLM {
 public:
  base::Result<provider::ChatResponse> Chat(const base::Context&,
                                            const provider::ChatParams&) override {
    return provider::ChatResponse{.content = {message::TextBlock{"answer"}}};
  }
  base::Result<provider::EventStream> ChatStream(const base::Context& ctx,
                                                 const provider::ChatParams&) override {
    // Both events are sent and the stream is closed before the caller receives it, so no producer
    // thread is needed and a reader finds two events and then the end.
    auto stream = provider::NewEventStream();
    (void)stream->Send(ctx, provider::TextDeltaEvent{"answer"});
    (void)stream->Send(ctx, provider::MessageCompleteEvent{"end_turn", {}});
    stream->Close();
    return stream;
  }
};

// Takes a copy, so sorting leaves the caller's samples in order. An even count yields the upper
// middle value: index 100 of 200. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zedod-subagent-bench-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  auto model = std::make_shared<InstantModel>();
  auto router = provider::NewRouter();
  // The factory hands out the same instance that the baseline loop calls directly, so both
  // measurements use one model.
  router->Register("anthropic", [model] { return model; });

  agent::Config config;
  config.llm_router = router;
  config.environment = env::NewEnvironment(std::make_shared<cli::localenv::FS>(),
                                           std::make_shared<cli::localenv::Shell>());
  config.cwd = dir;
  config.model = "anthropic/ziruva-apex-4.8";
  config.max_tokens = 8000;
  config.system_builder = [](std::string_view) {
    return std::vector<provider::SystemBlock>{{std::string(20000, 's'), true}};
  };
  auto sub = std::make_shared<agent::SubAgentConfig>();
  sub->definitions = {subagent::ExploreDefinition(dir, false, {"anthropic/ziruva-breeze-4.5"}),
                      subagent::GeneralDefinition(dir, false, {})};
  config.sub_agent_config = sub;
  auto parent = agent::New(std::move(config));
  std::vector<message::Message> conversation;
  const int n = bench::SmokeOr(2000, 10);
  for (int i = 0; i < n; ++i) conversation.push_back(bench::Nth(i));
  // Keeps the history from ending on an assistant message, so it holds n or n - 1 messages.
  if (conversation.back().role == "assistant") conversation.pop_back();
  parent->SetMessages(conversation);

  const int rounds = bench::SmokeOr(200, 2);
  std::vector<double> child_ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    // Even rounds build from the first definition and odd rounds from the second, so the median
    // covers both. The child is destroyed at the end of the round, after its time was taken.
    auto child = agent::SubAgentRunner::BuildChild(*parent, &sub->definitions[i % 2], false,
                                                   [](const event::Event&) {});
    child_ms.push_back(Millis(Clock::now() - start));
  }

  // The baseline request starts from BtwParams and takes the parent's system prompt, tools and
  // history, so it is comparable with the request behind a side question.
  provider::ChatParams params = provider::BtwParams();
  params.model = "anthropic/ziruva-apex-4.8";
  params.system = parent->ModelSettingsSnapshot().system;
  params.messages = conversation;
  params.tools = parent->ToolDefinitions();
  std::vector<double> call_ms, side_ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto stream = model->ChatStream(base::Context::Background(), params);
    // Reads to the end of the stream, so the baseline covers receiving the answer as well as
    // starting the call.
    while ((*stream)->Receive(base::Context::Background())) {
    }
    call_ms.push_back(Millis(Clock::now() - start));
    start = Clock::now();
    auto answer = parent->AskSideQuestion(base::Context::Background(), "what is left?");
    side_ms.push_back(Millis(Clock::now() - start));
    // A wrong or missing answer would make the timing meaningless, so the run stops with status 1.
    if (!answer || *answer != "answer") {
      std::fprintf(stderr, "side question failed\n");
      return 1;
    }
  }
  std::filesystem::remove_all(dir);

  const double child = Median(child_ms);
  // This is a difference of medians, not a median of differences: 3.2 ms against 0.4 ms gives 2.8
  // ms.
  const double overhead = Median(side_ms) - Median(call_ms);
  std::printf("child start-up (agent and tools, no model): %.3f ms (goal <= %.1f ms)\n", child,
              kChildStartGoalMillis);
  std::printf("side question over its model call (%d messages): %.3f ms (goal <= %.1f ms)\n", n,
              overhead, kSideQuestionGoalMillis);
  return 0;
}
