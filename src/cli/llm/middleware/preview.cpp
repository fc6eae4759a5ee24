// Sanitising and previewing of request and response JSON for trace capture.

#include <re2/re2.h>

#include <string>
#include <utility>

#include "cli/llm/middleware/trace_capture.h"

namespace zedod::cli::llm::middleware {
namespace {

using base::json::Json;

// Group 1 is the media type and group 2 the payload, which RedactDataURLs reads by index. The
// payload ends at the first character outside the base64 alphabet, so in
// "data:text/plain;base64,QQ==!" group 2 is "QQ==" and the "!" stays in the text. The static is
// built on the first call and shared by later ones.
const RE2& DataURLPattern() {
  static const RE2 pattern("data:([a-zA-Z0-9.+-]+/[a-zA-Z0-9.+-]+);base64,([A-Za-z0-9+/=]+)");
  return pattern;
}

// The marker is added on top of `kept`, so a result can be longer than the limit that caused the
// cut. `removed` counts the dropped bytes, not the original length.
std::string Truncated(std::string_view kept, std::size_t removed) {
  std::string out(kept);
  out += "...[truncated " + std::to_string(removed) + " bytes]";
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

// The member's value when it is a JSON string.
std::optional<std::string> DecodeString(std::string_view raw) {
  auto v = base::json::Parse(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Decodes the member as a generic value, walks it and stores it back when
// the walk changed it.
bool WalkMember(RawObject& object, const std::string& key, LeafRule leaf) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto v = base::json::Parse(it->second);
  // On a parse failure or an unchanged walk the member keeps its raw text, spacing included.
  // Otherwise only the mapped value is replaced, not the key, which lets PreviewContentBlockFields
  // call this while it iterates over the same map.
  if (!v || !WalkJSONValue(*v, leaf)) return false;
  auto text = base::json::Write(*v);
  if (!text) return false;
  it->second = std::move(*text);
  return true;
}

// Each element is JSON text already and goes in as it stands; writing it as a string would quote
// it a second time.
std::string EncodeArray(const std::vector<std::string>& elements) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& e : elements) w.Raw(e);
  w.EndArray();
  auto out = std::move(w).Finish();
  return out ? *out : std::string();
}

}  // namespace

Preview RedactDataURLs(std::string_view text) {
  const RE2& re = DataURLPattern();
  Preview out;
  std::size_t pos = 0;
  // Source text before `copied` is already dealt with. For "see data:image/png;base64,iVBORw0KGgo=
  // and" the match runs from 4 to 38: "see " is copied, the marker for 12 payload chars is added,
  // and " and" follows as the tail after the loop.
  std::size_t copied = 0;
  re2::StringPiece groups[3];
  // The search covers the whole text from offset `pos`, so group pointers subtract to offsets in
  // `text`. A URL at the very end leaves `pos` equal to the size; the next search then finds
  // nothing and ends the loop.
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                        text.size(), RE2::UNANCHORED, groups, 3)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    out.text.append(text.substr(copied, start - copied));
    out.text += "data:" + std::string(groups[1].data(), groups[1].size()) + ";base64,[redacted " +
                std::to_string(groups[2].size()) + " chars]";
    copied = end;
    pos = end;
    out.changed = true;
  }
  if (!out.changed) return {std::string(text), false};
  out.text.append(text.substr(copied));
  return out;
}

Preview SanitizeStringLeaf(std::string_view text) { return RedactDataURLs(text); }

Preview PreviewStringLeaf(std::string_view text) {
  Preview p = RedactDataURLs(text);
  // Redaction runs first so that a long payload shrinks before the length is measured and may need
  // no cut. The flag returned here still tells whether a URL was replaced.
  if (p.text.size() <= kPreviewLimit) return p;
  // Byte `cut` is the first one dropped. While it is a UTF-8 continuation byte, the cut moves back
  // towards the character's lead byte: 511 letters and a three-byte character make 514 bytes, the
  // cut goes from 512 to 511, and 3 bytes are reported removed.
  std::size_t cut = kPreviewLimit;
  while (cut > 0 && (static_cast<unsigned char>(p.text[cut]) & 0xC0) == 0x80) --cut;
  return {Truncated(std::string_view(p.text).substr(0, cut), p.text.size() - cut), true};
}

