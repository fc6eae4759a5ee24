// yaml-cpp behind the strict reading the frontmatter formats expect: YAML
// 1.2 core-schema booleans only ("yes" and "on" are text), duplicate mapping
// keys refused, and no exception leaving these functions. Private to the
// skill and sub-agent packages.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zedod::skill::internal {

// The document, or nullopt when the text is not valid YAML, repeats a key of
// a mapping, or holds more than one document.
std::optional<YAML::Node> LoadYaml(std::string_view text);

// The same document, without the parser, for a text made only of lines
// "key: words" (distinct keys; values on one line that YAML reads as the
// very text); nullopt for any other text, which the parser then reads.
std::optional<YAML::Node> LoadFlatMap(std::string_view text);

// The readers below return nullopt for a value of the wrong type. An absent
// or null value reads as the empty value.
// Any scalar reads as its text; sequences and mappings are the wrong type.
std::optional<std::string> ReadString(const YAML::Node& node);
// Only the plain words true and false (in the three spellings YAML allows).
std::optional<bool> ReadBool(const YAML::Node& node);
// A sequence of scalars.
std::optional<std::vector<std::string>> ReadStringList(const YAML::Node& node);

// The node as JSON with core-schema scalar types; nullopt past 100,000 nodes
// (aliases are counted at each use, so aliasing cannot blow it up) or when
// nested deeper than a dynamic value may be (base::json::kMaxValueDepth).
std::optional<base::json::Json> YamlToJson(const YAML::Node& node);

}  // namespace zedod::skill::internal
