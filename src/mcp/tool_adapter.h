// The MCP tool adapter: every tool of a connected MCP server offered to the
// agent as an ordinary tool named "mcp__<server>__<tool>". Its input goes to
// the server as the call's arguments; the server's content items come back
// as result blocks (text and other kinds as result text, images as image
// blocks).
//
// Made by the connection manager (one adapter per listed tool, afresh on
// each listing) and handed to Agent::SetMCPTools. An adapter holds no
// mutable state: any number of calls, of one adapter or of several adapters
// of one server, may run at once over the one session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/mcp/session.h"
#include "tool/tool.h"

namespace zedod::mcp {

// `name` with every character outside A-Z, a-z, 0-9, "_" and "-" replaced by
// one "_" (one per character, also for one that takes several bytes; an
// invalid UTF-8 byte counts as one character).
std::string NormalizeName(std::string_view name);

// "mcp__" + NormalizeName(server) + "__" + NormalizeName(tool).
std::string BuildToolName(std::string_view server, std::string_view tool);

class MCPTool final : public tool::Tool {
 public:
  MCPTool(std::string_view server, const platform::mcp::ToolInfo& info,
          std::shared_ptr<platform::mcp::Session> session);

  tool::Definition Definition() const override { return def_; }
  // Calls the tool under its listed name. Input that is not a JSON object
  // fails with "invalid MCP tool input: ..." before any call; a failed call
  // with "MCP tool call failed: ...". A result the server flags as an error
  // is a result, not a failure.
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;

 private:
  tool::Definition def_;
  std::shared_ptr<platform::mcp::Session> session_;
  std::string raw_name_;
};

// The content items of a result as result blocks, in order.
tool::ToolResult ConvertResult(const platform::mcp::CallToolResult& result);

}  // namespace zedod::mcp
