// Large tool results moved into files: a single result of 50,000 bytes or
// more is saved as soon as it is produced, and before each model call a user
// message whose tool results add up to more than 200,000 bytes has its
// largest results saved until it fits. The model gets a short preview with
// the file's path in their place.
//
// Per-result persistence runs on the thread of each tool call and shares no
// state; a budget pass runs on the turn's thread and holds the state's lock.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "message/message.h"

namespace zedod::agent {

inline constexpr std::size_t kPersistThreshold = 50'000;
inline constexpr std::size_t kMessageBudget = 200'000;
inline constexpr std::size_t kPersistPreviewBytes = 2'000;

// Which results of the conversation stay as they are and which were replaced.
// Ids only ever join either set.
class ContentReplacementState {
 public:
  std::mutex mu;  // held for a whole budget pass; guards frozen and replaced
  std::set<std::string, std::less<>> frozen;
  std::map<std::string, std::string, std::less<>> replaced;
};

// "%.1fMB", "%dB" or "%.1fKB".
std::string HumanBytes(int64_t n);
// The content up to its last line feed within the first 2,000 bytes (or
// exactly 2,000 bytes when that part holds none, or only one at its start).
std::string PreviewForPersist(std::string_view content);
std::string BuildPersistedOutputContent(int64_t full_size, std::string_view path,
                                        std::string_view preview);
// True when a block is neither a tool result nor blank text.
bool HasNonToolResultBlock(const std::vector<message::ContentBlock>& blocks);
bool ShouldPersistToolResult(std::string_view tool_name, std::string_view content,
                             bool has_other_blocks, std::size_t threshold);
// The persisted-output text when the result was saved; else `content` itself.
std::string MaybePersistLargeToolResult(env::ToolResultStore* store, std::string_view session_id,
                                        std::string_view tool_use_id, std::string_view tool_name,
                                        bool has_other_blocks, std::string content);
// One budget pass over the conversation; the flag says whether anything was
// replaced, and only then is the conversation (with the replacements)
// returned: otherwise the vector is empty and nothing was copied.
std::pair<std::vector<message::Message>, bool> EnforceToolResultBudget(
    const std::vector<message::Message>& messages, ContentReplacementState& state,
    env::ToolResultStore* store, std::string_view session_id);

}  // namespace zedod::agent
