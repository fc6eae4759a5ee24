/*
 * Turns single JSON values into the optionals and string lists that settings structs hold.
 * ReadOptionalBool and ReadOptionalList write to their output only after the value has been read
 * successfully, and ReadEachMember hands every member of an object to a callback along with its
 * extended path. AppendUnique works on lists already read, as the merge step for sections laid
 * over one another.
 */
#include "config/read_util.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace zedod::config::internal {
namespace {

std::string_view TypeNameOf(const base::json::Json& v) {
  switch (v.type()) {
    case base::json::Json::value_t::null:
      return "null";
    case base::json::Json::value_t::boolean:
      return "bool";
    case base::json::Json::value_t::string:
      return "string";
    case base::json::Json::value_t::array:
      return "array";
    case base::json::Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

// Only the additions are filtered, against the list and against each other; repeats already in
// `list` stay. [a, a] plus [b, a, b] gives [a, a, b].
void AppendUnique(std::vector<std::string>& list, const std::vector<std::string>& additions) {
  if (additions.empty()) return;
  // One hash set over both lists keeps a merge of n rules linear. The views
  // point into `list`, so it must not reallocate once they are taken.
  list.reserve(list.size() + additions.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size() + additions.size());
  for (const std::string& entry : list) seen.insert(entry);
  for (const std::string& entry : additions) {
    if (seen.insert(entry).second) list.push_back(entry);
  }
}

base::Error FieldTypeError(const base::json::Json& value, std::string_view path,
                           std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", TypeNameOf(value),
                      path, want);
}

// Null succeeds and leaves `out` as it was instead of clearing it. There is no conversion: 0, 1
// and "true" are type errors.
base::Status ReadOptionalBool(const base::json::Json& value, const std::string& path,
                              std::optional<bool>& out) {
  if (value.is_null()) return base::Ok();
  if (!value.is_boolean()) return base::Fail(FieldTypeError(value, path, "bool"));
  out = value.get<bool>();
  return base::Ok();
}

base::Status ReadList(const base::json::Json& value, const std::string& path,
                      std::vector<std::string>& out) {
  return base::json::detail::ReadStringListAt(&value, path, out);
}

base::Status ReadOptionalList(const base::json::Json& value, const std::string& path,
                              std::optional<std::vector<std::string>>& out) {
  if (value.is_null()) return base::Ok();
  // Filled as a local first, so a failed read leaves `out` untouched, while a successful read
  // without entries still makes it a present, empty list.
  std::vector<std::string> list;
  auto st = ReadList(value, path, list);
  if (!st) return st;
  out = std::move(list);
  return base::Ok();
}

base::Status ReadEachMember(
    const base::json::Json& value, const std::string& path,
    const std::function<base::Status(const std::string& key, const base::json::Json& member,
                                     const std::string& member_path)>& read) {
  if (!value.is_object()) return base::Fail(FieldTypeError(value, path, "object"));
  // Stops at the first failure; members already passed to `read` keep whatever effect they had.
  // Under path "a", key "b" is reported as "a.b".
  for (const auto& [key, member] : value.items()) {
    auto st = read(key, member, path + "." + key);
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace zedod::config::internal
