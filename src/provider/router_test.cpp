/*
 * Checks the router's caching, its delivery of settings and its locking, using scripted clients
 * that record what they were given. Built supplies the factories and remembers each client made,
 * so tests can tell a cached client from a rebuilt one by pointer or by count. The first two tests
 * run on one thread; the third lets readers race with header changes, and the last calls the
 * router from inside a factory and during a slow build.
 */
#include "provider/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/recording_metric_sink.h"
#include "testkit/scripted_llm.h"

namespace zedod::provider {
namespace {

using testkit::ScriptedLLM;

// Factories that build a new scripted client per call and remember each one.
class Built {
 public:
  // The lambda keeps a pointer to this object, so a Built must outlive the use of its factories;
  // the tests declare it before the router.
  LLMFactory Factory() {
    return [this] {
      auto client = std::make_shared<ScriptedLLM>();
      // Needed because the router runs factories outside its own lock, so builds of different
      // schemes can get here at the same time.
      std::lock_guard lock(mu_);
      clients_.push_back(client);
      return client;
    };
  }
  std::vector<std::shared_ptr<ScriptedLLM>> Clients() {
    std::lock_guard lock(mu_);
    return clients_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedLLM>> clients_;
};

TEST(RouterTest, OneClientPerSchemeWithFallback) {
  Built built;
  Router router;
  router.Register("anthropic", built.Factory());
  router.Register("openai", built.Factory());
  router.Register("deepseek", built.Factory());

  std::shared_ptr<LLM> apex = router.For("anthropic/ziruva-apex-4.8");
  ASSERT_NE(apex, nullptr);
  EXPECT_EQ(router.For("anthropic/ziruva-breeze-4.5"), apex);
  EXPECT_EQ(router.For("ziruva-apex"), apex);  // no vendor: anthropic
  EXPECT_NE(router.For("openai/gpt-5.5"), apex);
  // Same factory, different schemes: separate clients.
  EXPECT_NE(router.For("deepseek/deepseek-v4-pro"), router.For("openai/gpt-5.5"));
  // Five different models were asked for, but only three schemes, so three clients exist.
  EXPECT_EQ(built.Clients().size(), 3u);

  // The miss is not remembered: once a fallback is set, the same model is served, and by the
  // already cached client.
  EXPECT_EQ(router.For("acme/model"), nullptr);
  router.SetFallback("anthropic");
  EXPECT_EQ(router.For("acme/model"), apex);
}

TEST(RouterTest, HeadersAndSinkReachClientsBuiltBeforeAndAfter) {
  Built built;
  Router router;
  router.Register("anthropic", built.Factory());
  router.Register("openai", built.Factory());
  auto sink = std::make_shared<testkit::RecordingMetricSink>();

  router.SetHeader("X-Swim-Lane", "blue");
  // Built between the two headers, so this client gets the first one during its build and the
  // second through the cache.
  auto before = std::dynamic_pointer_cast<ScriptedLLM>(router.For("anthropic/x"));
  router.SetHeader("X-Session-ID", "s1");
  router.SetHeader("X-Session-ID", "s1");  // unchanged: not sent again
  router.SetMetricSink(sink);
  auto after = std::dynamic_pointer_cast<ScriptedLLM>(router.For("openai/y"));

  const std::map<std::string, std::string> want = {{"X-Session-ID", "s1"}, {"X-Swim-Lane", "blue"}};
  EXPECT_EQ(before->Headers(), want);
  // One call for X-Swim-Lane at build time and one for X-Session-ID; the repeated value adds none.
  EXPECT_EQ(before->SetHeaderCount(), 2u);
  EXPECT_EQ(before->MetricSink(), sink);
  EXPECT_EQ(after->Headers(), want);
  EXPECT_EQ(after->MetricSink(), sink);

  // Registering again drops the cached client; the new one gets every header.
  router.Register("anthropic", built.Factory());
  auto rebuilt = std::dynamic_pointer_cast<ScriptedLLM>(router.For("anthropic/x"));
  EXPECT_NE(rebuilt, before);
  EXPECT_EQ(rebuilt->Headers(), want);
  EXPECT_EQ(rebuilt->MetricSink(), sink);
}

TEST(RouterTest, ConcurrentUseBuildsOneClientPerSchemeAndMissesNoHeader) {
  const std::vector<std::string> schemes = {"anthropic", "openai", "google", "deepseek"};
  Built built;
  Router router;
  std::atomic<int> factory_calls = 0;
  for (const std::string& scheme : schemes) {
    // The factory is captured by value and made once per scheme, while the counter is shared by
    // reference. It is atomic because builds may overlap.
    router.Register(scheme, [&, factory = built.Factory()] {
      ++factory_calls;
      return factory();
    });
  }

  constexpr int kThreads = 8;
  constexpr int kHeaders = 50;
  std::vector<std::vector<std::shared_ptr<LLM>>> seen(kThreads);
  {
    // The scope joins the threads: each jthread joins in its destructor, so all results are in
    // before the checks below.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kHeaders; ++i) router.SetHeader("X-H" + std::to_string(i), "v");
    });
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Each thread appends only to its own vector, so no lock is needed. With four schemes,
          // threads 0 and 4 both start at "anthropic" and thread 1 at "openai", which mixes
          // contention for one build with parallel builds.
          seen[t].push_back(router.For(schemes[(t + i) % schemes.size()] + "/m"));
        }
      });
    }
  }

  // One factory call per scheme proves that callers arriving during a build waited for it instead
  // of starting another.
  EXPECT_EQ(factory_calls.load(), static_cast<int>(schemes.size()));
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < seen[t].size(); ++i) {
      ASSERT_EQ(seen[t][i], router.For(schemes[(t + i) % schemes.size()] + "/m"));
    }
  }
  for (const std::string& scheme : schemes) {
    auto client = std::dynamic_pointer_cast<ScriptedLLM>(router.For(scheme + "/m"));
    // The 50 header names are distinct, so a smaller size means that a header set during a build
    // was lost.
    EXPECT_EQ(client->Headers().size(), static_cast<std::size_t>(kHeaders)) << scheme;
  }
}

