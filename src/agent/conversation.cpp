#include "agent/conversation.h"

#include <algorithm>
#include <iterator>

namespace zedod::agent {

void Conversation::Append(message::Message m, bool advance) {
  // The live range always ends where the working list ends; should anything
  // have changed the list behind its back, what it held is kept as it was.
  if (live_.count > 0 && live_.from + live_.count != working_.size()) FreezeLive();
  if (live_.count == 0) {
    live_.from = working_.size();
    live_.parents.clear();
  }
  const std::size_t at = working_.size();
  if (m.parent_uuid != head_) live_.parents.emplace_back(at, head_);
  if (advance) head_ = m.uuid;
  working_.push_back(std::move(m));
  ++live_.count;
}

void Conversation::AddCheckpoint(env::HistoryNode node) {
  FreezeLive();
  node.parent_uuid = head_;
  head_ = node.uuid;
  frozen_.emplace_back(std::move(node));
}

void Conversation::SetWorking(message::MessageList list) {
  FreezeLive();
  working_ = std::move(list);
  live_.from = working_.size();
}

void Conversation::SetHistory(std::vector<env::HistoryNode> nodes, std::size_t shared_tail) {
  ClearHistory();
  shared_tail = std::min(shared_tail, working_.size());
  if (shared_tail > 0) {
    head_ = working_.back().uuid;
  } else if (!nodes.empty()) {
    head_ = nodes.back().uuid;
  }
  // With no tail named, the longest run of plain messages at the history's
  // end that is also the working list's end, message for message.
  std::size_t n = nodes.size();
  std::size_t w = working_.size() - shared_tail;
  while (shared_tail == 0 && n > 0 && w > 0 && !nodes[n - 1].IsCheckpoint() &&
         static_cast<const message::Message&>(nodes[n - 1]) == working_[w - 1]) {
    --n;
    --w;
  }
  frozen_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) frozen_.emplace_back(std::move(nodes[i]));
  live_.from = w;
  live_.count = working_.size() - w;
}

void Conversation::ClearHistory() {
  frozen_.clear();
  live_ = Range{};
  live_.from = working_.size();
  head_.clear();
}

void Conversation::Clear() {
  working_.clear();
  ClearHistory();
}

std::size_t Conversation::HistorySize() const {
  std::size_t n = live_.count;
  for (const Segment& s : frozen_) {
    n += std::holds_alternative<env::HistoryNode>(s) ? 1 : std::get<Range>(s).count;
  }
  return n;
}

void Conversation::TruncateHistory(std::size_t n) {
  std::size_t seen = 0;
  std::size_t keep_segments = frozen_.size();
  bool cut = false;
  for (std::size_t s = 0; s < frozen_.size(); ++s) {
    const std::size_t size =
        std::holds_alternative<env::HistoryNode>(frozen_[s]) ? 1 : std::get<Range>(frozen_[s]).count;
    if (seen + size <= n) {
      seen += size;
      continue;
    }
    // The cut falls in this segment: a node goes whole, a range keeps its
    // first n - seen messages.
    keep_segments = s;
    if (auto* r = std::get_if<Range>(&frozen_[s]); r != nullptr && n > seen) {
      r->count = n - seen;
      keep_segments = s + 1;
    }
    cut = true;
    break;
  }
  if (cut) {
    frozen_.resize(keep_segments);
    live_.count = 0;
    live_.parents.clear();
  } else if (n - seen < live_.count) {
    live_.count = n - seen;
  }
  if (live_.count == 0) live_.from = working_.size();
  std::erase_if(live_.parents,
                [&](const auto& p) { return p.first >= live_.from + live_.count; });
  for (Segment& s : frozen_) {
    if (auto* r = std::get_if<Range>(&s)) {
      std::erase_if(r->parents, [&](const auto& p) { return p.first >= r->from + r->count; });
    }
  }
  head_.clear();
  ForEachNode([&](std::size_t, const Node& node) {
    head_ = std::string(node.checkpoint ? node.checkpoint->uuid : node.message.uuid);
    return true;
  });
}

void Conversation::FreezeLive() {
  if (live_.count > 0) {
    live_.list = working_;  // a share: the messages stay where they are
    frozen_.emplace_back(std::move(live_));
  }
  live_ = Range{};
  live_.from = working_.size();
}

}  // namespace zedod::agent
