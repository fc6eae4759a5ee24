// Reply messages: decoding a reply body, folding stream events into a
// message, and writing the message back as JSON.
#include <string>
#include <utility>

#include "platform/anthropic/anthropic.h"
#include "platform/anthropic/delta.h"

namespace zedod::platform::anthropic {
namespace {

using base::json::Json;

// Missing, null and non-string members all read as "", as does any member of a value that isn't an
// object, so callers needn't check first.
std::string StrOf(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Sets `out` from an integer member; absent or null leaves it.
base::Status ReadCount(const Json& object, std::string_view key, int64_t& out) {
  // Leaving `out` alone lets a later, partial usage update an earlier one: after input 25 and
  // output 1, a usage with only output_tokens 15 gives 25 and 15.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return base::Ok();
  }
  return base::Fail(base::Errorf("usage: {} is not an integer", key));
}

base::Status ReadUsage(const Json& usage, Usage& out) {
  if (usage.is_null()) return base::Ok();
  if (!usage.is_object()) return base::Fail(base::Error("usage is not an object"));
  // Each name is paired with a pointer to its field, so counts are written as they are read. A bad
  // member stops the loop, and those before it have already been set.
  for (auto [key, field] :
       {std::pair{"input_tokens", &out.input_tokens},
        std::pair{"output_tokens", &out.output_tokens},
        std::pair{"cache_read_input_tokens", &out.cache_read_input_tokens},
        std::pair{"cache_creation_input_tokens", &out.cache_creation_input_tokens}}) {
    if (auto st = ReadCount(usage, key, *field); !st) return st;
  }
  return base::Ok();
}

// Used for a whole reply and for the message inside message_start. Text members are read leniently
// through StrOf, but a content or usage of the wrong shape is refused.
base::Result<Message> MessageFromJson(const Json& v) {
  if (!v.is_object()) return base::Fail(base::Error("message is not an object"));
  Message m;
  m.id = StrOf(v, "id");
  m.role = StrOf(v, "role");
  m.model = StrOf(v, "model");
  m.stop_reason = StrOf(v, "stop_reason");
  m.stop_sequence = StrOf(v, "stop_sequence");
  if (auto it = v.find("content"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::Error("message content is not an array"));
    for (const Json& block : *it) {
      if (!block.is_object()) return base::Fail(base::Error("content block is not an object"));
      // The block is kept whole, so kinds and members this code doesn't know survive to
      // EncodeMessage. Only objects get in, which the member lookups and AppendString rely on.
      m.content.push_back(ContentBlock{.raw = block});
    }
  }
  if (auto it = v.find("usage"); it != v.end()) {
    if (auto st = ReadUsage(*it, m.usage); !st) return base::Fail(st.error());
  }
  return m;
}

void AppendString(Json& block, const char* key, std::string_view piece) {
  // Indexing adds a null member when the key is absent; the next line turns that, or any other
  // non-string, into an empty string to append to.
  Json& field = block[key];
  if (!field.is_string()) field = std::string();
  field.get_ref<std::string&>().append(piece);
}

// The pointer leads into message.content, so it holds only until a block is added or the message
// is replaced.
base::Result<ContentBlock*> BlockAt(Message& message, const StreamEvent& event) {
  // With two blocks, indexes 0 and 1 pass while -1 and 2 fail. The sign is tested before the cast
  // to an unsigned type.
  if (event.index < 0 || static_cast<std::size_t>(event.index) >= message.content.size()) {
    return base::Fail(
        base::Errorf("received event of type {} but there was no content block at index {}",
                     event.type, event.index));
  }
  return &message.content[static_cast<std::size_t>(event.index)];
}

}  // namespace

std::string ContentBlock::Type() const { return StrOf(raw, "type"); }

std::string ContentBlock::Str(std::string_view key) const { return StrOf(raw, key); }

base::Result<std::string> ContentBlock::Input() const {
  // Gathered or original text comes before raw, whose "input" in a streamed block is only the
  // value it started with. Accumulate joins the pieces unchecked, so this can fail if asked before
  // the last one is in.
  if (!input_json.empty()) return base::json::Compact(input_json);
  auto it = raw.find("input");
  if (it == raw.end()) return std::string("{}");
  return base::json::Write(*it);
}

// Goes over the text twice: once to build the message, then again for the source text of each tool
// input, which the parsed value need not preserve.
base::Result<Message> DecodeMessage(std::string_view json_text) {
  auto v = base::json::Parse(json_text);
  if (!v) return base::Fail(base::Wrap(v.error(), "decode message"));
  auto m = MessageFromJson(*v);
  if (!m) return base::Fail(base::Wrap(m.error(), "decode message"));
  // Tool inputs keep the member order and spelling they were sent with.
  auto members = base::json::ObjectMembers(json_text);
  // The message is already complete here. Failing to pick the text apart costs only the original
  // spelling, and Input then writes the parsed value.
  if (!members) return m;
  for (const auto& [key, value] : *members) {
    if (key != "content") continue;
    auto blocks = base::json::ArrayElements(value);
    // Blocks are matched by position, so the counts must agree before the i-th text can belong to
    // content[i].
    if (!blocks || blocks->size() != m->content.size()) break;
    for (std::size_t i = 0; i < blocks->size(); ++i) {
      auto fields = base::json::ObjectMembers((*blocks)[i]);
      if (!fields) continue;
      for (const auto& [name, field] : *fields) {
        if (name != "input") continue;
        if (auto compact = base::json::Compact(field)) m->content[i].input_json = *compact;
      }
    }
  }
  return m;
}

// Writes a fixed "type" of "message" and the fields Message holds; other top-level members of the
// reply aren't kept by MessageFromJson and don't come back.
base::Result<std::string> EncodeMessage(const Message& m) {
  base::json::Writer w;
  w.BeginObject().Key("id").String(m.id).Key("type").String("message");
  w.Key("role").String(m.role).Key("model").String(m.model).Key("content").BeginArray();
  for (const ContentBlock& b : m.content) {
    if (b.input_json.empty()) {
      w.Value(b.raw);
      continue;
    }
    // The gathered input replaces the start value; the rest as received.
    w.BeginObject();
    bool wrote_input = false;
    // Members are copied one by one so that "input" can be swapped in its place without changing
    // the block's raw value.
    for (auto it = b.raw.begin(); it != b.raw.end(); ++it) {
      if (it.key() == "input") {
        w.Key("input").Raw(b.input_json);
        wrote_input = true;
      } else {
        w.Key(it.key()).Value(it.value());
      }
    }
    // A block whose raw value had no "input" still gets the gathered one, as its last member.
    if (!wrote_input) w.Key("input").Raw(b.input_json);
    w.EndObject();
  }
  w.EndArray();
  w.Key("stop_reason");
  // StrOf read a null as "", so an empty reason goes back out as null.
  m.stop_reason.empty() ? w.Null() : w.String(m.stop_reason);
  w.Key("stop_sequence");
  m.stop_sequence.empty() ? w.Null() : w.String(m.stop_sequence);
  w.Key("usage").BeginObject();
  w.Key("input_tokens").Int(m.usage.input_tokens);
  w.Key("output_tokens").Int(m.usage.output_tokens);
  w.Key("cache_read_input_tokens").Int(m.usage.cache_read_input_tokens);
  w.Key("cache_creation_input_tokens").Int(m.usage.cache_creation_input_tokens);
  w.EndObject().EndObject();
  return std::move(w).Finish();
}

base::Result<StreamEvent> DecodeStreamEvent(std::string_view name, std::string_view data) {
  if (name == "content_block_delta") {
    StreamEvent e;
    // The quick reader sets neither the type nor e.data. When it returns false, the full decoder
    // starts again from the same text, and a payload is refused only there.
    if (DecodeTextDelta(data, e)) {
      e.type = std::string(name);
      return e;
    }
  }
  return DecodeStreamEventInFull(name, data);
}

base::Result<StreamEvent> DecodeStreamEventInFull(std::string_view name, std::string_view data) {
  auto v = base::json::Parse(data);
  if (!v) return base::Fail(base::Wrap(v.error(), fmt::format("decode {} event", name)));
  if (!v->is_object()) return base::Fail(base::Errorf("decode {} event: not an object", name));
  StreamEvent e;
  e.type = std::string(name);
  // Kept because Accumulate folds message_start, content_block_start, message_delta and citations
  // from the payload itself.
  e.data = std::move(*v);
  // An index that is absent or not an integer leaves the event's initial value and is no error
  // here.
  if (auto it = e.data.find("index"); it != e.data.end() && it->is_number_integer()) {
    e.index = it->get<int64_t>();
  }
  if (e.type == "content_block_start") {
    auto it = e.data.find("content_block");
    if (it != e.data.end()) {
      e.block_type = StrOf(*it, "type");
      e.id = StrOf(*it, "id");
      e.name = StrOf(*it, "name");
    }
  } else if (e.type == "content_block_delta") {
    auto it = e.data.find("delta");
    if (it != e.data.end()) {
      e.delta_type = StrOf(*it, "type");
      // These pairs must match TextKey in delta.cpp and the branches in Accumulate; a new text
      // delta has to be added in all three. An unlisted type keeps its name in delta_type and no
      // text.
      if (e.delta_type == "text_delta") {
        e.delta_text = StrOf(*it, "text");
      } else if (e.delta_type == "thinking_delta") {
        e.delta_text = StrOf(*it, "thinking");
      } else if (e.delta_type == "signature_delta") {
        e.delta_text = StrOf(*it, "signature");
      } else if (e.delta_type == "input_json_delta") {
        e.delta_text = StrOf(*it, "partial_json");
      }
    }
  }
  return e;
}

// Folds one event into the message, in stream order: message_start replaces everything, each
// content_block_start adds a block, and deltas then address that block by index. An error leaves
// what was folded before it.
base::Status Accumulate(Message& message, const StreamEvent& event) {
  // Null for a delta read by DecodeTextDelta, so the text and input branches below must use
  // delta_text and not look in here.
  const Json& d = event.data;
  if (event.type == "message_start") {
    auto it = d.find("message");
    if (it == d.end()) return base::Fail(base::Error("message_start without a message"));
    auto m = MessageFromJson(*it);
    if (!m) return base::Fail(base::Wrap(m.error(), "message_start"));
    message = std::move(*m);
    return base::Ok();
  }
  if (event.type == "content_block_start") {
    auto it = d.find("content_block");
    if (it == d.end() || !it->is_object()) {
      return base::Fail(base::Error("content_block_start without a content block"));
    }
    // Added at the end whatever the event's own index says, so deltas find their block only if
    // starts arrive in the order 0, 1, 2.
    message.content.push_back(ContentBlock{.raw = *it});
    return base::Ok();
  }
  if (event.type == "content_block_delta") {
    auto block = BlockAt(message, event);
    if (!block) return base::Fail(block.error());
    ContentBlock& b = **block;
    if (event.delta_type == "text_delta") {
      AppendString(b.raw, "text", event.delta_text);
    } else if (event.delta_type == "thinking_delta") {
      AppendString(b.raw, "thinking", event.delta_text);
    } else if (event.delta_type == "signature_delta") {
      AppendString(b.raw, "signature", event.delta_text);
    } else if (event.delta_type == "input_json_delta") {
      // Pieces may break anywhere, even inside a name, so they are joined as plain text and not
      // parsed: {"pa and th":"a"} become {"path":"a"}.
      b.input_json += event.delta_text;
    } else if (event.delta_type == "citations_delta") {
      auto delta = d.find("delta");
      if (auto c = delta->find("citation"); delta->is_object() && c != delta->end()) {
        Json& list = b.raw["citations"];
        if (!list.is_array()) list = Json::array();
        list.push_back(*c);
      }
    }
    return base::Ok();
  }
  if (event.type == "content_block_stop") {
    // Nothing is left to finish in the block; the lookup only refuses a stop for a block that
    // never started.
    auto block = BlockAt(message, event);
    if (!block) return base::Fail(block.error());
    return base::Ok();
  }
  if (event.type == "message_delta") {
    if (auto delta = d.find("delta"); delta != d.end() && delta->is_object()) {
      // Both are overwritten whenever a delta object is present, so one that leaves them out sets
      // them to "".
      message.stop_reason = StrOf(*delta, "stop_reason");
      message.stop_sequence = StrOf(*delta, "stop_sequence");
    }
    if (auto usage = d.find("usage"); usage != d.end()) {
      if (auto st = ReadUsage(*usage, message.usage); !st) {
        return base::Fail(base::Wrap(st.error(), "message_delta"));
      }
    }
    return base::Ok();
  }
  return base::Ok();  // message_stop
}

}  // namespace zedod::platform::anthropic
