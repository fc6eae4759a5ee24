// The MCP tool adapter: every tool of a connected MCP server offered to the
// agent as an ordinary tool named "mcp__<server>__<tool>" (shortened and made
// unique where the model's APIs need it: AssignToolNames). Its input goes to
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mcp/session.h"
#include "tool/tool.h"

namespace zedod::mcp {

// `name` with every character outside A-Z, a-z, 0-9, "_" and "-" replaced by
// one "_" (one per character, also for one that takes several bytes; an
// invalid UTF-8 byte counts as one character).
std::string NormalizeName(std::string_view name);

// "mcp__" + NormalizeName(server) + "__" + NormalizeName(tool).
std::string BuildToolName(std::string_view server, std::string_view tool);

// The longest tool name the model APIs accept.
inline constexpr std::size_t kMaxToolNameLength = 64;

// One tool of one server, by the names the server gave.
struct ToolKey {
  std::string_view server;
  std::string_view tool;
};

// The names the model sees for `tools` (every tool of every connected
// server), in the same order: each at most kMaxToolNameLength characters of
// A-Z, a-z, 0-9, "_" and "-", and no two alike. A tool keeps
// BuildToolName's name when that fits and no other tool of the set has it, or
// when the others that share it needed normalising and this one did not.
// Every other tool gets that name cut short, after the server's part where
// the length allows, and "_" with eight hex digits of the SHA-256 of its
// server's and its own raw names: the same set gives the same names on every
// run.
std::vector<std::string> AssignToolNames(std::span<const ToolKey> tools);

// A tool adapter. Its permission request names the tool by BuildToolName,
// whatever name the model calls it by, so rules written for a server or a
// tool hold for a tool whose name had to be shortened.
class MCPTool final : public tool::Tool, public tool::PermissionedTool {
 public:
  // Offered under BuildToolName(server, info.name).
  MCPTool(std::string_view server, const platform::mcp::ToolInfo& info,
          std::shared_ptr<platform::mcp::Session> session);
  // Offered under `name` (from AssignToolNames).
  MCPTool(std::string name, std::string_view server, const platform::mcp::ToolInfo& info,
          std::shared_ptr<platform::mcp::Session> session);

  tool::Definition Definition() const override { return def_; }
  // Calls the tool under its listed name. Input that is not a JSON object
  // fails with "invalid MCP tool input: ..." before any call; a failed call
  // with "MCP tool call failed: ...". A result the server flags as an error
  // is a result, not a failure.
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // A passthrough request under BuildToolName's name.
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;

 private:
  tool::Definition def_;
  std::shared_ptr<platform::mcp::Session> session_;
  std::string raw_name_;
  std::string rule_name_;  // BuildToolName(server, raw_name_)
};

// The content items of a result as result blocks, in order.
tool::ToolResult ConvertResult(const platform::mcp::CallToolResult& result);

}  // namespace zedod::mcp
