/*
 * Turns the text of one settings file into a Settings value and folds several such values into
 * one. Parse checks the root, then ReadSettings decodes the members through one RecordReader chain
 * and hands the same root to the hook parser; the first error fails the whole file. Merge walks
 * its inputs from first to last, so position decides precedence: rule lists grow, a later
 * non-empty single value overrides, and map entries are replaced key by key. An error leaves no
 * partial result, since Parse returns either a complete value or the error.
 */
#include "config/settings.h"

#include <algorithm>

#include "config/read_util.h"

namespace zedod::config {
namespace {

namespace json = base::json;
using internal::FieldTypeError;

// Moves a decoded section into `out`, or returns its error with the section's name put in front;
// `out` is untouched on failure. Used for the decoders that are not given a path and so cannot
// name their place in the file.
template <class T>
base::Status Wrapped(base::Result<T> r, std::optional<T>& out, std::string_view section) {
  if (!r) return base::Fail(base::Wrap(r.error(), section));
  out = std::move(*r);
  return base::Ok();
}

// Keeps `source` as JSON text without looking inside it, so a string and an object are both
// accepted: {"source":{"a":1}} gives the text {"a":1}. Judging the content is left to whoever uses
// the reference.
base::Status ReadMarketplaceRef(const json::Json& v, const std::string& path, MarketplaceRef& out) {
  return json::RecordReader(v, path)
      .Member("source",
              [&](const json::Json& m, const std::string& p) -> base::Status {
                auto text = json::Write(m);
                if (!text) return base::Fail(base::Wrap(text.error(), p));
                out.source.text = std::move(*text);
                return base::Ok();
              })
      .Done();
}

// Collects into a local list and replaces `out` only at the end, so an error in a later element
// leaves `out` as it was.
base::Status ReadMarketplaceList(const json::Json& v, const std::string& path,
                                 std::vector<MarketplaceRef>& out) {
  if (!v.is_array()) return base::Fail(FieldTypeError(v, path, "array"));
  std::vector<MarketplaceRef> list;
  for (std::size_t i = 0; i < v.size(); ++i) {
    MarketplaceRef ref;
    // A null element becomes an empty reference instead of being skipped, so the list keeps the
    // length and positions it has in the file.
    if (!v[i].is_null()) {
      // The index goes into the path, so an error in the second element is reported with "[1]"
      // after the list's own path.
      auto st = ReadMarketplaceRef(v[i], path + "[" + std::to_string(i) + "]", ref);
      if (!st) return st;
    }
    list.push_back(std::move(ref));
  }
  out = std::move(list);
  return base::Ok();
}

// May leave `s` partly filled when it fails, so the caller must discard it then, as Parse does.
base::Status ReadSettings(const json::Json& root, Settings& s, const hook::Origin& origin) {
  auto st =
      json::RecordReader(root)
          .Member("permissions",
                  [&](const json::Json& v, const std::string&) {
                    return Wrapped(permission::SettingsFromJSON(v), s.permissions, "permissions");
                  })
          .Member("autoMode",
                  [&](const json::Json& v, const std::string&) {
                    return Wrapped(permission::AutoModeSettingsFromJSON(v), s.auto_mode,
                                   "autoMode");
                  })
          .Bool("disableAllHooks", s.disable_all_hooks)
          .Member("search",
                  [&](const json::Json& v, const std::string& p) {
                    // Decoded into a local first and stored only on success. `analytics` and
                    // `input` below follow the same pattern, so a section is set only when it was
                    // read completely.
                    SearchSettings search;
                    auto r = json::RecordReader(v, p).StrList("ignore", search.ignore).Done();
                    if (r) s.search = std::move(search);
                    return r;
                  })
          .Member("sandbox",
                  [&](const json::Json& v, const std::string& p) -> base::Status {
                    auto r = SandboxSettingsFromJSON(v, p);
                    if (!r) return base::Fail(r.error());
                    s.sandbox = std::move(*r);
                    return base::Ok();
                  })
          .Member("analytics",
                  [&](const json::Json& v, const std::string& p) {
                    AnalyticsSettings a;
                    auto r = json::RecordReader(v, p).Bool("disabled", a.disabled).Done();
                    if (r) s.analytics = a;
                    return r;
                  })
          .Member("input",
                  [&](const json::Json& v, const std::string& p) {
                    InputSettings in;
                    auto r = json::RecordReader(v, p)
                                 .Str("editLastQueuedKey", in.edit_last_queued_key)
                                 .Done();
                    if (r) s.input = std::move(in);
                    return r;
                  })
          .Member("sideModels",
                  [&](const json::Json& v, const std::string& p) -> base::Status {
                    auto r = SideModelSettingsFromJSON(v, p);
                    if (!r) return base::Fail(r.error());
                    s.side_models = std::move(*r);
                    return base::Ok();
                  })
          .Member("enabledPlugins",
                  [&](const json::Json& v, const std::string& p) {
                    return internal::ReadEachMember(
                        v, p,
                        [&](const std::string& key, const json::Json& m,
                            const std::string& mp) -> base::Status {
                          // Accepts null beside true and false; another type is an error that
                          // names the plugin's path.
                          if (!m.is_null() && !m.is_boolean()) {
                            return base::Fail(FieldTypeError(m, mp, "bool"));
                          }
                          // The type is tested before get<bool>(), which would throw on null. A
                          // null is thus stored as false, not ignored: in a later file it switches
                          // off a plugin that an earlier one enabled, because Merge replaces
                          // entries by key.
                          s.enabled_plugins[key] = m.is_boolean() && m.get<bool>();
                          return base::Ok();
                        });
                  })
          .Member("extraKnownMarketplaces",
                  [&](const json::Json& v, const std::string& p) {
                    return internal::ReadEachMember(v, p,
                                                    [&](const std::string& key, const json::Json& m,
                                                        const std::string& mp) -> base::Status {
                                                      // For a null value the default reference is stored,
                                                      // so the marketplace's name is still recorded.
                                                      MarketplaceRef ref;
                                                      if (!m.is_null()) {
                                                        auto r = ReadMarketplaceRef(m, mp, ref);
                                                        if (!r) return r;
                                                      }
                                                      s.extra_known_marketplaces[key] =
                                                          std::move(ref);
                                                      return base::Ok();
                                                    });
                  })
          .Member("pluginConfigs",
                  [&](const json::Json& v, const std::string& p) {
                    return internal::ReadEachMember(
                        v, p,
                        [&](const std::string& key, const json::Json& m,
                            const std::string& mp) -> base::Status {
                          PluginConfig config;
                          // A null configuration is read as an empty object, which records the
                          // plugin with no options instead of failing.
                          auto r =
                              json::RecordReader(m.is_null() ? json::Json::object() : m, mp)
                                  .Member("options",
                                          [&](const json::Json& o,
                                              const std::string& op) -> base::Status {
                                            if (!o.is_object()) {
                                              return base::Fail(FieldTypeError(o, op, "object"));
                                            }
                                            // Option values are kept as JSON of whatever type they
                                            // have; only the container has to be an object.
                                            for (const auto& [name, value] : o.items()) {
                                              config.options[name] = value;
                                            }
                                            return base::Ok();
                                          })
                                  .Done();
                          if (!r) return r;
                          s.plugin_configs[key] = std::move(config);
                          return base::Ok();
                        });
                  })
          .StrList("disabledMcpServers", s.disabled_mcp_servers)
          .StrList("enabledMcpServers", s.enabled_mcp_servers)
          .Member("mcpServers",
                  [&](const json::Json& v, const std::string& p) {
                    return internal::ReadEachMember(
                        v, p,
                        [&](const std::string& key, const json::Json& m,
                            const std::string& mp) -> base::Status {
                          // The server's definition is kept as JSON text and not checked here, so
                          // a faulty definition does not make the rest of the settings file
                          // unreadable.
                          auto text = json::Write(m);
                          if (!text) return base::Fail(base::Wrap(text.error(), mp));
                          s.mcp_servers[key] = json::RawJson{std::move(*text)};
                          return base::Ok();
                        });
                  })
          .Member("strictKnownMarketplaces",
                  [&](const json::Json& v, const std::string& p) {
                    return ReadMarketplaceList(v, p, s.strict_known_marketplaces);
                  })
          .Member("blockedMarketplaces",
                  [&](const json::Json& v, const std::string& p) {
                    return ReadMarketplaceList(v, p, s.blocked_marketplaces);
                  })
          .Done();
  if (!st) return st;
  // Hooks are read from the whole root, not from one member, and only after the other sections.
  // When both are faulty, the error from the other sections is therefore the one reported.
  auto hooks = hook::ParseSettings(root, origin);
  if (!hooks) return base::Fail(hooks.error());
  s.hooks = std::move(hooks->hooks);
  return base::Ok();
}

// Keeps order and duplicates. `to` and `from` must be different vectors, because a vector cannot
// insert a range of its own elements.
void AppendAll(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// A present list is appended (an absent one in `to` starts empty); an absent
// one changes nothing.
void AppendAll(permission::AutoModeSettings::List& to,
               const permission::AutoModeSettings::List& from) {
  // The test is for presence, not for content: an empty list in `from` still makes an absent `to`
  // present.
  if (!from) return;
  AppendAll(to ? *to : to.emplace(), *from);
}

// Replaces whole values and does not look inside them: {a:1, b:2} followed by {b:3} gives {a:1,
// b:3}. Keys found only in `to` stay, so a later file cannot remove an entry by leaving it out.
template <class Map>
void ReplaceEntries(Map& to, const Map& from) {
  for (const auto& [key, value] : from) to[key] = value;
}

}  // namespace

// Absent both when there are no hooks and when they are disabled, so callers need a single check.
// On a merged value the flag covers the hooks of all the files together.
std::optional<hook::Settings> Settings::HookSettings() const {
  if (hooks.empty() || disable_all_hooks) return std::nullopt;
  return hook::Settings{hooks};
}

base::Result<Settings> Parse(std::string_view text, const hook::Origin& origin) {
  auto root = json::Parse(text);
  if (!root) return base::Fail(root.error());
  Settings s;
  // A file holding just null counts as one that sets nothing, and its settings keep their
  // defaults.
  if (root->is_null()) return s;
  if (!root->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into settings object",
                                   root->is_array() ? "array" : root->type_name()));
  }
  auto st = ReadSettings(*root, s, origin);
  if (!st) return base::Fail(st.error());
  return s;
}

