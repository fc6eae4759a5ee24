// The request body of the Messages API.
#include <string>
#include <variant>

#include "platform/anthropic/anthropic.h"

namespace zedod::platform::anthropic {
namespace {

using base::json::Writer;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void CacheMark(Writer& w, bool cache_control) {
  if (!cache_control) return;
  w.Key("cache_control").BeginObject().Key("type").String("ephemeral").EndObject();
}

void WriteText(Writer& w, const TextParam& b) {
  w.BeginObject().Key("type").String("text").Key("text").String(b.text);
  CacheMark(w, b.cache_control);
  w.EndObject();
}

void WriteImage(Writer& w, const ImageParam& b) {
  w.BeginObject().Key("type").String("image").Key("source").BeginObject();
  w.Key("type").String("base64").Key("media_type").String(b.media_type);
  w.Key("data").String(b.data).EndObject();
  CacheMark(w, b.cache_control);
  w.EndObject();
}

void WriteBlock(Writer& w, const ContentBlockParam& block) {
  std::visit(Overload{
                 [&](const TextParam& b) { WriteText(w, b); },
                 [&](const ImageParam& b) { WriteImage(w, b); },
                 [&](const ToolUseParam& b) {
                   w.BeginObject().Key("type").String("tool_use").Key("id").String(b.id);
                   w.Key("name").String(b.name).Key("input").Raw(b.input);
                   CacheMark(w, b.cache_control);
                   w.EndObject();
                 },
                 [&](const ToolResultParam& b) {
                   w.BeginObject().Key("type").String("tool_result");
                   w.Key("tool_use_id").String(b.tool_use_id).Key("is_error").Bool(b.is_error);
                   w.Key("content").BeginArray();
                   for (const ToolResultItem& item : b.content) {
                     std::visit(Overload{[&](const TextParam& t) { WriteText(w, t); },
                                         [&](const ImageParam& i) { WriteImage(w, i); }},
                                item);
                   }
                   w.EndArray();
                   CacheMark(w, b.cache_control);
                   w.EndObject();
                 },
                 [&](const ThinkingParam& b) {
                   w.BeginObject().Key("type").String("thinking");
                   w.Key("thinking").String(b.thinking).Key("signature").String(b.signature);
                   w.EndObject();
                 },
                 [&](const RedactedThinkingParam& b) {
                   w.BeginObject().Key("type").String("redacted_thinking");
                   w.Key("data").String(b.data).EndObject();
                 },
             },
             block);
}

void WriteTool(Writer& w, const ToolParam& t) {
  w.BeginObject().Key("name").String(t.name).Key("description").String(t.description);
  w.Key("input_schema").BeginObject().Key("type").String("object");
  if (t.input_schema.properties) w.Key("properties").Raw(*t.input_schema.properties);
  if (t.input_schema.required) {
    w.Key("required").BeginArray();
    for (const std::string& r : *t.input_schema.required) w.String(r);
    w.EndArray();
  }
  w.EndObject();
  CacheMark(w, t.cache_control);
  w.EndObject();
}

}  // namespace

bool HasCacheControl(const ContentBlockParam& block) {
  return std::visit(Overload{[](const ThinkingParam&) { return false; },
                             [](const RedactedThinkingParam&) { return false; },
                             [](const auto& b) { return b.cache_control; }},
                    block);
}

bool SetCacheControl(ContentBlockParam& block) {
  return std::visit(
      Overload{[](ThinkingParam&) { return false; }, [](RedactedThinkingParam&) { return false; },
               [](auto& b) { return b.cache_control = true; }},
      block);
}

base::Result<std::string> EncodeMessageNewParams(const MessageNewParams& p, bool stream) {
  Writer w;
  w.BeginObject();
  w.Key("model").String(p.model).Key("max_tokens").Int(p.max_tokens);
  w.Key("messages").BeginArray();
  for (const MessageParam& m : p.messages) {
    w.BeginObject().Key("role").String(m.role).Key("content").BeginArray();
    for (const ContentBlockParam& b : m.content) WriteBlock(w, b);
    w.EndArray().EndObject();
  }
  w.EndArray();
  if (!p.system.empty()) {
    w.Key("system").BeginArray();
    for (const TextParam& s : p.system) WriteText(w, s);
    w.EndArray();
  }
  if (!p.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolParam& t : p.tools) WriteTool(w, t);
    w.EndArray();
  }
  if (p.temperature) w.Key("temperature").Double(*p.temperature);
  if (!p.stop_sequences.empty()) {
    w.Key("stop_sequences").BeginArray();
    for (const std::string& s : p.stop_sequences) w.String(s);
    w.EndArray();
  }
  if (!p.thinking_type.empty()) {
    w.Key("thinking").BeginObject().Key("type").String(p.thinking_type).EndObject();
  }
  if (!p.effort.empty()) {
    w.Key("output_config").BeginObject().Key("effort").String(p.effort).EndObject();
  }
  if (stream) w.Key("stream").Bool(true);
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace zedod::platform::anthropic
