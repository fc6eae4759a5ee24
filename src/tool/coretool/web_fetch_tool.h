// The WebFetch tool: downloads one web page for the model. Plain http is
// upgraded to https; a bot challenge (403 with "Cf-Mitigated: challenge") is
// retried once with a shorter User-Agent; an image comes back as an image
// block; text comes back (HTML as Markdown) cut to 50,000 bytes, with the
// model's prompt echoed under it. No model reads the page here.
//
// Registered by the agent for every agent, over a DefaultWebFetcher. Calls
// may run on several threads at once: the tool holds no state of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "env/env.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kWebFetchToolName = "WebFetch";
// Text past this many bytes is cut.
inline constexpr size_t kWebFetchMaxText = 50000;

class WebFetchTool final : public tool::Tool,
                           public tool::PermissionedTool,
                           public tool::AutoClassifierInputProvider {
 public:
  explicit WebFetchTool(std::shared_ptr<env::WebFetcher> fetcher) : fetcher_(std::move(fetcher)) {}

  tool::Definition Definition() const override;
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // Pass-through, with "domain" (the URL's host without port) when the URL has a host.
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;
  // The URL, or "<url>: <prompt>" when the prompt is not blank.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  std::shared_ptr<env::WebFetcher> fetcher_;
};

// `text` cut to its first kWebFetchMaxText bytes plus a note when longer.
std::string TruncateWebContent(std::string text);

}  // namespace zedod::tool::coretool
