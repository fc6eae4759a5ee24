// The kind of a JSON value as Go's decoder names it in a type error
// ("json: cannot unmarshal <kind> into ..."), told from the first byte of
// its text, for the readers that decode spans of valid JSON without building
// values. Pure; any thread.
#pragma once

#include <string_view>

namespace zedod::base::json {

// "object", "array", "string", "bool", "null" or "number" for the valid JSON
// value whose text starts with `first`.
constexpr std::string_view ValueKind(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace zedod::base::json
