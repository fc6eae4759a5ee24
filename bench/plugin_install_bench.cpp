// Plugin installs: Install of a plugin whose version is already in the cache
// (no git run: its source points at a repository that does not exist) from a
// 50-plugin marketplace, and
// Install of a plugin with 20 dependencies from a local marketplace of 5,000
// plugins into an empty plugins folder (every plugin copied and recorded).
// Each is measured with the plugins folder on disk and on tmpfs, where the
// flushes that make each registry save crash-safe cost nothing. Each figure
// is printed beside its goal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/localenv/filesystem.h"
#include "cli/pluginio/cache_copies.h"
#include "cli/pluginio/install.h"
#include "cli/pluginio/registry.h"
#include "fixture_files.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string Manifest(const std::string& name, const std::string& deps) {
  return R"({"name":")" + name + R"(","description":"d","dependencies":[)" + deps + "]}";
}

// A local marketplace `name` of `count` plugins; "root" depends on the
// first `deps` of them, and "cached" comes from a repository that does not
// exist.
void MakeMarketplace(const fs::path& folder, const std::string& market, int count, int deps) {
  std::string entries;
  for (int i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(i);
    entries += R"({"name":")" + name + R"(","source":"./plugins/)" + name +
               R"(","version":"1.0.0","description":"plugin )" + name + R"("},)";
    if (i < deps) {
      zedod::bench::WriteFile(folder / "plugins" / name / ".zedod-plugin/plugin.json",
                              Manifest(name, ""));
      zedod::bench::WriteFile(folder / "plugins" / name / "commands/run.md",
                              "---\ndescription: r\n---\nrun\n");
    }
  }
  std::string dep_list;
  for (int i = 0; i < deps; ++i) dep_list += "\"p" + std::to_string(i) + "\",";
  if (!dep_list.empty()) dep_list.pop_back();
  zedod::bench::WriteFile(folder / "plugins/root/.zedod-plugin/plugin.json",
                          Manifest("root", dep_list));
  entries += R"({"name":"root","source":"./plugins/root","version":"1.0.0"},)";
  entries += R"({"name":"cached","source":{"source":"git","url":"file:///nonexistent/repo.git"},)"
             R"("version":"2.0.0"})";
  zedod::bench::WriteFile(folder / ".zedod-plugin/marketplace.json",
                          R"({"name":")" + market + R"(","plugins":[)" + entries + "]}");
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() / ("zedod-plugin-install-bench-" + std::to_string(::getpid()));
  const fs::path shm =
      fs::path("/dev/shm") / ("zedod-plugin-install-bench-" + std::to_string(::getpid()));
  const fs::path market = root / "market";
  const int plugins = bench::SmokeOr(5000, 30);
  const int deps = bench::SmokeOr(20, 3);
  MakeMarketplace(market, "market", plugins, deps);
  // The cached install reads a marketplace of a common size: reading a
  // 5,000-entry marketplace.json alone takes longer than its goal.
  const fs::path small = root / "small";
  const int small_plugins = 50;
  MakeMarketplace(small, "small", small_plugins, 0);

  config::Env env;
  env.fs = std::make_shared<cli::localenv::FS>();
  env.home_dir = (root / "home").string();
  const base::Context ctx = base::Context::Background();

  const bool have_shm = fs::is_directory("/dev/shm");
  for (const fs::path& base : {root, shm}) {
    const bool on_shm = base == shm;
    if (on_shm && !have_shm) break;
    const std::string where = on_shm ? " on tmpfs" : " on disk";

    std::vector<double> cached_ms;
    std::vector<double> closure_ms;
    const int runs = bench::SmokeOr(15, 1);
    for (int run = 0; run < runs; ++run) {
      const fs::path dir = base / ("plugins-" + std::to_string(run));
      cli::pluginio::PluginStore store{.dir = dir.string(), .env = env, .work_dir = root.string()};
      cli::pluginio::KnownMarketplacesFile known;
      known["market"] = {.source = {.source = "directory", .path = market.string()},
                         .install_location = market.string()};
      known["small"] = {.source = {.source = "directory", .path = small.string()},
                        .install_location = small.string()};
      if (!cli::pluginio::SaveKnownMarketplaces(store.dir, known)) return 1;
      {
        // A whole cached copy, put in place (with its record) as an install would.
        const std::string parent = (dir / "cache/small/cached").string();
        auto work = cli::pluginio::WorkFolder::Make(parent, ".fetch-");
        if (!work) return 1;
        const fs::path copy = fs::path(work->path()) / "copy";
        zedod::bench::WriteFile(copy / ".zedod-plugin/plugin.json", Manifest("cached", ""));
        if (!cli::pluginio::PutCopyInPlace(*work, copy.string(), parent, "2.0.0")) return 1;
      }

      auto start = Clock::now();
      if (auto ok = cli::pluginio::Install(ctx, store, "cached@small", "user", ""); !ok) {
        std::fprintf(stderr, "cached install: %s\n", ok.error().What().c_str());
        return 1;
      }
      cached_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

      start = Clock::now();
      if (auto ok = cli::pluginio::Install(ctx, store, "root@market", "user", ""); !ok) {
        std::fprintf(stderr, "closure install: %s\n", ok.error().What().c_str());
        return 1;
      }
      closure_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(cached_ms.begin(), cached_ms.end());
    std::sort(closure_ms.begin(), closure_ms.end());
    std::printf(
        "Install from the cached version (no git run), %d-plugin marketplace%s: median %.2f ms "
        "(goal <= 10 ms)\n",
        small_plugins, where.c_str(), cached_ms[cached_ms.size() / 2]);
    std::printf(
        "Install with %d dependencies from a %d-plugin local marketplace%s: median %.1f ms "
        "(goal <= 100 ms)\n",
        deps, plugins, where.c_str(), closure_ms[closure_ms.size() / 2]);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  if (have_shm) fs::remove_all(shm, ec);
  return 0;
}
