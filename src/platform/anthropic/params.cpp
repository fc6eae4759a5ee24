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

void WriteItem(MessagesWriter& out, const ToolResultItem& item) {
  std::visit(
      Overload{[&](const TextParam& t) { out.Text(t.text, t.cache_control); },
               [&](const ImageParam& i) { out.Image(i.media_type, i.data, i.cache_control); }},
      item);
}

void WriteBlock(MessagesWriter& out, const ContentBlockParam& block) {
  std::visit(
      Overload{
          [&](const TextParam& b) { out.Text(b.text, b.cache_control); },
          [&](const ImageParam& b) { out.Image(b.media_type, b.data, b.cache_control); },
          [&](const ToolUseParam& b) { out.ToolUse(b.id, b.name, b.input, b.cache_control); },
          [&](const ToolResultParam& b) {
            out.BeginToolResult(b.tool_use_id, b.is_error);
            for (const ToolResultItem& item : b.content) WriteItem(out, item);
            out.EndToolResult(b.cache_control);
          },
          [&](const ThinkingParam& b) { out.Thinking(b.thinking, b.signature); },
          [&](const RedactedThinkingParam& b) { out.RedactedThinking(b.data); },
      },
      block);
}

// The bytes of text in the messages and room for the members around each
// block, for sizing the body.
std::size_t TextSize(const std::vector<MessageParam>& messages) {
  std::size_t n = 0;
  auto item = Overload{[](const TextParam& t) { return t.text.size(); },
                       [](const ImageParam& i) { return i.media_type.size() + i.data.size(); }};
  for (const MessageParam& m : messages) {
    n += 32 + 64 * m.content.size();
    for (const ContentBlockParam& block : m.content) {
      n += std::visit(
          Overload{
              [&](const TextParam& b) { return item(b); },
              [&](const ImageParam& b) { return item(b); },
              [](const ToolUseParam& b) { return b.id.size() + b.name.size() + b.input.size(); },
              [&](const ToolResultParam& b) {
                std::size_t r = b.tool_use_id.size();
                for (const ToolResultItem& i : b.content) r += std::visit(item, i);
                return r;
              },
              [](const ThinkingParam& b) { return b.thinking.size() + b.signature.size(); },
              [](const RedactedThinkingParam& b) { return b.data.size(); }},
          block);
    }
  }
  return n;
}

// Room for the body: the text, half as much again for escapes (<, > and &
// take six bytes each) and the members around each message. Pages of it that
// are never written are never made resident.
std::size_t BodyEstimate(const MessageNewParams& p) {
  std::size_t text = p.messages_size_hint + TextSize(p.messages) + p.model.size();
  for (const TextParam& s : p.system) text += s.text.size();
  for (const ToolParam& t : p.tools) {
    text += t.name.size() + t.description.size() + 64;
    if (t.input_schema.properties) text += t.input_schema.properties->size();
    if (t.input_schema.required) {
      for (const std::string& r : *t.input_schema.required) text += r.size() + 3;
    }
  }
  return text + text / 2 + 4096;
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

void MessagesWriter::BeginMessage(std::string_view role) {
  w_.BeginObject().Key("role").String(role).Key("content").BeginArray();
}

void MessagesWriter::EndMessage() { w_.EndArray().EndObject(); }

void MessagesWriter::Text(std::string_view text, bool cache_control) {
  w_.BeginObject().Key("type").String("text").Key("text").String(text);
  CacheMark(w_, cache_control);
  w_.EndObject();
}

void MessagesWriter::Image(std::string_view media_type, std::string_view data, bool cache_control) {
  w_.BeginObject().Key("type").String("image").Key("source").BeginObject();
  w_.Key("type").String("base64").Key("media_type").String(media_type);
  w_.Key("data").String(data).EndObject();
  CacheMark(w_, cache_control);
  w_.EndObject();
}

void MessagesWriter::ToolUse(std::string_view id, std::string_view name, std::string_view input,
                             bool cache_control) {
  w_.BeginObject().Key("type").String("tool_use").Key("id").String(id);
  w_.Key("name").String(name).Key("input").Raw(input);
  CacheMark(w_, cache_control);
  w_.EndObject();
}

void MessagesWriter::BeginToolResult(std::string_view tool_use_id, bool is_error) {
  w_.BeginObject().Key("type").String("tool_result");
  w_.Key("tool_use_id").String(tool_use_id).Key("is_error").Bool(is_error);
  w_.Key("content").BeginArray();
}

void MessagesWriter::EndToolResult(bool cache_control) {
  w_.EndArray();
  CacheMark(w_, cache_control);
  w_.EndObject();
}

void MessagesWriter::Thinking(std::string_view thinking, std::string_view signature) {
  w_.BeginObject().Key("type").String("thinking");
  w_.Key("thinking").String(thinking).Key("signature").String(signature);
  w_.EndObject();
}

void MessagesWriter::RedactedThinking(std::string_view data) {
  w_.BeginObject().Key("type").String("redacted_thinking");
  w_.Key("data").String(data).EndObject();
}

base::Result<std::string> EncodeMessageNewParams(const MessageNewParams& p, bool stream) {
  Writer w;
  w.Reserve(BodyEstimate(p));
  w.BeginObject();
  w.Key("model").String(p.model).Key("max_tokens").Int(p.max_tokens);
  w.Key("messages").BeginArray();
  MessagesWriter out(w);
  if (p.write_messages) {
    p.write_messages(out);
  } else {
    for (const MessageParam& m : p.messages) {
      out.BeginMessage(m.role);
      for (const ContentBlockParam& b : m.content) WriteBlock(out, b);
      out.EndMessage();
    }
  }
  w.EndArray();
  if (!p.system.empty()) {
    w.Key("system").BeginArray();
    for (const TextParam& s : p.system) out.Text(s.text, s.cache_control);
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
