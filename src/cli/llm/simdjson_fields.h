// Go's decoding rules over simdjson's DOM, shared by the files that decode
// model answers with it (stream_payloads.cpp, the chat-completions wire
// decoder): members matched by name exactly or ignoring case, the last match
// winning; null leaves a field as it was; a value of the wrong type, or a
// number that is not an integer where one is expected, fails the record with
// Go's wording.
//
// Include only from a file compiled outside the precompiled header and the
// batches (simdjson's header is large). Each thread keeps its own parser.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_bom.h"

namespace zedod::cli::llm::jsonread {

namespace dom = simdjson::dom;
using base::Status;

// This thread's parser, taking nesting as deep as base::json does.
inline dom::parser& Parser() {
  thread_local dom::parser parser = [] {
    dom::parser p;
    // Without the room, parse allocates its own with the default depth.
    [[maybe_unused]] auto err = p.allocate(1 << 16, base::json::kMaxDepth + 1);
    return p;
  }();
  return parser;
}

// The root of `json`. Text simdjson refuses is read by base::json, whose
// errors are Go's, and written again (invalid UTF-8 becomes U+FFFD).
inline base::Result<dom::element> ParseRoot(std::string_view json) {
  dom::element root;
  // simdjson would skip a byte-order mark, which base::json refuses.
  if (!base::json::StartsWithByteOrderMark(json) &&
      Parser().parse(json.data(), json.size()).get(root) == simdjson::SUCCESS) {
    return root;
  }
  auto value = base::json::Parse(json);
  if (!value) return base::Fail(value.error());
  auto text = base::json::Write(*value);
  if (!text) return base::Fail(text.error());
  if (auto err = Parser().parse(text->data(), text->size()).get(root); err) {
    return base::Fail(base::Error(simdjson::error_message(err)));
  }
  return root;
}

inline bool IsNull(dom::element v) { return v.type() == dom::element_type::NULL_VALUE; }

inline const char* GoKind(dom::element v) {
  switch (v.type()) {
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

inline base::Error TypeError(dom::element v, std::string_view path, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", GoKind(v), path,
                      want);
}

inline Status Str(dom::element v, std::string_view path, std::string& out) {
  if (IsNull(v)) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return base::Fail(TypeError(v, path, "string"));
  out.assign(s);
  return {};
}

inline Status Int(dom::element v, std::string_view path, int64_t& out) {
  if (IsNull(v)) return {};
  if (v.type() != dom::element_type::INT64) return base::Fail(TypeError(v, path, "int"));
  out = v.get_int64().value_unsafe();
  return {};
}

inline Status Bool(dom::element v, std::string_view path, bool& out) {
  if (IsNull(v)) return {};
  if (v.type() != dom::element_type::BOOL) return base::Fail(TypeError(v, path, "bool"));
  out = v.get_bool().value_unsafe();
  return {};
}

// Whether `key` can equal the ASCII field name `name` under case folding:
// an ASCII key only at the same length, other keys (the Kelvin sign for K,
// the long s for S) only when longer.
inline bool MayFold(std::string_view key, std::string_view name) {
  if (key.size() == name.size()) return true;
  if (key.size() < name.size()) return false;
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// The index of the field `key` names: exact first, then ignoring case; -1
// for none.
template <std::size_t N>
int FieldOf(std::string_view key, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (MayFold(key, names[i]) && base::json::EqualFoldKey(key, names[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Calls each(field index, value) for every member that names a field, in
// order, stopping at the first failure. Null is an empty record.
template <std::size_t N, class F>
Status Fields(dom::element v, std::string_view path, const std::array<std::string_view, N>& names,
              F&& each) {
  if (IsNull(v)) return {};
  dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) {
    return base::Fail(TypeError(v, path, "object"));
  }
  for (dom::key_value_pair member : object) {
    int field = FieldOf(member.key, names);
    if (field < 0) continue;
    if (auto st = each(field, member.value); !st) return st;
  }
  return {};
}

// A list read element by element with read(element, index, out); null
// empties it, as Go sets a slice to nil.
template <class T, class F>
Status List(dom::element v, std::string_view path, std::vector<T>& out, F&& read) {
  out.clear();
  if (IsNull(v)) return {};
  dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return base::Fail(TypeError(v, path, "array"));
  out.reserve(array.size());
  std::size_t i = 0;
  for (dom::element e : array) {
    out.emplace_back();
    if (auto st = read(e, i++, out.back()); !st) return st;
  }
  return {};
}

}  // namespace zedod::cli::llm::jsonread
