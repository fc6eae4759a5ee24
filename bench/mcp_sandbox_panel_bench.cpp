// The MCP servers panel and the sandbox panel, each figure beside its goal:
//   - a key in any sandbox section to its written frame (Update, then the
//     spec twice, the layout and the drawing at 80x23), with all six
//     settings files present and read afresh as the panel reads them;
//   - the dependency checks (each a process in the session) started while
//     drawing, counted over a run of 100 keys: goal zero;
//   - Down in an MCP list of 200 servers to its written frame;
//   - in a pseudo-terminal, the MCP panel waiting for a login (Authenticate
//     chosen, the reconnection still running): the CPU the UI uses and the
//     frames it writes meanwhile, goal zero for both.
// The sandbox's side is a host over real files in a temporary folder; the
// dependency check is counted, not run. For the login the program runs
// itself with --host in the pseudo-terminal: the UI model with the MCP panel
// open, its reconnection a command that does not return before it is killed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/shell.h"
#include "cli/tui/model/model.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/panels/mcp_panel.h"
#include "cli/tui/panels/sandbox_panel.h"
#include "config/load.h"
#include "config/sandbox_local.h"
#include "fixed_app.h"
#include "platform/termui/keys.h"
#include "platform/termui/program.h"
#include "pty_host.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace config = zedod::config;
namespace termui = zedod::platform::termui;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class FileSandboxHost final : public core::SandboxHost {
 public:
  FileSandboxHost(std::string home, std::string cwd) : cwd_(std::move(cwd)) {
    env_ = config::Env{std::make_shared<zedod::cli::localenv::FS>(),
                       std::make_shared<zedod::cli::localenv::Shell>(), std::move(home)};
  }
  bool HasSandboxService() const override { return true; }
  std::optional<config::SandboxSettings> EffectiveSandboxSettings() const override {
    return MergedSandboxSettings();
  }
  std::optional<config::SandboxSettings> MergedSandboxSettings() const override {
    return config::LoadMultiSource(env_, cwd_, config::FolderTrust::kTrusted).sandbox;
  }
  zedod::base::Result<std::optional<config::SandboxSettings>> LocalSandboxSettings()
      const override {
    return config::ReadSandboxLocal(env_, cwd_);
  }
  core::SandboxDeps CheckSandboxDependencies() const override {
    ++probes;
    return {};
  }
  zedod::base::Status ApplySandboxLocalUpdate(const config::SandboxSettings& u) override {
    return config::PersistSandboxSettings(env_, cwd_, u);
  }
  zedod::base::Status AddSandboxExclude(const std::string&) override { return {}; }
  std::pair<bool, zedod::base::Status> RemoveSandboxExclude(const std::string&) override {
    return {false, {}};
  }
  mutable int probes = 0;

 private:
  config::Env env_;
  std::string cwd_;
};

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

void Print(const char* name, double value, const char* unit, const char* goal) {
  std::printf("%-66s %9.3f %-3s (goal %s)\n", name, value, unit, goal);
}

