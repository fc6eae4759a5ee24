// Recording a model call's request and response on the current span.

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "cli/llm/middleware/trace_capture.h"

namespace zedod::cli::llm::middleware {
namespace {

using base::json::Json;
namespace trace = platform::trace;

// The span to record on, or nullptr when nothing should be recorded.
std::shared_ptr<trace::Span> RecordingSpan(const base::Context& ctx, std::string_view body) {
  // The cheap tests come first, so the span is not looked up when capture is off or the body is
  // empty.
  if (!CaptureEnabled() || body.empty()) return nullptr;
  auto span = trace::SpanFromContext(ctx);
  if (!span || !span->IsRecording()) return nullptr;
  return span;
}

// One name per element of a JSON array of tool records, read by `name_of`;
// nothing when any element does not fit.
template <class NameOf>
std::vector<std::string> ToolNames(std::string_view raw_tools, NameOf name_of) {
  // All or nothing: one element that does not fit empties the whole list, because a partial list
  // would give a wrong tool count.
  auto tools = base::json::Parse(raw_tools);
  if (!tools || !tools->is_array()) return {};
  std::vector<std::string> names;
  for (const Json& tool : *tools) {
    std::optional<std::string> name = name_of(tool);
    if (!name) return {};
    names.push_back(std::move(*name));
  }
  return names;
}

// A record's string field: "" when null or absent, nullopt when of another type.
std::optional<std::string> StringField(const Json& record, std::string_view key) {
  // A null record is treated like one without the field and gives "", so it still counts as a
  // tool. Only a value of the wrong type gives nullopt, which rejects the list.
  if (record.is_null()) return std::string();
  if (!record.is_object()) return std::nullopt;
  const Json* field = base::json::Field(record, key);
  if (field == nullptr || field->is_null()) return std::string();
  if (!field->is_string()) return std::nullopt;
  return field->get<std::string>();
}

}  // namespace

// Lets a caller ask before the response exists, so that it collects parts only when they will be
// recorded.
bool CaptureActive(const base::Context& ctx) {
  return CaptureEnabled() && trace::SpanFromContext(ctx)->IsRecording();
}

// Capture is on unless the variable is exactly "false": unset, empty, "0" and "False" all leave it
// on. The environment is read again on every call.
bool CaptureEnabled() {
  const char* v = std::getenv("ZEDOD_OTEL_CAPTURE_CONTENT");
  return v == nullptr || std::strcmp(v, "false") != 0;
}

void SafeSet(trace::Span& span, std::string_view key, std::string value) {
  span.SetAttributes({trace::String(std::string(key), std::move(value))});
}

std::vector<std::string> ToolNamesByName(std::string_view raw_tools) {
  return ToolNames(raw_tools, [](const Json& tool) { return StringField(tool, "name"); });
}

std::vector<std::string> ToolNamesByFunctionName(std::string_view raw_tools) {
  // Reads records of the form {"function":{"name":"Read"}}. A record without "function" counts as
  // an unnamed tool, while one that is not an object rejects the list.
  return ToolNames(raw_tools, [](const Json& tool) -> std::optional<std::string> {
    if (tool.is_null()) return std::string();
    if (!tool.is_object()) return std::nullopt;
    const Json* function = base::json::Field(tool, "function");
    if (function == nullptr) return std::string();
    return StringField(*function, "name");
  });
}

// The count includes unnamed tools but the joined names leave them out: "Bash", "" and "Read" give
// a count of 3 and "Bash,Read". An empty list sets neither attribute. The extractor is copied into
// the returned function, which can therefore outlive this call.
ToolSummarizer EmitToolSummary(NameExtractor extractor) {
  return [extractor](trace::Span& span, std::string_view raw_tools) {
    std::vector<std::string> names = extractor(raw_tools);
    if (names.empty()) return;
    std::string joined;
    for (const auto& name : names) {
      if (name.empty()) continue;
      if (!joined.empty()) joined += ",";
      joined += name;
    }
    span.SetAttributes({trace::Int("zedod.gen_ai.tool.count", static_cast<int64_t>(names.size())),
                        trace::String("zedod.gen_ai.tool.names", std::move(joined))});
  };
}

const ToolSummarizer& ToolSummaryByFunctionName() {
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const ToolSummarizer summarizer = EmitToolSummary(ToolNamesByFunctionName);
  return summarizer;
}

const ToolSummarizer& ToolSummaryByName() {
  static const ToolSummarizer summarizer = EmitToolSummary(ToolNamesByName);
  return summarizer;
}

// Records the sanitized body first and then splits it into messages, system text, tools and
// remaining parameters. A body that is not a JSON object still leaves the first attribute.
void CaptureRequest(const base::Context& ctx, std::string_view body, const RequestCapture& spec) {
  auto span = RecordingSpan(ctx, body);
  if (!span) return;
  SafeSet(*span, "zedod.gen_ai.wire.request", SanitizeJSONPayload(body));

  auto members = DecodeRawObject(body);
  if (!members) return;

  if (auto it = members->find(spec.messages_key); it != members->end()) {
    SafeSet(*span, "gen_ai.input.messages",
            spec.messages_previewer ? spec.messages_previewer(it->second) : it->second);
  }
  if (auto it = members->find(spec.system_key); it != members->end()) {
    // Without an extractor only a non-empty JSON string is recorded; system text of any other
    // shape is left out.
    if (spec.system_extractor) {
      std::string system = spec.system_extractor(it->second);
      if (!system.empty()) SafeSet(*span, "gen_ai.system_instructions", std::move(system));
    } else if (auto v = base::json::Parse(it->second);
               v && v->is_string() && !v->get<std::string>().empty()) {
      SafeSet(*span, "gen_ai.system_instructions", v->get<std::string>());
    }
  }
  if (auto it = members->find("tools"); it != members->end() && spec.tool_summarizer) {
    spec.tool_summarizer(*span, it->second);
  }

  // Whatever the steps above did not claim ends up here. The values are moved out of the members,
  // so this has to remain the last step that reads them.
  RawObject params;
  for (auto& [key, value] : *members) {
    if (key == spec.messages_key || key == spec.system_key || key == "tools") continue;
    params.emplace(key, std::move(value));
  }
  if (!params.empty()) SafeSet(*span, "gen_ai.request.params", EncodeRawObject(params));
}

void CaptureResponse(const base::Context& ctx, std::string_view body,
                     const ResponsePreviewer& previewer) {
  auto span = RecordingSpan(ctx, body);
  if (!span) return;
  std::string wire = SanitizeJSONPayload(body);
  // A copy, because both attributes are needed and each value is moved into the span. Without a
  // previewer, or when it reports no change, the output equals the sanitized wire text.
  std::string output = wire;
  if (previewer) {
    // The previewer reads the body as passed in, not the sanitized text, so it works on complete
    // values.
    Preview p = previewer(body);
    if (p.changed) output = std::move(p.text);
  }
  SafeSet(*span, "zedod.gen_ai.wire.response", std::move(wire));
  SafeSet(*span, "gen_ai.output.messages", std::move(output));
}

}  // namespace zedod::cli::llm::middleware
