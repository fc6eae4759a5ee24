/*
 * Turns a plugin's hook JSON into settings the hook engine can run, and prepares matchers and
 * texts that use plugin variables. Loading picks one source, the manifest value or a default file,
 * then parses it, checks handler types and stamps the plugin origin on the result. Matcher
 * rewriting is a separate step over settings already loaded. Nothing is kept between calls;
 * problems come back as errors or as warning texts.
 */
#include "plugin/plugin_hooks.h"

#include <array>

#include "base/path.h"
#include "base/strconv.h"
#include "hook/matcherexpr/expr.h"
#include "plugin/decode.h"
#include "plugin/load.h"
#include "plugin/plugin_files.h"

namespace zedod::plugin {
namespace {

// The empty string is listed so that a handler without a type passes the check.
constexpr std::array<std::string_view, 6> kAcceptedHookTypes = {"",      "command", "prompt",
                                                                "agent", "http",    "mcp_tool"};

// Stops at the first handler refused. The index starts again at 0 in each group, so it gives the
// position within a group and not within the event.
base::Status CheckHandlerTypes(const hook::HookMap& hooks) {
  for (const auto& [event, groups] : hooks) {
    for (const auto& group : groups) {
      for (std::size_t i = 0; i < group.hooks.size(); ++i) {
        if (!IsAcceptedHookType(group.hooks[i].type)) {
          return base::Fail(base::Errorf("event {} handler {}: unsupported hook type {}", event, i,
                                         base::Quote(group.hooks[i].type)));
        }
      }
    }
  }
  return base::Ok();
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool HasWordMatches(std::string_view m) {
  constexpr std::string_view kWord = "matches";
  // A hit inside a longer word moves the search on by one byte. In "rematches matches" the hit at
  // 2 follows an 'e' and is rejected; the one at 10 has a space before it and the end after it, so
  // it counts.
  for (std::size_t at = m.find(kWord); at != std::string_view::npos; at = m.find(kWord, at + 1)) {
    const bool left_ok = at == 0 || !IsWordByte(m[at - 1]);
    const std::size_t end = at + kWord.size();
    const bool right_ok = end == m.size() || !IsWordByte(m[end]);
    if (left_ok && right_ok) return true;
  }
  return false;
}

// Only the doubled "||" counts, so a tool list such as "Edit|Write" is not taken for an
// expression.
bool LooksLikeExpression(std::string_view m) {
  for (std::string_view op : {"==", "!=", "&&", "||", "tool_input.", "tool_output."}) {
    if (m.find(op) != std::string_view::npos) return true;
  }
  return HasWordMatches(m);
}

// Makes one pass from left to right and never rescans inserted text, so a value that contains its
// own variable cannot loop. `from` must not be empty, or `start` would never advance.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

base::Result<hook::Settings> ReadHooksFile(std::string_view plugin_dir, const std::string& path) {
  auto bytes = ReadPluginFile(plugin_dir, path);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), fmt::format("read {}", path)));
  return ParseHooksJSON(*bytes);
}

}  // namespace

bool IsAcceptedHookType(std::string_view type) {
  for (std::string_view t : kAcceptedHookTypes) {
    if (t == type) return true;
  }
  return false;
}

base::Result<hook::Settings> ParseHooksJSON(std::string_view bytes) {
  auto doc = base::json::Parse(bytes);
  std::optional<hook::Settings> found;
  if (doc && doc->is_object()) {
    // First shape: the event map under "hooks" (an empty one counts).
    const base::json::Json* wrapped = nullptr;
    if (auto it = doc->find("hooks"); it != doc->end()) {
      wrapped = &*it;
    } else {
      // Reached only without an exact "hooks" key. The loop does not stop at a match, so the last
      // one in iteration order wins.
      for (auto it2 = doc->begin(); it2 != doc->end(); ++it2) {
        if (base::json::EqualFoldKey(it2.key(), "hooks")) wrapped = &it2.value();
      }
    }
    if (wrapped != nullptr && wrapped->is_object()) {
      // The parser gets the whole document; `wrapped` only decides whether this shape applies. If
      // parsing fails, the second shape is still tried.
      if (auto s = hook::ParseSettings(*doc); s) found = std::move(*s);
    }
    // Second shape: the bare event map, holding at least one event.
    if (!found) {
      // Wrapping lets the same parser read the bare form: {"PreToolUse": []} becomes {"hooks":
      // {"PreToolUse": []}}. Requiring an event keeps unrelated JSON from passing as empty hooks.
      base::json::Json outer = base::json::Json::object();
      outer["hooks"] = *doc;
      if (auto s = hook::ParseSettings(outer); s && !s->hooks.empty()) found = std::move(*s);
    }
  }
  if (!found) return base::Fail(base::Errorf("hooks JSON does not match expected schema"));
  // Runs after a shape has been chosen, so an unsupported type is reported as such and not as a
  // schema mismatch.
  if (auto st = CheckHandlerTypes(found->hooks); !st) return base::Fail(st.error());
  return std::move(*found);
}

