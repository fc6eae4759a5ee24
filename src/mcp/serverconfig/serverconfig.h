// The MCP server entry: the one form a server is configured in, wherever it
// is written (a project's MCP files, the settings' "mcpServers", a plugin's
// MCP file, the `mcp add` subcommand), the file form that holds entries, and
// the classification of an entry by transport.
//
// Read by cli/mcpio (project files, settings, connection configs) and the
// plugin loader. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zedod::mcp::serverconfig {

struct OAuthConfig {
  std::string client_id;                 // "clientId"
  int64_t callback_port = 0;             // "callbackPort"; 0: the default
  std::string auth_server_metadata_url;  // "authServerMetadataUrl"
  friend bool operator==(const OAuthConfig&, const OAuthConfig&) = default;
};

struct MCPServerEntry {
  std::string type;  // "stdio", "http", "sse" or empty; compared exactly
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string headers_helper;  // "headersHelper"
  std::string auth;            // carried, no behaviour depends on it
  std::optional<OAuthConfig> oauth;
  int64_t timeout = 0;  // milliseconds; 0: the defaults
  // Not serialised: set by the plugin integration and by the settings merge.
  std::string plugin_source;
  std::string scope;  // "user" for a server taken from the settings
  // Where the entry was read: the project file's path, or the settings
  // source the caller named. Kept for the trust check; not serialised.
  std::string origin;
  friend bool operator==(const MCPServerEntry&, const MCPServerEntry&) = default;
};

using ServerMap = std::map<std::string, MCPServerEntry>;

// {"mcpServers": {name: entry}}; `servers` absent when the value was null.
struct MCPConfig {
  std::optional<ServerMap> servers;
};

// Reads one entry as a JSON decoder reads a record: keys matched exactly,
// then ignoring case; unknown keys ignored; a value of the wrong type fails
// naming the field.
base::Result<MCPServerEntry> ReadEntry(const base::json::Json& value);
base::Result<MCPServerEntry> ParseEntry(std::string_view text);

// The entry's JSON: keys in declared order, empty values left out.
void WriteJSON(base::json::Writer& w, const MCPServerEntry& entry);

struct ParsedFile {
  std::optional<ServerMap> servers;  // absent: the file named none
  bool flat = false;                 // written as {name: entry} without "mcpServers"
};

// One file's bytes: the wrapped form, the flat form, or (valid JSON in
// neither form) no servers. Not JSON, or not an object, fails with the
// decoder's error; a flat entry that does not decode fails with
// "flat-form entry \"<name>\": <cause>".
base::Result<ParsedFile> ParseConfig(std::string_view bytes);

bool IsStdio(const MCPServerEntry& entry);
bool IsHTTP(const MCPServerEntry& entry);
bool IsSSE(const MCPServerEntry& entry);

}  // namespace zedod::mcp::serverconfig
