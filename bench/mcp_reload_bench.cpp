// A reload of the MCP server set when nothing changed: eight connected
// servers (the reference server over stdio) kept as they are, per reload,
// printed beside its goal. The count of connections opened during the
// reloads must stay zero.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "mcp/manager.h"
#include "smoke.h"
#include "testkit/paths/paths.h"

extern char** environ;

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;
namespace pmcp = platform::mcp;

class Counting final : public pmcp::Transport {
 public:
  explicit Counting(std::shared_ptr<pmcp::Transport> inner) : inner_(std::move(inner)) {}
  std::string_view Kind() const override { return inner_->Kind(); }
  base::Result<std::unique_ptr<pmcp::Connection>> Connect(const base::Context& ctx,
                                                         pmcp::MessageSink sink) override {
    ++opened;
    return inner_->Connect(ctx, std::move(sink));
  }
  static inline std::atomic<int> opened{0};

 private:
  std::shared_ptr<pmcp::Transport> inner_;
};

}  // namespace

int main() {
  if (!std::filesystem::exists(zedod::testkit::EverythingServerScript())) {
    std::fprintf(stderr,
                 "the MCP reference server is not installed: run scripts/install-deps.sh\n");
    return 1;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<mcp::ServerConfig> configs;
  // The smoke run keeps two: eight node processes starting at once on a
  // loaded machine can miss the 10 s connect time.
  const int servers = bench::SmokeOr(8, 2);
  for (int i = 0; i < servers; ++i) {
    configs.push_back({.name = "server" + std::to_string(i),
                       .transport = std::make_shared<Counting>(pmcp::NewCommandTransport(
                           {.program = "node", .args = {zedod::testkit::EverythingServerScript(), "stdio"}, .env = env})),
                       .timeout_ms = bench::SmokeOr(0, 60000),  // room for a loaded machine
                       .fingerprint = std::string(64, 'a' + static_cast<char>(i))});
  }
  mcp::Manager manager;
  manager.SetLogger(base::log::StderrLogger(base::log::Level::kWarn));
  (void)manager.Connect(base::Context::Background(), configs);
  for (const auto& [name, status] : manager.Status()) {
    if (status != "connected") {
      std::fprintf(stderr, "%s did not connect: %s\n", name.c_str(),
                   manager.ServerError(name).c_str());
      return 1;
    }
  }
  const int opened = Counting::opened;
  const int reloads = bench::SmokeOr(2000, 3);
  const auto t0 = Clock::now();
  for (int i = 0; i < reloads; ++i) manager.ReplaceServers(base::Context::Background(), configs);
  const double per = std::chrono::duration<double>(Clock::now() - t0).count() / reloads;
  const int extra = Counting::opened - opened;
  std::printf("reload of %d unchanged servers %8.1f us    connections opened %d    goal <= 1000 us, 0\n",
              servers, per * 1e6, extra);
  (void)manager.Close();
  return extra == 0 ? 0 : 1;
}