base::Result<std::optional<hook::Settings>> LoadPluginHooks(
    env::FileSystem& fs, std::string_view plugin_dir, const base::json::RawJson& manifest_hooks,
    std::vector<std::string>& warnings) {
  const hook::Origin origin{.kind = hook::OriginKind::kPlugin, .folder = std::string(plugin_dir)};
  // Every source that yields settings returns through here, so none can miss the origin.
  auto finish = [&](base::Result<hook::Settings> s) -> base::Result<std::optional<hook::Settings>> {
    if (!s) return base::Fail(s.error());
    hook::SetOrigin(s->hooks, origin);
    return std::optional<hook::Settings>(std::move(*s));
  };

  // Any `hooks` value in the manifest hides the default files, even when it then fails to load.
  if (!manifest_hooks.empty()) {
    const std::string_view kind = decode::KindOf(manifest_hooks.text);
    if (kind == "string" || kind == "null") {
      std::string rel;
      const std::string_view raw = manifest_hooks.text;
      if (auto st = decode::String(&raw, "hooks", rel); !st) return base::Fail(st.error());
      auto path = ValidatePathWithinBase(plugin_dir, rel);
      if (!path) {
        return base::Fail(
            base::Wrap(path.error(), fmt::format("manifest hooks path {}", base::Quote(rel))));
      }
      return finish(ReadHooksFile(plugin_dir, *path));
    }
    return finish(ParseHooksJSON(manifest_hooks.text));
  }

  // The first file that exists and lies inside the folder decides; if it is broken, its error is
  // returned and the next is not tried. A default leading outside only warns, whereas a manifest
  // path doing so is an error.
  for (std::string_view rel : {"hooks/hooks.json", "hooks.json"}) {
    const std::string path = base::path::Join(plugin_dir, rel);
    if (!fs.Stat(path)) continue;
    if (auto inside = ValidatePathWithinBase(plugin_dir, rel); !inside) {
      warnings.push_back(fmt::format("{} skipped: {}", rel, inside.error().What()));
      continue;
    }
    return finish(ReadHooksFile(plugin_dir, path));
  }
  return std::optional<hook::Settings>();
}

std::string RewriteIfZCStyle(std::string_view matcher) {
  // The prefix test makes a second rewrite harmless. For example, `a == b` becomes `expr:a == b`
  // and then stays as it is.
  if (matcher.empty() || hook::matcherexpr::HasExprPrefix(matcher) ||
      !LooksLikeExpression(matcher)) {
    return std::string(matcher);
  }
  return "expr:" + std::string(matcher);
}

std::vector<std::string> ApplyMatcherRewrite(hook::Settings* settings) {
  std::vector<std::string> warnings;
  if (settings == nullptr) return warnings;
  for (auto& [event, groups] : settings->hooks) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::string before = groups[i].matcher;
      groups[i].matcher = RewriteIfZCStyle(before);
      // Matchers that already carried the prefix are compiled here too, not just those rewritten
      // above.
      if (!hook::matcherexpr::HasExprPrefix(groups[i].matcher)) continue;
      if (auto parsed = hook::matcherexpr::Parse(groups[i].matcher); !parsed) {
        warnings.push_back(fmt::format(
            "event {} matcher {}: failed to compile expression {}: {} (matcher will never fire)",
            event, i, base::Quote(before), parsed.error().What()));
      }
    }
  }
  return warnings;
}

std::string SubstituteVariablesCtx(std::string_view text, const SubstitutionContext& ctx) {
  std::string out(text);
  ReplaceAll(out, "${ZIRUVA_PLUGIN_ROOT}", ctx.plugin_path);
  ReplaceAll(out, "${ZEDOD_PLUGIN_ROOT}", ctx.plugin_path);
  ReplaceAll(out, "${ZIRUVA_PLUGIN_DATA}", ctx.data_path);
  ReplaceAll(out, "${ZEDOD_PLUGIN_DATA}", ctx.data_path);
  // An unset session id leaves the variable visible in the text, unlike the paths above, which are
  // filled in even when empty.
  if (!ctx.session_id.empty()) {
    ReplaceAll(out, "${ZIRUVA_SESSION_ID}", ctx.session_id);
    ReplaceAll(out, "${ZEDOD_SESSION_ID}", ctx.session_id);
  }
  if (!ctx.skill_dir.empty()) {
    ReplaceAll(out, "${ZIRUVA_SKILL_DIR}", ctx.skill_dir);
    ReplaceAll(out, "${ZEDOD_SKILL_DIR}", ctx.skill_dir);
  }
  // Options are applied in key order over the running text. If option a holds "${user_config.b}"
  // and b holds "x", then a's variable ends up as "x"; the other way round, the inserted variable
  // for a stays.
  for (const auto& [key, value] : ctx.user_config) {
    ReplaceAll(out, "${user_config." + key + "}", value);
  }
  return out;
}

}  // namespace zedod::plugin
