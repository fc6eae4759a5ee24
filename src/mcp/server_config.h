// One connectable MCP server: what the configuration builder (cli/mcpio)
// makes of a server entry and the connection manager connects. A plain
// value; the transport inside may be shared by copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mcp/transport.h"

namespace zedod::mcp {

struct ServerConfig {
  std::string name;                                     // the key of the server entry
  std::shared_ptr<platform::mcp::Transport> transport;  // ready to connect
  int64_t timeout_ms = 0;                               // the entry's timeout; 0 when unset
  std::string fingerprint;  // 64 hex digits of the connection-relevant configuration
  bool project = false;     // read from the project's own files: needs the project's trust
};

// The server statuses the manager reports.
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusNeedsAuth = "needs_auth";
inline constexpr std::string_view kStatusDisabled = "disabled";

// The implementation this client announces to every server.
inline constexpr std::string_view kClientName = "zedod-agent-sdk";
inline constexpr std::string_view kClientVersion = "1.0.0";

}  // namespace zedod::mcp
