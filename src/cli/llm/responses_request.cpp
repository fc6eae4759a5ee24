/*
 * Turns the parameters of a chat call into the JSON text of a request body. BuildResponsesParams
 * drives the work: it flattens the conversation into input items, joins the system blocks into one
 * string, decides on the reasoning options, then writes all of it through one JSON writer,
 * converting the tools on the way. While a message is flattened, its text and image parts gather
 * in a pending list, which is flushed as one message item whenever a block needs an item of its
 * own, so the items keep the order of the blocks. Nothing is kept between calls.
 */
#include "cli/llm/responses_request.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "message/utils.h"
#include "provider/model_config.h"

namespace zedod::cli::llm {
namespace {

namespace json = base::json;

// Joins one lambda per block type into a single overload set for std::visit. A block type that no
// lambda accepts fails to compile, so a new kind of content block must be handled here first.
template <class... Fs>
struct InputVisitor : Fs... {
  using Fs::operator()...;
};
// Lets the braces in the visit call deduce the lambda types, which cannot be spelled out.
template <class... Fs>
InputVisitor(Fs...) -> InputVisitor<Fs...>;

void WriteContent(json::Writer& w, const ResponsesContent& c) {
  w.BeginObject();
  w.Key("type").String(c.type);
  w.StringIfNotEmpty("text", c.text);
  w.StringIfNotEmpty("image_url", c.image_url);
  w.EndObject();
}

// The schema is embedded as raw JSON rather than as a quoted string. A malformed one is not
// noticed here: it comes out as the error of Finish at the end of BuildResponsesParams.
void WriteTool(json::Writer& w, const ResponsesTool& t) {
  w.BeginObject();
  w.Key("type").String("function");
  w.StringIfNotEmpty("name", t.name);
  w.StringIfNotEmpty("description", t.description);
  if (!t.parameters.empty()) w.Key("parameters").Raw(t.parameters.text);
  w.EndObject();
}

// Closes the pending message item when it has parts.
void Flush(std::vector<ResponsesItem>& items, const std::string& role,
           std::vector<ResponsesContent>& parts) {
  // Two calls in a row, or a call that opens a message, would otherwise put an empty message item
  // into the input.
  if (parts.empty()) return;
  items.push_back(ResponsesItem{.type = "message", .role = role, .content = std::move(parts)});
  // A moved-from vector has no guaranteed content, and the caller goes on adding parts to this
  // one.
  parts.clear();
}

}  // namespace

void WriteJSON(json::Writer& w, const ResponsesItem& item) {
  w.BeginObject();
  w.Key("type").String(item.type);
  w.StringIfNotEmpty("role", item.role);
  if (!item.content.empty()) {
    w.Key("content").BeginArray();
    for (const ResponsesContent& c : item.content) WriteContent(w, c);
    w.EndArray();
  }
  // Reasoning items built below set this even when there is no summary text, so they carry
  // "summary":[]; the other kinds leave the key out.
  if (item.summary) {
    w.Key("summary").BeginArray();
    for (const ReasoningSummary& s : *item.summary) {
      w.BeginObject();
      w.Key("type").String(s.type);
      w.StringIfNotEmpty("text", s.text);
      w.EndObject();
    }
    w.EndArray();
  }
  w.StringIfNotEmpty("encrypted_content", item.encrypted_content);
  w.StringIfNotEmpty("call_id", item.call_id);
  w.StringIfNotEmpty("name", item.name);
  w.StringIfNotEmpty("arguments", item.arguments);
  w.StringIfNotEmpty("output", item.output);
  w.EndObject();
}

std::vector<ResponsesItem> ConvertMessagesToResponsesInput(
    const std::vector<message::Message>& messages, std::string_view model) {
  // The provider filter runs first, the model filter on what it leaves. A message whose blocks
  // were all dropped adds no item, because the loop below finds nothing to flush.
  std::vector<message::Message> kept = message::StripReasoningFromOtherModels(
      message::FilterReasoningForProvider(messages, "openai"), model);
  std::vector<ResponsesItem> items;
  for (const message::Message& m : kept) {
    const bool assistant = m.role == message::kRoleAssistant;
    std::vector<ResponsesContent> parts;
    for (const message::ContentBlock& block : m.content) {
      std::visit(
          InputVisitor{
              [&](const message::TextBlock& b) {
                // A message made only of empty texts therefore disappears from the input.
                if (b.text.empty()) return;
                parts.push_back({.type = assistant ? "output_text" : "input_text", .text = b.text});
              },
              [&](const message::ImageBlock& b) {
                // The image travels inline as a data URL: media type "image/png" with data "QUJD"
                // becomes "data:image/png;base64,QUJD".
                parts.push_back({.type = "input_image",
                                 .image_url = "data:" + b.media_type + ";base64," + b.data});
              },
              [&](const message::ToolUseBlock& b) {
                // Text gathered before the call must become its own item first, or it would land
                // after the call. Text that follows starts a new message item with the same role.
                Flush(items, m.role, parts);
                // Empty input is sent as "{}", since WriteJSON leaves out the "arguments" key when
                // the string is empty.
                items.push_back({.type = "function_call",
                                 .call_id = b.id,
                                 .name = b.name,
                                 .arguments = b.input.empty() ? "{}" : b.input.text});
              },
              [&](const message::ToolResultBlock& b) {
                Flush(items, m.role, parts);
                // The item has no error flag, so a failed tool is marked in its text: "boom" is
                // sent as "[error] boom".
                items.push_back({.type = "function_call_output",
                                 .call_id = b.tool_use_id,
                                 .output = b.is_error ? "[error] " + b.content : b.content});
              },
              [&](const message::ThinkingBlock& b) {
                Flush(items, m.role, parts);
                std::vector<ReasoningSummary> summary;
                if (!b.thinking.empty()) summary.push_back({"summary_text", b.thinking});
                items.push_back({.type = "reasoning",
                                 .summary = std::move(summary),
                                 .encrypted_content = b.signature});
              },
              [&](const message::RedactedThinkingBlock& b) {
                Flush(items, m.role, parts);
                items.push_back({.type = "reasoning",
                                 .summary = std::vector<ReasoningSummary>{},
                                 .encrypted_content = b.data});
              },
              [&](const message::CommandBlock&) { Flush(items, m.role, parts); },
          },
          block);
    }
    // Parts that follow the last call, result or reasoning block are still pending here.
    Flush(items, m.role, parts);
  }
  return items;
}

std::vector<ResponsesTool> ConvertToolsToResponses(const std::vector<tool::Definition>& tools) {
  // A copy, because the loop below moves the strings out of each definition.
  std::vector<tool::Definition> sorted = tools;
  // Sorting makes the body independent of the order in which distinct tools were registered; equal
  // names keep their given order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<ResponsesTool> out;
  out.reserve(sorted.size());
  for (tool::Definition& d : sorted) {
    out.push_back({std::move(d.name), std::move(d.description), std::move(d.input_schema)});
  }
  return out;
}

base::Result<std::string> BuildResponsesParams(const provider::ChatParams& params, bool stream) {
  std::vector<ResponsesItem> input = ConvertMessagesToResponsesInput(params.messages, params.model);

  std::string instructions;
  for (const provider::SystemBlock& b : params.system) {
    // Skipped before the separator is added, so "a", "", "b" give "a\n\nb" with a single blank
    // line.
    if (b.text.empty()) continue;
    if (!instructions.empty()) instructions += "\n\n";
    instructions += b.text;
  }

  // Reasoning is left out only when the effort is "off" and the model's table entry lists "off".
  // For a model that does not list it, the request still asks for summaries but names no effort.
  bool reasoning = true;
  const std::string& effort = params.thinking_effort;
  if (effort == provider::kThinkingOff) {
    auto efforts = provider::SupportedThinkingEfforts(params.model);
    if (std::find(efforts.begin(), efforts.end(), provider::kThinkingOff) != efforts.end()) {
      reasoning = false;
    }
  }
  const bool with_effort = !effort.empty() && effort != provider::kThinkingOff;

  json::Writer w;
  w.BeginObject();
  w.Key("model").String(params.model);
  w.StringIfNotEmpty("instructions", instructions);
  w.Key("input").BeginArray();
  for (const ResponsesItem& item : input) WriteJSON(w, item);
  w.EndArray();
  if (!params.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ResponsesTool& t : ConvertToolsToResponses(params.tools)) WriteTool(w, t);
    w.EndArray();
  }
  if (params.max_tokens > 0) w.Key("max_output_tokens").Int(params.max_tokens);
  if (reasoning) {
    w.Key("reasoning").BeginObject();
    if (with_effort) w.Key("effort").String(effort);
    w.Key("summary").String("auto");
    w.EndObject();
  }
  w.Key("store").Bool(false);
  w.Key("stream").Bool(stream);
  if (reasoning) w.Key("include").BeginArray().String("reasoning.encrypted_content").EndArray();
  w.EndObject();
  // Finish is where errors from the raw tool schemas are reported, so the result must be checked
  // before the body is sent.
  return std::move(w).Finish();
}

}  // namespace zedod::cli::llm