// The UI with the MCP panel open over a server that needs a login; the
// login, once chosen, never ends (the driver kills the host).
int RunLoginHost() {
  zedod::cli::i18n::Set("en");
  core::StaticAppInfo app = zedod::bench::FixedAppInfo();
  core::Model model(app);
  model.model_name = "Test Model";
  core::McpActions actions;
  actions.servers = [] {
    return std::vector<core::McpServerRow>{{"docs", "needs_auth", {}},
                                           {"search", "connected", {"query"}}};
  };
  actions.reconnect = [](const std::string&, uint64_t) -> termui::Cmd {
    return []() -> termui::Msg {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
  };
  model.active_panel = std::make_shared<core::McpServersPanel>(std::move(actions), [] {});
  termui::Program program(model, termui::ProgramOptions{});
  return program.Run() ? 0 : 1;
}

// Enter on the server, Enter on Authenticate, then nothing typed while the
// login waits.
void LoginIdleFigures() {
  using zedod::bench::PtyHost;
  using zedod::bench::ReportFigure;
  PtyHost h("zedod_mcp_sandbox_panel_bench");
  if (h.ReadUntil("Enter details").empty()) std::fprintf(stderr, "the MCP panel did not open\n");
  h.Drain();
  h.Write("\r");
  if (h.ReadUntil("Enter confirm").empty()) std::fprintf(stderr, "no server detail\n");
  h.Drain();
  h.Write("\r");
  if (h.ReadUntil("Connecting").empty()) std::fprintf(stderr, "the login did not start\n");
  // Idle once the start-up and the last key have settled.
  std::this_thread::sleep_for(
      zedod::bench::SmokeOr(std::chrono::seconds(2), std::chrono::seconds(0)));
  h.Drain();
  const PtyHost::Idle waiting = h.MeasureIdle(zedod::bench::SmokeOr<std::chrono::milliseconds>(
      std::chrono::seconds(5), std::chrono::milliseconds(200)));
  ReportFigure("idle CPU while the MCP panel waits for a login", waiting.cpu_percent, "%", 0);
  ReportFigure("frames written while the MCP panel waits for a login",
               static_cast<double>(waiting.frames), "", 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunLoginHost();
  using zedod::bench::Median;
  zedod::cli::i18n::Set("en");
  std::string tmpl = (fs::temp_directory_path() / "sbbench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  const std::string home = root + "/home", cwd = root + "/proj";
  const std::string sandbox =
      R"({"sandbox":{"excludedCommands":["git","npm *"],"network":{"allowedDomains":["a.com"]},)"
      R"("filesystem":{"allowWrite":["/tmp"],"denyRead":["~/.ssh"]}},"model":"m"})";
  for (const std::string& f :
       {home + "/.ziruva/settings.json", home + "/.zedod/settings.json",
        cwd + "/.ziruva/settings.json", cwd + "/.zedod/settings.json",
        cwd + "/.ziruva/settings.local.json"}) {
    WriteFile(f, sandbox);
  }
  WriteFile(cwd + "/.zedod/settings.local.json", R"({"sandbox":{"enabled":true}})");

  // A walk through every section: 100 keys.
  using K = termui::KeyType;
  const std::vector<K> walk = {K::kEnter, K::kDown, K::kUp,   K::kEsc,   K::kDown,
                               K::kEnter, K::kDown, K::kDown, K::kUp,    K::kEsc,
                               K::kDown,  K::kEnter, K::kShiftDown, K::kShiftUp, K::kEsc,
                               K::kDown,  K::kEnter, K::kEsc, K::kUp,    K::kUp};
  const int keys = zedod::bench::SmokeOr(100, 20);
  FileSandboxHost host(home, cwd);
  core::SandboxPanel panel(&host, [] {});
  std::vector<double> key_ms;
  int draw_probes = 0;
  size_t sink = 0;
  for (int i = 0; i < keys; ++i) {
    const auto start = Clock::now();
    panel.Update(termui::KeyMsg{.type = walk[static_cast<size_t>(i) % walk.size()]});
    const int before = host.probes;
    sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
    draw_probes += host.probes - before;
    key_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Print("sandbox panel: key to written frame, median", Median(key_ms), "ms", "<= 8 ms");
  Print("sandbox panel: key to written frame, slowest",
        *std::max_element(key_ms.begin(), key_ms.end()), "ms", "<= 8 ms");
  Print("sandbox panel: dependency checks started by drawing (100 keys)", draw_probes, "",
        "0");

  std::vector<core::McpServerRow> servers;
  for (int i = 0; i < 200; ++i) {
    servers.push_back({"server-" + std::to_string(i), i % 3 == 0 ? "connected" : "failed",
                       {"read", "write"}});
  }
  core::McpActions actions;
  actions.servers = [&servers] { return servers; };
  core::McpServersPanel mcp(std::move(actions), [] {});
  std::vector<double> down_ms;
  for (int i = 0; i < zedod::bench::SmokeOr(199, 10); ++i) {
    const auto start = Clock::now();
    mcp.Update(termui::KeyMsg{.type = K::kDown});
    sink += zedod::cli::tui::panel::RenderSpecPanel(mcp, 80, 23).size();
    down_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  Print("MCP panel: Down in 200 servers to written frame, median", Median(down_ms), "ms",
        "<= 8 ms");
  Print("MCP panel: Down in 200 servers to written frame, slowest",
        *std::max_element(down_ms.begin(), down_ms.end()), "ms", "<= 8 ms");
  fs::remove_all(root);
  LoginIdleFigures();
  return sink > 0 ? 0 : 1;
}
