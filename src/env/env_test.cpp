/*
 * Checks which text a shell error shows and how it survives wrapping, and that a history node
 * becomes a checkpoint without changing its JSON.
 */
#include "env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zedod::env {
namespace {

TEST(ShellErrorTest, Text) {
  struct Case {
    ShellError error;
    const char* want;
  };
  // Each row drops one more source of text: the cause wins over the reason, the reason stands
  // alone, and with neither the fixed phrase appears.
  const Case cases[] = {
      {{"spawn_failed", base::Error("fork: resource temporarily unavailable")},
       "fork: resource temporarily unavailable"},
      {{"spawn_failed", std::nullopt}, "spawn_failed"},
      {{"", std::nullopt}, "shell execution failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Error(), c.want);
    EXPECT_EQ(NewShellError(c.error).What(), c.want);
  }
}

TEST(ShellErrorTest, IsFoundThroughWrapsAndMatchesItsCause) {
  const base::Error cause = base::Error::Sentinel("bash: not found");
  const base::Error err =
      base::Wrap(NewShellError({std::string(kShellSpawnFailed), cause}), "run hook");
  // The cause's text appears once after the wrap prefix; the reason is not in the text and is
  // reached through the payload.
  EXPECT_EQ(err.What(), "run hook: bash: not found");
  EXPECT_TRUE(base::Is(err, cause));
  const ShellError* found = base::As<ShellError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->reason, "spawn_failed");
}

TEST(HistoryNodeTest, CheckpointAndJSONForm) {
  HistoryNode node;
  node.role = "user";
  node.uuid = "u2";
  node.parent_uuid = "u1";
  EXPECT_FALSE(node.IsCheckpoint());
  node.compacted_messages.emplace();  // an empty list still marks a checkpoint
  node.compaction_kind = "semantic";
  EXPECT_TRUE(node.IsCheckpoint());

  // Seen through the base reference, the node is just its message part, so equal output shows the
  // checkpoint fields add nothing to the JSON.
  const message::Message& plain = node;
  auto node_json = message::MarshalJSON(node);
  ASSERT_TRUE(node_json);
  EXPECT_EQ(*node_json, *message::MarshalJSON(plain));
  EXPECT_THAT(*node_json, ::testing::Not(::testing::HasSubstr("semantic")));
}

}  // namespace
}  // namespace zedod::env
