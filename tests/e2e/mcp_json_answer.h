// A remote MCP server's answers over streamable HTTP in plain JSON, for the
// loopback test servers that stand in front of it (their own authorisation
// decides first): 405 for anything but POST, 202 for a notification, and
// for a request its JSON-RPC answer: "initialize" names the server `name`,
// "tools/list" offers one tool "lookup", anything else gets an empty result.
// Header-only; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fakegateway/fake_gateway.h"

namespace zedod::e2e {

inline fakegateway::Response McpJsonAnswer(const fakegateway::RecordedRequest& r,
                                           std::string_view name) {
  using fakegateway::Response;
  if (r.method != "POST") return Response::Error(405, "no");
  const nlohmann::json m = nlohmann::json::parse(r.body, nullptr, false);
  if (!m.is_object() || !m.contains("id")) return Response{.status = 202};
  nlohmann::json result = nlohmann::json::object();
  const std::string method = m.value("method", "");
  if (method == "initialize") {
    result = {{"protocolVersion", m["params"].value("protocolVersion", "2025-03-26")},
              {"capabilities", {{"tools", nlohmann::json::object()}}},
              {"serverInfo", {{"name", std::string(name)}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    result = {{"tools",
               {{{"name", "lookup"},
                 {"description", "looks up"},
                 {"inputSchema", {{"type", "object"}}}}}}};
  }
  return Response::Json(
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump());
}

}  // namespace zedod::e2e
