// Conversation: the agent's messages, each held once. Two views read them:
// the working list (what the next model call is sent: after a compaction,
// the compacted conversation and what followed it) and the history (every
// message and compaction node of the session in log order, for rewind and
// checkpoints). Most of the history is the tail of the working list, so the
// history refers to those messages where they lie instead of keeping copies:
// a resumed or long session costs its size once, not twice. Messages that
// left the working list (a compaction or rewind replaced it) stay in a share
// of the list they were in; compaction nodes and history loaded from the log
// up to its last compaction are kept as nodes of their own.
//
// Owned by the agent; every call is made under the agent's message lock
// (not thread-safe on its own). The working list hands out shares that
// other threads may read while the agent appends (see message::MessageList).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "env/env.h"
#include "message/message.h"
#include "message/message_list.h"

namespace zedod::agent {

class Conversation {
 public:
  // One node of the history as its readers see it.
  struct Node {
    const message::Message& message;
    std::string_view parent_uuid;        // its parent in the history
    const env::HistoryNode* checkpoint;  // set for a compaction node
  };

  const message::MessageList& Working() const { return working_; }

  // Adds a message to both views. Its history parent is the history's head;
  // `advance` makes it the head (a message the log refused does not become
  // the head).
  void Append(message::Message m, bool advance);
  // Adds a compaction node to the history (its parent the head, and it
  // becomes the head); the working list is left as it is.
  void AddCheckpoint(env::HistoryNode node);
  // Replaces the working list; the history keeps what it had.
  void SetWorking(message::MessageList list);
  // Replaces the history with nodes read from the log followed by the
  // working list's last `shared_tail` messages. Nodes at the end that are
  // also the working list's tail, message for message, are kept only there.
  void SetHistory(std::vector<env::HistoryNode> nodes, std::size_t shared_tail = 0);
  void ClearHistory();
  void Clear();

  std::size_t HistorySize() const;
  bool HistoryEmpty() const { return HistorySize() == 0; }
  const std::string& HistoryHead() const { return head_; }
  // Keeps the first `n` nodes of the history; the head becomes the last.
  void TruncateHistory(std::size_t n);

  // Calls f(index, node) for each node in order while f returns true.
  template <class F>
  void ForEachNode(F&& f) const;

 private:
  // Messages list[from, from + count) of a list, as history nodes; `parents`
  // holds (index, parent) for the nodes whose history parent is not their
  // own parent_uuid, in ascending order.
  struct Range {
    message::MessageList list;
    std::size_t from = 0;
    std::size_t count = 0;
    std::vector<std::pair<std::size_t, std::string>> parents;
  };
  using Segment = std::variant<env::HistoryNode, Range>;

  // Moves the live range into the frozen segments (a share of the working
  // list, no copy) and starts an empty one at the working list's end.
  void FreezeLive();
  template <class F>
  static bool VisitRange(const Range& r, const message::MessageList& list, std::size_t& index,
                         F& f);

  message::MessageList working_;
  std::vector<Segment> frozen_;  // the history before the live range
  Range live_;                   // the working list's tail that is history too
  std::string head_;
};

template <class F>
bool Conversation::VisitRange(const Range& r, const message::MessageList& list,
                              std::size_t& index, F& f) {
  auto parent = r.parents.begin();
  for (std::size_t i = r.from; i < r.from + r.count; ++i) {
    const message::Message& m = list[i];
    std::string_view parent_uuid = m.parent_uuid;
    while (parent != r.parents.end() && parent->first < i) ++parent;
    if (parent != r.parents.end() && parent->first == i) parent_uuid = parent->second;
    if (!f(index++, Node{m, parent_uuid, nullptr})) return false;
  }
  return true;
}

template <class F>
void Conversation::ForEachNode(F&& f) const {
  std::size_t index = 0;
  for (const Segment& s : frozen_) {
    if (const auto* node = std::get_if<env::HistoryNode>(&s)) {
      if (!f(index++, Node{*node, node->parent_uuid, node->IsCheckpoint() ? node : nullptr})) {
        return;
      }
    } else {
      const Range& r = std::get<Range>(s);
      if (!VisitRange(r, r.list, index, f)) return;
    }
  }
  VisitRange(live_, working_, index, f);
}

}  // namespace zedod::agent
