/*
 * Replaces large tool results with a short text that names the file holding the full output.
 * MaybePersistLargeToolResult judges one result by itself and touches no shared state, while
 * EnforceToolResultBudget walks the conversation under the state's lock and passes user messages
 * to EnforceMessageBudget. That function leaves each tool result id it has looked at in frozen or
 * replaced, so a later pass does not judge the same result again. Both paths build their text with
 * PreviewForPersist and BuildPersistedOutputContent, whose opening tag marks a result as already
 * handled.
 */
#include "agent/result_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/text.h"

namespace zedod::agent {

namespace {

constexpr std::string_view kPersistedTag = "<persisted-output>";

// The exemption holds only for the check on a single result. EnforceMessageBudget does not look at
// tool names, so a result of these tools can still be saved when its message is over budget.
bool IsExemptFromPersist(std::string_view name) {
  return name == "Read" || name == "Glob" || name == "Grep" || name == "PDF";
}

// A tool result not judged before: idx is its position in the message's content, size its byte
// count before any replacement.
struct Candidate {
  std::size_t idx;
  std::size_t size;
};

// A message without tool results, or with every one of them frozen, gives false and is spared the
// copy in EnforceMessageBudget.
bool MessageNeedsBudgetWork(const message::Message& m, const ContentReplacementState& state) {
  for (const auto& b : m.content) {
    const auto* r = std::get_if<message::ToolResultBlock>(&b);
    if (r == nullptr) continue;
    if (state.replaced.contains(r->tool_use_id) || !state.frozen.contains(r->tool_use_id)) {
      return true;
    }
  }
  return false;
}

std::pair<message::Message, bool> EnforceMessageBudget(ContentReplacementState& state,
                                                       env::ToolResultStore& store,
                                                       std::string_view session_id,
                                                       const message::Message& m) {
  if (!MessageNeedsBudgetWork(m, state)) return {m, false};
  message::Message out = m;
  std::vector<Candidate> candidates;
  std::size_t total = 0;
  for (std::size_t i = 0; i < out.content.size(); ++i) {
    auto* r = std::get_if<message::ToolResultBlock>(&out.content[i]);
    if (r == nullptr) continue;
    if (auto it = state.replaced.find(r->tool_use_id); it != state.replaced.end()) {
      // The stored text goes in before the sum, so the total counts the short form.
      r->content = it->second;
    } else if (!state.frozen.contains(r->tool_use_id)) {
      // A result that already carries the tag was shortened before; freezing it keeps the preview
      // from being saved as if it were the output.
      if (r->content.find(kPersistedTag) != std::string::npos) {
        state.frozen.insert(r->tool_use_id);
      } else {
        candidates.push_back({i, r->content.size()});
      }
    }
    // Frozen results count too although they cannot be picked, so a message may stay over the
    // budget after all candidates are used.
    total += r->content.size();
  }
  // A candidate that was kept is frozen, which fixes the decision: later passes will not replace
  // it even if the message is over budget then.
  auto freeze_rest = [&](const std::set<std::size_t>& done) {
    for (const auto& c : candidates) {
      if (!done.contains(c.idx)) {
        state.frozen.insert(std::get<message::ToolResultBlock>(out.content[c.idx]).tool_use_id);
      }
    }
  };
  if (total <= kMessageBudget) {
    freeze_rest({});
    return {std::move(out), false};
  }
  // Largest first, so few results are replaced; equal sizes keep their message order. With
  // 120,000, 90,000 and 40,000 bytes the total is 250,000; replacing the first leaves about
  // 132,000 and the loop stops.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
  std::set<std::size_t> replaced_idx;
  for (const auto& c : candidates) {
    if (total <= kMessageBudget) break;
    auto& block = std::get<message::ToolResultBlock>(out.content[c.idx]);
    auto path = store.Persist(session_id, block.tool_use_id, block.content);
    if (!path) continue;  // frozen with the rest below
    std::string text = BuildPersistedOutputContent(static_cast<int64_t>(c.size), *path,
                                                   PreviewForPersist(block.content));
    state.replaced[block.tool_use_id] = text;
    // Subtracting first cannot wrap below zero, because c.size is part of total.
    total = total - c.size + text.size();
    block.content = std::move(text);
    replaced_idx.insert(c.idx);
  }
  freeze_rest(replaced_idx);
  const bool any = !replaced_idx.empty();
  return {std::move(out), any};
}

}  // namespace

// Units are powers of 1,024: 1,023 gives "1023B", 50,000 gives "48.8KB", and one byte short of a
// megabyte still prints as "1024.0KB".
std::string HumanBytes(int64_t n) {
  if (n >= 1024 * 1024) return fmt::format("{:.1f}MB", static_cast<double>(n) / 1024 / 1024);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.1f}KB", static_cast<double>(n) / 1024);
}

