#include "agent/conversation.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zedod::agent {
namespace {

message::Message Msg(const std::string& uuid, const std::string& parent) {
  return {.role = "user", .content = {message::TextBlock{"text of " + uuid}}, .uuid = uuid,
          .parent_uuid = parent};
}

// The conversation as two plain lists, each message copied into both: what
// Conversation must read as, whatever it shares.
struct Reference {
  std::vector<message::Message> working;
  std::vector<env::HistoryNode> history;
  std::string head;

  void Append(const message::Message& m, bool advance) {
    working.push_back(m);
    env::HistoryNode node;
    static_cast<message::Message&>(node) = m;
    node.parent_uuid = head;
    if (advance) head = m.uuid;
    history.push_back(std::move(node));
  }
  void AddCheckpoint(env::HistoryNode node) {
    node.parent_uuid = head;
    head = node.uuid;
    history.push_back(std::move(node));
  }
  void TruncateHistory(size_t n) {
    history.resize(std::min(n, history.size()));
    head = history.empty() ? std::string() : history.back().uuid;
  }
};

std::vector<env::HistoryNode> Nodes(const Conversation& c) {
  std::vector<env::HistoryNode> out;
  c.ForEachNode([&](size_t i, const Conversation::Node& node) {
    EXPECT_EQ(i, out.size());
    env::HistoryNode& n = out.emplace_back();
    if (node.checkpoint != nullptr) {
      n = *node.checkpoint;
    } else {
      static_cast<message::Message&>(n) = node.message;
    }
    n.parent_uuid = std::string(node.parent_uuid);
    return true;
  });
  return out;
}

// Every operation the agent makes, in random order against the reference:
// both views read the same after each step.
TEST(ConversationTest, ReadsAsTwoSeparateLists) {
  std::mt19937 rng(7);
  Conversation c;
  Reference ref;
  int next = 0;
  for (int step = 0; step < 3000; ++step) {
    const std::string id = "m" + std::to_string(next++);
    switch (rng() % 16) {
      case 0: {  // compaction: a node, then the compacted list as the working list
        std::vector<message::Message> compacted = {Msg(id + "-summary", "")};
        env::HistoryNode node;
        node.uuid = id;
        node.compacted_messages = compacted;
        node.compaction_kind = "semantic";
        c.AddCheckpoint(node);
        ref.AddCheckpoint(node);
        c.SetWorking(compacted);
        ref.working = compacted;
        break;
      }
      case 1: {  // rewind to a random node
        const size_t n = ref.history.empty() ? 0 : rng() % ref.history.size();
        c.TruncateHistory(n);
        ref.TruncateHistory(n);
        std::vector<message::Message> kept(ref.working.begin(),
                                           ref.working.begin() + static_cast<std::ptrdiff_t>(
                                                                     rng() % (ref.working.size() + 1)));
        c.SetWorking(kept);
        ref.working = kept;
        break;
      }
      case 2: {  // a load: the history read back from the log replaces the memory's
        if (rng() % 4 == 0) {
          c.ClearHistory();
          ref.history.clear();
          ref.head.clear();
        } else if (!ref.history.empty()) {
          c.SetHistory(ref.history);
          ref.head = ref.history.back().uuid;
        }
        break;
      }
      case 3:  // a message the log refused
        c.Append(Msg(id, ref.head), /*advance=*/false);
        ref.Append(Msg(id, ref.head), /*advance=*/false);
        break;
      case 4:  // a message whose logical parent is not the history's head
        c.Append(Msg(id, "elsewhere"), /*advance=*/true);
        ref.Append(Msg(id, "elsewhere"), /*advance=*/true);
        break;
      default: {
        const std::string parent = ref.working.empty() ? "" : ref.working.back().uuid;
        c.Append(Msg(id, parent), /*advance=*/true);
        ref.Append(Msg(id, parent), /*advance=*/true);
        break;
      }
    }
    ASSERT_EQ(c.Working().vec(), ref.working) << "step " << step;
    ASSERT_EQ(Nodes(c), ref.history) << "step " << step;
    ASSERT_EQ(c.HistorySize(), ref.history.size()) << "step " << step;
    ASSERT_EQ(c.HistoryHead(), ref.head) << "step " << step;
  }
}

// The point of it all: a message in both views is one message in memory,
// whether it was appended or loaded with a history up to a compaction.
TEST(ConversationTest, MessagesInBothViewsAreHeldOnce) {
  auto same_objects = [](const Conversation& c, size_t history_from, size_t working_from) {
    std::vector<const message::Message*> seen;
    c.ForEachNode([&](size_t i, const Conversation::Node& node) {
      if (i >= history_from) seen.push_back(&node.message);
      return true;
    });
    ASSERT_EQ(seen.size(), c.Working().size() - working_from);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], &c.Working()[working_from + i]);
  };

  Conversation appended;
  for (int i = 0; i < 50; ++i) appended.Append(Msg("a" + std::to_string(i), ""), true);
  same_objects(appended, 0, 0);

  // A log with a compaction: the messages before it are history only; the
  // compacted list and what follows it is the working list.
  std::vector<env::HistoryNode> log;
  std::vector<message::Message> working = {Msg("summary", "")};
  for (int i = 0; i < 3; ++i) {
    env::HistoryNode& n = log.emplace_back();
    static_cast<message::Message&>(n) = Msg("old" + std::to_string(i), "");
  }
  env::HistoryNode& cp = log.emplace_back();
  cp.uuid = "cp";
  cp.compacted_messages = working;
  for (int i = 0; i < 4; ++i) {
    message::Message m = Msg("new" + std::to_string(i), i == 0 ? "cp" : "");
    working.push_back(m);
    env::HistoryNode& n = log.emplace_back();
    static_cast<message::Message&>(n) = m;
  }
  Conversation loaded;
  loaded.SetWorking(working);
  loaded.SetHistory(log);
  same_objects(loaded, 4, 1);
  EXPECT_EQ(loaded.HistoryHead(), "new3");
  EXPECT_EQ(Nodes(loaded), log);

  // A history that differs from the working list's tail is kept as it is.
  std::vector<env::HistoryNode> other = log;
  other.back().content = {message::TextBlock{"changed since"}};
  loaded.SetHistory(other);
  EXPECT_EQ(Nodes(loaded), other);
  EXPECT_EQ(loaded.Working().vec(), working);
}

}  // namespace
}  // namespace zedod::agent
