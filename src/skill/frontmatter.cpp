/*
 * Cuts a Markdown text into frontmatter and body, and turns the "hooks" part of a frontmatter into
 * checked JSON. The text overload loads the YAML and hands it to the node overload, which does the
 * checking.
 */
#include "skill/frontmatter.h"

#include <yaml-cpp/yaml.h>

#include "base/text.h"
#include "skill/yaml.h"

namespace zedod::skill {

SplitMarkdown SplitFrontmatter(std::string_view content) {
  std::string_view text = base::TrimSpace(content);
  SplitMarkdown out{.body = std::string(text)};
  if (!text.starts_with("---")) return out;
  size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return out;
  std::string_view rest = text.substr(eol + 1);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return out;
  out.frontmatter = std::string(rest.substr(0, close));
  // For "---\nname: a\n---\nText", close is 7: the frontmatter is "name: a", and skipping four
  // characters leaves the body "Text".
  out.body = std::string(base::TrimSpace(rest.substr(close + 4)));
  return out;
}

std::optional<FrontmatterHooks> DecodeFrontmatterHooks(std::string_view frontmatter) {
  auto doc = internal::LoadYaml(frontmatter);
  if (!doc) return std::nullopt;
  return internal::DecodeFrontmatterHooks(*doc);
}

std::optional<FrontmatterHooks> internal::DecodeFrontmatterHooks(const YAML::Node& doc) {
  if (!doc.IsMap()) return std::nullopt;
  YAML::Node hooks;
  try {
    hooks = doc["hooks"];
  } catch (const YAML::Exception&) {
    // yaml-cpp can throw during the lookup; callers get nullopt instead of an exception.
    return std::nullopt;
  }
  if (!hooks.IsDefined() || !hooks.IsMap() || hooks.size() == 0) return std::nullopt;
  auto json = internal::YamlToJson(hooks);
  if (!json) return std::nullopt;
  // Event name -> list of matcher groups, each a mapping.
  for (const auto& [event, groups] : json->items()) {
    // One malformed group rejects the whole section. Inside a group both keys may be absent, but a
    // present one must have the right type.
    if (!groups.is_array()) return std::nullopt;
    for (const auto& group : groups) {
      if (!group.is_object()) return std::nullopt;
      if (auto it = group.find("matcher"); it != group.end() && !it->is_string()) {
        return std::nullopt;
      }
      if (auto it = group.find("hooks"); it != group.end() && !it->is_array()) {
        return std::nullopt;
      }
    }
  }
  return json;
}

}  // namespace zedod::skill
