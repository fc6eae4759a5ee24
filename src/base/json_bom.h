// The one rule for a UTF-8 byte-order mark before JSON: JSON holds none, so
// every reader refuses such a text as base::json::Check does ("invalid
// character 'ï' looking for beginning of value"). simdjson and nlohmann would
// skip it, so the readers built on them ask here first. Pure; any thread.
#pragma once

#include <string_view>

#include "base/json.h"

namespace zedod::base::json {

inline bool StartsWithByteOrderMark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

// Parse, or a discarded value (is_discarded()) when the text does not read:
// for readers that only look at what they can.
inline Json ParseOrDiscarded(std::string_view text) {
  auto value = Parse(text);
  return value ? std::move(*value) : Json(Json::value_t::discarded);
}

}  // namespace zedod::base::json
