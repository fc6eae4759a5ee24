#include "message/message.h"

#include <unordered_map>
#include <unordered_set>

#include "message/trusted_event.h"

namespace zedod::message {
namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void WriteBlock(json::Writer& w, const ContentBlock& block) {
  w.BeginObject().Key("type").String(BlockType(block));
  std::visit(
      Overloaded{
          [&](const TextBlock& b) {
            w.StringIfNotEmpty("text", b.text)
                .StringIfNotEmpty("reminder_source", b.reminder_source)
                .BoolIfTrue("cache", b.cache);
          },
          [&](const ToolUseBlock& b) {
            w.StringIfNotEmpty("id", b.id).StringIfNotEmpty("name", b.name).Key("input");
            if (b.input.empty()) {
              w.Raw("{}");
            } else {
              w.Raw(b.input.text);
            }
            w.StringIfNotEmpty("signature", b.signature);
          },
          [&](const ToolResultBlock& b) {
            w.StringIfNotEmpty("tool_use_id", b.tool_use_id)
                .StringIfNotEmpty("content", b.content)
                .BoolIfTrue("is_error", b.is_error);
          },
          [&](const ThinkingBlock& b) {
            w.StringIfNotEmpty("thinking", b.thinking).StringIfNotEmpty("signature", b.signature);
          },
          [&](const RedactedThinkingBlock& b) { w.StringIfNotEmpty("data", b.data); },
          [&](const ImageBlock& b) {
            w.StringIfNotEmpty("data", b.data).StringIfNotEmpty("media_type", b.media_type);
          },
          [&](const CommandBlock& b) { w.StringIfNotEmpty("name", b.name); },
      },
      block);
  w.EndObject();
}

void WriteUsage(json::Writer& w, const TokenUsage& u) {
  w.BeginObject()
      .Key("input_tokens")
      .Int(u.input_tokens)
      .Key("output_tokens")
      .Int(u.output_tokens)
      .IntIfNotZero("cache_read_input_tokens", u.cache_read_input_tokens)
      .IntIfNotZero("cache_creation_input_tokens", u.cache_creation_input_tokens)
      .EndObject();
}

void WriteMeta(json::Writer& w, const MessageMeta& m) {
  w.BeginObject()
      .StringIfNotEmpty("kind", m.kind)
      .IntIfNotZero("turn_id", m.turn_id)
      .StringIfNotEmpty("provider", m.provider)
      .StringIfNotEmpty("model", m.model);
  if (!m.trusted_user_events.empty()) {
    w.Key("trusted_user_events").BeginArray();
    for (const auto& e : m.trusted_user_events) WriteJSON(w, e);
    w.EndArray();
  }
  w.EndObject();
}

// Reading ----------------------------------------------------------------

Status ExpectKind(const json::Json* v, std::string_view key, bool object) {
  if (v == nullptr || v->is_null()) return base::Ok();
  if (object ? v->is_object() : v->is_array()) return base::Ok();
  return Fail(base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}",
                           v->is_string() ? "string" : v->type_name(), key,
                           object ? "object" : "array"));
}

Result<TokenUsage> ReadUsage(const json::Json& v) {
  TokenUsage u;
  auto st = json::RecordReader(v)
                .Int("input_tokens", u.input_tokens)
                .Int("output_tokens", u.output_tokens)
                .Int("cache_read_input_tokens", u.cache_read_input_tokens)
                .Int("cache_creation_input_tokens", u.cache_creation_input_tokens)
                .Done();
  if (!st) return Fail(st.error());
  return u;
}

