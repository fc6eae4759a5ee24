// Plugin state files: AddInstalledPlugin into a registry of 1,000 ids (read,
// change, atomic replace with its flushes, under the folder lock),
// FindPluginScope over three settings files of which only the last lists the
// id, and LoadPluginOptions of ten plain options and two secrets beside
// twenty other plugins' secrets. Each figure is printed beside its goal.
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
#include "cli/pluginio/options.h"
#include "cli/pluginio/registry.h"
#include "cli/pluginio/settings_edit.h"
#include "fixture_files.h"
#include "smoke.h"
#include "timing.h"

namespace {

using namespace zedod;

using zedod::bench::MedianMicros;

// A settings file with `keys` unrelated plugins enabled and a few other keys.
std::string SettingsText(int keys, const std::string& extra_id) {
  std::string plugins;
  for (int i = 0; i < keys; ++i) plugins += "\"other" + std::to_string(i) + "@m\":true,";
  if (!extra_id.empty()) plugins += "\"" + extra_id + "\":false,";
  plugins.pop_back();
  return R"j({"model":"m","permissions":{"allow":["Bash(ls)","Read"]},"enabledPlugins":{)j" +
         plugins + "}}";
}

}  // namespace

int main() {
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("zedod-plugin-files-bench-" + std::to_string(::getpid()));
  const std::string home = (root / "home").string();
  const std::string project = (root / "project").string();
  const std::string plugins_dir = home + "/.zedod/plugins";
  config::Env env;
  env.fs = std::make_shared<cli::localenv::FS>();
  env.home_dir = home;

  const int ids = bench::SmokeOr(1000, 10);
  cli::pluginio::InstalledPluginsFile registry;
  for (int i = 0; i < ids; ++i) {
    registry.plugins["plugin" + std::to_string(i) + "@market"] = {
        {.scope = "user",
         .install_path = plugins_dir + "/cache/market/plugin" + std::to_string(i) + "/1.0.0",
         .version = "1.0.0",
         .installed_at = "2026-01-02T03:04:05Z",
         .git_commit_sha = "0123456789abcdef0123456789abcdef01234567"}};
  }
  // The same on tmpfs, where the flushes that make each save crash-safe
  // cost nothing: the program's own share of the figure.
  const std::filesystem::path shm = std::filesystem::path("/dev/shm") /
                                    ("zedod-plugin-files-bench-" + std::to_string(::getpid()));
  const bool have_shm = std::filesystem::is_directory("/dev/shm");
  for (const std::string dir : {plugins_dir, (shm / "plugins").string()}) {
    const bool on_shm = dir != plugins_dir;
    if (on_shm && !have_shm) break;
    if (!cli::pluginio::SaveInstalledPlugins(dir, registry)) return 1;
    int round = 0;
    const double add = MedianMicros(bench::SmokeOr(50, 1), [&] {
      const std::string id = "plugin" + std::to_string(round++ % ids) + "@market";
      (void)cli::pluginio::AddInstalledPlugin(
          dir, id,
          {.scope = "project", .project_path = project, .install_path = dir + "/cache/x/1"});
    });
    std::printf("AddInstalledPlugin into %d ids%s: median %.2f ms (goal <= 10 ms)\n", ids,
                on_shm ? " on tmpfs (no flush cost)" : ", file and folder flushed", add / 1000);
  }

  zedod::bench::WriteFile(project + "/.zedod/settings.local.json", SettingsText(20, ""));
  zedod::bench::WriteFile(project + "/.zedod/settings.json", SettingsText(20, ""));
  zedod::bench::WriteFile(home + "/.zedod/settings.json", SettingsText(20, "fmt@tools"));
  std::string scope;
  const double find = MedianMicros(bench::SmokeOr(2000, 2), [&] {
    scope = cli::pluginio::FindPluginScope(env, "fmt@tools", project);
  });
  std::printf(
      "FindPluginScope over three settings files (found in %s): median %.1f us (goal <= "
      "1000 us)\n",
      scope.c_str(), find);

  std::string secrets = R"({"pluginSecrets":{)";
  for (int i = 0; i < 20; ++i) {
    secrets += "\"other" + std::to_string(i) + R"(@m":{"token":"t"},)";
  }
  secrets += R"("fmt@tools":{"api_key":"k","token":"t"}}})";
  zedod::bench::WriteFile(plugins_dir + "/credentials.json", secrets);
  std::map<std::string, config::PluginConfig> configs;
  for (int i = 0; i < 10; ++i) configs["fmt@tools"].options["option" + std::to_string(i)] = i;
  std::size_t values = 0;
  const double load = MedianMicros(bench::SmokeOr(2000, 2), [&] {
    values = cli::pluginio::LoadPluginOptions(plugins_dir, "fmt@tools", configs).values.size();
  });
  std::printf("LoadPluginOptions, %zu values: median %.1f us (goal <= 200 us)\n", values, load);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  if (have_shm) std::filesystem::remove_all(shm, ec);
  return 0;
}
