/*
 * Reduces tool inputs, tool results and messages to text for traces, with base64 payloads replaced
 * by their lengths. Two leaf rules handle single strings, and the JSON walker applies one of them
 * to each string value of a parsed document. The entry points pick the rule and treat input that
 * does not parse as plain text. Redaction runs before cutting, so that payload lengths are counted
 * whole and the truncation count refers to the redacted text.
 */
#include "agent/trace_content.h"

#include <fmt/format.h>

#include <variant>

#include "base/text.h"

namespace zedod::agent {

namespace {

using base::json::Json;

bool IsMediaTypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '+' || c == '-';
}

bool IsBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Where a run of characters accepted by `accept` starting at `pos` ends.
template <class Accept>
std::size_t RunEnd(std::string_view s, std::size_t pos, Accept accept) {
  while (pos < s.size() && accept(s[pos])) ++pos;
  return pos;
}

// media_type points into the scanned text, so a match must not outlive that text.
struct DataURL {
  std::size_t end = 0;  // one past the payload
  std::string_view media_type;
  std::size_t payload_size = 0;
};

// The data URL starting at `at` (which holds "data:"), when one does.
std::optional<DataURL> MatchDataURL(std::string_view s, std::size_t at) {
  // In "data:a/b;base64,AAAA" the type starts at 5, the subtype at 7, the marker at 8 and the
  // payload at 16, which gives end 20 and payload_size 4.
  const std::size_t type_start = at + 5;
  std::size_t p = RunEnd(s, type_start, IsMediaTypeChar);
  if (p == type_start || p >= s.size() || s[p] != '/') return std::nullopt;
  const std::size_t sub_start = p + 1;
  p = RunEnd(s, sub_start, IsMediaTypeChar);
  if (p == sub_start) return std::nullopt;
  const std::size_t type_end = p;
  constexpr std::string_view kMarker = ";base64,";
  // p may equal s.size() here; substr then gives an empty view instead of throwing, and the
  // comparison fails.
  if (s.substr(p, kMarker.size()) != kMarker) return std::nullopt;
  const std::size_t payload = p + kMarker.size();
  p = RunEnd(s, payload, IsBase64Char);
  if (p == payload) return std::nullopt;
  return DataURL{p, s.substr(type_start, type_end - type_start), p - payload};
}

std::string CutMarker(std::size_t dropped) {
  return fmt::format("...[truncated {} bytes]", dropped);
}

std::string Base64Replacement(std::size_t size) {
  return fmt::format("[redacted base64 payload: {} chars]", size);
}

std::string QuotedJSON(std::string_view text) {
  std::string out;
  base::json::AppendQuoted(out, text);
  return out;
}

// The traced form of one block, or false for a kind that is left out.
bool WriteTracedBlock(base::json::Writer& w, const message::ContentBlock& block) {
  if (const auto* t = std::get_if<message::TextBlock>(&block)) {
    w.BeginObject().Key("type").String("text");
    // Message text is redacted but not cut; the length limit applies to tool inputs and tool
    // results.
    w.StringIfNotEmpty("text", SanitizeJSONString(t->text));
  } else if (const auto* u = std::get_if<message::ToolUseBlock>(&block)) {
    w.BeginObject().Key("type").String("tool_use");
    w.StringIfNotEmpty("id", u->id).StringIfNotEmpty("name", u->name);
    std::string input = PreviewRawJSONForTracing(u->input.text);
    if (!input.empty()) w.Key("input").Raw(input);
  } else if (const auto* i = std::get_if<message::ImageBlock>(&block)) {
    w.BeginObject().Key("type").String("image");
    w.StringIfNotEmpty("media_type", i->media_type);
    w.Key("data").String(Base64Replacement(i->data.size()));
  } else if (std::holds_alternative<message::ThinkingBlock>(block)) {
    w.BeginObject().Key("type").String("thinking").Key("text").String("[redacted]");
  } else if (const auto* r = std::get_if<message::ToolResultBlock>(&block)) {
    w.BeginObject().Key("type").String("tool_result");
    w.StringIfNotEmpty("tool_use_id", r->tool_use_id);
    w.StringIfNotEmpty("content", TruncateContent(SanitizeJSONString(r->content)));
    w.BoolIfTrue("is_error", r->is_error);
  } else {
    // Nothing has been written to w at this point, so a skipped block leaves no open object
    // behind.
    return false;
  }
  w.EndObject();
  return true;
}

}  // namespace