Preview PreviewReasoningSignature(std::string_view text) {
  if (text.size() <= kSignatureLimit) return {std::string(text), false};
  return {Truncated(text.substr(0, kSignatureLimit), text.size() - kSignatureLimit), true};
}

bool WalkJSONValue(Json& value, LeafRule leaf) {
  // Depth-first with an explicit stack, so that no nesting exhausts ours.
  bool changed = false;
  // The pointers stay valid because the loop overwrites values in place and neither adds nor
  // removes members. Children are pushed in reverse so that they are popped in their container's
  // order.
  std::vector<Json*> pending = {&value};
  while (!pending.empty()) {
    Json& v = *pending.back();
    pending.pop_back();
    if (v.is_object()) {
      auto type = v.find("type");
      auto data = v.find("data");
      // The marker is pushed with the other members below and still reaches `leaf`; being short
      // and holding no data URL, it passes through both leaf rules used here unchanged.
      if (type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "base64" &&
          data != v.end() && data->is_string()) {
        *data = "[redacted base64 payload: " +
                std::to_string(data->get_ref<const std::string&>().size()) + " chars]";
        changed = true;
      }
      for (auto it = v.rbegin(); it != v.rend(); ++it) pending.push_back(&*it);
    } else if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) pending.push_back(&*it);
    } else if (v.is_string()) {
      // The preview owns its text, so `v` can be overwritten although `leaf` was given a view into
      // it.
      Preview p = leaf(v.get_ref<const std::string&>());
      if (p.changed) {
        v = std::move(p.text);
        changed = true;
      }
    }
  }
  return changed;
}

std::string SanitizeJSONPayload(std::string_view body) {
  auto v = base::json::Parse(body);
  // Returning the received text when nothing changed, instead of writing out the parsed value,
  // keeps its original spacing.
  if (!v || !WalkJSONValue(*v, SanitizeStringLeaf)) return std::string(body);
  auto text = base::json::Write(*v);
  return text ? std::move(*text) : std::string(body);
}

std::optional<RawObject> DecodeRawObject(std::string_view text) {
  auto members = base::json::ObjectMembers(text);
  if (!members) return std::nullopt;
  RawObject out;
  // Should a key come twice, the later value replaces the earlier one.
  for (auto& [key, value] : *members) out.insert_or_assign(std::move(key), std::string(value));
  return out;
}

std::string EncodeRawObject(const RawObject& object) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : object) w.Key(key).Raw(value);
  w.EndObject();
  auto out = std::move(w).Finish();
  return out ? *out : std::string("{}");
}

bool PreviewStringField(RawObject& object, std::string_view key, LeafRule leaf) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto s = DecodeString(it->second);
  if (!s) return false;
  Preview p = leaf(*s);
  if (!p.changed) return false;
  // Members hold JSON text, so the decoded and rewritten string has to be quoted and escaped again
  // before it is stored.
  it->second = Quoted(p.text);
  return true;
}

bool PreviewContentBlockFields(RawObject& block) {
  std::string type;
  if (auto it = block.find("type"); it != block.end()) {
    // The member is raw JSON text, so its quotes are stripped before the comparisons. A block
    // without a type leaves `type` empty and takes the sanitising path at the end.
    std::string_view raw = it->second;
    while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
    type = raw;
  }
  if (type == "thinking") return PreviewStringField(block, "signature", PreviewReasoningSignature);
  if (type == "redacted_thinking") {
    return PreviewStringField(block, "data", PreviewReasoningSignature);
  }
  if (type == "reasoning") {
    return PreviewStringField(block, "encrypted_content", PreviewReasoningSignature);
  }
  // The walk cuts each string inside the member by itself, so the keys and nesting of a tool input
  // survive the preview.
  if (type == "tool_use") return WalkMember(block, "input", PreviewStringLeaf);
  if (type == "tool_result") return WalkMember(block, "content", PreviewStringLeaf);
  bool changed = false;
  // `|=` runs the walk for every member, even after one has changed; a short-circuiting test would
  // leave the rest unsanitised.
  for (auto& [key, value] : block) changed |= WalkMember(block, key, SanitizeStringLeaf);
  return changed;
}

