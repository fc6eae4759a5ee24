// `zedod plugin list` as a process: the wall time of the listing a user runs
// with 50 plugins installed (each in two scopes) and 5 marketplaces known,
// printed beside its goal (20 ms), and `zedod --version` measured in the same
// run beside it: the cost of starting the program at all, which the listing
// cannot go below.
//
//   scripts/build.sh bench --target zedod zedod_plugin_command_bench
//   build/bench/bench/zedod_plugin_command_bench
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

// installed_plugins.json with `n` plugins of marketplace "tools", each
// installed for the user and for one project.
std::string Installed(int n, const std::string& plugins, const std::string& project) {
  std::string out = R"({"version":2,"plugins":{)";
  for (int i = 0; i < n; ++i) {
    const std::string name = "plugin" + std::to_string(i);
    const std::string path = plugins + "/cache/tools/" + name + "/1.0." + std::to_string(i);
    if (i > 0) out += ",";
    out += "\"" + name + R"(@tools":[)";
    out += R"({"scope":"user","installPath":")" + path + R"(","version":"1.0.)" +
           std::to_string(i) + R"(","installedAt":"2026-01-01T00:00:00Z"},)";
    out += R"({"scope":"project","projectPath":")" + project + R"(","installPath":")" + path +
           R"(","version":"1.0.)" + std::to_string(i) +
           R"(","installedAt":"2026-01-01T00:00:00Z"}])";
  }
  return out + "}}";
}

std::string Known(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "\"m" + std::to_string(i) + R"(":{"source":{"source":"github","repo":"o/m)" +
           std::to_string(i) + R"("},"installLocation":"/x"})";
  }
  return out + "}";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zedod-plugin-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  const fs::path home = root / "home";
  const fs::path project = root / "project";
  const fs::path plugins = home / ".zedod" / "plugins";
  fs::create_directories(project / ".git");
  zedod::bench::WriteFile(plugins / "installed_plugins.json",
                          Installed(50, plugins.string(), project.string()));
  zedod::bench::WriteFile(plugins / "known_marketplaces.json", Known(5));

  const std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  const int runs = zedod::bench::SmokeOr(40, 1);
  const std::string cwd = project.string();
  const auto t = zedod::bench::TimeBesideStart(zedod::bench::ZedodBinary(), {"plugin", "list"}, env, cwd, runs,
                                               zedod::bench::SmokeMode());
  std::error_code ec;
  fs::remove_all(root, ec);
  if (t.failures > 0) {
    std::fprintf(stderr, "zedod plugin list failed %d times\n", t.failures);
    return 1;
  }
  const double median = t.median_ms;
  std::printf(
      "zedod plugin list (50 plugins in two scopes), median of %d: %.1f ms (goal <= 20 ms) %s\n",
      runs, median, median <= 20.0 ? "ok" : "OVER");
  if (t.start_ms > 0) {
    std::printf("zedod --version in the same run (start-up alone), median: %.1f ms\n", t.start_ms);
  }
  return 0;
}
