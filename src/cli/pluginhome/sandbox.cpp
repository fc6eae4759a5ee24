/*
 * Builds a plugin's private home as a folder of links to the user's real files. PrepareSandbox
 * opens and locks the home, then applies the list from BuildBridgeRules one rule at a time.
 * ApplyRule removes the old entry first and links it again only if a source exists, so repeated
 * runs refresh the home and drop stale entries. Rules run in list order, and a later rule may
 * replace what an earlier one made. The first failing rule ends the run, with the earlier entries
 * already changed.
 */
#include "cli/pluginhome/sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/physical_path.h"
#include "base/strconv.h"
#include "cli/pluginhome/home_tree.h"
#include "cli/pluginio/plugins_dir.h"
#include "platform/os/file_lock.h"
#include "platform/os/os_error.h"

namespace zedod::cli::pluginhome {
namespace {

bool IsDotfileByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// An accepted name becomes a single entry directly inside the home. Refusing a second dot rules
// out "..", and "/" is not an allowed byte, so ".config/gh" fails there.
bool IsDotfileName(std::string_view name) {
  if (name.size() < 2 || name[0] != '.' || name[1] == '.') return false;
  for (char c : name.substr(1)) {
    if (!IsDotfileByte(c)) return false;
  }
  return true;
}

// ".ziruva/plugins/cache" gives three parts, and an empty path gives one empty part, so the result
// has a last element in either case. The parts are views into rel, which must outlive them.
std::vector<std::string_view> SplitRel(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    parts.push_back(rel.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

base::Error Failure(std::string_view what, const base::Error& cause) {
  return base::Wrap(cause, fmt::format("pluginsandbox: {}", what));
}

// One rule applied inside the open home `home_fd`.
base::Status ApplyRule(int home_fd, const std::string& home, const BridgeRule& rule) {
  // An empty source means that no candidate exists. The rule still runs then, to remove an entry
  // left by an earlier preparation.
  std::string source;
  for (const std::string& candidate : rule.sources) {
    if (!candidate.empty() && ExistsNoFollow(candidate)) {
      // A relative link target would be resolved from the link's own folder, not from the working
      // folder, so the source is made absolute.
      source = base::path::Clean(base::AbsoluteUncleaned(candidate));
      break;
    }
  }
  const std::string entry = base::path::Join(home, rule.sandbox_rel);
  const std::vector<std::string_view> parts = SplitRel(rule.sandbox_rel);

  // Walk to the entry's folder; parents are made only when a link will go in.
  platform::os::UniqueFd parent;
  // A borrowed descriptor: home_fd at first, then whatever parent owns. A rule of one part, such
  // as ".npmrc", skips the loop and works in the home itself.
  int at = home_fd;
  std::string walked = home;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked = base::path::Join(walked, parts[i]);
    auto next =
        OpenFolderAt(at, parts[i], walked, source.empty() ? Missing::kFail : Missing::kCreate,
                     source.empty() ? Other::kFail : Other::kReplace);
    if (!next) {
      if (source.empty()) return base::Ok();  // nothing of the entry can be there
      return base::Fail(Failure(fmt::format("prepare {} parent", entry), next.error()));
    }
    // The assignment closes the previous folder, which is no longer needed once the next one has
    // been opened from it. The value in at is stale until the next line.
    parent = std::move(*next);
    at = parent.get();
  }

  const std::string leaf(parts.back());
  // Removal has to come first even when a link will follow, because symlinkat fails with EEXIST on
  // a name already taken.
  if (auto st = RemoveAt(at, leaf, entry); !st) {
    return base::Fail(Failure(fmt::format("remove {}", entry), st.error()));
  }
  if (source.empty()) return base::Ok();
  if (::symlinkat(source.c_str(), at, leaf.c_str()) != 0) {
    const int err = errno;
    return base::Fail(base::Errorf("pluginsandbox: symlink {} \u2192 {}: {}", source, entry,
                                   platform::os::ErrnoText(err)));
  }
  return base::Ok();
}

}  // namespace

DotfileCheck ValidateDotfileNames(const std::vector<std::string>& names) {
  DotfileCheck out;
  for (const std::string& name : names) {
    if (IsDotfileName(name)) {
      out.accepted.push_back(name);
    } else {
      out.rejections.push_back(fmt::format(
          "requires_dotfiles entry {} rejected: must match {} (single leading dot, no sub-paths)",
          base::Quote(name), kDotfilePattern));
    }
  }
  return out;
}

std::string SanitizePluginID(std::string_view id) { return pluginio::PrivateHomeName(id); }

std::vector<BridgeRule> BuildBridgeRules(std::string_view real_home, std::string_view project_dir,
                                         const std::vector<std::string>& dotfiles) {
  const std::string zedod = base::path::Join(real_home, ".zedod");
  const std::string plugins = base::path::Join(zedod, "plugins");
  auto in = [](const std::string& dir, std::string_view name) {
    return base::path::Join(dir, name);
  };
  std::vector<std::string> instructions;
  // These are candidates for one entry, in order of preference: the project's AGENTS.md, the
  // user's AGENTS.md, then ZIRUVA.md.
  if (!project_dir.empty()) instructions.push_back(base::path::Join(project_dir, "AGENTS.md"));
  instructions.push_back(in(zedod, "AGENTS.md"));
  instructions.push_back(in(zedod, "ZIRUVA.md"));

  std::vector<BridgeRule> rules = {
      {".ziruva/settings.json", {in(zedod, "settings.json")}, false},
      {".ziruva/agents", {in(zedod, "agents")}, true},
      {".ziruva/commands", {in(zedod, "commands")}, true},
      {".ziruva/skills", {in(zedod, "skills")}, true},
      {".ziruva/plugins/installed_plugins.json", {in(plugins, "installed_plugins.json")}, false},
      {".ziruva/plugins/known_marketplaces.json", {in(plugins, "known_marketplaces.json")}, false},
      {".ziruva/plugins/cache", {in(plugins, "cache")}, true},
      {".ziruva/plugins/marketplaces", {in(plugins, "marketplaces")}, true},
      {".ziruva/ZIRUVA.md", std::move(instructions), false},
      {".gitconfig", {base::path::Join(real_home, ".gitconfig")}, false},
      {".npmrc", {base::path::Join(real_home, ".npmrc")}, false},
      {".cargo/config.toml", {base::path::Join(real_home, ".cargo/config.toml")}, false},
  };
  // Dotfiles go last, so they win over the built-in rules. With ".cargo" requested, the
  // ".cargo/config.toml" rule first makes a real .cargo folder, then this rule replaces it with a
  // link to the user's .cargo.
  for (const std::string& name : ValidateDotfileNames(dotfiles).accepted) {
    rules.push_back({name, {base::path::Join(real_home, name)}, false});
  }
  return rules;
}

base::Result<SandboxHome> PrepareSandbox(const SandboxOptions& o) {
  // Checked before the required options, so a disabled sandbox succeeds even with an empty plugin
  // id.
  if (o.disabled) return SandboxHome{.home = o.real_home, .mode = HomeMode::kOff};
  if (o.plugin_id.empty()) return base::Fail(base::Errorf("pluginsandbox: PluginID required"));
  if (o.real_home.empty()) return base::Fail(base::Errorf("pluginsandbox: RealHome required"));
  if (o.sandbox_root.empty()) {
    return base::Fail(base::Errorf("pluginsandbox: SandboxRoot required"));
  }

  const std::string home = base::path::Join(o.sandbox_root, SanitizePluginID(o.plugin_id));
  const std::string ziruva = base::path::Join(home, ".ziruva");
  if (auto st = platform::os::MkdirAll(o.sandbox_root, 0700); !st) {
    return base::Fail(Failure("create sandbox dir", st.error()));
  }
  auto root = platform::os::OpenFile(o.sandbox_root, O_RDONLY | O_DIRECTORY);
  if (!root) return base::Fail(Failure("create sandbox dir", root.error()));
  // The home and its .ziruva must be real folders: a link there (left by a
  // hook, say) would lead every removal below into the folder it names.
  auto home_fd = OpenFolderAt(root->get(), SanitizePluginID(o.plugin_id), home, Missing::kCreate,
                              Other::kFail);
  if (!home_fd) return base::Fail(Failure("create sandbox dir", home_fd.error()));
  // The home must be opened before this, since its folder is what gets locked. Nothing inside it
  // is touched until the lock is held.
  if (auto locked = platform::os::LockFile(home_fd->get()); !locked) {
    return base::Fail(Failure("create sandbox dir", locked.error()));
  }
  // This open serves as a check, as the rules walk again from home_fd. ApplyRule replaces a link
  // it meets as a parent, whereas a link at .ziruva has to fail the preparation.
  auto ziruva_fd = OpenFolderAt(home_fd->get(), ".ziruva", ziruva, Missing::kCreate, Other::kFail);
  if (!ziruva_fd) return base::Fail(Failure("create sandbox dir", ziruva_fd.error()));

  for (const BridgeRule& rule : BuildBridgeRules(o.real_home, o.project_dir, o.required_dotfiles)) {
    if (auto st = ApplyRule(home_fd->get(), home, rule); !st) return base::Fail(st.error());
  }
  return SandboxHome{.home = home, .mode = HomeMode::kLinked};
}

}  // namespace zedod::cli::pluginhome
