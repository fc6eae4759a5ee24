// Small pure operations on messages: constructors, cleaning a user message
// down to what the user typed, reasoning filters, token estimates and
// tool-call id normalisation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"

namespace zedod::message {

Message NewUserMessage(std::string text);
Message NewUserMessageWithBlocks(std::vector<ContentBlock> blocks);
TextBlock NewReminderBlock(std::string text, std::string source);

// The message as the user typed it: reminder blocks dropped, "<command>…</command>"
// prefixes removed; unchanged when nothing was cleaned or nothing would remain.
Message CleanUserMessage(const Message& message);

// Drops thinking and redacted-thinking blocks of assistant messages that did
// not come from `provider` (messages left empty are dropped).
std::vector<Message> FilterReasoningForProvider(const std::vector<Message>& messages,
                                                std::string_view provider);
// The same, keyed on the model name.
std::vector<Message> StripReasoningFromOtherModels(const std::vector<Message>& messages,
                                                   std::string_view model);
// Drops the reasoning blocks of assistant messages that did come from
// `provider`, keeping emptied messages; an empty provider changes nothing.
std::vector<Message> StripReasoningFromProvider(const std::vector<Message>& messages,
                                                std::string_view provider);

// Token estimates: bytes / 3 per block (images by size, at least 85), at least 1 per message.
int64_t EstimateSingleMessage(const Message& message);
// The last reported usage stands for everything up to its message.
int64_t EstimateMessageTokens(const std::vector<Message>& messages);
// EstimateMessageTokens(FilterReasoningForProvider(messages, provider)),
// without copying the list: for the context estimate asked on every frame.
int64_t EstimateMessageTokensForProvider(const std::vector<Message>& messages,
                                         std::string_view provider);
// Input + output + cache read + cache creation of the last message with usage; 0 if none.
int64_t LastUsageTotalAll(const std::vector<Message>& messages);

// A tool-call id the Anthropic Messages API accepts (letters, digits, "_",
// "-", at most 256 bytes); other ids are sanitised and given "_" and 8 hex
// digits of their SHA-256.
std::string NormalizeToolUseID(std::string_view id);

}  // namespace zedod::message
