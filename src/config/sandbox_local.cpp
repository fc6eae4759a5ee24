/*
 * Reads and patches the `sandbox` object of one project's local settings file. Reading goes from
 * bytes to JSON to typed settings, and a missing file, a null root and a null section all count as
 * nothing set rather than as errors. Writing works on the JSON tree itself: each sub-object is
 * copied out, changed by the Put helpers and stored back, so keys that SandboxSettings does not
 * know survive. The Put helpers skip what is not set, which makes a partly filled SandboxSettings
 * act as a patch.
 */
#include "config/sandbox_local.h"

#include "base/path.h"
#include "config/settings_read.h"
#include "config/settings_file.h"

namespace zedod::config {
namespace {

namespace json = base::json;

// Shared by the reader and the writer so that both address the same file. `cwd` is used as given;
// no parent folder is searched.
std::string LocalSettingsPath(std::string_view cwd) {
  return base::path::Join(cwd, ".zedod/settings.local.json");
}

// The object under `key`, or a new empty one when absent or not an object.
json::Json ObjectAt(const json::Json& parent, std::string_view key) {
  // The result is a copy, so changes to it take effect only once PutOrRemove stores it back. A
  // stored value of another type, such as "network": 5, is dropped in favour of the empty object.
  const auto it = parent.find(key);
  if (it != parent.end() && it->is_object()) return *it;
  return json::Json::object();
}

// Tests whether the optional is set, not the boolean inside it, so false is written and only an
// absent value leaves the stored one alone.
void PutBool(json::Json& object, std::string_view key, const OptionalBool& value) {
  if (value) object[std::string(key)] = *value;
}

// An empty list is present and is written as []. To drop one entry, the caller passes the complete
// remaining list.
void PutList(json::Json& object, std::string_view key, const OptionalList& list) {
  if (list) object[std::string(key)] = *list;
}

// These fields have no absent state of their own, so the empty string stands for "not set" and
// leaves a stored value as it is.
void PutString(json::Json& object, std::string_view key, const std::string& value) {
  if (!value.empty()) object[std::string(key)] = value;
}

// Stores `child` under `key`, or removes the key when `child` is empty.
void PutOrRemove(json::Json& object, std::string_view key, json::Json child) {
  // Empty means without keys: {"allowedDomains":[]} has one key and is stored.
  if (child.empty()) {
    object.erase(std::string(key));
  } else {
    object[std::string(key)] = std::move(child);
  }
}

void ApplyNetwork(json::Json& section, const SandboxNetworkSettings& n) {
  json::Json net = ObjectAt(section, "network");
  PutList(net, "allowedDomains", n.allowed_domains);
  PutList(net, "deniedDomains", n.denied_domains);
  PutList(net, "allowUnixSockets", n.allow_unix_sockets);
  PutList(net, "allowMachLookup", n.allow_mach_lookup);
  PutBool(net, "allowLocalBinding", n.allow_local_binding);
  PutBool(net, "allowAllUnixSockets", n.allow_all_unix_sockets);
  // Port 0 means "not set": with 8080 stored and 0 given, 8080 stays.
  if (n.http_proxy_port != 0) net["httpProxyPort"] = n.http_proxy_port;
  if (n.socks_proxy_port != 0) net["socksProxyPort"] = n.socks_proxy_port;
  if (n.parent_proxy) {
    // Patched one level deeper in the same way: {"http":"h"} stored and only `https` "s" given
    // leaves both keys.
    json::Json proxy = ObjectAt(net, "parentProxy");
    PutString(proxy, "http", n.parent_proxy->http);
    PutString(proxy, "https", n.parent_proxy->https);
    PutString(proxy, "noProxy", n.parent_proxy->no_proxy);
    PutOrRemove(net, "parentProxy", std::move(proxy));
  }
  // Must come after `parentProxy` is stored, since `net` is moved away here.
  PutOrRemove(section, "network", std::move(net));
}

void ApplyFilesystem(json::Json& section, const SandboxFilesystemSettings& f) {
  json::Json fs = ObjectAt(section, "filesystem");
  PutList(fs, "allowWrite", f.allow_write);
  PutList(fs, "denyWrite", f.deny_write);
  PutList(fs, "denyRead", f.deny_read);
  PutList(fs, "allowRead", f.allow_read);
  PutBool(fs, "allowGitConfig", f.allow_git_config);
  PutOrRemove(section, "filesystem", std::move(fs));
}

void ApplyRipgrep(json::Json& section, const SandboxRipgrepSettings& r) {
  json::Json rg = ObjectAt(section, "ripgrep");
  PutString(rg, "command", r.command);
  PutList(rg, "args", r.args);
  PutString(rg, "argv0", r.argv0);
  PutOrRemove(section, "ripgrep", std::move(rg));
}

}  // namespace

// `env` is not used for reading.
base::Result<std::optional<SandboxSettings>> ReadSandboxLocal(const Env& /*env*/,
                                                              std::string_view cwd) {
  auto bytes = ReadSettingsFile(LocalSettingsPath(cwd));
  if (!bytes) {
    // Only a missing file counts as nothing set; another read error, such as a refused open, goes
    // back to the caller.
    if (IsMissingSettingsFile(bytes.error())) return std::optional<SandboxSettings>();
    return base::Fail(bytes.error());
  }
  auto root = json::Parse(*bytes);
  if (!root) return base::Fail(base::Wrap(root.error(), "parse settings"));
  if (root->is_null()) return std::optional<SandboxSettings>();
  if (!root->is_object()) {
    return base::Fail(base::Wrap(
        base::Errorf("json: cannot unmarshal {} into settings object", root->type_name()),
        "parse settings"));
  }
  const json::Json* section = json::Field(*root, "sandbox");
  if (section == nullptr || section->is_null()) return std::optional<SandboxSettings>();
  // Only this section is decoded, so a malformed value under another key, such as `permissions`,
  // does not fail the read.
  auto settings = SandboxSettingsFromJSON(*section);
  if (!settings) return base::Fail(base::Wrap(settings.error(), "parse settings"));
  return std::optional<SandboxSettings>(std::move(*settings));
}

base::Status PersistSandboxSettings(const Env& env, std::string_view cwd,
                                    const std::optional<SandboxSettings>& settings) {
  // Returns before EditSettingsFile, so an absent value neither creates the file nor waits for
  // another writer.
  if (!settings) return base::Ok();
  const SandboxSettings& s = *settings;
  return EditSettingsFile(env, LocalSettingsPath(cwd), [&](json::Json& root) -> base::Result<bool> {
    json::Json section = ObjectAt(root, "sandbox");
    PutBool(section, "enabled", s.enabled);
    PutList(section, "enabledPlatforms", s.enabled_platforms);
    PutBool(section, "failIfUnavailable", s.fail_if_unavailable);
    PutBool(section, "allowUnsandboxedCommands", s.allow_unsandboxed_commands);
    PutBool(section, "autoAllowBashIfSandboxed", s.auto_allow_bash_if_sandboxed);
    PutList(section, "excludedCommands", s.excluded_commands);
    if (s.network) ApplyNetwork(section, *s.network);
    if (s.filesystem) ApplyFilesystem(section, *s.filesystem);
    if (s.ripgrep) ApplyRipgrep(section, *s.ripgrep);
    PutBool(section, "enableLogMonitor", s.enable_log_monitor);
    PutBool(section, "allowPty", s.allow_pty);
    PutBool(section, "enableWeakerNestedSandbox", s.enable_weaker_nested_sandbox);
    PutBool(section, "enableWeakerNetworkIsolation", s.enable_weaker_network_isolation);
    // Last step, after the sub-objects are in place: a section left without keys takes the
    // `sandbox` key with it.
    PutOrRemove(root, "sandbox", std::move(section));
    // Returned even when the patch changed nothing, as with an empty `network` on a missing file,
    // where the tests expect a file holding {}.
    return true;
  });
}

}  // namespace zedod::config
