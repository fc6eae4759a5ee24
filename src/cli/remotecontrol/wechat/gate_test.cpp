/*
 * Tests the gate against real state files in a temporary directory and a fake clock that moves
 * only when told. The cases check both the verdict and what was saved, reading the access back
 * after calls to Gate. They cover the life of one code, the limit on pending codes and the effect
 * of each policy.
 */
#include "cli/remotecontrol/wechat/gate.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "cli/remotecontrol/wechat/state.h"
#include "cli/remotecontrol/wechat/test_support.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

using testing::FakeTime;
using testing::TempDir;

// The fake wall time in the unit that Gate stores, so saved timestamps can be compared exactly.
int64_t NowMs(FakeTime& t) { return base::UnixMilli(t.clock().Now()); }

TEST(WechatGate, PairingFlowUntilTheCodeExpires) {
  TempDir tmp;
  FakeTime t;
  const std::string dir = tmp.State();  // no access.json yet

  // With no file to read, the loaded access has the "pairing" policy and an empty allowlist, so an
  // unknown sender gets a code.
  GateResult first = Gate(dir, "stranger", t.clock());
  EXPECT_EQ(first.action, GateAction::kPair);
  EXPECT_FALSE(first.still_pending);
  EXPECT_EQ(first.code.size(), 6u);
  EXPECT_EQ(first.code.find_first_not_of("0123456789abcdef"), std::string::npos) << first.code;
  EXPECT_EQ(PairingReply(first),
            "需要配对验证 — 在终端运行 /remote-control 进行配对审批，配对码：" + first.code);

  Access access = LoadAccess(dir, 0);
  EXPECT_EQ(access.dm_policy, "pairing");
  EXPECT_TRUE(access.allow_from.empty());
  ASSERT_EQ(access.pending.size(), 1u);
  EXPECT_EQ(access.pending[first.code], (PendingEntry{.sender_id = "stranger",
                                                      .created_at = NowMs(t),
                                                      .expires_at = NowMs(t) + 3'600'000,
                                                      .replies = 1}));

  // The same code must come back: the second message finds the stored entry and only raises its
  // reply count to 2.
  GateResult second = Gate(dir, "stranger", t.clock());
  EXPECT_EQ(second,
            (GateResult{.action = GateAction::kPair, .code = first.code, .still_pending = true}));
  EXPECT_EQ(PairingReply(second),
            "仍在等待配对 — 在终端运行 /remote-control 进行配对审批，配对码：" + first.code);
  EXPECT_EQ(Gate(dir, "stranger", t.clock()).action, GateAction::kDrop);  // third: silence
  EXPECT_EQ(Gate(dir, "stranger", t.clock()).action, GateAction::kDrop);

  // Still pending at the exact millisecond of expiry; gone one later.
  t.clock().Advance(std::chrono::milliseconds(3'600'000));
  // Dropped because the two replies are used up, not because the code has expired; the next line
  // shows that the entry is still there.
  EXPECT_EQ(Gate(dir, "stranger", t.clock()).action, GateAction::kDrop);
  EXPECT_EQ(LoadAccess(dir, 0).pending.size(), 1u);
  t.clock().Advance(std::chrono::milliseconds(1));
  GateResult renewed = Gate(dir, "stranger", t.clock());
  EXPECT_EQ(renewed.action, GateAction::kPair);
  EXPECT_FALSE(renewed.still_pending);
  ASSERT_EQ(LoadAccess(dir, 0).pending.size(), 1u);
  // The creation time tells the new entry from the old one, since the code itself is random.
  EXPECT_EQ(LoadAccess(dir, 0).pending.begin()->second.created_at, NowMs(t));
}

TEST(WechatGate, AtMostThreeCodesPending) {
  TempDir tmp;
  FakeTime t;
  // Three different senders take all the kMaxPending places; each has one reply left.
  for (const char* s : {"a", "b", "c"})
    EXPECT_EQ(Gate(tmp.path(), s, t.clock()).action, GateAction::kPair);
  EXPECT_EQ(Gate(tmp.path(), "d", t.clock()).action, GateAction::kDrop);
  EXPECT_EQ(LoadAccess(tmp.path(), 0).pending.size(), 3u);
  EXPECT_EQ(Gate(tmp.path(), "a", t.clock()).action,
            GateAction::kPair);  // known ones still answered
}

// One row for each pairing of policy and sender that takes its own path through Gate. The
// allowlist holds just "friend" in every row.
TEST(WechatGate, PoliciesDecide) {
  struct Case {
    const char* policy;
    const char* sender;
    GateAction want;
  } cases[] = {
      {"pairing", "friend", GateAction::kDeliver},
      {"allowlist", "friend", GateAction::kDeliver},
      {"allowlist", "stranger", GateAction::kDrop},
      {"disabled", "friend", GateAction::kDrop},  // even allowlisted senders
      {"disabled", "stranger", GateAction::kDrop},
      {"whatever", "stranger", GateAction::kPair},  // unknown policies pair
      {"pairing", "", GateAction::kDrop},
      {"pairing", "FRIEND", GateAction::kPair},  // exact comparison
  };
  for (const auto& c : cases) {
    // New state for each row, so a code issued in one cannot count against the next.
    TempDir tmp;
    FakeTime t;
    Access a;
    a.dm_policy = c.policy;
    a.allow_from = {"friend"};
    ASSERT_TRUE(SaveAccess(tmp.path(), a));
    EXPECT_EQ(Gate(tmp.path(), c.sender, t.clock()).action, c.want) << c.policy << " " << c.sender;
    // A delivered or dropped sender must not leave a pending code behind.
    if (c.want != GateAction::kPair) {
      EXPECT_TRUE(LoadAccess(tmp.path(), 0).pending.empty()) << c.policy << " " << c.sender;
    }
  }
}

}  // namespace
}  // namespace zedod::cli::remotecontrol::wechat
