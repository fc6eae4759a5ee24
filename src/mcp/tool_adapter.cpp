#include "mcp/tool_adapter.h"

#include <map>

#include "base/crypto.h"

namespace zedod::mcp {
namespace json = base::json;

namespace {

bool NameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The length of the UTF-8 sequence starting at s[i], 1 for a byte that does
// not begin a valid one.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
  if (lead >= 0xF5 || n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

constexpr std::string_view kObjectSchema = R"({"type":"object"})";

}  // namespace

std::string NormalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (NameChar(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    i += c < 0x80 ? 1 : SequenceLength(name, i);
  }
  return out;
}

std::string BuildToolName(std::string_view server, std::string_view tool) {
  return "mcp__" + NormalizeName(server) + "__" + NormalizeName(tool);
}

namespace {

bool NeedsNoNormalising(const ToolKey& key) {
  return NormalizeName(key.server) == key.server && NormalizeName(key.tool) == key.tool;
}

std::string Digest(const ToolKey& key, std::size_t digits) {
  std::string raw(key.server);
  raw.push_back('\0');
  raw.append(key.tool);
  return base::Sha256Hex(raw).substr(0, digits);
}

}  // namespace

std::vector<std::string> AssignToolNames(std::span<const ToolKey> tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  std::map<std::string, std::vector<std::size_t>, std::less<>> holders;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    names.push_back(BuildToolName(tools[i].server, tools[i].tool));
    holders[names.back()].push_back(i);
  }
  // Which tools keep their plain name: one that fits and is alone with it,
  // or the one of a shared name that needed no normalising.
  std::vector<bool> plain(tools.size(), false);
  for (const auto& [name, who] : holders) {
    if (name.size() > kMaxToolNameLength) continue;
    if (who.size() == 1) {
      plain[who.front()] = true;
      continue;
    }
    for (std::size_t i : who) {
      if (NeedsNoNormalising(tools[i])) {
        plain[i] = true;
        break;  // a server that lists one tool twice keeps the name once
      }
    }
  }
  std::map<std::string, std::size_t, std::less<>> taken;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (plain[i]) taken.emplace(names[i], i);
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (plain[i]) continue;
    // The cut keeps the front, so the server's part stays whole unless it
    // alone is too long. Eight digits make a clash as good as impossible;
    // should one happen all the same, more digits settle it, and the
    // position in the set settles a tool listed twice.
    const std::string_view full = names[i];
    std::string name;
    for (std::size_t digits = 8;; digits *= 2) {
      std::string digest = digits <= 32 ? Digest(tools[i], digits)
                                        : Digest(tools[i], 16) + std::to_string(i);
      name = std::string(full.substr(0, std::min(full.size(),
                                                 kMaxToolNameLength - digest.size() - 1)));
      name += "_" + digest;
      if (taken.emplace(name, i).second) break;
    }
    names[i] = std::move(name);
  }
  return names;
}

MCPTool::MCPTool(std::string_view server, const platform::mcp::ToolInfo& info,
                 std::shared_ptr<platform::mcp::Session> session)
    : MCPTool(BuildToolName(server, info.name), server, info, std::move(session)) {}

MCPTool::MCPTool(std::string name, std::string_view server, const platform::mcp::ToolInfo& info,
                 std::shared_ptr<platform::mcp::Session> session)
    : session_(std::move(session)),
      raw_name_(info.name),
      rule_name_(BuildToolName(server, info.name)) {
  def_.name = std::move(name);
  def_.description = info.description;
  // The model needs an object schema; anything else (absent, a scalar, not
  // writable) is sent as the empty object schema.
  auto schema = info.input_schema.is_object()
                    ? json::Write(info.input_schema)
                    : base::Result<std::string>(base::Fail(base::Error("")));
  def_.input_schema.text = schema ? *schema : std::string(kObjectSchema);
  def_.supports_parallel = false;
}

base::Result<tool::ToolResult> MCPTool::Execute(const base::Context& ctx, std::string_view input) {
  json::Json args;  // null: no arguments
  if (!input.empty()) {
    auto parsed = json::Parse(input);
    if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid MCP tool input"));
    if (!parsed->is_object()) {
      return base::Fail(base::Wrap(
          base::Errorf("cannot unmarshal {} into a map of arguments", parsed->type_name()),
          "invalid MCP tool input"));
    }
    args = std::move(*parsed);
  }
  auto result = session_->CallTool(ctx, raw_name_, args);
  if (!result) return base::Fail(base::Wrap(result.error(), "MCP tool call failed"));
  return ConvertResult(*result);
}

base::Result<tool::PermissionRequest> MCPTool::PermissionRequest(std::string_view input) const {
  return tool::NewPassthroughPermissionRequest(rule_name_, input);
}

tool::ToolResult ConvertResult(const platform::mcp::CallToolResult& result) {
  tool::ToolResult out;
  if (result.content.empty()) {
    out.content.push_back(message::ToolResultBlock{.content = "(empty result)", .is_error = false});
    return out;
  }
  out.content.reserve(result.content.size());
  for (const platform::mcp::Content& item : result.content) {
    if (item.type == "image") {
      out.content.push_back(
          message::ImageBlock{.media_type = item.mime_type, .data = base::Base64Encode(item.data)});
    } else if (item.type == "text") {
      out.content.push_back(
          message::ToolResultBlock{.content = item.text, .is_error = result.is_error});
    } else {
      auto text = json::Write(item.raw);
      out.content.push_back(message::ToolResultBlock{.content = text ? *text : std::string(),
                                                     .is_error = result.is_error});
    }
  }
  return out;
}

}  // namespace zedod::mcp
