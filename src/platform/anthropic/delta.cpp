// Reads content_block_delta payloads with simdjson; its large header stays
// out of the shared precompiled header, so this file compiles on its own.
#include "platform/anthropic/delta.h"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace zedod::platform::anthropic {
namespace {

namespace dom = simdjson::dom;

// The largest payload read here. A parser keeps the room of the largest text
// it has read, so a rare larger delta goes to the full decoder instead, whose
// cost is small beside the delta's own size.
constexpr std::size_t kRoom = 1 << 16;

// The deepest nesting read here. A delta nests two levels; text nested
// deeper goes to the full decoder, whose limit (base::json::kMaxValueDepth)
// then decides, so no nesting is read here that it would refuse.
constexpr std::size_t kMaxDeltaDepth = 64;
static_assert(kMaxDeltaDepth < base::json::kMaxValueDepth);

// This thread's parser, with room for a delta's nesting and more.
dom::parser& Parser() {
  thread_local dom::parser parser = [] {
    dom::parser p;
    [[maybe_unused]] auto err = p.allocate(kRoom, kMaxDeltaDepth);
    return p;
  }();
  return parser;
}

// Whether simdjson would read `data` as JSON that the full decoder refuses:
// simdjson passes over a leading byte-order mark, which JSON text may not
// hold.
bool LenientOnly(std::string_view data) { return data.starts_with("\xEF\xBB\xBF"); }

// The member's key of the delta's text for a delta type; "" for the types
// folded from the whole payload.
std::string_view TextKey(std::string_view delta_type) {
  if (delta_type == "text_delta") return "text";
  if (delta_type == "thinking_delta") return "thinking";
  if (delta_type == "signature_delta") return "signature";
  if (delta_type == "input_json_delta") return "partial_json";
  return "";
}

// The last member named `key`, as the full decoder keeps a repeated key's
// last value; a null element when there is none.
bool LastMember(dom::object object, std::string_view key, dom::element& out) {
  bool found = false;
  for (dom::key_value_pair member : object) {
    if (member.key == key) {
      out = member.value;
      found = true;
    }
  }
  return found;
}

}  // namespace

bool DecodeTextDelta(std::string_view data, StreamEvent& e) {
  if (data.size() > kRoom || LenientOnly(data)) return false;
  dom::element root;
  if (Parser().parse(data.data(), data.size()).get(root) != simdjson::SUCCESS) return false;
  dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return false;
  int64_t index = 0;
  if (dom::element v; LastMember(object, "index", v)) {
    // Other numbers (fractions, integers beyond int64) are read by the full
    // decoder, whose rules for them are its own.
    if (v.type() != dom::element_type::INT64) return false;
    index = v.get_int64().value_unsafe();
  }
  dom::element delta_value;
  dom::object delta;
  if (!LastMember(object, "delta", delta_value) || delta_value.get(delta) != simdjson::SUCCESS) {
    return false;
  }
  dom::element type_value;
  std::string_view delta_type;
  if (!LastMember(delta, "type", type_value) || type_value.get(delta_type) != simdjson::SUCCESS) {
    return false;
  }
  const std::string_view key = TextKey(delta_type);
  if (key.empty()) return false;
  std::string_view text;
  if (dom::element v; LastMember(delta, key, v) && v.get(text) != simdjson::SUCCESS) text = {};
  e.index = index;
  e.delta_type = std::string(delta_type);
  e.delta_text = std::string(text);
  return true;
}

}  // namespace zedod::platform::anthropic
