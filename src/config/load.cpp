#include "config/load.h"

#include <algorithm>
#include <array>

#include "base/path.h"
#include "base/strconv.h"
#include "config/read_util.h"
#include "config/sandbox_derive.h"
#include "config/settings_read.h"

namespace zedod::config {
namespace {

namespace json = base::json;
namespace perm = permission;

// Finds where a syntax error sits, for the user's eyes. The parser walks the
// text without building anything and without recursion, so hostile nesting
// costs no stack.
class ErrorSpot final : public json::Json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    position_ = position;
    return false;
  }
  std::optional<std::size_t> position() const { return position_; }

 private:
  std::optional<std::size_t> position_;
};

// "line L, column C: " for the byte where parsing stopped; "" when it cannot
// be told.
std::string SyntaxErrorPlace(std::string_view text) {
  ErrorSpot spot;
  try {
    (void)json::Json::sax_parse(text.begin(), text.end(), &spot);
  } catch (const std::exception&) {
    return "";
  }
  if (!spot.position()) return "";
  // The position counts the bytes read, the failing one included.
  const std::size_t at = std::min(*spot.position() > 0 ? *spot.position() - 1 : 0, text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t line = std::count(before.begin(), before.end(), '\n') + 1;
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column =
      (last_newline == std::string_view::npos ? at : at - last_newline - 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

hook::Origin OriginFor(const SourceFile& file) {
  hook::Origin origin;
  origin.folder = file.root_path;
  if (file.source == perm::kUserSettings) {
    origin.kind = hook::OriginKind::kUser;
  } else if (file.source == perm::kProjectSettings) {
    origin.kind = hook::OriginKind::kProject;
  } else {
    origin.kind = hook::OriginKind::kLocal;
  }
  return origin;
}

using internal::AppendUnique;

// An auto-mode list present in the overlay is appended to the base's (an
// absent base list starts empty); an absent one leaves the base as it was.
void AppendUnique(perm::AutoModeSettings::List& list,
                  const perm::AutoModeSettings::List& additions) {
  if (!additions) return;
  AppendUnique(list ? *list : list.emplace(), *additions);
}

// The mode and bypass steps of one file's `permissions` section.
void ApplyMode(MergedConfig& cfg, const SourceFile& file, const perm::Settings& p) {
  perm::ToolPermissionContext& ctx = cfg.perm_ctx;
  const std::string& mode = p.default_mode;
  const bool accepted = mode == perm::kModeAuto || mode == perm::kModeDefault ||
                        mode == perm::kModeAcceptEdits || mode == perm::kModeBypass;
  if (accepted && mode == perm::kModeBypass && file.source == perm::kProjectSettings) {
    // A project file comes with the repository: it may not switch every
    // permission question off for whoever runs the agent there.
    cfg.problems.push_back(
        {file.path,
         "defaultMode \"bypassPermissions\" is taken only from user and local settings; "
         "the mode is left as it was"});
  } else if (accepted) {
    if (mode == perm::kModeBypass && cfg.bypass_mode_disabled) {
      ctx.mode = perm::kModeDefault;
    } else {
      ctx.mode = mode;
      if (mode == perm::kModeBypass) ctx.is_bypass_available = true;
    }
  }
  if (p.disable_bypass_permissions_mode == perm::kDisableBypassValue) {
    cfg.bypass_mode_disabled = true;
    ctx.is_bypass_available = false;
    if (ctx.mode == perm::kModeBypass) ctx.mode = perm::kModeDefault;
  }
}

// Combine(base, overlay) of two auto-mode sections.
void CombineAutoMode(std::optional<perm::AutoModeSettings>& base,
                     const perm::AutoModeSettings& overlay) {
  if (!base) {
    base = overlay;
    return;
  }
  AppendUnique(base->allow, overlay.allow);
  AppendUnique(base->soft_deny, overlay.soft_deny);
  AppendUnique(base->deny, overlay.deny);
  AppendUnique(base->environment, overlay.environment);
}

// Keeps `value` only when it equals `narrow`; names it in `ignored` otherwise.
void KeepIfNarrowing(OptionalBool& value, bool narrow, std::string_view name,
                     std::vector<std::string>& ignored) {
  if (value && *value != narrow) {
    ignored.emplace_back(name);
    value.reset();
  }
}

template <class T>
void Drop(std::optional<T>& value, std::string_view name, std::vector<std::string>& ignored) {
  if (value) {
    ignored.emplace_back(name);
    value.reset();
  }
}

void Drop(int64_t& port, std::string_view name, std::vector<std::string>& ignored) {
  if (port != 0) {
    ignored.emplace_back(name);
    port = 0;
  }
}

// The parts of a sandbox section that only confine further: turning the
// sandbox or network isolation on, failing when it is missing, denied
// domains and paths, and "false" for the switches that let commands out.
// Everything else is named in `ignored` and removed.
void NarrowSandbox(SandboxSettings& sb, std::vector<std::string>& ignored) {
  KeepIfNarrowing(sb.enabled, true, "sandbox.enabled", ignored);
  Drop(sb.enabled_platforms, "sandbox.enabledPlatforms", ignored);
  KeepIfNarrowing(sb.fail_if_unavailable, true, "sandbox.failIfUnavailable", ignored);
  KeepIfNarrowing(sb.allow_unsandboxed_commands, false, "sandbox.allowUnsandboxedCommands",
                  ignored);
  KeepIfNarrowing(sb.auto_allow_bash_if_sandboxed, false, "sandbox.autoAllowBashIfSandboxed",
                  ignored);
  Drop(sb.excluded_commands, "sandbox.excludedCommands", ignored);
  if (sb.network) {
    SandboxNetworkSettings& n = *sb.network;
    Drop(n.allowed_domains, "sandbox.network.allowedDomains", ignored);
    KeepIfNarrowing(n.allow_local_binding, false, "sandbox.network.allowLocalBinding", ignored);
    Drop(n.allow_unix_sockets, "sandbox.network.allowUnixSockets", ignored);
    KeepIfNarrowing(n.allow_all_unix_sockets, false, "sandbox.network.allowAllUnixSockets",
                    ignored);
    Drop(n.allow_mach_lookup, "sandbox.network.allowMachLookup", ignored);
    Drop(n.http_proxy_port, "sandbox.network.httpProxyPort", ignored);
    Drop(n.socks_proxy_port, "sandbox.network.socksProxyPort", ignored);
    Drop(n.parent_proxy, "sandbox.network.parentProxy", ignored);
  }
  if (sb.filesystem) {
    SandboxFilesystemSettings& f = *sb.filesystem;
    Drop(f.allow_write, "sandbox.filesystem.allowWrite", ignored);
    Drop(f.allow_read, "sandbox.filesystem.allowRead", ignored);
    KeepIfNarrowing(f.allow_git_config, false, "sandbox.filesystem.allowGitConfig", ignored);
  }
  Drop(sb.ripgrep, "sandbox.ripgrep", ignored);
  KeepIfNarrowing(sb.allow_pty, false, "sandbox.allowPty", ignored);
  KeepIfNarrowing(sb.enable_weaker_nested_sandbox, false, "sandbox.enableWeakerNestedSandbox",
                  ignored);
  KeepIfNarrowing(sb.enable_weaker_network_isolation, false, "sandbox.enableWeakerNetworkIsolation",
                  ignored);
}

// A project or local file of a folder the user has not trusted may only
// narrow: its deny and ask rules, a "default" mode, the bypass ban and the
// confining sandbox entries stay; whatever would widen what the agent does,
// or choose the models that review it, is removed and named in the result.
std::vector<std::string> KeepNarrowingOnly(const SourceFile& file, Settings& s) {
  std::vector<std::string> ignored;
  if (s.permissions) {
    perm::Settings& p = *s.permissions;
    if (!p.allow.empty()) {
      ignored.emplace_back("allow rules");
      p.allow.clear();
    }
    if (!p.default_mode.empty() && p.default_mode != perm::kModeDefault &&
        p.default_mode != perm::kModePlan) {
      ignored.push_back("defaultMode " + base::Quote(p.default_mode));
      p.default_mode.clear();
    }
  }
  if (!s.hooks.empty()) {
    ignored.emplace_back("hooks");
    s.hooks.clear();
  }
  if (s.auto_mode && file.source != perm::kProjectSettings) {
    ignored.emplace_back("autoMode");
    s.auto_mode.reset();
  }
  if (!s.mcp_servers.empty() || !s.enabled_mcp_servers.empty()) {
    ignored.emplace_back("MCP servers");
    s.mcp_servers.clear();
    s.enabled_mcp_servers.clear();
  }
  if (s.sandbox) NarrowSandbox(*s.sandbox, ignored);
  // The side models judge the folder's own actions (the auto-mode reviewer)
  // and read its conversation: a folder may not pick them for itself.
  Drop(s.side_models, "sideModels", ignored);
  return ignored;
}

std::string JoinIgnored(const std::vector<std::string>& ignored) {
  std::string what;
  for (const std::string& item : ignored) {
    if (!what.empty()) what += ", ";
    what += item;
  }
  return what;
}

std::string UntrustedNotice(const std::vector<std::string>& ignored) {
  return "ignored because this folder is not trusted: " + JoinIgnored(ignored) +
         " (trust the folder when an interactive session asks, or set " +
         std::string(kTrustWorkspaceEnv) + "=1 for this run)";
}

void FoldFile(MergedConfig& cfg, const SourceFile& file, const Settings& s) {
  cfg.source_roots[file.source] = file.root_path;
  if (s.permissions) {
    AppendUnique(cfg.perm_ctx.allow_rules[file.source], s.permissions->allow);
    AppendUnique(cfg.perm_ctx.deny_rules[file.source], s.permissions->deny);
    AppendUnique(cfg.perm_ctx.ask_rules[file.source], s.permissions->ask);
    ApplyMode(cfg, file, *s.permissions);
  }
  for (const auto& [event, groups] : s.hooks) {
    auto& to = cfg.hooks[event];
    to.insert(to.end(), groups.begin(), groups.end());
  }
  if (s.auto_mode && file.source != perm::kProjectSettings) {
    cfg.SetAutoModeForSource(file.source, *s.auto_mode);
  }
  if (s.search) AppendUnique(cfg.search_ignore_patterns, s.search->ignore);
  cfg.sandbox = MergeSandboxSettings(cfg.sandbox, s.sandbox);
  if (s.analytics && s.analytics->disabled) cfg.analytics_disabled = true;
  if (s.input && !s.input->edit_last_queued_key.empty()) {
    cfg.edit_last_queued_key = s.input->edit_last_queued_key;
  }
  MergeSideModelSettings(cfg.side_models, SideModelsOrNull(s.side_models));
  // Only the user's own files may switch every hook off; a repository's
  // project file could otherwise silence the user's guard hooks.
  if (s.disable_all_hooks && file.source != perm::kProjectSettings) cfg.hooks_disabled = true;
}

}  // namespace

std::string SettingsProblem::Text() const { return path + ": " + reason; }

void MergedConfig::AddCLIRules(std::span<const std::string> rules) {
  AppendUnique(perm_ctx.allow_rules[std::string(perm::kCliArg)],
               std::vector<std::string>(rules.begin(), rules.end()));
}

void MergedConfig::SetCLIMode(std::string_view mode) {
  const perm::Mode normalized = perm::NormalizeBaseMode(mode);
  if (normalized == perm::kModeBypass) {
    if (bypass_mode_disabled) {
      perm_ctx.mode = perm::kModeDefault;
      perm_ctx.is_bypass_available = false;
    } else {
      perm_ctx.is_bypass_available = true;
      perm_ctx.mode = perm::kModeBypass;
    }
    return;
  }
  perm_ctx.mode = normalized;
}

std::optional<hook::Settings> MergedConfig::HookSettings() const {
  if (hooks.empty() || hooks_disabled) return std::nullopt;
  return hook::Settings{hooks};
}

void MergedConfig::SetAutoModeForSource(const perm::RuleSource& source,
                                        const perm::AutoModeSettings& section) {
  auto_mode_by_source[source] = section;
  auto_mode.reset();
  for (std::string_view s :
       {perm::kUserSettings, perm::kLocalSettings, perm::kFlagSettings, perm::kPolicySettings}) {
    const auto it = auto_mode_by_source.find(std::string(s));
    if (it != auto_mode_by_source.end()) CombineAutoMode(auto_mode, it->second);
  }
}

std::vector<SourceFile> DiscoverSources(const Env& env, std::string_view cwd) {
  struct Candidate {
    std::string_view source;
    std::string folder;
    std::string_view dot_folder;
    std::string_view name;
  };
  std::vector<Candidate> candidates;
  if (!env.home_dir.empty()) {
    candidates.push_back({perm::kUserSettings, env.home_dir, ".ziruva", "settings.json"});
    candidates.push_back({perm::kUserSettings, env.home_dir, ".zedod", "settings.json"});
  }
  const std::string dir(cwd);
  candidates.push_back({perm::kProjectSettings, dir, ".ziruva", "settings.json"});
  candidates.push_back({perm::kProjectSettings, dir, ".zedod", "settings.json"});
  candidates.push_back({perm::kLocalSettings, dir, ".ziruva", "settings.local.json"});
  candidates.push_back({perm::kLocalSettings, dir, ".zedod", "settings.local.json"});

  std::vector<SourceFile> found;
  if (!env.fs) return found;
  for (const Candidate& c : candidates) {
    std::string path = base::path::Join(c.folder, c.dot_folder, c.name);
    // Only a path with nothing at it is left out: one that cannot even be
    // examined (a link loop, a folder without search permission) is read and
    // reported like a FIFO there.
    if (auto info = env.fs->Stat(path); !info && IsMissingSettingsFile(info.error())) continue;
    found.push_back({std::string(c.source), std::move(path), c.folder});
  }
  return found;
}

MergedConfig LoadMultiSource(const Env& env, std::string_view cwd, FolderTrust trust) {
  const std::vector<SourceFile> files = DiscoverSources(env, cwd);
  MergedConfig cfg;
  cfg.perm_ctx.mode = perm::kModeAuto;
  if (!env.home_dir.empty()) {
    cfg.source_roots[std::string(perm::kUserSettings)] = env.home_dir;
    cfg.source_roots[std::string(perm::kPolicySettings)] = env.home_dir;
  }
  for (std::string_view s :
       {perm::kProjectSettings, perm::kLocalSettings, perm::kCliArg, perm::kSession}) {
    cfg.source_roots[std::string(s)] = std::string(cwd);
  }

  for (const SourceFile& file : files) {
    auto bytes = ReadSettingsFile(file.path);
    if (!bytes) {
      // Gone between discovery and reading: as if it never existed.
      if (!IsMissingSettingsFile(bytes.error())) {
        cfg.problems.push_back({file.path, "cannot read: " + bytes.error().What()});
      }
      continue;
    }
    auto settings = Parse(*bytes, OriginFor(file));
    if (!settings) {
      std::string place = json::Valid(*bytes) ? "" : SyntaxErrorPlace(*bytes);
      cfg.problems.push_back({file.path, "skipped: " + place + settings.error().What()});
      continue;
    }
    // Run in the home folder, the user's own file is also the "project"
    // file; it stays the user's.
    const bool users_own = std::any_of(files.begin(), files.end(), [&](const SourceFile& f) {
      return f.source == perm::kUserSettings && f.path == file.path;
    });
    if (trust == FolderTrust::kUntrusted && !users_own) {
      const std::vector<std::string> ignored = KeepNarrowingOnly(file, *settings);
      if (!ignored.empty()) {
        cfg.problems.push_back({file.path, UntrustedNotice(ignored)});
        cfg.untrusted_ignored.push_back({file.path, JoinIgnored(ignored)});
      }
    }
    FoldFile(cfg, file, *settings);
  }

  const auto derived =
      DeriveSandboxSettingsFromPermissions(&cfg.perm_ctx, cfg.source_roots, env.home_dir);
  cfg.sandbox = MergeSandboxSettings(derived, cfg.sandbox);
  return cfg;
}

}  // namespace zedod::config
