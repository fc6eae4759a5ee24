// Hooks declared in the YAML frontmatter of a skill or sub-agent file, turned
// into matcher groups. Pure functions, any thread; called by the agent
// runtime when it scopes the hooks of the running skill or sub-agent.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "hook/hook.h"

namespace zedod::hook {

// The groups of a decoded frontmatter "hooks" map (event to groups of
// handlers with the keys type, command, url, prompt, timeout, headers,
// allowedEnvVars, shell and if; other keys are not read). Events with no
// groups are left out; nullopt when nothing is left, or when a handler key
// holds a value of the wrong type (the whole section is then dropped, as an
// undecodable frontmatter is). Matchers are compiled on first use.
std::optional<HookMap> CompileFrontmatterHooks(const base::json::Json& raw);

// The hooks of a frontmatter's YAML text; nullopt when it is not valid YAML
// or its "hooks" section does not have that shape.
std::optional<HookMap> DecodeFrontmatterHooks(std::string_view frontmatter);

}  // namespace zedod::hook
