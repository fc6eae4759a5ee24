// `zedod mcp list` as a process: the wall time of the listing a user runs in a
// project with MCP files and settings in every scope, printed beside its goal
// (20 ms), and `zedod --version` measured in the same run beside it: the cost
// of starting the program at all, which the listing cannot go below.
//
//   scripts/build.sh bench --target zedod zedod_mcp_command_bench
//   build/bench/bench/zedod_mcp_command_bench
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture_files.h"
#include "process_sample.h"
#include "smoke.h"

namespace {

namespace fs = std::filesystem;

// {"mcpServers": {...}} with `n` servers named `prefix`0…
std::string Servers(const std::string& prefix, int n) {
  std::string out = R"({"mcpServers":{)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "\"" + prefix + std::to_string(i) + R"(":{"command":"npx","args":["-y","pkg"],)" +
           R"("env":{"TOKEN":"t"}})";
  }
  return out + "}}";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zedod-mcp-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  const fs::path home = root / "home";
  const fs::path project = root / "project";
  fs::create_directories(project / ".git");
  zedod::bench::WriteFile(project / ".mcp.json", Servers("proj", 10));
  zedod::bench::WriteFile(project / "sub" / ".mcp.json", Servers("sub", 5));
  zedod::bench::WriteFile(home / ".zedod" / "settings.json", Servers("user", 10));
  zedod::bench::WriteFile(project / ".zedod" / "settings.json", Servers("shared", 5));
  zedod::bench::WriteFile(project / ".zedod" / "settings.local.json", Servers("local", 5));

  const std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  const int runs = zedod::bench::SmokeOr(40, 1);
  const std::string cwd = (project / "sub").string();
  const auto t = zedod::bench::TimeBesideStart(zedod::bench::ZedodBinary(), {"mcp", "list"}, env, cwd, runs,
                                               zedod::bench::SmokeMode());
  std::error_code ec;
  fs::remove_all(root, ec);
  if (t.failures > 0) {
    std::fprintf(stderr, "zedod mcp list failed %d times\n", t.failures);
    return 1;
  }
  const double median = t.median_ms;
  std::printf("zedod mcp list (35 servers, 5 files), median of %d: %.1f ms (goal <= 20 ms) %s\n",
              runs, median, median <= 20.0 ? "ok" : "OVER");
  if (t.start_ms > 0) {
    std::printf("zedod --version in the same run (start-up alone), median: %.1f ms\n", t.start_ms);
  }
  return 0;
}
