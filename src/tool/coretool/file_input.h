// Input decoding and schema writing shared by the built-in tools.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zedod::tool::coretool {

// The call's input as a JSON value: an object, or an empty object for JSON
// null. Parse errors and a value of another type are returned as they are.
base::Result<base::json::Json> DecodeInputObject(std::string_view input);

// The JSON Schema dialect every built-in tool declares.
inline constexpr std::string_view kSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

// Writes {"type":"string","description":...} under `name`.
void StringProperty(base::json::Writer& w, std::string_view name, std::string_view description);

}  // namespace zedod::tool::coretool
