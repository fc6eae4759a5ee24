// The private home of a plugin's hooks: a folder per plugin under
// ~/.zedod/plugins/sandbox whose entries are links back to the few files
// plugins expect in a home (a .ziruva tree leading to the user's ~/.zedod
// settings, agents, commands, skills, plugin registries and caches and one
// instruction file; .gitconfig, .npmrc, .cargo/config.toml; the dotfiles the
// manifest asks for). The hook runner sets HOME to it.
//
// PrepareSandbox builds or refreshes one home. Every change it makes goes
// through descriptors of folders inside the home, never through a link, so
// nothing a hook left in its home can make preparation remove or link
// anything outside the sandbox root; a home or .ziruva that is not a real
// folder fails the preparation. Preparations of one home in several
// processes take turns on an advisory lock of the home folder.
//
// Called by the Provisioner (cli/pluginhomebridge) and by the uninstall
// step's callers through SanitizePluginID. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::cli::pluginhome {

// The pattern a requires_dotfiles name must match (its second character
// must not be a dot either).
inline constexpr std::string_view kDotfilePattern = R"(^\.[A-Za-z0-9_.-]+$)";

struct DotfileCheck {
  std::vector<std::string> accepted;    // in the order given
  std::vector<std::string> rejections;  // one message per refused name, in order
};
// "requires_dotfiles entry <q name> rejected: must match <pattern> (single
// leading dot, no sub-paths)" for each refused name.
DotfileCheck ValidateDotfileNames(const std::vector<std::string>& names);

// The home's folder name for a plugin id: ASCII letters, digits, "-", "."
// and "_" kept, every other byte "_"; a name of dots only becomes
// underscores; empty becomes "plugin". "name@market" gives "name_market".
std::string SanitizePluginID(std::string_view id);

// One entry of a home: its path inside the home ("/" between parts) and the
// candidate sources, the first that exists (a dangling link counts) used.
struct BridgeRule {
  std::string sandbox_rel;
  std::vector<std::string> sources;
  bool is_dir = false;
  friend bool operator==(const BridgeRule&, const BridgeRule&) = default;
};
// The entries of a home, in order; `project_dir` may be empty; dotfile
// names that fail ValidateDotfileNames are left out.
std::vector<BridgeRule> BuildBridgeRules(std::string_view real_home, std::string_view project_dir,
                                         const std::vector<std::string>& dotfiles);

enum class HomeMode { kLinked = 0, kSnapshot = 1, kOff = 2 };

struct SandboxOptions {
  std::string plugin_id;     // required
  std::string real_home;     // required
  std::string sandbox_root;  // required: the folder holding the homes
  std::string project_dir;   // optional
  bool disabled = false;
  std::vector<std::string> required_dotfiles;
};

struct SandboxHome {
  std::string home;
  HomeMode mode = HomeMode::kLinked;
  std::string link_error;  // kept for a snapshot; always empty here
};

// Disabled: the real home, mode off, nothing touched. Otherwise the home
// <sandbox_root>/<SanitizePluginID(id)> with every rule's entry removed and,
// when a source exists, linked to it (absolute path). Errors:
// "pluginsandbox: PluginID required" (then RealHome, SandboxRoot),
// "pluginsandbox: create sandbox dir: ...", "pluginsandbox: prepare <entry>
// parent: ...", "pluginsandbox: remove <entry>: ...", "pluginsandbox: symlink
// <source> → <entry>: ...". A refused link fails; there is no copy fallback.
base::Result<SandboxHome> PrepareSandbox(const SandboxOptions& options);

}  // namespace zedod::cli::pluginhome