// Expects the files in rising order of precedence and skips null pointers, so a caller can pass a
// slot for a file that was not loaded. The inputs are only read; an empty list gives default
// settings.
Settings Merge(const std::vector<const Settings*>& files) {
  Settings out;
  for (const Settings* f : files) {
    if (f == nullptr) continue;
    if (f->permissions) {
      // The section is created by the first file that has one, so it stays absent in the result
      // when no file sets permissions.
      permission::Settings& p = out.permissions ? *out.permissions : out.permissions.emplace();
      // Rules only accumulate: a deny rule from an earlier file is still there after a later file
      // allows the same thing. Which of them wins is not decided here.
      AppendAll(p.allow, f->permissions->allow);
      AppendAll(p.ask, f->permissions->ask);
      AppendAll(p.deny, f->permissions->deny);
      // An empty mode means the file does not set one. Without this check, a later file that only
      // adds rules would wipe the mode chosen earlier.
      if (!f->permissions->default_mode.empty()) p.default_mode = f->permissions->default_mode;
      if (!f->permissions->disable_bypass_permissions_mode.empty()) {
        p.disable_bypass_permissions_mode = f->permissions->disable_bypass_permissions_mode;
      }
    }
    if (f->auto_mode) {
      // Created as soon as a file has the section, even if its lists are all absent; the lists
      // themselves then stay absent.
      permission::AutoModeSettings& a = out.auto_mode ? *out.auto_mode : out.auto_mode.emplace();
      AppendAll(a.allow, f->auto_mode->allow);
      AppendAll(a.soft_deny, f->auto_mode->soft_deny);
      AppendAll(a.deny, f->auto_mode->deny);
      AppendAll(a.environment, f->auto_mode->environment);
    }
    // Groups for the same event are joined in file order, so a later file adds hooks to an event
    // and does not replace those already there.
    for (const auto& [event, groups] : f->hooks) {
      auto& to = out.hooks[event];
      to.insert(to.end(), groups.begin(), groups.end());
    }
    // Once one file sets the flag it stays set; false in a later file cannot bring the hooks back.
    out.disable_all_hooks = out.disable_all_hooks || f->disable_all_hooks;
    // An empty ignore list does not create the section, unlike the auto mode lists above, where an
    // empty list is carried over.
    if (f->search && !f->search->ignore.empty()) {
      SearchSettings& s = out.search ? *out.search : out.search.emplace();
      AppendAll(s.ignore, f->search->ignore);
    }
    // Folds the result so far with this file's section, so each step builds on the one before. A
    // file without the section leaves what was gathered in place.
    out.sandbox = MergeSandboxSettings(out.sandbox, f->sandbox);
    // As with the permission mode, an empty key is "not set" and must not erase an earlier choice.
    if (f->input && !f->input->edit_last_queued_key.empty()) {
      if (!out.input) out.input.emplace();
      out.input->edit_last_queued_key = f->input->edit_last_queued_key;
    }
    // Updates `out.side_models` in place, with the file's section passed as an optional pointer.
    MergeSideModelSettings(out.side_models, SideModelsOrNull(f->side_models));
    // A later false replaces an earlier true, which is how a project turns off a plugin the user
    // enabled.
    ReplaceEntries(out.enabled_plugins, f->enabled_plugins);
    ReplaceEntries(out.extra_known_marketplaces, f->extra_known_marketplaces);
    // The whole configuration is replaced: options {a:1} followed by {b:2} for the same plugin
    // leaves only b.
    ReplaceEntries(out.plugin_configs, f->plugin_configs);
    ReplaceEntries(out.mcp_servers, f->mcp_servers);
    // The two name lists are joined independently. A server disabled in one file and enabled in
    // another ends up in both, and the choice between them is left to the reader of the result.
    internal::AppendUnique(out.disabled_mcp_servers, f->disabled_mcp_servers);
    internal::AppendUnique(out.enabled_mcp_servers, f->enabled_mcp_servers);
    // Marketplace references are appended without comparing them, so one listed in two files
    // appears twice.
    out.strict_known_marketplaces.insert(out.strict_known_marketplaces.end(),
                                         f->strict_known_marketplaces.begin(),
                                         f->strict_known_marketplaces.end());
    out.blocked_marketplaces.insert(out.blocked_marketplaces.end(), f->blocked_marketplaces.begin(),
                                    f->blocked_marketplaces.end());
  }
  return out;
}

}  // namespace zedod::config
