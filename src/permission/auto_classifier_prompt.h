// The text the auto-mode classifier (auto_classifier.h) sends to its model:
// the system prompt, with the user's auto-mode lists put in place of the
// defaults; the instruction prefix, the user's instruction files as the agent
// last saw them plus later AGENTS.md changes; and the transcript, what the user
// said and approved, the agent's earlier actions and the action being judged.
//
// The classifier builds the system prompt once at construction and the prefix
// and transcript once per classification. Everything here is a pure function
// of its arguments: no files, no state; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "message/message.h"
#include "permission/permission.h"
#include "permission/settings.h"

namespace zedod::permission {

// The prompt library's classifier system prompt with each list of `settings`
// that is present put between its markers ("Allow" into the ALLOW exceptions,
// soft_deny then deny into the BLOCK rules, "environment" into Environment);
// absent lists, and all of them when `settings` is null, keep the defaults.
// The markers themselves never reach the model.
std::string BuildAutoModeSystemPrompt(const AutoModeSettings* settings);

// No message when the conversation carries no instruction reminder; otherwise
// one user message with one cache-marked text block holding the prefix.
std::vector<message::Message> BuildAutoClassifierPrefixMessages(
    std::span<const message::Message> messages);

// The transcript as text blocks: "<transcript>\n", one line per user text,
// trusted user answer and earlier tool use that has a classifier view, the
// judged action's line (cache-marked; none for a blank string input), and
// "</transcript>\n". `tools` may be null. Every message is walked; nothing is
// shortened. `jsonl` picks JSON-object lines over "User: ..." text lines.
std::vector<message::ContentBlock> BuildAutoClassifierTranscriptBlocks(
    std::span<const message::Message> messages, std::string_view tool_name,
    const base::json::Json& input, const AutoClassifierTools* tools, bool jsonl);

// ---- Steps, exposed for their tests ----

// Each entry trimmed, blank ones dropped, "- " before each, joined by "\n".
std::string FormatPromptBulletList(std::span<const std::string> entries);

// `prompt` with the text between "<tag>" and "</tag>" (markers included)
// replaced; an empty replacement that is not `present` keeps the default text
// between the markers (without them). Unchanged when a marker is missing or
// the closing one comes first.
std::string ReplaceTaggedPromptContent(std::string_view prompt, std::string_view tag,
                                       std::string_view replacement, bool present);

// The latest instruction reminder ("memory" with a "# agentMD" section, or
// "ziruva_md") rendered, followed by the AGENTS.md changes seen after it; ""
// when there is none.
std::string BuildAutoClassifierInstructionPrefix(std::span<const message::Message> messages);

// The change reminder cut down to its sections about AGENTS.md and
// AGENTS.local.md files, after its heading; "" when none is left.
std::string ExtractAutoClassifierAgentsUpdateDiff(std::string_view text);

// The user's own words in a trusted event, one text per line to write.
std::vector<std::string> FormatTrustedUserEvent(const message::TrustedUserEvent& event);

// The classifier view of an earlier tool use; nothing when the tool is
// unknown, has no view, or its view is null or a blank string.
std::optional<base::json::Json> EncodeHistoricToolUse(std::string_view tool_name,
                                                      std::string_view raw_input,
                                                      const AutoClassifierTools* tools);

// One transcript line, ending in "\n". Text form: "User: <text>" and
// "<tool> <value>", a string value as it is unless it holds a line break or an
// angle bracket (then as a JSON string, so it cannot close the transcript or
// start a line of its own), any other value as compact JSON. JSON-lines form:
// {"user":<text>} and {"<tool>":<value>}.
std::string FormatTranscriptUserLine(std::string_view text, bool jsonl);
std::string FormatTranscriptToolLine(std::string_view tool_name, const base::json::Json& value,
                                     bool jsonl);

}  // namespace zedod::permission
