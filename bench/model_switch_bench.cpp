// Model switching and sub-agent context, each figure beside its goal:
// build/bench/bench/zedod_model_switch_bench.
//   - the context estimate the input box asks for on every frame, over a
//     10,000-message conversation (first and repeated);
//   - the context text of a new sub-agent working 30 folders deep, each
//     folder with an instruction file (warm cache);
//   - a model switch with its preference writes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/subagent_context.h"
#include "provider/metrics.h"
#include "smoke.h"
#include "timing.h"

namespace tuiapp = zedod::cli::tui::app;
namespace message = zedod::message;
namespace provider = zedod::provider;

namespace {

std::filesystem::path MakeRoot() {
  char root_template[] = "/tmp/zedod-model-switch-bench-XXXXXX";
  if (::mkdtemp(root_template) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return std::filesystem::path(root_template);
}

std::unique_ptr<tuiapp::App> NewBenchApp(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "project");
  tuiapp::AppOptions options;
  options.version = "bench";
  // The direct Anthropic mode at an address nothing answers: no call is made.
  options.anthropic_api_key = "sk-ant-bench-key";
  options.home = (root / "home").string();
  options.cwd = (root / "project").string();
  options.api_base_url = "http://127.0.0.1:9";
  options.metric_sink = std::make_shared<provider::NopMetricSink>();
  auto made = tuiapp::NewApp(zedod::base::Context::Background(), std::move(options));
  if (!made) {
    std::fprintf(stderr, "session: %s\n", made.error().What().c_str());
    std::exit(1);
  }
  return std::move(*made);
}

void Estimate(tuiapp::App& app) {
  const int n = zedod::bench::SmokeOr(10000, 100);
  std::vector<message::Message> messages;
  messages.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    message::Message m{.role = std::string(i % 2 == 0 ? message::kRoleUser : message::kRoleAssistant),
                       .content = {message::TextBlock{std::string(400, 'x')}}};
    m.uuid = "m" + std::to_string(i);
    messages.push_back(std::move(m));
  }
  app.Agent().SetMessages(message::MessageList(std::move(messages)));
  const double first = zedod::bench::MedianMicros(1, [&] { (void)app.EstimateContextTokens(); });
  const double frame = zedod::bench::MedianMicros(zedod::bench::SmokeOr(1000, 5),
                                                  [&] { (void)app.EstimateContextTokens(); });
  std::printf("context estimate, %d messages: %.3f ms per frame (goal <= 1 ms); first %.3f ms\n",
              n, frame / 1000, first / 1000);
}

void SubAgentContext(const std::filesystem::path& root) {
  const int depth = zedod::bench::SmokeOr(30, 3);
  std::filesystem::path dir = root / "chain";
  for (int i = 0; i < depth; ++i) {
    dir /= "d" + std::to_string(i);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "AGENTS.md") << "Rules of folder " << i << ".\n";
  }
  const std::string home = (root / "home").string();
  const std::string cwd = dir.string();
  (void)tuiapp::BuildSubAgentContextAt(home, cwd, std::chrono::system_clock::now());  // warm
  const double micros = zedod::bench::MedianMicros(zedod::bench::SmokeOr(200, 3), [&] {
    (void)tuiapp::BuildSubAgentContextAt(home, cwd, std::chrono::system_clock::now());
  });
  std::printf("sub-agent context, %d-folder chain: %.3f ms warm (goal <= 1 ms)\n", depth,
              micros / 1000);
}

void Switch(tuiapp::App& app) {
  const provider::ModelConfig a = *provider::GetModelConfig("openai/gpt-5.5");
  const provider::ModelConfig b = *provider::GetModelConfig("anthropic/ziruva-apex-4.8");
  bool flip = false;
  const double micros = zedod::bench::MedianMicros(zedod::bench::SmokeOr(200, 3), [&] {
    flip = !flip;
    app.SwitchModel(flip ? a : b, "high");
  });
  std::printf("model switch with preference writes: %.3f ms (goal <= 5 ms)\n", micros / 1000);
}

}  // namespace

int main() {
  const std::filesystem::path root = MakeRoot();
  {
    std::unique_ptr<tuiapp::App> app = NewBenchApp(root);
    Estimate(*app);
    SubAgentContext(root);
    Switch(*app);
    app->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