Preview RewriteJSONArray(std::string_view text, const ObjectRule& rule) {
  auto elements = base::json::ArrayElements(text);
  if (!elements) return {std::string(text), false};
  std::vector<std::string> out;
  out.reserve(elements->size());
  bool changed = false;
  for (std::string_view element : *elements) {
    auto object = DecodeRawObject(element);
    // A rule must return true when it has modified the object: on false the decoded copy is
    // dropped and the element's own text is used.
    if (object && rule(*object)) {
      out.push_back(EncodeRawObject(*object));
      changed = true;
    } else {
      out.emplace_back(element);
    }
  }
  if (!changed) return {std::string(text), false};
  return {EncodeArray(out), true};
}

Preview PreviewContentBlocks(std::string_view text) {
  return RewriteJSONArray(text, PreviewContentBlockFields);
}

std::string TruncateMessageBlocks(std::string_view text) {
  struct Msg {
    std::string role;
    std::optional<std::vector<std::string>> content;  // nullopt: null or absent
  };
  auto elements = base::json::ArrayElements(text);
  if (!elements) return std::string(text);
  // Messages are collected first and encoded only if some block changed, so a decoding failure in
  // a late message can still return the input whole.
  std::vector<Msg> messages;
  bool changed = false;
  for (std::string_view element : *elements) {
    Msg msg;
    // A null element leaves an empty Msg, written as {"role":"","content":null} if another message
    // forces the re-encoding.
    if (element != "null") {
      auto members = base::json::ObjectMembers(element);
      if (!members) return std::string(text);
      // Record fields match their key exactly first, then ignoring case.
      auto find = [&](std::string_view key) -> std::optional<std::string_view> {
        for (const auto& [k, v] : *members) {
          if (k == key) return v;
        }
        for (const auto& [k, v] : *members) {
          if (base::json::EqualFoldKey(k, key)) return v;
        }
        return std::nullopt;
      };
      if (auto role = find("role"); role && *role != "null") {
        auto s = DecodeString(*role);
        if (!s) return std::string(text);
        msg.role = *s;
      }
      if (auto content = find("content"); content && *content != "null") {
        // Content given as a plain string is not an array, and the whole input is then returned as
        // it came.
        auto blocks = base::json::ArrayElements(*content);
        if (!blocks) return std::string(text);
        msg.content.emplace();
        for (std::string_view block : *blocks) {
          auto object = DecodeRawObject(block);
          if (object && PreviewContentBlockFields(*object)) {
            msg.content->push_back(EncodeRawObject(*object));
            changed = true;
          } else {
            msg.content->emplace_back(block);
          }
        }
      }
    }
    messages.push_back(std::move(msg));
  }
  if (!changed) return std::string(text);
  base::json::Writer w;
  w.BeginArray();
  for (const Msg& m : messages) {
    w.BeginObject().Key("role").String(m.role).Key("content");
    if (m.content) {
      w.BeginArray();
      for (const auto& block : *m.content) w.Raw(block);
      w.EndArray();
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  auto out = std::move(w).Finish();
  return out ? *out : std::string(text);
}

ResponsePreviewer PreviewObjectField(std::string field, ArrayPreviewer previewer) {
  // Both arguments are moved into the closure, so it does not depend on the caller's objects and
  // can be kept for later calls.
  return [field = std::move(field), previewer = std::move(previewer)](std::string_view body) {
    auto object = DecodeRawObject(body);
    if (!object) return Preview{std::string(body), false};
    auto it = object->find(field);
    if (it == object->end()) return Preview{std::string(body), false};
    Preview p = previewer(it->second);
    if (!p.changed) return Preview{std::string(body), false};
    it->second = std::move(p.text);
    // Only this path puts the members in key order; the returns above hand back the body as
    // received.
    return Preview{EncodeRawObject(*object), true};
  };
}

ResponsePreviewer PreviewByContentField(std::string field) {
  return PreviewObjectField(std::move(field), PreviewContentBlocks);
}

}  // namespace zedod::cli::llm::middleware
