// Markdown files with a frontmatter: splitting the frontmatter from the body,
// and reading the "hooks" section that skills and sub-agent definitions may
// declare.
//
// Pure functions, safe on any thread. Called by the skill parser and by the
// sub-agent definition parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace YAML {
class Node;
}

namespace zedod::skill {

struct SplitMarkdown {
  std::optional<std::string> frontmatter;  // absent when the file has none
  std::string body;
};

// Trims the content; when it begins with "---", the frontmatter runs from the
// line after the opening one up to the first "\n---" after that line, and the
// body is everything after those four characters, trimmed. Without a closing
// "\n---" (an empty frontmatter included) the whole trimmed text is the body.
SplitMarkdown SplitFrontmatter(std::string_view content);

// Hooks as a frontmatter declares them: a JSON object from hook event name to
// the list of matcher groups (each an object with "matcher" and "hooks"),
// scalars typed as YAML's core schema reads them. The hook engine compiles
// this form; nullopt when the text is not valid YAML or has no well-formed
// "hooks" section.
using FrontmatterHooks = base::json::Json;
std::optional<FrontmatterHooks> DecodeFrontmatterHooks(std::string_view frontmatter);

namespace internal {
// The same, from a frontmatter already loaded (internal::LoadYaml), so a
// reader that needs other fields too parses the text once.
std::optional<FrontmatterHooks> DecodeFrontmatterHooks(const YAML::Node& doc);
}  // namespace internal

}  // namespace zedod::skill
