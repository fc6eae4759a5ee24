// The model-call contract: what a call is given (ChatParams), what it answers
// (ChatResponse, or a stream of StreamEvent values), and the interfaces of a
// model client with its optional capabilities.
//
// The model clients of each wire protocol implement LLM and StreamingLLM, and
// usually HeaderSettable and MetricSinkSettable; callers test for the optional
// capabilities with dynamic_cast. The agent, memory review, the permission
// classifier, session naming and presence call them, mostly through the Router
// and the helpers in aggregate.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "message/message.h"
#include "message/message_list.h"
#include "provider/metrics.h"
#include "provider/model_config.h"
#include "tool/tool.h"

namespace zedod::provider {

// Why the model stopped: "end_turn", "max_tokens", "tool_use", or a vendor's
// own value passed through.
using StopReason = std::string;
inline constexpr std::string_view kStopEndTurn = "end_turn";
inline constexpr std::string_view kStopMaxTokens = "max_tokens";
inline constexpr std::string_view kStopToolUse = "tool_use";

// Metric labels of a call; they change nothing in the request.
using LLMCallLane = std::string;
inline constexpr std::string_view kLaneMain = "main";
inline constexpr std::string_view kLaneSubagent = "subagent";
inline constexpr std::string_view kLaneSide = "side";
inline constexpr std::string_view kLaneBackground = "background";

using LLMCallSite = std::string;
inline constexpr std::string_view kSiteAgentLoop = "agent_loop";
inline constexpr std::string_view kSiteSubagentLoop = "subagent_loop";
inline constexpr std::string_view kSiteSessionRename = "session_rename";
inline constexpr std::string_view kSitePermissionAuto = "permission_auto";
inline constexpr std::string_view kSiteBtw = "btw";
inline constexpr std::string_view kSiteSuggestion = "suggestion";
inline constexpr std::string_view kSiteCompactionSummary = "compaction_summary";
inline constexpr std::string_view kSitePresenceIntent = "presence_intent";
inline constexpr std::string_view kSiteMemoryExtraction = "memory_extraction";
inline constexpr std::string_view kSiteMemoryCrossReview = "memory_cross_review";
inline constexpr std::string_view kSiteMemoryReview = "memory_review";
inline constexpr std::string_view kSiteMemoryReviewMerge = "memory_review_merge";

using LLMExecutionPhase = std::string;
inline constexpr std::string_view kPhaseExecute = "execute";
inline constexpr std::string_view kPhasePlan = "plan";
inline constexpr std::string_view kPhaseSide = "side";

struct SystemBlock {
  std::string text;
  // Asks the client to mark the block as a prompt-cache breakpoint where the
  // vendor supports it.
  bool cache = false;
  friend bool operator==(const SystemBlock&, const SystemBlock&) = default;
};

// One model call.
struct ChatParams {
  std::string model;  // "vendor/model"
  std::vector<SystemBlock> system;
  // Shared, not copied: a call holds the history as it stood when the call
  // was made.
  message::MessageList messages;
  std::vector<tool::Definition> tools;
  int max_tokens = 0;
  std::vector<std::string> stop_sequences;
  std::optional<double> temperature;  // absent: the vendor's default
  ThinkingEffort thinking_effort;     // "" or "off": no reasoning asked
  LLMCallLane call_lane;
  LLMCallSite call_site;
  LLMExecutionPhase execution_phase;
};

// Starting points of the side features' calls: only the labels and, where the
// feature has a fixed limit, max_tokens. Copy one, then fill in the rest.
ChatParams SessionRenameParams();      // background, 100 tokens
ChatParams PermissionAutoParams();     // side
ChatParams BtwParams();                // side
ChatParams SuggestionParams();         // background
ChatParams CompactionSummaryParams();  // side
ChatParams PresenceIntentParams();     // background, 256 tokens
ChatParams MemoryExtractionParams();   // background
ChatParams MemoryCrossReviewParams();  // background, 2048 tokens
ChatParams MemoryReviewParams();       // background, 4096 tokens
ChatParams MemoryReviewMergeParams();  // background, 4096 tokens

// One reply: text, thinking and tool-use blocks in reply order.
struct ChatResponse {
  std::vector<message::ContentBlock> content;
  StopReason stop_reason;
  message::TokenUsage usage;
  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

// Stream events, in the order the model produced them.
struct TextDeltaEvent {
  std::string text;
};
struct ThinkingDeltaEvent {
  std::string thinking;
};
// The next piece of the current reasoning block's signature.
struct SignatureDeltaEvent {
  std::string signature;
};
// The current reasoning block has ended.
struct ThinkingBlockBoundaryEvent {};
// A tool call begins; its input follows as ToolInputDeltaEvents.
struct ToolUseStartEvent {
  std::string id;
  std::string name;
  std::string signature;
};
struct ToolInputDeltaEvent {
  std::string partial_json;
};
// The reply is complete.
struct MessageCompleteEvent {
  StopReason stop_reason;
  message::TokenUsage usage;
};
// The stream failed; nothing more follows.
struct ErrorEvent {
  base::Error err;
};

using StreamEvent = std::variant<TextDeltaEvent, ThinkingDeltaEvent, SignatureDeltaEvent,
                                 ThinkingBlockBoundaryEvent, ToolUseStartEvent, ToolInputDeltaEvent,
                                 MessageCompleteEvent, ErrorEvent>;

// A stream is a channel the client's producer fills and then closes; closing
// without an ErrorEvent means success. The producer sends with the call's
// context, so it gives up (and closes) once a reader that stopped early has
// cancelled that context.
using EventStream = std::shared_ptr<base::Channel<StreamEvent>>;

// Room for a burst of events, so that producer and reader do not hand the
// processor back and forth for each small delta.
inline constexpr std::size_t kEventStreamCapacity = 256;

// A new, open stream with kEventStreamCapacity.
EventStream NewEventStream();

// A model client. One client serves any number of calls at once, from any
// threads. A call reads its ChatParams only until it returns; a stream's
// producer keeps copies of whatever it still needs afterwards, so the caller
// may drop or change the params once ChatStream has returned.
class LLM {
 public:
  virtual ~LLM() = default;
  virtual base::Result<ChatResponse> Chat(const base::Context& ctx, const ChatParams& params) = 0;
};

// A model client that can stream its reply. ChatStream fails only when the
// call could not be started; later failures arrive as an ErrorEvent.
class StreamingLLM : public LLM {
 public:
  virtual base::Result<EventStream> ChatStream(const base::Context& ctx,
                                               const ChatParams& params) = 0;
};

// A client that adds the header to every later request.
class HeaderSettable {
 public:
  virtual ~HeaderSettable() = default;
  virtual void SetHeader(std::string_view key, std::string_view value) = 0;
};

// A client that records call metrics.
class MetricSinkSettable {
 public:
  virtual ~MetricSinkSettable() = default;
  virtual void SetMetricSink(std::shared_ptr<MetricSink> sink) = 0;
};

}  // namespace zedod::provider
