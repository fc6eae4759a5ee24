/*
 * Turns the hooks part of frontmatter text into a HookMap from event name to matcher groups and
 * their handlers. The skill package decodes the text to JSON, which is then compiled group by
 * group, each handler being read field by field. A value of the wrong type rejects the whole map
 * with nullopt, not just its own entry, while a null field counts as absent.
 */
#include "hook/frontmatter.h"

#include "skill/frontmatter.h"

namespace zedod::hook {

using base::json::Json;

namespace {

// Returns false only for a value that is neither null nor a string. A missing or null key leaves
// `out` untouched, so the field keeps its default.
bool ReadFrontmatterText(const Json& h, const char* key, std::string& out) {
  auto it = h.find(key);
  if (it == h.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Handler> ReadFrontmatterHandler(const Json& h) {
  Handler out;
  if (h.is_null()) return out;
  if (!h.is_object()) return std::nullopt;
  if (!ReadFrontmatterText(h, "type", out.type) ||
      !ReadFrontmatterText(h, "command", out.command) || !ReadFrontmatterText(h, "url", out.url) ||
      !ReadFrontmatterText(h, "prompt", out.prompt) ||
      !ReadFrontmatterText(h, "shell", out.shell) ||
      !ReadFrontmatterText(h, "if", out.if_condition)) {
    return std::nullopt;
  }
  if (auto it = h.find("timeout"); it != h.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      out.timeout = it->get<int64_t>();
    } else if (it->is_number_unsigned()) {
      return std::nullopt;  // beyond int64
    } else {
      return std::nullopt;
    }
  }
  if (auto it = h.find("headers"); it != h.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      out.headers[k] = v.get<std::string>();
    }
  }
  if (auto it = h.find("allowedEnvVars"); it != h.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      // Stricter than the headers above: a null entry there is skipped, here it fails the handler.
      if (!v.is_string()) return std::nullopt;
      out.allowed_env_vars.push_back(v.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::optional<HookMap> CompileFrontmatterHooks(const Json& raw) {
  if (!raw.is_object() || raw.empty()) return std::nullopt;
  HookMap out;
  for (const auto& [event, groups] : raw.items()) {
    if (!groups.is_array()) return std::nullopt;
    std::vector<MatcherGroup> list;
    for (const auto& g : groups) {
      MatcherGroup group;
      // A null group is kept as a default MatcherGroup, so it still makes the event's list
      // non-empty.
      if (g.is_null()) {
        list.push_back(std::move(group));
        continue;
      }
      if (!g.is_object()) return std::nullopt;
      if (!ReadFrontmatterText(g, "matcher", group.matcher)) return std::nullopt;
      if (auto it = g.find("hooks"); it != g.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& h : *it) {
          auto handler = ReadFrontmatterHandler(h);
          if (!handler) return std::nullopt;
          group.hooks.push_back(std::move(*handler));
        }
      }
      list.push_back(std::move(group));
    }
    // An event without groups is dropped, so {"X": []} alone leaves `out` empty and yields nullopt
    // below.
    if (!list.empty()) out.emplace(event, std::move(list));
  }
  if (out.empty()) return std::nullopt;
  internal::WarnUnusedConditions(out);
  return out;
}

std::optional<HookMap> DecodeFrontmatterHooks(std::string_view frontmatter) {
  auto raw = skill::DecodeFrontmatterHooks(frontmatter);
  if (!raw) return std::nullopt;
  return CompileFrontmatterHooks(*raw);
}

}  // namespace zedod::hook
