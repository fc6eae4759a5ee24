// End to end: `zedod plugin install` and `uninstall` of a plugin of 2,000
// files from a local folder marketplace, killed with SIGKILL at points spread
// over a whole run. After every kill the plugin is either installed and
// whole or not installed; the next install repairs it and leaves no work
// folder behind; a cached copy torn behind the registry's back is fetched
// again, not reused.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;
constexpr int kTrials = 12;

void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Entries and bytes of regular files in a tree, links not followed.
struct TreeStats {
  std::uintmax_t entries = 0;
  std::uintmax_t bytes = 0;
  friend bool operator==(const TreeStats&, const TreeStats&) = default;
};

TreeStats StatsOf(const std::string& root) {
  TreeStats out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ++out.entries;
    if (e.is_regular_file() && !e.is_symlink()) out.bytes += e.file_size();
  }
  return out;
}

class PluginKillE2E : public ::testing::Test {
 protected:
  PluginKillE2E() {
    source_ = fs::path(h_.home()).parent_path().string() + "/market";
    Write(source_ + "/.zedod-plugin/marketplace.json",
          R"({"name":"tools","owner":{"name":"o"},"plugins":[{"name":"big","source":"./big"}]})");
    const std::string plugin = source_ + "/big";
    Write(plugin + "/.zedod-plugin/plugin.json", R"({"name":"big","version":"1.0.0"})");
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFilesPerFolder; ++f) {
        Write(plugin + "/data/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
              std::string(static_cast<std::size_t>(100 + f), static_cast<char>('a' + d)));
      }
    }
    want_ = StatsOf(plugin);
  }

  RunResult Plugin(std::vector<std::string> args,
                   std::optional<std::chrono::microseconds> kill_after = {}) {
    args.insert(args.begin(), "plugin");
    RunOptions options{.args = std::move(args), .anthropic = false};
    if (kill_after) {
      // Called before the harness collects the child: a child that has
      // already ended is a zombie the signal cannot reach.
      options.while_running = [delay = *kill_after](int pid) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
      };
    }
    return h_.Run(std::move(options));
  }

  std::string PluginsDir() const { return h_.home() + "/.zedod/plugins"; }

  // The installPath of big@tools, or nullopt when it is not installed. The
  // registry is replaced whole, so it always parses.
  std::optional<std::string> InstalledPath() const {
    const std::string path = PluginsDir() + "/installed_plugins.json";
    if (!fs::exists(path)) return std::nullopt;
    auto doc = nlohmann::json::parse(Slurp(path), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << Slurp(path);
    if (doc.is_discarded() || !doc.contains("plugins")) return std::nullopt;
    auto it = doc["plugins"].find("big@tools");
    if (it == doc["plugins"].end() || it->empty()) return std::nullopt;
    return (*it)[0].value("installPath", "");
  }

  // Installed and whole, or not installed at all.
  void ExpectWholeOrAbsent(const std::string& when) {
    auto path = InstalledPath();
    if (!path) return;
    ASSERT_TRUE(fs::is_directory(*path)) << when << ": installed without its folder";
    EXPECT_EQ(StatsOf(*path), want_) << when << ": installed with a torn copy";
  }

  void ExpectInstalledWhole(const std::string& when) {
    auto path = InstalledPath();
    ASSERT_TRUE(path) << when;
    EXPECT_EQ(StatsOf(*path), want_) << when;
  }

  // Work folders of fetches and removals left in the cache.
  std::vector<std::string> LeftWorkFolders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(PluginsDir() + "/cache", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".fetch-") || name.starts_with(".remove-")) {
        out.push_back(e.path().string());
      }
    }
    return out;
  }

  void Repair(const std::string& when) {
    RunResult r = Plugin({"install", "big@tools"});
    ASSERT_EQ(r.status, 0) << when << ": " << r.err;
    ExpectInstalledWhole(when + ", reinstalled");
    EXPECT_EQ(LeftWorkFolders(), std::vector<std::string>{}) << when;
  }

  // How long one whole run of the command takes here.
  std::chrono::microseconds Duration(std::vector<std::string> args) {
    const auto start = Clock::now();
    RunResult r = Plugin(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  }

  Harness h_;
  std::string source_;
  TreeStats want_;
};

TEST_F(PluginKillE2E, KilledUninstallsAndInstallsLeaveWholeOrNothing) {
  ASSERT_EQ(Plugin({"marketplace", "add", source_}).status, 0);
  const auto install_time = Duration({"install", "big@tools"});
  ExpectInstalledWhole("first install");
  const auto uninstall_time = Duration({"uninstall", "big@tools"});
  EXPECT_FALSE(InstalledPath());

  for (int i = 0; i < kTrials; ++i) {
    const std::string when = "uninstall killed in trial " + std::to_string(i);
    if (!InstalledPath()) {
      ASSERT_EQ(Plugin({"install", "big@tools"}).status, 0);
    }
    Plugin({"uninstall", "big@tools"}, uninstall_time * (2 * i + 1) / (2 * kTrials));
    ExpectWholeOrAbsent(when);
    Repair(when);
  }

  for (int i = 0; i < kTrials; ++i) {
    const std::string when = "install killed in trial " + std::to_string(i);
    if (InstalledPath()) {
      ASSERT_EQ(Plugin({"uninstall", "big@tools"}).status, 0);
    }
    Plugin({"install", "big@tools"}, install_time * (2 * i + 1) / (2 * kTrials));
    ExpectWholeOrAbsent(when);
    Repair(when);
  }
}

// A cached copy that lost files behind the registry's back (as a removal
// killed by an older build left it) is fetched again by install and update.
TEST_F(PluginKillE2E, InstallAndUpdateFetchATornCopyAgain) {
  ASSERT_EQ(Plugin({"marketplace", "add", source_}).status, 0);
  ASSERT_EQ(Plugin({"install", "big@tools"}).status, 0);
  for (const std::string command : {"install", "update"}) {
    SCOPED_TRACE(command);
    auto path = InstalledPath();
    ASSERT_TRUE(path);
    fs::remove_all(*path + "/data");
    ASSERT_NE(StatsOf(*path), want_);
    RunResult r = Plugin({command, "big@tools"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectInstalledWhole(command);
  }
}

}  // namespace
}  // namespace zedod::e2e