Result<MessageMeta> ReadMeta(const json::Json& v) {
  MessageMeta m;
  auto st = json::RecordReader(v)
                .Str("kind", m.kind)
                .Int("turn_id", m.turn_id)
                .Str("provider", m.provider)
                .Str("model", m.model)
                .Done();
  if (!st) return Fail(st.error());
  const json::Json* events = json::Field(v, "trusted_user_events");
  if (auto s = ExpectKind(events, "trusted_user_events", false); !s) return Fail(s.error());
  if (events == nullptr || events->is_null()) return m;
  for (const auto& ev : *events) {
    if (auto s = ExpectKind(&ev, "trusted_user_events", true); !s) return Fail(s.error());
    TrustedUserEvent e;
    st = json::RecordReader(ev)
             .Str("kind", e.kind)
             .Str("tool_use_id", e.tool_use_id)
             .Str("plan_path", e.plan_path)
             .Str("text", e.text)
             .Done();
    if (!st) return Fail(st.error());
    const json::Json* answers = json::Field(ev, "question_answers");
    if (auto s = ExpectKind(answers, "question_answers", false); !s) return Fail(s.error());
    if (answers != nullptr && !answers->is_null()) {
      for (const auto& a : *answers) {
        if (auto s = ExpectKind(&a, "question_answers", true); !s) return Fail(s.error());
        TrustedUserQuestionAnswer qa;
        st = json::RecordReader(a)
                 .Str("question", qa.question)
                 .Str("answer", qa.answer)
                 .Str("notes", qa.notes)
                 .Done();
        if (!st) return Fail(st.error());
        e.question_answers.push_back(std::move(qa));
      }
    }
    m.trusted_user_events.push_back(std::move(e));
  }
  return m;
}

// The raw text of the member `key` of an object as written, chosen as
// json::Field chooses: the (last) exact match, else the first that matches
// ignoring case.
std::optional<std::string_view> RawMember(
    const std::vector<std::pair<std::string, std::string_view>>& members, std::string_view key) {
  std::optional<std::string_view> exact, folded;
  for (const auto& [k, value] : members) {
    if (k == key) {
      exact = value;
    } else if (!folded && json::EqualFoldKey(k, key)) {
      folded = value;
    }
  }
  return exact ? exact : folded;
}

// The raw text of each block record's "input" member, as written, by block
// index; only computed for messages that hold tool-use blocks.
Result<std::vector<std::optional<std::string_view>>> RawInputs(std::string_view text,
                                                               std::size_t blocks) {
  std::vector<std::optional<std::string_view>> inputs(blocks);
  auto members = json::ObjectMembers(text);
  if (!members) return Fail(members.error());
  auto content = RawMember(*members, "content");
  if (!content) return inputs;
  auto elements = json::ArrayElements(*content);
  if (!elements) return inputs;
  for (std::size_t i = 0; i < elements->size() && i < blocks; ++i) {
    if (auto block = json::ObjectMembers((*elements)[i])) inputs[i] = RawMember(*block, "input");
  }
  return inputs;
}

Result<ContentBlock> ReadBlock(const json::Json& v, std::optional<std::string_view> raw_input) {
  std::string type;
  if (auto s = json::ReadString(v, "type", type); !s) return Fail(s.error());
  json::RecordReader r(v);
  ContentBlock block;
  if (type == "text") {
    TextBlock b;
    r.Str("text", b.text).Str("reminder_source", b.reminder_source).Bool("cache", b.cache);
    block = std::move(b);
  } else if (type == "image") {
    ImageBlock b;
    r.Str("media_type", b.media_type).Str("data", b.data);
    block = std::move(b);
  } else if (type == "command") {
    CommandBlock b;
    r.Str("name", b.name);
    block = std::move(b);
  } else if (type == "thinking") {
    ThinkingBlock b;
    r.Str("thinking", b.thinking).Str("signature", b.signature);
    block = std::move(b);
  } else if (type == "tool_use") {
    ToolUseBlock b;
    r.Str("id", b.id).Str("name", b.name).Str("signature", b.signature);
    if (raw_input && *raw_input != "null") b.input.text = std::string(*raw_input);
    block = std::move(b);
  } else if (type == "tool_result") {
    ToolResultBlock b;
    r.Str("tool_use_id", b.tool_use_id).Str("content", b.content).Bool("is_error", b.is_error);
    block = std::move(b);
  } else if (type == "redacted_thinking") {
    RedactedThinkingBlock b;
    r.Str("data", b.data);
    block = std::move(b);
  } else {
    return Fail(base::Errorf("unknown content block type: {}", type));
  }
  if (auto s = r.Done(); !s) return Fail(s.error());
  return block;
}

}  // namespace

