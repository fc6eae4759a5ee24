#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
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

TEST(ChannelTest, ReceiveAllTakesEverythingQueuedInOrder) {
  Channel<std::string> ch(8);
  std::vector<std::string> got{"stale"};
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(ch.TrySend(v));
  ASSERT_TRUE(ch.ReceiveAll(Context::Background(), got));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ch.Size(), 0u);

  ASSERT_TRUE(ch.TrySend("d"));
  ch.Close();
  ASSERT_TRUE(ch.ReceiveAll(Context::Background(), got));  // queued before the close
  EXPECT_EQ(got, (std::vector<std::string>{"d"}));
  EXPECT_FALSE(ch.ReceiveAll(Context::Background(), got));
  EXPECT_TRUE(got.empty());
}

TEST(ChannelTest, ReceiveAllGivesUpWhenTheContextEnds) {
  Channel<int> ch(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::vector<int> got{7};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.ReceiveAll(ctx, got));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_TRUE(got.empty());
}

// A drain frees the whole queue at once: every sender blocked on the full
// queue gets its value in, the first woken passing the wake-up on.
TEST(ChannelTest, ReceiveAllLetsEveryBlockedSenderIn) {
  constexpr int kSenders = 6;
  Channel<int> ch(kSenders);
  for (int i = 0; i < kSenders; ++i) ASSERT_TRUE(ch.TrySend(-1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::atomic<int> sent{0};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i, ctx = ctx] {
        if (ch.Send(ctx, i)) sent++;
      });
    }
    std::this_thread::sleep_for(20ms);  // most of them asleep on the full queue
    std::vector<int> got;
    ASSERT_TRUE(ch.ReceiveAll(ctx, got));
    EXPECT_EQ(got, std::vector<int>(kSenders, -1));
  }
  EXPECT_EQ(sent.load(), kSenders);
  EXPECT_EQ(ch.Size(), static_cast<std::size_t>(kSenders));
  EXPECT_FALSE(ctx.Done());  // woken, not let in by the deadline
  cancel();
}

// Several receivers asleep on an empty queue and a burst sent at once: the
// one woken passes the wake-up on while values remain, so each gets one.
TEST(ChannelTest, BurstWakesEverySleepingReceiver) {
  constexpr int kReceivers = 4;
  Channel<int> ch(kReceivers);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::atomic<int> received{0};
  {
    std::vector<std::jthread> receivers;
    for (int i = 0; i < kReceivers; ++i) {
      receivers.emplace_back([&, ctx = ctx] {
        if (ch.Receive(ctx)) received++;
        // Each stays away once served, so a lost wake-up leaves one asleep.
      });
    }
    std::this_thread::sleep_for(20ms);  // most of them asleep
    for (int i = 0; i < kReceivers; ++i) ASSERT_TRUE(ch.TrySend(i));
  }
  EXPECT_EQ(received.load(), kReceivers);
  EXPECT_FALSE(ctx.Done());
  cancel();
}

// Many senders and receivers of every kind over queues from one slot up:
// every value arrives exactly once, and each receiver sees each sender's
// values in the order they were sent. A lost wake-up shows as a timed-out
// wait (a failed send or an early end) rather than a hang.
TEST(ChannelTest, StressEveryValueOnceAndInOrder) {
  enum class Recv { kOne, kAll, kTry };
  struct Case {
    std::size_t capacity;
    int senders;
    std::vector<Recv> receivers;
  };
  const Case cases[] = {
      {1, 4, {Recv::kOne, Recv::kAll, Recv::kTry}},
      {2, 8, {Recv::kAll, Recv::kAll, Recv::kAll, Recv::kAll}},
      {3, 2, {Recv::kOne, Recv::kOne, Recv::kOne, Recv::kAll, Recv::kTry}},
      {256, 6, {Recv::kAll}},
      {256, 1, {Recv::kAll, Recv::kOne}},
  };
  constexpr int kPerSender = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", " << c.senders
                                      << " senders, " << c.receivers.size() << " receivers");
    auto ch = std::make_shared<Channel<std::pair<int, int>>>(c.capacity);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
    const int total = c.senders * kPerSender;
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(total));
    std::atomic<int> order_faults{0};
    std::atomic<int> early_ends{0};
    std::vector<std::jthread> receivers;
    for (Recv kind : c.receivers) {
      receivers.emplace_back([&, kind, ctx = ctx] {
        std::vector<int> last(static_cast<std::size_t>(c.senders), -1);
        auto take = [&](std::pair<int, int> v) {
          auto [sender, i] = v;
          if (i <= last[static_cast<std::size_t>(sender)]) order_faults++;
          last[static_cast<std::size_t>(sender)] = i;
          seen[static_cast<std::size_t>(sender * kPerSender + i)]++;
        };
        std::vector<std::pair<int, int>> batch;
        for (;;) {
          if (kind == Recv::kOne) {
            auto v = ch->Receive(ctx);
            if (!v) break;
            take(*v);
          } else if (kind == Recv::kAll) {
            if (!ch->ReceiveAll(ctx, batch)) break;
            for (const auto& v : batch) take(v);
          } else if (auto v = ch->TryReceive()) {
            take(*v);
          } else if (ch->Closed() && ch->Size() == 0) {
            break;
          } else {
            std::this_thread::yield();
          }
        }
        if (!ch->Closed()) early_ends++;
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < c.senders; ++s) {
        senders.emplace_back([&, s, ctx = ctx] {
          for (int i = 0; i < kPerSender; ++i) {
            // Every third sender tries first, as a producer with other work would.
            if (s % 3 == 2 && ch->TrySend({s, i})) continue;
            if (!ch->Send(ctx, {s, i})) {
              ADD_FAILURE() << "send " << s << "/" << i << " failed";
              return;
            }
          }
        });
      }
    }
    ch->Close();
    receivers.clear();
    int missing = 0, doubled = 0;
    for (const auto& n : seen) {
      if (n.load() == 0) missing++;
      if (n.load() > 1) doubled++;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(order_faults.load(), 0);
    EXPECT_EQ(early_ends.load(), 0);
    EXPECT_FALSE(ctx.Done());
    cancel();
  }
}

}  // namespace
}  // namespace zedod::base