TraceLeaf SanitizeStringLeaf(std::string_view text) {
  TraceLeaf out;
  // Text before `copied` is already in out, either verbatim or as a replacement; the tail is
  // appended after the loop.
  std::size_t copied = 0;
  std::size_t pos = text.find("data:");
  while (pos != std::string_view::npos) {
    auto url = MatchDataURL(text, pos);
    if (!url) {
      // Moves on by one character only, so that in "data:data:a/b;base64,AA" the second "data:" is
      // still found.
      pos = text.find("data:", pos + 1);
      continue;
    }
    out.text.append(text.substr(copied, pos - copied));
    out.text +=
        fmt::format("data:{};base64,[redacted {} chars]", url->media_type, url->payload_size);
    copied = url->end;
    out.changed = true;
    pos = text.find("data:", url->end);
  }
  if (!out.changed) return {std::string(text), false};
  out.text.append(text.substr(copied));
  return out;
}

TraceLeaf PreviewStringLeaf(std::string_view text) {
  TraceLeaf out = SanitizeStringLeaf(text);
  if (out.text.size() <= kTraceTextLimit) return out;
  // A cut counts as a change even when no data URL was replaced; otherwise the walker would keep
  // the long string.
  return {TruncateContent(out.text), true};
}

bool WalkJSONValue(Json& value, TraceLeafRule leaf) {
  bool changed = false;
  // The pointers stay valid because the walk only assigns new strings to existing values and never
  // adds or removes members.
  std::vector<Json*> pending = {&value};
  while (!pending.empty()) {
    Json& v = *pending.back();
    pending.pop_back();
    if (v.is_object()) {
      // The data is replaced before the members are queued, so the leaf rule later sees the short
      // marker and not the payload.
      auto type = v.find("type");
      auto data = v.find("data");
      if (type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "base64" &&
          data != v.end() && data->is_string()) {
        *data = Base64Replacement(data->get_ref<const std::string&>().size());
        changed = true;
      }
      for (auto& member : v) pending.push_back(&member);
    } else if (v.is_array()) {
      for (auto& element : v) pending.push_back(&element);
    } else if (v.is_string()) {
      TraceLeaf p = leaf(v.get_ref<const std::string&>());
      if (p.changed) {
        v = std::move(p.text);
        changed = true;
      }
    }
  }
  return changed;
}

std::string SanitizeJSONString(std::string_view text) {
  // Only a text that may be JSON is parsed: most texts are prose.
  std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.empty() &&
      (trimmed.front() == '{' || trimmed.front() == '[' || trimmed.front() == '"')) {
    // JSON is re-encoded only when something changed, since encoding loses the original spacing
    // and key order. Unchanged JSON, or a failed encoding, falls through to the plain text scan.
    if (auto v = base::json::Parse(text); v && WalkJSONValue(*v, SanitizeStringLeaf)) {
      if (auto encoded = base::json::Write(*v)) return std::move(*encoded);
    }
  }
  return SanitizeStringLeaf(text).text;
}

std::string TruncateContent(std::string_view text) {
  if (text.size() <= kTraceTextLimit) return std::string(text);
  // A UTF-8 character has at most four bytes, so backing up to a boundary gives up at most three;
  // a larger loss means the text is not UTF-8.
  std::string_view kept = base::TruncateUTF8(text, kTraceTextLimit);
  // Bytes that are no UTF-8 at all are cut where the limit falls.
  if (kTraceTextLimit - kept.size() > 3) kept = text.substr(0, kTraceTextLimit);
  // The marker comes on top of the limit: 600 ASCII bytes become 512 plus a 23-byte marker, 535 in
  // all.
  return std::string(kept) + CutMarker(text.size() - kept.size());
}

std::string PreviewRawJSONForTracing(std::string_view raw) {
  if (raw.empty()) return "";
  auto v = base::json::Parse(raw);
  // Quoting comes last, so that the cut cannot split an escape or drop the closing quote.
  if (!v) return QuotedJSON(TruncateContent(SanitizeStringLeaf(raw).text));
  // The limit holds for each string by itself, not for the document as a whole.
  if (WalkJSONValue(*v, PreviewStringLeaf)) {
    if (auto encoded = base::json::Write(*v)) return std::move(*encoded);
  }
  return std::string(raw);
}

std::string MarshalMessages(const std::vector<message::Message>& messages) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& m : messages) {
    w.BeginObject().Key("role").String(m.role);
    if (!m.content.empty()) {
      base::json::Writer blocks;
      blocks.BeginArray();
      bool any = false;
      // The call stands before `|| any` because short-circuiting would otherwise skip every block
      // after the first traced one.
      for (const auto& b : m.content) any = WriteTracedBlock(blocks, b) || any;
      blocks.EndArray();
      auto text = std::move(blocks).Finish();
      // When no block was traced, the message keeps its role and has no "content" key.
      if (any && text) w.Key("content").Raw(*text);
    }
    w.EndObject();
  }
  w.EndArray();
  auto out = std::move(w).Finish();
  return out ? std::move(*out) : std::string();
}

}  // namespace zedod::agent
