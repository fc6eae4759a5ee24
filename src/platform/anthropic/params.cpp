// The request body of the Messages API.
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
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

// A tool_use block. A `stored` input that is not one JSON value goes as {};
// any other such input fails the body.
void WriteToolUse(Writer& w, std::string_view id, std::string_view name, std::string_view input,
                  bool cache_control, bool stored) {
  w.BeginObject().Key("type").String("tool_use").Key("id").String(id);
  w.Key("name").String(name).Key("input");
  if (stored) {
    (void)w.RawOr(input, "{}");
  } else {
    w.Raw(input);
  }
  CacheMark(w, cache_control);
  w.EndObject();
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
  WriteToolUse(w_, id, name, input, cache_control, /*stored=*/false);
}

void MessagesWriter::StoredToolUse(std::string_view id, std::string_view name,
                                   std::string_view input, bool cache_control) {
  WriteToolUse(w_, id, name, input, cache_control, /*stored=*/true);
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

namespace {

// Writes a body in steps: the members before the conversation, one message a
// step, then the rest. A step's text can be taken out as it is written
// (Writer::Take), so that a body is made in pieces without ever being whole.
// With Literals::kCount its string literals are only counted (Writer::counted).
class BodySteps {
 public:
  BodySteps(const MessageNewParams& p, bool stream,
            Writer::Literals literals = Writer::Literals::kWrite)
      : p_(p), stream_(stream), w_(literals), out_(w_) {}

  Writer& writer() { return w_; }
  // Writes the next step; false once every step is written.
  bool Next() {
    const std::size_t count = p_.write_message ? p_.message_count : p_.messages.size();
    if (step_ > count + 1) return false;
    if (step_ == 0) {
      Head();
    } else if (step_ <= count) {
      WriteMessage(step_ - 1);
    } else {
      Tail();
    }
    ++step_;
    return true;
  }

 private:
  void Head() {
    w_.BeginObject();
    w_.Key("model").String(p_.model).Key("max_tokens").Int(p_.max_tokens);
    w_.Key("messages").BeginArray();
  }
  void WriteMessage(std::size_t i) {
    if (p_.write_message) {
      p_.write_message(out_, i);
      return;
    }
    const MessageParam& m = p_.messages[i];
    out_.BeginMessage(m.role);
    for (const ContentBlockParam& b : m.content) WriteBlock(out_, b);
    out_.EndMessage();
  }
  void Tail() {
    w_.EndArray();
    if (!p_.system.empty()) {
      w_.Key("system").BeginArray();
      for (const TextParam& s : p_.system) out_.Text(s.text, s.cache_control);
      w_.EndArray();
    }
    if (!p_.tools.empty()) {
      w_.Key("tools").BeginArray();
      for (const ToolParam& t : p_.tools) WriteTool(w_, t);
      w_.EndArray();
    }
    if (p_.temperature) w_.Key("temperature").Double(*p_.temperature);
    if (!p_.stop_sequences.empty()) {
      w_.Key("stop_sequences").BeginArray();
      for (const std::string& s : p_.stop_sequences) w_.String(s);
      w_.EndArray();
    }
    if (!p_.thinking_type.empty()) {
      w_.Key("thinking").BeginObject().Key("type").String(p_.thinking_type).EndObject();
    }
    if (!p_.effort.empty()) {
      w_.Key("output_config").BeginObject().Key("effort").String(p_.effort).EndObject();
    }
    if (stream_) w_.Key("stream").Bool(true);
    w_.EndObject();
  }

  const MessageNewParams& p_;
  const bool stream_;
  Writer w_;
  MessagesWriter out_;
  std::size_t step_ = 0;
};

// What a streamed body is made from, shared by its readers.
struct BodyRecipe {
  MessageNewParams params;
  bool stream = false;
  std::size_t size = 0;
};

// Makes the body one step at a time as it is read; what it holds goes once
// the last byte is read.
class StepReader final : public http::BodyReader {
 public:
  explicit StepReader(std::shared_ptr<const BodyRecipe> recipe)
      : recipe_(std::move(recipe)),
        steps_(std::make_unique<BodySteps>(recipe_->params, recipe_->stream)) {}

  // Fills `buf` as far as the body goes: a step is often a short message, and
  // a short read would make a short send.
  base::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = 0;
    while (n < buf.size()) {
      if (pos_ == piece_.size()) {
        if (steps_ == nullptr) break;
        if (!steps_->Next()) {
          if (!steps_->writer().ok()) return base::Fail(base::Error("body failed to encode"));
          steps_.reset();
          recipe_.reset();
          break;
        }
        steps_->writer().Take(piece_);
        pos_ = 0;
        continue;
      }
      const std::size_t take = std::min(buf.size() - n, piece_.size() - pos_);
      std::memcpy(buf.data() + n, piece_.data() + pos_, take);
      pos_ += take;
      n += take;
    }
    return n;
  }

 private:
  std::shared_ptr<const BodyRecipe> recipe_;
  std::unique_ptr<BodySteps> steps_;
  std::string piece_;
  std::size_t pos_ = 0;
};

class StepSource final : public http::BodySource {
 public:
  explicit StepSource(std::shared_ptr<const BodyRecipe> recipe) : recipe_(std::move(recipe)) {}
  std::size_t size() const override { return recipe_->size; }
  std::unique_ptr<http::BodyReader> Open() const override {
    return std::make_unique<StepReader>(recipe_);
  }

 private:
  std::shared_ptr<const BodyRecipe> recipe_;
};

}  // namespace

base::Result<std::string> EncodeMessageNewParams(const MessageNewParams& p, bool stream) {
  BodySteps steps(p, stream);
  steps.writer().Reserve(BodyEstimate(p));
  while (steps.Next()) {
  }
  return std::move(steps.writer()).Finish();
}

base::Result<http::RequestBody> StreamMessageNewParams(MessageNewParams params, bool stream) {
  auto recipe = std::make_shared<BodyRecipe>();
  recipe->params = std::move(params);
  recipe->stream = stream;
  // Counted once (which also finds a value JSON cannot hold before anything
  // is sent): the string literals, most of the body, are only measured; the
  // rest is written and each piece goes as soon as it is counted.
  BodySteps steps(recipe->params, stream, Writer::Literals::kCount);
  std::string piece;
  while (steps.Next()) {
    steps.writer().Take(piece);
    recipe->size += piece.size();
  }
  recipe->size += steps.writer().counted();
  if (auto done = std::move(steps.writer()).Finish(); !done) return base::Fail(done.error());
  return http::RequestBody(
      std::make_shared<const StepSource>(std::shared_ptr<const BodyRecipe>(std::move(recipe))));
}

}  // namespace zedod::platform::anthropic