TEST(RouterTest, FactoriesRunOutsideTheLock) {
  Built built;
  Router router;
  std::shared_ptr<LLM> inner;
  std::shared_ptr<LLM> self;
  router.Register("openai", built.Factory());
  // A factory that needs another vendor's client, and asks for its own.
  router.Register("gateway", [&] {
    inner = router.For("openai/gpt-5.5");
    // Runs on the thread that is building "gateway", which the router recognises by its thread id;
    // it answers nullptr, as waiting would never end.
    self = router.For("gateway/x");
    return std::make_shared<ScriptedLLM>();
  });
  auto outer = router.For("gateway/x");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(inner, router.For("openai/gpt-5.5"));
  EXPECT_EQ(self, nullptr);
  // The refused inner request does not spoil the outer build, whose client is cached as usual.
  EXPECT_EQ(router.For("gateway/x"), outer);

  // A slow build stalls neither other schemes nor header changes.
  std::atomic<bool> release{false};
  router.Register("slow", [&] {
    while (!release.load()) std::this_thread::yield();
    return std::make_shared<ScriptedLLM>();
  });
  std::shared_ptr<LLM> slow;
  std::thread builder([&] { slow = router.For("slow/m"); });
  // The slow factory spins until release is set further down, so the test could not get past these
  // calls if a build held the router's lock.
  EXPECT_EQ(router.For("openai/gpt-5.5"), inner);
  router.SetHeader("X-Session-ID", "s1");
  release = true;
  builder.join();
  ASSERT_NE(slow, nullptr);
  // The header may have been set before or during the slow build; in both cases the finished
  // client must carry it. Reading slow is fine after join.
  EXPECT_EQ(std::static_pointer_cast<ScriptedLLM>(slow)->Headers().at("X-Session-ID"), "s1");
}

}  // namespace
}  // namespace zedod::provider