std::string_view BlockType(const ContentBlock& block) {
  static constexpr std::string_view kTypes[] = {
      "text", "tool_use", "tool_result", "thinking", "redacted_thinking", "image", "command"};
  return kTypes[block.index()];
}

void WriteJSON(json::Writer& w, const Message& m) {
  w.BeginObject().Key("role").String(m.role).Key("content").BeginArray();
  for (const auto& block : m.content) WriteBlock(w, block);
  w.EndArray();
  if (m.usage) WriteUsage(w.Key("usage"), *m.usage);
  if (m.meta) WriteMeta(w.Key("meta"), *m.meta);
  w.Key("uuid").String(m.uuid).Key("parent_uuid").String(m.parent_uuid).EndObject();
}

Result<std::string> MarshalJSON(const Message& message) {
  json::Writer w;
  WriteJSON(w, message);
  return std::move(w).Finish();
}

Result<Message> UnmarshalJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  const json::Json& v = *parsed;
  if (!v.is_object()) {
    return Fail(base::Errorf("json: cannot unmarshal {} into a message", v.type_name()));
  }
  Message m;
  auto st = json::RecordReader(v)
                .Str("role", m.role)
                .Str("uuid", m.uuid)
                .Str("parent_uuid", m.parent_uuid)
                .Done();
  if (!st) return Fail(st.error());
  for (auto [key, object] : {std::pair{"usage", true}, {"meta", true}, {"content", false}}) {
    if (auto s = ExpectKind(json::Field(v, key), key, object); !s) return Fail(s.error());
  }
  if (const json::Json* u = json::Field(v, "usage"); u != nullptr && !u->is_null()) {
    auto usage = ReadUsage(*u);
    if (!usage) return Fail(usage.error());
    m.usage = *usage;
  }
  if (const json::Json* meta = json::Field(v, "meta"); meta != nullptr && !meta->is_null()) {
    auto read = ReadMeta(*meta);
    if (!read) return Fail(read.error());
    m.meta = std::move(*read);
  }
  const json::Json* content = json::Field(v, "content");
  if (content == nullptr || content->is_null()) return m;

  bool has_tool_use = false;
  for (const auto& b : *content) {
    if (auto s = ExpectKind(&b, "content", true); !s) return Fail(s.error());
    const json::Json* type = json::Field(b, "type");
    has_tool_use = has_tool_use || (type != nullptr && *type == "tool_use");
  }
  std::vector<std::optional<std::string_view>> raw_inputs(content->size());
  if (has_tool_use) {
    auto inputs = RawInputs(text, content->size());
    if (!inputs) return Fail(inputs.error());
    raw_inputs = std::move(*inputs);
  }
  m.content.reserve(content->size());
  for (std::size_t i = 0; i < content->size(); ++i) {
    auto block = ReadBlock((*content)[i], raw_inputs[i]);
    if (!block) return Fail(block.error());
    m.content.push_back(std::move(*block));
  }
  return m;
}

std::vector<Message> ResolveActiveChain(const std::vector<Message>& messages) {
  if (messages.empty()) return messages;
  std::unordered_map<std::string_view, std::size_t> by_uuid;
  by_uuid.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) by_uuid[messages[i].uuid] = i;

  std::vector<std::size_t> chain{messages.size() - 1};
  std::unordered_set<std::size_t> seen{chain.back()};
  for (;;) {
    const Message& current = messages[chain.back()];
    if (current.parent_uuid.empty()) break;
    auto it = by_uuid.find(current.parent_uuid);
    if (it == by_uuid.end() || !seen.insert(it->second).second) break;  // dangling, or a cycle
    chain.push_back(it->second);
  }
  std::vector<Message> out;
  out.reserve(chain.size());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out.push_back(messages[*it]);
  return out;
}

}  // namespace zedod::message
