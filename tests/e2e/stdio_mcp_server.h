// A stdio MCP server for the end-to-end tests, as a node script: it answers
// "initialize" with its name, "tools/list" with the given tools, and runs
// the given JavaScript statement for "tools/call" (it sets `result`, or ends
// the process); anything else gets an empty result.
//
// Header-only; called on the test's thread.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace zedod::e2e {

// Writes the script to `path` and returns the path. `tools_js` is a
// JavaScript array of tool objects; `call_js` a statement that may set
// `result` from the request `m`.
inline std::string WriteStdioMcpServer(const std::string& path, std::string_view name,
                                       std::string_view tools_js,
                                       std::string_view call_js = "") {
  std::ofstream(path) << R"JS(
const rl = require('readline').createInterface({input: process.stdin});
rl.on('line', (line) => {
  let m; try { m = JSON.parse(line); } catch (e) { return; }
  if (m.id === undefined) return;
  let result = {};
  if (m.method === 'initialize') {
    result = {protocolVersion: (m.params && m.params.protocolVersion) || '2025-03-26',
              capabilities: {tools: {}}, serverInfo: {name: ')JS"
                      << name << R"JS(', version: '1'}};
  } else if (m.method === 'tools/list') {
    result = {tools: )JS" << tools_js << R"JS(};
  } else if (m.method === 'tools/call') {
    )JS" << call_js << R"JS(
  }
  process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
});
)JS";
  return path;
}

}  // namespace zedod::e2e
