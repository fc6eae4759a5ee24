// A plugin's hooks: where they are read from (the manifest's `hooks`, else
// hooks/hooks.json or hooks.json in the plugin folder), the two accepted
// JSON shapes and the handler types a plugin may declare; the rewrite of
// matchers written as bare expressions into the "expr:" form the hook engine
// knows; and the plugin variables (${ZIRUVA_PLUGIN_ROOT} and the like) filled
// into texts that plugins contribute.
//
// Called by LoadFromPath (load.h) and, for substitution, by the session's
// plugin integration. Pure functions over the file system; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "env/file_system.h"
#include "hook/hook.h"

namespace zedod::plugin {

// Handler types a plugin's hooks may use; "" means "command".
bool IsAcceptedHookType(std::string_view type);

// Hooks JSON: {"hooks": {event: groups}} (other keys ignored; an empty map
// is fine), else a bare non-empty {event: groups}; "hooks JSON does not
// match expected schema" otherwise. A handler type outside the accepted list
// fails with "event <e> handler <i>: unsupported hook type <q>".
base::Result<hook::Settings> ParseHooksJSON(std::string_view bytes);

// The hook settings of the plugin in `plugin_dir`, or nullopt when it has
// none. `manifest_hooks` is the manifest's raw `hooks` (empty: absent); a
// JSON string (or null) names a file inside the plugin folder, any other
// value is the hooks JSON itself. Default files that lead out of the folder
// are skipped with a warning appended to `warnings`. Every handler gets the
// plugin origin. Errors: "manifest hooks path <q>: <cause>", "read <path>:
// <cause>" and ParseHooksJSON's.
base::Result<std::optional<hook::Settings>> LoadPluginHooks(
    env::FileSystem& fs, std::string_view plugin_dir, const base::json::RawJson& manifest_hooks,
    std::vector<std::string>& warnings);

// `matcher` prefixed with "expr:" when it is not empty, has no prefix yet and
// reads as an expression (==, !=, &&, ||, tool_input., tool_output., or the
// whole word "matches"); otherwise unchanged. Tool-name matchers ("Bash",
// "Edit|Write", "mcp__.*") stay as they are.
std::string RewriteIfZCStyle(std::string_view matcher);

// Rewrites every group's matcher in place (RewriteIfZCStyle) and compiles
// each "expr:" result; one warning per matcher that does not compile, naming
// the text before the rewrite. The group keeps the rewritten text either way.
std::vector<std::string> ApplyMatcherRewrite(hook::Settings* settings);

// What the plugin variables stand for in one text.
struct SubstitutionContext {
  std::string plugin_path;  // the plugin's folder
  std::string data_path;    // its data folder
  std::string session_id;
  std::string skill_dir;  // set only for skill texts: the folder holding the skill folders
  std::map<std::string, std::string> user_config;  // option key to its value as text
};

// Replaces ${ZIRUVA_PLUGIN_ROOT}/${ZEDOD_PLUGIN_ROOT}, the _PLUGIN_DATA pair
// (both always, even by ""), the _SESSION_ID and _SKILL_DIR pairs (only when
// set) and ${user_config.<key>} for each option, in that order, each over
// the running result. No escaping; a variable without a value stays.
std::string SubstituteVariablesCtx(std::string_view text, const SubstitutionContext& ctx);

}  // namespace zedod::plugin
