// The review launcher with a real agent, files and a loopback gateway.
#include "cli/memoryreview/memoryreview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/llm/ziruva/ziruva.h"
#include "cli/localenv/filesystem.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::memoryreview {
namespace {

namespace fs = std::filesystem;

// Gives each test a project memory folder with five session logs and a MEMORY.md, and an agent
// whose model calls go to a loopback gateway. The folder name carries the process id, so test
// processes running at once do not share files.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::path("zedod-launch-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    project_ = root_ / "projects/-p/memory";
    // Writes 2026-01-01.md to 2026-01-05.md, one session each: i = 0 gives day 01 and session s0,
    // i = 4 gives day 05 and s4.
    for (int i = 0; i < 5; ++i) {
      fs::create_directories(project_ / "logs");
      std::ofstream(project_ / "logs" / ("2026-01-0" + std::to_string(i + 1) + ".md"))
          << "\n## Session s" << i << "\n- [tool] uses rg\n";
    }
    std::ofstream(project_ / "MEMORY.md") << "old memory";
    auto client = std::make_shared<cli::llm::ziruva::Ziruva>(
        cli::llm::ziruva::Config{.base_url = gateway_.BaseUrl(),
                                 .token_source = [] { return base::Result<std::string>("token"); },
                                 .retry = {.max_retries = 0}});
    router_->Register("anthropic", [client] { return client; });
    fs_ = std::make_shared<localenv::FS>();
    agent::Config config;
    config.llm_router = router_;
    config.model = "anthropic/ziruva-test";
    config.environment = env::NewEnvironment(fs_, nullptr);
    config.project_memory_dir = project_.string();
    config.global_memory_dir = (root_ / "memory").string();
    config.memory_review_models = {"anthropic/m-review"};
    agent_ = agent::New(std::move(config));
  }
  void TearDown() override {
    // The agent goes first, while the folders its config names still exist.
    agent_.reset();
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path project_;
  fakegateway::FakeGateway gateway_;
  std::shared_ptr<provider::Router> router_ = provider::NewRouter();
  std::shared_ptr<localenv::FS> fs_;
  std::unique_ptr<agent::Agent> agent_;
};

TEST_F(LaunchTest, OneReviewPerAgentAndStopCutsItShortWithTheOldFileWhole) {
  // One ping and then silence keeps the review in flight, so Stop has something to interrupt.
  gateway_.Enqueue(fakegateway::Response::Sse({fakegateway::Chunk{"event: ping\n\n"}}).Hang());
  auto launch = LaunchForAgent(base::Context::Background(), *agent_, fs_, router_);
  ASSERT_NE(launch, nullptr);
  // The first handle is still held here, and a second launch for the same agent yields null.
  EXPECT_EQ(LaunchForAgent(base::Context::Background(), *agent_, fs_, router_), nullptr);
  // Without this wait Stop could come before the review reached the model, and the checks below
  // would prove nothing.
  ASSERT_TRUE(gateway_.WaitForRequests(1, std::chrono::seconds(30)));
  // The request names the model from memory_review_models, not the agent's own ziruva-test.
  EXPECT_NE(gateway_.Requests()[0].body.find("m-review"), std::string::npos);
  launch->Stop();
  std::ifstream in(project_ / "MEMORY.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old memory");
  EXPECT_FALSE(fs::exists(project_ / "_meta.json"));
}

TEST_F(LaunchTest, NothingStartsWithoutARouterOrMemoryFolders) {
  EXPECT_EQ(LaunchForAgent(base::Context::Background(), *agent_, fs_, nullptr), nullptr);
  // A default config names no memory folders, so null comes back even with a router.
  auto bare = agent::New(agent::Config{});
  EXPECT_EQ(LaunchForAgent(base::Context::Background(), *bare, fs_, router_), nullptr);
}

}  // namespace
}  // namespace zedod::cli::memoryreview
