// The request of one Anthropic Messages call, built from the call's
// parameters: the model id (translated in direct mode), system blocks, the
// conversation with tool results folded and ordered as the API wants them,
// the tools, thinking and effort, and the prompt-cache breakpoints.
//
// Pure functions of their arguments and the model table; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"
#include "platform/anthropic/anthropic.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace zedod::cli::llm::ziruva {

// Anthropic's own id of one of our model ids ("anthropic/ziruva-apex-4.8"
// becomes "ziruva-apex-4-8"); any other id unchanged.
std::string DirectModelID(std::string_view model);

// Whether the model table says the model always thinks (the id trimmed;
// unknown ids do not).
bool UsesAlwaysOnThinkingModel(std::string_view model);

// Reasoning of other vendors dropped (and their replies left empty by that),
// then each message's blocks converted: texts (uncached ones in user
// messages) and images that follow a tool result go into that result's
// content; in a user message the tool results are moved before the other
// blocks. Command blocks are not sent. When no text is cached, one automatic
// cache mark goes on the last block of the last message (on its last
// tool-result item when that is a result, none on an empty text item or a
// thinking block).
std::vector<platform::anthropic::MessageParam> ConvertMessages(
    const std::vector<message::Message>& messages);

// The tools sorted by name, each schema reduced to its "properties" and
// "required" (a schema that does not decode becomes the bare object type).
std::vector<platform::anthropic::ToolParam> ConvertTools(
    const std::vector<tool::Definition>& definitions);

// The whole request, the conversation converted as above. Cache marks: each
// cached system block, the last tool, each cached message text, and the
// automatic one.
platform::anthropic::MessageNewParams BuildParams(const provider::ChatParams& params,
                                                  bool direct_api);

// The same request, with the conversation written straight from `params`
// into the body (MessageNewParams::write_message) instead of converted: the
// body is made from it as it is sent. The request holds a share of
// `params.messages` (not a copy) until it is sent and dropped.
platform::anthropic::MessageNewParams BuildBorrowingParams(const provider::ChatParams& params,
                                                           bool direct_api);

}  // namespace zedod::cli::llm::ziruva
