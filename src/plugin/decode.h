// Reading plugin and marketplace JSON as records without building whole
// values: an object is taken as its members' exact text spans, and each known
// member is decoded on its own. A member that stays raw (a component field,
// an unknown key) is never built, so only the 10,000-level syntax limit
// applies to it. Used inside this package only; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "plugin/manifest.h"

namespace zedod::plugin::decode {

using Members = std::vector<std::pair<std::string, std::string_view>>;

// The kind of a valid JSON text by its first character: "object", "array",
// "string", "number", "bool" or "null".
std::string_view KindOf(std::string_view raw);
bool IsNull(std::string_view raw);

// The members of `text`, which must be one JSON object; a valid value of
// another kind fails with "json: cannot unmarshal <kind> into Go value of
// type <type_name>", invalid JSON with the decoder's error.
base::Result<Members> Object(std::string_view text, std::string_view type_name);

// A record's member: the last with exactly `key`, else the last equal to it
// ignoring case; nullptr when none.
const std::string_view* Find(const Members& members, std::string_view key);
// A map's member: the last with exactly `key`.
const std::string_view* FindExact(const Members& members, std::string_view key);

// Typed members; `raw` may be nullptr (absent). Absent or null leaves `out`
// unchanged; another kind fails naming `field`.
base::Status String(const std::string_view* raw, std::string_view field, std::string& out);
base::Status StringList(const std::string_view* raw, std::string_view field,
                        std::vector<std::string>& out);
base::Status Bool(const std::string_view* raw, std::string_view field, bool& out);
base::Status OptionalBool(const std::string_view* raw, std::string_view field,
                          std::optional<bool>& out);
base::Status AuthorValue(const std::string_view* raw, std::string_view field,
                         std::optional<Author>& out);
// The member's text as written; absent leaves `out` empty.
void Raw(const std::string_view* raw, base::json::RawJson& out);

}  // namespace zedod::plugin::decode
