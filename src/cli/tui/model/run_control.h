// Run control's plain helpers: the content blocks of a turn (outputs of
// local shell commands and slash commands run since the last prompt, then
// the prompt and its images), the text of a turn's end for the desktop
// notification, and the classification of a failed turn. The Model's own
// run operations (start, finish, fail, cancel) are in run_control.cpp.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/tui/core/state.h"
#include "message/message.h"

namespace zedod::cli::tui::core {

// A local shell command finished since the last prompt.
struct BashResult {
  std::string cmd;
  std::string stdout_text;
  std::string stderr_text;
};

// A slash command that ran since the last prompt without opening a panel.
struct PendingCommand {
  std::string name;    // as typed, such as "/status"
  std::string output;  // what it printed
};

// The blocks of a turn, in order: the caveat (only with shell results), two
// blocks per shell result, one per command, the prompt text, the images.
std::vector<message::ContentBlock> BuildTurnBlocks(const std::vector<BashResult>& bash,
                                                   const std::vector<PendingCommand>& commands,
                                                   std::string_view prompt,
                                                   const std::vector<PendingImage>& images);

// Whether the error says the account has no credits left: HTTP status 402
// anywhere in its chain, "402" as a whole word of its text, or "payment
// required" in any case.
bool IsCreditsError(const std::optional<base::Error>& err);

// The first line, trimmed, cut at a character boundary within 400 bytes and
// then to 100 characters followed by "...".
std::string TruncateForNotification(std::string_view text);
// The truncated text, or "Done"; "[title] " before it when there is a title.
std::string TurnNotificationBody(std::string_view session_title, std::string_view text);

// The first question whose truncated text is not empty, or "Waiting for
// your answer"; the plan's body "Waiting for plan approval". Both with the
// "[title] " prefix when there is a title.
std::string QuestionNotificationBody(std::string_view session_title,
                                     const std::vector<std::string>& questions);
std::string PlanNotificationBody(std::string_view session_title);

// The first non-blank text of the last message when the assistant wrote it.
std::string LastAssistantText(const std::vector<message::Message>& messages);

}  // namespace zedod::cli::tui::core
