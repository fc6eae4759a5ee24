/*
 * Builds the JSON body of a Gemini request from the provider's chat parameters. BuildGeminiRequest
 * first converts the messages to contents and joins the system texts, then writes contents, system
 * instruction, tools and generation settings in that order through one writer, leaving out
 * optional members that have no value. Tool schemas are stripped of unsupported keywords on the
 * way. A tool result whose call cannot be found ends the build before anything is written.
 */
#include "cli/llm/gemini_request.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <variant>

#include "base/strconv.h"
#include "cli/llm/schema_memo.h"
#include "message/utils.h"

namespace zedod::cli::llm {
namespace {

namespace json = base::json;

// Merges several lambdas into one callable by inheriting from each and exposing all their call
// operators, so std::visit picks the lambda by block type. A block type that no lambda accepts
// does not compile, so a new kind has to be dealt with at the visit.
template <class... Fs>
struct PartVisitor : Fs... {
  using Fs::operator()...;
};
// Lets the template arguments be deduced from the braces, since the types of lambdas cannot be
// written out.
template <class... Fs>
PartVisitor(Fs...) -> PartVisitor<Fs...>;

// Because "$ref" goes as well as the definitions it points to, references are not expanded:
// {"$ref":"#/$defs/A"} becomes {}. The size is spelled out and has to follow the list: an extra
// entry does not compile, and a missing one leaves an empty name that would match an empty key.
constexpr std::array<std::string_view, 24> kUnsupportedSchemaKeys = {
    "$schema",
    "$id",
    "$ref",
    "$defs",
    "definitions",
    "additionalProperties",
    "unevaluatedProperties",
    "patternProperties",
    "propertyNames",
    "dependentRequired",
    "dependentSchemas",
    "if",
    "then",
    "else",
    "not",
    "const",
    "exclusiveMinimum",
    "exclusiveMaximum",
    "contentEncoding",
    "contentMediaType",
    "readOnly",
    "writeOnly",
    "examples",
    "deprecated",
};

bool Unsupported(std::string_view key) {
  return std::find(kUnsupportedSchemaKeys.begin(), kUnsupportedSchemaKeys.end(), key) !=
         kUnsupportedSchemaKeys.end();
}

// The function response {"error": content} or {"result": content}.
std::string FunctionResponse(const message::ToolResultBlock& b) {
  std::string out = b.is_error ? R"({"error":)" : R"({"result":)";
  // The output is quoted as one string even if it is JSON itself, so the object is well formed
  // whatever a tool returns.
  json::AppendQuoted(out, b.content);
  out.push_back('}');
  return out;
}

}  // namespace

void WriteJSON(json::Writer& w, const GeminiPart& part) {
  w.BeginObject();
  w.StringIfNotEmpty("text", part.text);
  w.BoolIfTrue("thought", part.thought);
  w.StringIfNotEmpty("thoughtSignature", part.thought_signature);
  if (part.inline_data) {
    w.Key("inlineData").BeginObject();
    w.Key("mimeType").String(part.inline_data->mime_type);
    w.Key("data").String(part.inline_data->data);
    w.EndObject();
  }
  if (part.function_call) {
    w.Key("functionCall").BeginObject();
    w.Key("name").String(part.function_call->name);
    // Raw text goes out as it stands, so args must already be JSON, as must the response below.
    // The conversion sees to empty input by storing {} and builds the response with
    // FunctionResponse.
    if (!part.function_call->args.empty()) w.Key("args").Raw(part.function_call->args);
    w.EndObject();
  }
  if (part.function_response) {
    w.Key("functionResponse").BeginObject();
    w.Key("name").String(part.function_response->name);
    w.Key("response").Raw(part.function_response->response);
    w.EndObject();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const GeminiContent& content) {
  w.BeginObject();
  // The system instruction is written through here without a role, and the member is then left
  // out.
  w.StringIfNotEmpty("role", content.role);
  w.Key("parts").BeginArray();
  for (const GeminiPart& p : content.parts) WriteJSON(w, p);
  w.EndArray();
  w.EndObject();
}

base::Result<std::vector<GeminiContent>> ConvertMessagesToGeminiContents(
    const std::vector<message::Message>& messages) {
  // A function response needs the function's name, but a tool result knows only the id of its
  // call. So the names are gathered from the assistant messages in a pass of their own before the
  // conversion. If an id repeats, the last name wins.
  std::map<std::string, std::string, std::less<>> tool_names;
  for (const message::Message& m : messages) {
    if (m.role != message::kRoleAssistant) continue;
    for (const message::ContentBlock& block : m.content) {
      if (const auto* use = std::get_if<message::ToolUseBlock>(&block)) {
        tool_names.insert_or_assign(use->id, use->name);
      }
    }
  }

  std::vector<GeminiContent> contents;
  for (const message::Message& m : messages) {
    // Just two roles come out: whatever is not the assistant becomes "user", including messages
    // that carry tool results.
    GeminiContent content{.role = m.role == message::kRoleAssistant ? "model" : "user"};
    for (const message::ContentBlock& block : m.content) {
      // A return inside a lambda leaves only the lambda, so the failure travels out through this
      // variable and is checked after the visit.
      std::optional<base::Error> err;
      std::visit(
          PartVisitor{
              [&](const message::TextBlock& b) {
                if (!b.text.empty()) content.parts.push_back({.text = b.text});
              },
              [&](const message::ImageBlock& b) {
                content.parts.push_back({.inline_data = GeminiInlineData{b.media_type, b.data}});
              },
              [&](const message::ToolUseBlock& b) {
                content.parts.push_back({.thought_signature = b.signature,
                                         .function_call = GeminiFunctionCall{
                                             b.name, b.input.empty() ? "{}" : b.input.text}});
              },
              [&](const message::ToolResultBlock& b) {
                auto name = tool_names.find(b.tool_use_id);
                if (name == tool_names.end()) {
                  err = base::Errorf(
                      "gemini: ToolResultBlock references unknown ToolUseID {} (no prior "
                      "assistant tool_use)",
                      base::Quote(b.tool_use_id));
                  return;
                }
                content.parts.push_back({.function_response = GeminiFunctionResponse{
                                             name->second, FunctionResponse(b)}});
              },
              [&](const message::ThinkingBlock& b) {
                // A block with a signature but no text is still sent: its part then holds only
                // thought and thoughtSignature, as WriteJSON omits the empty text.
                if (b.thinking.empty() && b.signature.empty()) return;
                content.parts.push_back(
                    {.text = b.thinking, .thought = true, .thought_signature = b.signature});
              },
              [](const message::RedactedThinkingBlock&) {},
              [](const message::CommandBlock&) {},
          },
          block);
      if (err) return base::Fail(*err);
    }
    // A message whose blocks were all skipped, for example one holding only commands or empty
    // texts, gives no content at all instead of one with an empty parts array.
    if (!content.parts.empty()) contents.push_back(std::move(content));
  }
  return contents;
}

// An empty effort means that no thinking settings are sent, whereas "off" still asks for the
// lowest level. Names not listed here, "medium" among them, come out as medium.
std::optional<std::string> GeminiThinkingLevel(std::string_view effort) {
  if (effort.empty()) return std::nullopt;
  if (effort == "off" || effort == "minimal") return "minimal";
  if (effort == "low") return "low";
  if (effort == "high" || effort == "xhigh" || effort == "max") return "high";
  return "medium";
}

// Works on a copy and descends through arrays and objects; other values come back unchanged. A key
// is judged by where it stands, since the same word can be a keyword in one place and a name or
// plain data in another.
json::Json StripGeminiUnsupported(const json::Json& schema) {
  if (schema.is_array()) {
    json::Json out = json::Json::array();
    for (const json::Json& e : schema) out.push_back(StripGeminiUnsupported(e));
    return out;
  }
  if (!schema.is_object()) return schema;
  json::Json out = json::Json::object();
  for (const auto& [key, value] : schema.items()) {
    if (Unsupported(key)) continue;
    if (key == "properties" && value.is_object()) {
      // Parameter names, each naming a schema.
      json::Json props = json::Json::object();
      // The names are kept without asking Unsupported: a parameter called "const" survives, while
      // the schema below it is stripped as usual.
      for (const auto& [name, sub] : value.items()) props[name] = StripGeminiUnsupported(sub);
      out[key] = std::move(props);
    } else if (key == "default" || key == "enum") {
      out[key] = value;  // data, not schema
    } else {
      out[key] = StripGeminiUnsupported(value);
    }
  }
  return out;
}

std::string SanitizeGeminiSchema(std::string_view schema) {
  // An empty result makes the caller leave out the parameters member. A schema that does not parse
  // is passed on unchanged and does not stop the request.
  if (schema.empty()) return {};
  auto value = json::Parse(schema);
  if (!value) return std::string(schema);
  auto text = json::Write(StripGeminiUnsupported(*value));
  return text ? *text : std::string(schema);
}

base::Result<std::string> BuildGeminiRequest(const provider::ChatParams& params) {
  // The filter has to come first, because the conversion turns each non-empty thinking block it is
  // given into a thought part.
  auto contents = ConvertMessagesToGeminiContents(
      message::FilterReasoningForProvider(params.messages, "google"));
  if (!contents) return base::Fail(contents.error());

  std::string system;
  for (const provider::SystemBlock& b : params.system) {
    // Skipped before the separator is added, so an empty block leaves no extra blank line.
    if (b.text.empty()) continue;
    if (!system.empty()) system += "\n\n";
    system += b.text;
  }

  json::Writer w;
  w.BeginObject();
  w.Key("contents").BeginArray();
  for (const GeminiContent& c : *contents) WriteJSON(w, c);
  w.EndArray();
  if (!system.empty()) {
    WriteJSON(w.Key("systemInstruction"), GeminiContent{.parts = {GeminiPart{.text = system}}});
  }
  if (!params.tools.empty()) {
    // Pointers avoid copying the definitions and leave the order in params untouched. Sorting by
    // name makes the body independent of the order in which differently named tools were listed;
    // the stable sort keeps equal names in their given order.
    std::vector<const tool::Definition*> sorted;
    for (const tool::Definition& d : params.tools) sorted.push_back(&d);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->name < b->name; });
    // All declarations share a single tool object, so the tools array has exactly one element.
    w.Key("tools").BeginArray().BeginObject().Key("functionDeclarations").BeginArray();
    for (const tool::Definition* d : sorted) {
      w.BeginObject();
      w.Key("name").String(d->name);
      w.StringIfNotEmpty("description", d->description);
      // Static, so it is shared by all calls. The sanitised text depends on the schema text alone,
      // which is what allows a result to be used again in a later request.
      static SchemaMemo<std::string> memo;
      std::string parameters = memo.Get(d->input_schema.text, SanitizeGeminiSchema);
      if (!parameters.empty()) w.Key("parameters").Raw(parameters);
      w.EndObject();
    }
    w.EndArray().EndObject().EndArray();
  }
  std::optional<std::string> level = GeminiThinkingLevel(params.thinking_effort);
  // Repeats the conditions of the members below so that no empty object is written; a new setting
  // has to be added in both places. A temperature of 0 is sent, because its presence counts, while
  // a max_tokens of 0 or less means no limit is given.
  if (params.temperature || params.max_tokens > 0 || !params.stop_sequences.empty() || level) {
    w.Key("generationConfig").BeginObject();
    if (params.max_tokens > 0) w.Key("maxOutputTokens").Int(params.max_tokens);
    if (params.temperature) w.Key("temperature").Double(*params.temperature);
    if (!params.stop_sequences.empty()) {
      w.Key("stopSequences").BeginArray();
      for (const std::string& s : params.stop_sequences) w.String(s);
      w.EndArray();
    }
    if (level) {
      w.Key("thinkingConfig").BeginObject();
      w.Key("thinkingLevel").String(*level);
      w.Key("includeThoughts").Bool(true);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace zedod::cli::llm
