/*
 * Drives the watcher through edits of real files in a temporary tree and counts its callbacks. The
 * fixture writes the settings files and the registry, starts a watcher on a hand-driven ticker,
 * and lets a test poll exactly when it wants, so a change and the poll that sees it are never left
 * to timing. The digest functions are also checked directly. The last two tests build watchers of
 * their own: one on a real interval, one whose callback is stuck when Stop is called.
 */
#include "cli/pluginio/hot_reload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/channel.h"
#include "config/test_tree.h"

namespace zedod::cli::pluginio {
namespace {

using config::testing::TempTree;
using namespace std::chrono_literals;

// Sets the modification time of `path` to `sec` seconds after the epoch.
void SetMtime(const std::string& path, long sec) {
  // The pair is access time, then modification time. Whole seconds chosen by the test make a new
  // time certain to differ from the old one, however coarse the file system's clock is.
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class HotReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = t_.home() + "/.zedod/settings.json";
    project_ = t_.project() + "/.zedod/settings.json";
    local_ = t_.project() + "/.zedod/settings.local.json";
    registry_ = t_.home() + "/.zedod/plugins/installed_plugins.json";
    TempTree::Write(user_, R"({"enabledPlugins":{"a@m":true},"model":"x"})");
    TempTree::Write(project_, R"({"hooks":{}})");
    TempTree::Write(registry_, R"({"version":2,"plugins":{"a@m":[]}})");
    SetMtime(registry_, 1000);
  }
  // Call it once the starting files are written, since the constructor takes its first digest from
  // them. The watcher owns the ticker, so ticker_ is valid only while watcher_ lives.
  void Start() {
    auto ticker = std::make_unique<base::ManualTicker>();
    ticker_ = ticker.get();
    watcher_ = std::make_unique<HotReloader>(
        std::vector<std::string>{user_, project_, local_}, registry_, std::move(ticker),
        [this](const base::Context&) { ++calls_; });
  }
  // Polls once and answers how many callbacks it made.
  int Poll() {
    const int before = calls_;
    ticker_->Tick();
    // The callback runs on the watcher's thread, so the count is read only after the watcher is
    // idle again; read straight after Tick, it could miss a callback still to come.
    EXPECT_TRUE(ticker_->WaitIdle(30s));
    return calls_ - before;
  }

