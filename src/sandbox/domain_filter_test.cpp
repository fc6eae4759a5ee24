/*
 * Exercises the filter through its public methods, with callbacks that record or block. The first
 * tests pin down matching: notations of one address, wildcard limits, the order of the lists, and
 * hosts refused before any list is read. The later ones cover updates, first on one thread and
 * then with checks running at the same time. Many cases look at whether the callback was asked as
 * well as at the answer, since a callback that says yes would otherwise hide a missed allow
 * pattern.
 */
#include "sandbox/domain_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace zedod::sandbox {
namespace {

using base::Context;

// An ask callback that records its calls and answers `answer`.
struct AskRecorder {
  bool answer = true;
  std::vector<std::pair<std::string, int64_t>> calls;
  AskCallback Callback() {
    // Captures the recorder by address, so it must outlive the filter's use of the callback. The
    // calls are stored without a lock, so checks using it must stay on one thread.
    return [this](const Context&, const std::string& host, int64_t port) {
      calls.emplace_back(host, port);
      return answer;
    };
  }
};

TEST(SandboxDomainFilter, DenialBeatsEveryNotationWithoutAsking) {
  AskRecorder ask;
  DomainFilter filter({"127.0.0.1", "*.example.com"}, {"127.0.0.1", "::1"}, ask.Callback());
  // The number 2130706433 is 127 * 2^24 + 1, and 0177 is octal for 127: both spell 127.0.0.1.
  for (const char* host : {"127.0.0.1", "127.1", "0x7f.1", "0177.0.0.1", "2130706433",
                           "[::ffff:127.0.0.1]", "127.0.0.1.", "[::1]", "::1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_FALSE(filter.Check(Context::Background(), host, 80)) << host;
  }
  EXPECT_TRUE(ask.calls.empty());
}

TEST(SandboxDomainFilter, ListsThenCallback) {
  AskRecorder ask;
  // The "*" entry is there to show that it admits nothing by itself: if it did, the cases below
  // that expect a question would be admitted without one.
  DomainFilter filter({"*.example.com", "Exact.ORG.", "*"}, {"bad.example.com"}, ask.Callback());
  struct Case {
    const char* host;
    bool want;
    bool asked;
  };
  const Case cases[] = {
      {"api.example.com", true, false},
      {"A.B.EXAMPLE.COM.", true, false},
      {"bad.example.com", false, false},  // on both lists: refused
      {"exact.org", true, false},
      {"example.com", true, true},  // the bare domain is not covered: asked
      {"badexample.com", true, true},
      {"Other.NET.", true, true},
      {"1", true, true},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a question from an earlier host does not count for this one.
    ask.calls.clear();
    EXPECT_EQ(filter.Check(Context::Background(), c.host, 443), c.want) << c.host;
    EXPECT_EQ(!ask.calls.empty(), c.asked) << c.host;
  }
  // The callback sees the canonical host and the port unchanged.
  ask.calls.clear();
  ask.answer = false;
  EXPECT_FALSE(filter.Check(Context::Background(), "Other.NET.", 65536));
  ASSERT_EQ(ask.calls.size(), 1u);
  EXPECT_EQ(ask.calls[0], (std::pair<std::string, int64_t>{"other.net", 65536}));
  ask.calls.clear();
  // 0x0A is 10 and the last part fills the remaining three bytes, which gives 10.0.0.1.
  EXPECT_FALSE(filter.Check(Context::Background(), "0x0A.1", -1));
  ASSERT_EQ(ask.calls.size(), 1u);
  EXPECT_EQ(ask.calls[0].first, "10.0.0.1");
}

TEST(SandboxDomainFilter, RefusalsBeforeAnyList) {
  AskRecorder ask;
  DomainFilter filter({"*.example.com"}, {}, ask.Callback());
  // Several of these end in ".example.com", so suffix matching alone would admit them. The host
  // with a NUL is given its length, as the string would otherwise end after "a"; the long one has
  // 244 + 12 = 256 characters, above the 253 a DNS name may have.
  for (const std::string& host :
       {std::string(""), std::string(" api.example.com"), std::string("api.example.com/x"),
        std::string("a\\b.example.com"), std::string("fe80::1%eth0"),
        std::string("a\0.example.com", 15), std::string("x.example.com\r\nHost: y"),
        std::string(244, 'a') + ".example.com", std::string("\xff.example.com")}) {
    EXPECT_FALSE(filter.Check(Context::Background(), host, 80)) << host.substr(0, 30);
  }
  EXPECT_TRUE(ask.calls.empty());
  // A cancelled context refuses at once, without asking.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(filter.Check(ctx, "other.net", 80));
  EXPECT_TRUE(ask.calls.empty());
}

TEST(SandboxDomainFilter, EmptyFilterAndLoneStar) {
  DomainFilter empty;
  EXPECT_FALSE(empty.Check(Context::Background(), "example.com", 80));
  DomainFilter star({"*"}, {}, nullptr);
  EXPECT_FALSE(star.Check(Context::Background(), "example.com", 80));
}

TEST(SandboxDomainFilter, UpdatesKeepOrReplaceCallback) {
  AskRecorder first;
  DomainFilter filter({}, {}, first.Callback());
  filter.UpdatePreserveAsk({"a.com"}, {});
  EXPECT_TRUE(filter.Check(Context::Background(), "a.com", 1));
  EXPECT_TRUE(filter.Check(Context::Background(), "b.com", 1));
  // One call, for b.com: a.com was admitted by the new list, and the callback survived the update.
  EXPECT_EQ(first.calls.size(), 1u);
  filter.Update({}, {"a.com"}, nullptr);
  EXPECT_FALSE(filter.Check(Context::Background(), "a.com", 1));
  EXPECT_FALSE(filter.Check(Context::Background(), "b.com", 1));
  EXPECT_EQ(first.calls.size(), 1u);
  // The caller's lists are copies: changing them later changes nothing.
  std::vector<std::string> allowed = {"c.com"};
  filter.Update(allowed, {}, nullptr);
  allowed[0] = "d.com";
  EXPECT_TRUE(filter.Check(Context::Background(), "c.com", 1));
  EXPECT_FALSE(filter.Check(Context::Background(), "d.com", 1));
}

TEST(SandboxDomainFilter, WaitingQuestionBlocksNeitherUpdatesNorChecks) {
  std::latch asked(1);
  std::latch release(1);
  // Holds its question open until the test releases it, standing in for a user who has not
  // answered yet.
  DomainFilter filter({"ok.com"}, {}, [&](const Context&, const std::string&, int64_t) {
    asked.count_down();
    release.wait();
    return true;
  });
  auto waiting = std::async(std::launch::async,
                            [&] { return filter.Check(Context::Background(), "ask.com", 1); });
  // Waits until the callback is running, so that the update and check below really happen during
  // the question.
  asked.wait();
  auto others = std::async(std::launch::async, [&] {
    filter.UpdatePreserveAsk({"ok.com", "new.com"}, {});
    return filter.Check(Context::Background(), "new.com", 1);
  });
  // The time limit turns a deadlock into a failed test instead of a hang.
  const bool done = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before the assertion: a failed ASSERT returns at once, and the futures' destructors
  // would then wait forever for the blocked threads.
  release.count_down();
  ASSERT_TRUE(done) << "an update or check waited for the question";
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(waiting.get());
}

TEST(SandboxDomainFilter, ConcurrentChecksAndUpdates) {
  // Every set of lists in this test admits a.com and refuses z.com, at first for want of a
  // callback and later by denial, so a single other answer is an error whatever the timing.
  DomainFilter filter({"a.com"}, {}, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!filter.Check(Context::Background(), "a.com", 1)) ++wrong;
        if (filter.Check(Context::Background(), "z.com", 1)) ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    filter.Update({"a.com", "b" + std::to_string(i) + ".com"}, {"z.com"}, nullptr);
  }
  stop = true;
  // Joins the readers before the count is read; stop must be set first, or the join would never
  // end.
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zedod::sandbox
