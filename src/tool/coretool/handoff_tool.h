// The Summarize tool: the model writes a structured summary of the work so
// far and the agent continues from it instead of the whole conversation. The
// tool only checks the summary and hands it to a callback; the agent rebuilds
// the conversation once every call of the current reply has run.
//
// Registered by the agent for every agent it builds through its constructor.
// Calls run one at a time; the callback is called on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kHandoffToolName = "Summarize";

class HandoffTool final : public tool::Tool, public tool::PermissionedTool {
 public:
  // `on_handoff` receives each accepted summary; it must be given.
  explicit HandoffTool(std::function<void(std::string_view)> on_handoff)
      : on_handoff_(std::move(on_handoff)) {}

  tool::Definition Definition() const override;
  // Never fails: bad input and an empty summary are results flagged as errors.
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The pass-through request without the summary itself.
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;

 private:
  std::function<void(std::string_view)> on_handoff_;
};

}  // namespace zedod::tool::coretool
