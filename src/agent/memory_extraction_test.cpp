// The agent's own extractor over four turns against a loopback gateway.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "agent/agent.h"
#include "agent/agent_test_support.h"
#include "cli/llm/ziruva/ziruva.h"
#include "cli/localenv/filesystem.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::agent {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::Prompt;

// Builds a reply whose text deltas join up to exactly `text`: the first delta takes all of it and
// the other two are emptied. The lengths given to replace cover the key and its value, so
// `"text":"Hello"` is 7 + 7 = 14 characters. If the recorded body loses one of these deltas, find
// gives npos and replace throws, so the mismatch shows at once.
std::string ObservationStream(std::string_view text) {
  std::string body = fakegateway::WireBody("anthropic-messages/basic_response.txt");
  std::string quoted;
  base::json::AppendQuoted(quoted, text);
  body.replace(body.find(R"("text":"Hello")"), 14, "\"text\":" + quoted);
  body.replace(body.find(R"("text":" there")"), 15, R"("text":"")");
  body.replace(body.find(R"("text":"!")"), 10, R"("text":"")");
  return body;
}

TEST(AgentMemoryExtraction, FromTheThirdTurnTheModelsObservationsReachTodaysLog) {
  // Pins local time to UTC, so that a day taken from the clock in local time is the same on a
  // machine in any zone.
  setenv("TZ", "UTC", 1);
  tzset();
  const fs::path root =
      fs::temp_directory_path() / fs::path("zedod-agent-extract-" + std::to_string(::getpid()));
  // The log is compared as a whole below, so leftovers of an earlier run under the same process id
  // must go first.
  fs::remove_all(root);
  fs::create_directories(root);
  fakegateway::FakeGateway gateway;
  gateway.SetHandler([](const fakegateway::RecordedRequest& r) {
    // Tells the extractor's request from an ordinary turn by a phrase in its body; the turns get
    // the recorded reply unchanged.
    if (r.body.find("memory-extraction sub-agent") != std::string::npos) {
      return fakegateway::Response::Sse(ObservationStream("- [preference] short answers"), 0);
    }
    return fakegateway::Response::Sse(
        fakegateway::WireBody("anthropic-messages/basic_response.txt"), 0);
  });
  Harness h;
  h.clock.Set(std::chrono::system_clock::from_time_t(1775563200));  // 2026-04-07 12:00 UTC
  // Retries are off, so a failed request cannot raise the request count checked at the end.
  auto client = std::make_shared<cli::llm::ziruva::Ziruva>(
      cli::llm::ziruva::Config{.base_url = gateway.BaseUrl(),
                               .token_source = [] { return base::Result<std::string>("token"); },
                               .retry = {.max_retries = 0}});
  h.router->Register("anthropic", [client] { return client; });
  Config config = h.MakeConfig();
  config.environment = env::NewEnvironment(std::make_shared<cli::localenv::FS>(), nullptr);
  config.project_memory_dir = (root / "project/memory").string();
  config.global_memory_dir = (root / "memory").string();

  auto agent = New(std::move(config));
  for (int turn = 1; turn <= 4; ++turn) {
    ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("turn " + std::to_string(turn))));
    // Each launch finishes before the next turn, so the cadence is certain.
    ASSERT_TRUE(agent->DrainMemoryExtractor(base::Context::Background()));
  }

  std::ifstream in(root / "project/memory/logs/2026-04-07.md");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  // A missing file reads as an empty string and fails here too. A second extraction that wrote
  // would show up as further text.
  EXPECT_EQ(log, "\n## Session 0123456789abcdef0123456789abcdef\n- [preference] short answers\n");
  // Four turns and one extraction (turn 3; turn 4 is the cadence's skip).
  EXPECT_EQ(gateway.Requests().size(), 5u);
  auto done = h.metrics->Named("zedod.memory.extraction.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tags.at("wrote_output"), "true");
  // The agent goes before its memory folders are removed.
  agent.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace zedod::agent