  TempTree t_;
  std::string user_, project_, local_, registry_;
  base::ManualTicker* ticker_ = nullptr;
  std::atomic<int> calls_{0};
  // Declared last so that it is destroyed first: its thread has ended before calls_ and the tree
  // it uses go away.
  std::unique_ptr<HotReloader> watcher_;
};

TEST_F(HotReloadTest, OneCallbackPerRealChange) {
  Start();
  struct Step {
    std::string what;
    std::function<void()> change;
    int calls;
  };
  // The steps build on each other, each compared with the state the one before left. A broken
  // project file drops out of the digest, so breaking it counts once, other broken bytes count
  // zero, and repairing it counts once more. The local file holds none of the five keys, yet its
  // coming and going count, because a readable object adds a snapshot even then.
  const Step steps[] = {
      {"nothing changed", [] {}, 0},
      {"enabledPlugins changed",
       [&] { TempTree::Write(user_, R"({"enabledPlugins":{"a@m":false},"model":"x"})"); }, 1},
      {"same content again",
       [&] { TempTree::Write(user_, R"({"enabledPlugins":{"a@m":false},"model":"x"})"); }, 0},
      {"re-indented and keys reordered",
       [&] { TempTree::Write(user_, "{\n  \"model\": \"x\",\n  \"enabledPlugins\": {\n    \"a@m\":  false\n  }\n}"); },
       0},
      {"another key", [&] { TempTree::Write(user_, R"({"model":"y","enabledPlugins":{"a@m":false}})"); }, 0},
      {"registry rewritten, same size, new time",
       [&] {
         // "a@m" and "b@m" are equally long, so the size stays the same and only the time, 1000 to
         // 2000, can trigger the callback.
         TempTree::Write(registry_, R"({"version":2,"plugins":{"b@m":[]}})");
         SetMtime(registry_, 2000);
       },
       1},
      {"syntax error", [&] { TempTree::Write(project_, R"({"hooks":{})"); }, 1},
      {"still broken, other bytes", [&] { TempTree::Write(project_, R"({"hooks":{}]})"); }, 0},
      {"repaired", [&] { TempTree::Write(project_, R"({"hooks":{}})"); }, 1},
      {"local created", [&] { TempTree::Write(local_, R"({"model":"z"})"); }, 1},
      {"local deleted", [&] { std::filesystem::remove(local_); }, 1},
      {"disabledMcpServers", [&] { TempTree::Write(project_, R"({"hooks":{},"disabledMcpServers":["s"]})"); }, 1},
      {"registry deleted", [&] { std::filesystem::remove(registry_); }, 1},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(Poll(), step.calls) << step.what;
  }
}

TEST_F(HotReloadTest, WhatExistsAtStartNeverTriggers) {
  TempTree::Write(local_, "not json");
  Start();
  EXPECT_EQ(Poll(), 0);
  EXPECT_EQ(Poll(), 0);
}

TEST(HotReloadDigest, SnapshotsIgnoreLayoutButNotValues) {
  TempTree t;
  const std::string a = t.root() + "/a.json";
  const std::string b = t.root() + "/b.json";
  TempTree::Write(a, R"({"blockedMarketplaces":[1, 2],"strictKnownMarketplaces":true})");
  TempTree::Write(b, "{ \"strictKnownMarketplaces\" : true ,\n \"blockedMarketplaces\": [1,2]}");
  EXPECT_EQ(ComputeSettingsDigest({a}), ComputeSettingsDigest({b}));
  TempTree::Write(b, R"({"strictKnownMarketplaces":false,"blockedMarketplaces":[1,2]})");
  EXPECT_NE(ComputeSettingsDigest({a}), ComputeSettingsDigest({b}));
  // A file that is not an object, a FIFO and a missing file count as absent.
  TempTree::Write(b, "[1]");
  // Opening a FIFO for reading normally blocks until a writer appears, so this test would hang if
  // the digest tried to do that.
  const std::string fifo = t.root() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ComputeSettingsDigest({b, fifo, t.root() + "/none"}), ComputeSettingsDigest({}));
  const std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(ComputeFileStatDigest(""), zero);
  EXPECT_EQ(ComputeFileStatDigest(t.root() + "/none"), zero);
  EXPECT_NE(ComputeFileStatDigest(a), zero);
}

TEST_F(HotReloadTest, RealIntervalReportsAChange) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto watcher = StartPluginHotReload({user_}, registry_, 5ms, [&](const base::Context&) {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  TempTree::Write(user_, R"({"enabledPlugins":{}})");
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return calls >= 1; }));
  // Stop waits for a running callback, and that callback needs mu; holding the lock here could
  // deadlock.
  lock.unlock();
  watcher->Stop();
  // No callback can run after Stop, so calls is read without the lock from here on.
  const int after_stop = calls;
  TempTree::Write(user_, R"({"enabledPlugins":{"x@m":true}})");
  watcher.reset();
  EXPECT_EQ(calls, after_stop);
}

TEST_F(HotReloadTest, StopReturnsWhileTheCallbackWaitsOnAFullQueue) {
  // The UI's queue, full and no longer drained.
  auto queue = std::make_shared<base::Channel<int>>(1);
  ASSERT_TRUE(queue->TrySend(0));
  std::atomic<bool> entered{false};
  // Starts as true so that the false expected below can only come from a Send that gave up.
  std::atomic<bool> posted{true};
  auto ticker = std::make_unique<base::ManualTicker>();
  base::ManualTicker* tick = ticker.get();
  HotReloader watcher({user_}, registry_, std::move(ticker), [&](const base::Context& stop) {
    entered = true;
    entered.notify_all();
    posted = queue->Send(stop, 1);
  });
  TempTree::Write(user_, R"({"enabledPlugins":{}})");
  tick->Tick();
  // Stop must find the callback already running; otherwise it could end the watcher before the
  // callback started and the test would prove nothing.
  entered.wait(false);
  watcher.Stop();
  EXPECT_FALSE(posted);
  // Stopped for good: later ticks start nothing.
  tick->Tick();
  watcher.Stop();
  // The queue holds the filler 0 and nothing else, so the callback's 1 was never posted.
  EXPECT_EQ(queue->TryReceive(), 0);
  EXPECT_EQ(queue->TryReceive(), std::nullopt);
}

}  // namespace
}  // namespace zedod::cli::pluginio
