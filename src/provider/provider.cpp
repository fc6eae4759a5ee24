/*
 * Builds the starting parameters of the side features' calls, and new event streams. The public
 * functions differ only in the labels and limit they pass to Preset; model, messages and tools
 * stay empty for the caller to fill in.
 */
#include "provider/provider.h"

namespace zedod::provider {
namespace {

// A limit of 0 leaves max_tokens at its ChatParams default. The phase is "side" even for calls in
// the background lane, so lane and phase must not be taken for the same label.
ChatParams Preset(std::string_view lane, std::string_view site, int max_tokens = 0) {
  ChatParams p;
  p.call_lane = lane;
  p.call_site = site;
  p.execution_phase = kPhaseSide;
  p.max_tokens = max_tokens;
  return p;
}

}  // namespace

EventStream NewEventStream() {
  return std::make_shared<base::Channel<StreamEvent>>(kEventStreamCapacity);
}

ChatParams SessionRenameParams() { return Preset(kLaneBackground, kSiteSessionRename, 100); }
ChatParams PermissionAutoParams() { return Preset(kLaneSide, kSitePermissionAuto); }
ChatParams BtwParams() { return Preset(kLaneSide, kSiteBtw); }
ChatParams SuggestionParams() { return Preset(kLaneBackground, kSiteSuggestion); }
ChatParams CompactionSummaryParams() { return Preset(kLaneSide, kSiteCompactionSummary); }
ChatParams PresenceIntentParams() { return Preset(kLaneBackground, kSitePresenceIntent, 256); }
ChatParams MemoryExtractionParams() { return Preset(kLaneBackground, kSiteMemoryExtraction); }
ChatParams MemoryCrossReviewParams() {
  return Preset(kLaneBackground, kSiteMemoryCrossReview, 2048);
}
ChatParams MemoryReviewParams() { return Preset(kLaneBackground, kSiteMemoryReview, 4096); }
ChatParams MemoryReviewMergeParams() {
  return Preset(kLaneBackground, kSiteMemoryReviewMerge, 4096);
}

}  // namespace zedod::provider
