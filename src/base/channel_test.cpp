#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zedod::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kPrompt = 10s;  // "woke promptly": far below the waits below

TEST(ChannelTest, QueuesInOrderUpToCapacity) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Context::Background(), 2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.Receive(Context::Background()), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  Channel<int> unbuffered(0);  // treated as one slot
  EXPECT_TRUE(unbuffered.TrySend(1));
  EXPECT_FALSE(unbuffered.TrySend(2));
}

TEST(ChannelTest, CloseLetsReceiversDrain) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(Context::Background(), "c"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Receive(Context::Background()), "a");
  EXPECT_EQ(ch.Receive(Context::Background()), "b");
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
}

TEST(ChannelTest, BlockedSenderWakesOnCancel) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.Send(ctx, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_EQ(ch.Size(), 1u);  // the value was dropped
}

TEST(ChannelTest, BlockedSenderFailsOnDeadline) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ch.Send(ctx, 2));
  EXPECT_TRUE(ctx.Done());
  cancel();
}

TEST(ChannelTest, BlockedReceiverWakes) {
  struct Case {
    const char* name;
    bool close;  // else cancel
  };
  for (const Case& c : {Case{"close", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::jthread waker([&] {
      std::this_thread::sleep_for(20ms);
      if (c.close) {
        ch.Close();
      } else {
        cancel();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ch.Receive(ctx), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    waker.join();
    cancel();
  }
}

TEST(ChannelTest, SendUnblocksWhenRoomAppears) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::jthread receiver([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ch.Receive(Context::Background()), 1);
  });
  EXPECT_TRUE(ch.Send(Context::Background(), 2));
  receiver.join();
  EXPECT_EQ(ch.TryReceive(), 2);
}

TEST(ChannelTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 2000;
  auto ch = std::make_shared<Channel<int>>(8);
  // Consumers wait on a cancellable context that never ends, so every wait
  // registers and unregisters a cancel callback.
  auto [ctx, cancel] = WithCancel(Context::Background());

  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::atomic<int> early_ends{0};
  std::vector<std::jthread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&, ctx = ctx] {
      while (auto v = ch->Receive(ctx)) {
        sum += *v;
        count++;
      }
      // Nothing but a close ends a receive here.
      if (!ch->Closed()) early_ends++;
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p, ctx = ctx] {
        for (int i = 0; i < kPerProducer; ++i) {
          ASSERT_TRUE(ch->Send(ctx, p * kPerProducer + i));
        }
      });
    }
  }
  ch->Close();
  consumers.clear();

  constexpr long long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_EQ(early_ends.load(), 0);
  cancel();
}

}  // namespace
}  // namespace zedod::base
