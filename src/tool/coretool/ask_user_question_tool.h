// The AskUserQuestion tool: puts one to four multiple-choice questions to the
// user in the middle of a turn and returns the answers to the model. The tool
// checks the questions, takes the answer recorded for this call (placed in
// the context by the agent when it resumes a paused call) or asks the host's
// question handler, and formats it; what the user answered or noted is also
// recorded as a trusted user event.
//
// Registered by the agent when the host gives it a question handler. Calls
// run one at a time; Execute blocks the calling thread inside the handler
// until the user answers from the interface's own thread or the context ends.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/message.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kAskUserQuestionToolName = "AskUserQuestion";

struct AskUserOption {
  std::string label;
  std::string description;
  friend bool operator==(const AskUserOption&, const AskUserOption&) = default;
};

struct AskUserQuestion {
  std::string question;
  std::string header;
  std::vector<AskUserOption> options;
  bool multi_select = false;
  friend bool operator==(const AskUserQuestion&, const AskUserQuestion&) = default;
};

// The user's answer; every map is keyed by the exact question text. The JSON
// form of a recorded answer is {"skipped"?,"answers"?,"notes"?}: images are
// never part of it.
struct AskUserResponse {
  bool skipped = false;
  std::map<std::string, std::string> answers;
  std::map<std::string, std::string> notes;
  std::map<std::string, std::vector<message::ContentBlock>> images;
};

// Writes and reads the JSON form (used for answers recorded by the agent).
std::string MarshalAskUserResponse(const AskUserResponse& response);
base::Result<AskUserResponse> UnmarshalAskUserResponse(std::string_view text);

// Shows the questions. Implemented by the user interface: it blocks until the
// user answers, skips or `ctx` ends (then returning the context's error).
class UserQuestionHandler {
 public:
  virtual ~UserQuestionHandler() = default;
  virtual base::Result<AskUserResponse> Ask(const base::Context& ctx,
                                            const std::vector<AskUserQuestion>& questions) = 0;
};

class AskUserQuestionTool final : public tool::Tool,
                                  public tool::UserInputTool,
                                  public tool::AutoClassifierInputProvider {
 public:
  explicit AskUserQuestionTool(std::shared_ptr<UserQuestionHandler> handler)
      : handler_(std::move(handler)) {}

  tool::Definition Definition() const override;
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // "question".
  tool::InterruptKind InputKind() const override;
  // The trimmed, non-empty question texts joined by " | ".
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<UserQuestionHandler> handler_;
};

}  // namespace zedod::tool::coretool
