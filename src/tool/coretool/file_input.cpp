/*
 * Turns a tool call's raw input into a JSON object and writes the string entries of an input
 * schema.
 */
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {

base::Result<base::json::Json> DecodeInputObject(std::string_view input) {
  auto value = base::json::Parse(input);
  if (!value) return base::Fail(value.error());
  // Tested before the object check, which would otherwise refuse null; a null input thus counts as
  // a call without arguments.
  if (value->is_null()) return base::json::Json::object();
  if (!value->is_object()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into the tool input object", value->type_name()));
  }
  return std::move(*value);
}

void StringProperty(base::json::Writer& w, std::string_view name, std::string_view description) {
  w.Key(name).BeginObject();
  w.Key("type").String("string");
  w.Key("description").String(description);
  w.EndObject();
}

}  // namespace zedod::tool::coretool
