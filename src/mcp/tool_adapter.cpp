#include "mcp/tool_adapter.h"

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

MCPTool::MCPTool(std::string_view server, const platform::mcp::ToolInfo& info,
                 std::shared_ptr<platform::mcp::Session> session)
    : session_(std::move(session)), raw_name_(info.name) {
  def_.name = BuildToolName(server, info.name);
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
