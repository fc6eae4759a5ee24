// The WebSearch tool: hands the model's query, with optional allowed and
// blocked domain lists, to the session's searcher and writes the results as a
// numbered Markdown list. Without a searcher it still answers, with a note
// that no search service is configured.
//
// Registered by the agent for every agent. Calls may run on several threads
// at once: the tool holds no state and the searcher must accept that.
#pragma once

#include <memory>
#include <string_view>

#include "env/env.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kWebSearchToolName = "WebSearch";

class WebSearchTool final : public tool::Tool, public tool::AutoClassifierInputProvider {
 public:
  // `searcher` may be null.
  explicit WebSearchTool(std::shared_ptr<env::WebSearcher> searcher)
      : searcher_(std::move(searcher)) {}

  tool::Definition Definition() const override;
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // The query.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::WebSearcher> searcher_;
};

}  // namespace zedod::tool::coretool
