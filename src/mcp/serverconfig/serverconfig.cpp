/*
 * Turns JSON into MCP server entries, writes them back and tells which transport an entry means. A
 * whole file is first recognised as wrapped or flat, then each server in it goes through the same
 * entry reader, with helpers for the string maps and the nested OAuth record. Reading stops at the
 * first value that does not decode and returns its error, so a caller gets either a complete
 * result or none. The functions share no state.
 */
#include "mcp/serverconfig/serverconfig.h"

#include <fmt/format.h>

namespace zedod::mcp::serverconfig {
namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Used only in error texts. The JSON library keeps signed, unsigned and floating numbers as
// separate types, and the default branch gives them one word.
const char* TypeWord(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::string:
      return "string";
    case json::Json::value_t::boolean:
      return "bool";
    case json::Json::value_t::array:
      return "array";
    case json::Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Adds to the map as it goes, so a failure leaves the earlier keys in it; the caller must then
// drop the whole entry, as ReadEntry does.
Status ReadStringMap(const json::Json& v, const std::string& path,
                     std::map<std::string, std::string>& out) {
  if (!v.is_object()) {
    return Fail(
        base::Errorf("json: cannot unmarshal {} into field \"{}\" of type map[string]string",
                     TypeWord(v), path));
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      // The subscript alone creates the key with an empty text, so {"A": null} reads like {"A":
      // ""} and the name is not lost.
      out[it.key()];
      continue;
    }
    if (!it->is_string()) {
      return Fail(base::Errorf("json: cannot unmarshal {} into field \"{}\" of type string",
                               TypeWord(*it), path));
    }
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

Result<OAuthConfig> ReadOAuth(const json::Json& v, const std::string& path) {
  OAuthConfig c;
  Status st = json::RecordReader(v, path)
                  .Str("clientId", c.client_id)
                  .Int("callbackPort", c.callback_port)
                  .Str("authServerMetadataUrl", c.auth_server_metadata_url)
                  .Done();
  if (!st) return Fail(st.error());
  return c;
}

// A flat file: at least one key, and every value an object whose "command",
// "type" and "url" are texts (missing counts as empty), one of them not empty.
bool LooksLikeFlatServerMap(const json::Json& obj) {
  // Without this check the loop would accept an empty object, and {} would count as a flat file
  // instead of one that names no servers.
  if (obj.empty()) return false;
  for (const auto& [name, value] : obj.items()) {
    if (!value.is_object()) return false;
    bool any = false;
    for (std::string_view key : {"command", "type", "url"}) {
      const json::Json* f = json::Field(value, key);
      if (f == nullptr || f->is_null()) continue;
      // A wrong type here means that the file is not flat, which is no error: {"a": {"command":
      // 7}} ends as a file without servers.
      if (!f->is_string()) return false;
      any = any || !f->get<std::string>().empty();
    }
    // One unfit value settles it for the whole file: in {"a": {"command": "x"}, "b": {}} the
    // second has none of the three texts, so neither is read as a server. This keeps unrelated
    // JSON objects from being taken for server lists.
    if (!any) return false;
  }
  return true;
}

}  // namespace

// Keys that are missing leave the defaults of the record. The source, scope and origin fields are
// not read from the JSON; whoever loads the entry sets them.
Result<MCPServerEntry> ReadEntry(const json::Json& value) {
  MCPServerEntry e;
  Status st =
      json::RecordReader(value)
          .Str("type", e.type)
          .Str("command", e.command)
          .StrList("args", e.args)
          .Member("env", [&](const json::Json& v,
                             const std::string& path) { return ReadStringMap(v, path, e.env); })
          .Str("url", e.url)
          .Member("headers",
                  [&](const json::Json& v, const std::string& path) {
                    return ReadStringMap(v, path, e.headers);
                  })
          .Str("headersHelper", e.headers_helper)
          .Str("auth", e.auth)
          .Member("oauth",
                  [&](const json::Json& v, const std::string& path) -> Status {
                    auto o = ReadOAuth(v, path);
                    if (!o) return Fail(o.error());
                    // Assigned only after the nested record has been read completely, so the
                    // optional is either absent or whole.
                    e.oauth = std::move(*o);
                    return {};
                  })
          .Int("timeout", e.timeout)
          .Done();
  if (!st) return Fail(st.error());
  return e;
}

Result<MCPServerEntry> ParseEntry(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  return ReadEntry(*v);
}

// The order of the statements is the order of the keys in the output. What is left out equals the
// default, so reading the text back restores it.
void WriteJSON(json::Writer& w, const MCPServerEntry& e) {
  // Writes into whichever object is open, so the same helper serves the entry and the nested OAuth
  // object.
  auto str = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto map = [&](std::string_view key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    w.Key(key).BeginObject();
    // The map iterates in key order, so equal entries give equal text.
    for (const auto& [k, v] : m) w.Key(k).String(v);
    w.EndObject();
  };
  w.BeginObject();
  str("type", e.type);
  str("command", e.command);
  if (!e.args.empty()) {
    w.Key("args").BeginArray();
    for (const std::string& a : e.args) w.String(a);
    w.EndArray();
  }
  map("env", e.env);
  str("url", e.url);
  map("headers", e.headers);
  str("headersHelper", e.headers_helper);
  str("auth", e.auth);
  // Presence decides, not content: an OAuth record with only defaults is written as an empty
  // object and stays distinct from none.
  if (e.oauth) {
    w.Key("oauth").BeginObject();
    str("clientId", e.oauth->client_id);
    if (e.oauth->callback_port != 0) w.Key("callbackPort").Int(e.oauth->callback_port);
    str("authServerMetadataUrl", e.oauth->auth_server_metadata_url);
    w.EndObject();
  }
  if (e.timeout != 0) w.Key("timeout").Int(e.timeout);
  w.EndObject();
}

Result<ParsedFile> ParseConfig(std::string_view bytes) {
  ParsedFile out;
  // An empty file is no error; it names no servers, as the absent map says.
  if (bytes.empty()) return out;
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(base::Errorf("json: cannot unmarshal {} into a map of servers", TypeWord(*doc)));
  }
  // Once this key exists the file is taken as wrapped, even when its value is null, and the flat
  // form is not tried.
  if (const json::Json* servers = json::Field(*doc, "mcpServers"); servers != nullptr) {
    if (servers->is_null()) return out;
    if (!servers->is_object()) {
      return Fail(base::Errorf(
          "json: cannot unmarshal {} into field \"mcpServers\" of type map[string]MCPServerEntry",
          TypeWord(*servers)));
    }
    // Created before the loop, so an empty "mcpServers" object gives a present but empty map,
    // unlike null, which leaves it absent.
    out.servers.emplace();
    for (const auto& [name, value] : servers->items()) {
      // A null server keeps its name with a default entry, which none of the three transport tests
      // below accepts. In a flat file a null value would instead rule out the flat form.
      if (value.is_null()) {
        (*out.servers)[name] = {};
        continue;
      }
      auto entry = ReadEntry(value);
      if (!entry) return Fail(entry.error());
      (*out.servers)[name] = std::move(*entry);
    }
    return out;
  }
  if (!LooksLikeFlatServerMap(*doc)) return out;
  out.flat = true;
  out.servers.emplace();
  for (const auto& [name, value] : doc->items()) {
    // The flat check looked at three keys only, so this can still fail: {"a": {"command": "x",
    // "args": 7}} passes the check and fails here on "args".
    auto entry = ReadEntry(value);
    if (!entry) {
      std::string quoted;
      // The name may hold quotes or control characters, so it is escaped as JSON before it goes
      // into the message.
      json::AppendQuoted(quoted, name);
      return Fail(base::Wrap(entry.error(), fmt::format("flat-form entry {}", quoted)));
    }
    (*out.servers)[name] = std::move(*entry);
  }
  return out;
}

// A given type decides alone; command and url count only when it is empty. With no type and both
// of them set, this and IsHTTP are both true, so the order in which a caller asks matters.
bool IsStdio(const MCPServerEntry& e) {
  return e.type == "stdio" || (e.type.empty() && !e.command.empty());
}
bool IsHTTP(const MCPServerEntry& e) {
  return e.type == "http" || (e.type.empty() && !e.url.empty());
}
// There is no fallback here: a bare url means HTTP, so an SSE server must state its type.
bool IsSSE(const MCPServerEntry& e) { return e.type == "sse"; }

}  // namespace zedod::mcp::serverconfig