std::string PreviewForPersist(std::string_view content) {
  if (content.size() <= kPersistPreviewBytes) return std::string(content);
  std::string_view head = content.substr(0, kPersistPreviewBytes);
  auto nl = head.rfind('\n');
  if (nl == std::string_view::npos || nl == 0) return std::string(head);
  // The line feed itself is kept: with the last one at offset 1,950 the preview is 1,951 bytes
  // long.
  return std::string(head.substr(0, nl + 1));
}

std::string BuildPersistedOutputContent(int64_t full_size, std::string_view path,
                                        std::string_view preview) {
  // This line has to contain kPersistedTag, which the other functions search for to recognise a
  // shortened result.
  std::string out = "<persisted-output>\n";
  out += fmt::format("Output too large ({}). Full output saved to: {}\n\n", HumanBytes(full_size),
                     path);
  out += fmt::format("Preview (first {}):\n", HumanBytes(kPersistPreviewBytes));
  out += preview;
  if (!preview.ends_with('\n')) out += '\n';
  out += "...\n</persisted-output>";
  return out;
}

bool HasNonToolResultBlock(const std::vector<message::ContentBlock>& blocks) {
  for (const auto& b : blocks) {
    if (std::holds_alternative<message::ToolResultBlock>(b)) continue;
    if (const auto* t = std::get_if<message::TextBlock>(&b);
        t != nullptr && base::TrimSpace(t->text).empty()) {
      continue;
    }
    return true;
  }
  return false;
}

bool ShouldPersistToolResult(std::string_view tool_name, std::string_view content,
                             bool has_other_blocks, std::size_t threshold) {
  if (has_other_blocks || IsExemptFromPersist(tool_name)) return false;
  if (content.find(kPersistedTag) != std::string_view::npos) return false;
  // Zero selects the default. The bound is inclusive: 50,000 bytes are saved, 49,999 are not.
  if (threshold == 0) threshold = kPersistThreshold;
  return content.size() >= threshold;
}

std::string MaybePersistLargeToolResult(env::ToolResultStore* store, std::string_view session_id,
                                        std::string_view tool_use_id, std::string_view tool_name,
                                        bool has_other_blocks, std::string content) {
  if (store == nullptr || session_id.empty() || tool_use_id.empty() ||
      !ShouldPersistToolResult(tool_name, content, has_other_blocks, kPersistThreshold)) {
    return content;
  }
  auto path = store->Persist(session_id, tool_use_id, content);
  // A failed save returns the whole content, so no output is lost.
  if (!path) return content;
  return BuildPersistedOutputContent(static_cast<int64_t>(content.size()), *path,
                                     PreviewForPersist(content));
}

std::pair<std::vector<message::Message>, bool> EnforceToolResultBudget(
    const std::vector<message::Message>& messages, ContentReplacementState& state,
    env::ToolResultStore* store, std::string_view session_id) {
  if (store == nullptr) return {{}, false};
  std::lock_guard lock(state.mu);
  // Nothing is copied until the first replacement: most passes change nothing,
  // and the conversation may hold tens of megabytes.
  std::vector<message::Message> out;
  bool any = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const message::Message& m = messages[i];
    if (m.role != message::kRoleUser || !MessageNeedsBudgetWork(m, state)) {
      if (any) out.push_back(m);
      continue;
    }
    auto [next, changed] = EnforceMessageBudget(state, *store, session_id, m);
    // The first change copies the messages before i, and from then on each message is appended, so
    // the result has the input's length and order. A first change at index 3 copies messages 0 to
    // 2.
    if (changed && !any) {
      out.reserve(messages.size());
      out.assign(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(i));
      any = true;
    }
    if (any) out.push_back(std::move(next));
  }
  return {std::move(out), any};
}

}  // namespace zedod::agent
