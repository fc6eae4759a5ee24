// Field readers shared by the settings sections of this package: optional
// booleans and lists that keep "absent" apart from "false" and "empty", and
// maps read member by member. Errors name the field's whole path. Internal to
// package config; pure functions.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zedod::config::internal {

// Appends each entry of `additions` not yet in `list`, in order.
void AppendUnique(std::vector<std::string>& list, const std::vector<std::string>& additions);

// "json: cannot unmarshal <type> into field "<path>" of type <want>".
base::Error FieldTypeError(const base::json::Json& value, std::string_view path,
                           std::string_view want);

base::Status ReadOptionalBool(const base::json::Json& value, const std::string& path,
                              std::optional<bool>& out);
base::Status ReadOptionalList(const base::json::Json& value, const std::string& path,
                              std::optional<std::vector<std::string>>& out);
base::Status ReadList(const base::json::Json& value, const std::string& path,
                      std::vector<std::string>& out);

// Reads each member of an object with `read` (null members too), in key order.
base::Status ReadEachMember(
    const base::json::Json& value, const std::string& path,
    const std::function<base::Status(const std::string& key, const base::json::Json& member,
                                     const std::string& member_path)>& read);

}  // namespace zedod::config::internal
