/*
 * Converts the sandbox section between JSON and its structs and merges two such sections into one.
 * Reading goes top down: SandboxSettingsFromJSON walks the record and hands each nested object to
 * its own reader through Section, and an error travels back up as a failed status. Writing mirrors
 * this with helpers that skip what is unset, so a section keeps the difference between absent and
 * empty when written. Merging copies the base and then applies Replace to booleans and Union to
 * lists, field by field. A new setting therefore needs a line in the reader, the writer and the
 * merge, or it is silently lost in one of them.
 */
#include "config/sandbox.h"

#include <algorithm>

#include "config/read_util.h"

namespace zedod::config {
namespace {

namespace json = base::json;
using internal::ReadOptionalBool;
using internal::ReadOptionalList;

// A RecordReader member callback for an optional boolean.
auto OptBool(OptionalBool& out) {
  // Captures the target by reference, so the field must outlive the reader chain. Each caller
  // passes a field of a local struct that is returned only after the chain has ended.
  return [&out](const json::Json& v, const std::string& p) { return ReadOptionalBool(v, p, out); };
}
auto OptList(OptionalList& out) {
  return [&out](const json::Json& v, const std::string& p) { return ReadOptionalList(v, p, out); };
}

// Fills a local and returns it only once the status from Done() is good, so a half-read record
// never reaches the caller. The other section readers follow the same pattern.
base::Result<SandboxParentProxySettings> ReadParentProxy(const json::Json& v,
                                                         const std::string& path) {
  SandboxParentProxySettings s;
  auto st = json::RecordReader(v, path)
                .Str("http", s.http)
                .Str("https", s.https)
                .Str("noProxy", s.no_proxy)
                .Done();
  if (!st) return base::Fail(st.error());
  return s;
}

base::Result<SandboxNetworkSettings> ReadNetwork(const json::Json& v, const std::string& path) {
  SandboxNetworkSettings s;
  auto st = json::RecordReader(v, path)
                .Member("allowedDomains", OptList(s.allowed_domains))
                .Member("deniedDomains", OptList(s.denied_domains))
                .Member("allowLocalBinding", OptBool(s.allow_local_binding))
                .Member("allowUnixSockets", OptList(s.allow_unix_sockets))
                .Member("allowAllUnixSockets", OptBool(s.allow_all_unix_sockets))
                .Member("allowMachLookup", OptList(s.allow_mach_lookup))
                .Int("httpProxyPort", s.http_proxy_port)
                .Int("socksProxyPort", s.socks_proxy_port)
                .Member("parentProxy",
                        [&](const json::Json& m, const std::string& p) -> base::Status {
                          auto proxy = ReadParentProxy(m, p);
                          if (!proxy) return base::Fail(proxy.error());
                          // Assigned only after a successful read; until then the optional stays
                          // unset, which the writer and the merge take as "no parent proxy given".
                          s.parent_proxy = std::move(*proxy);
                          return base::Ok();
                        })
                .Done();
  if (!st) return base::Fail(st.error());
  return s;
}

base::Result<SandboxFilesystemSettings> ReadFilesystem(const json::Json& v,
                                                       const std::string& path) {
  SandboxFilesystemSettings s;
  auto st = json::RecordReader(v, path)
                .Member("allowWrite", OptList(s.allow_write))
                .Member("denyWrite", OptList(s.deny_write))
                .Member("denyRead", OptList(s.deny_read))
                .Member("allowRead", OptList(s.allow_read))
                .Member("allowGitConfig", OptBool(s.allow_git_config))
                .Done();
  if (!st) return base::Fail(st.error());
  return s;
}

base::Result<SandboxRipgrepSettings> ReadRipgrep(const json::Json& v, const std::string& path) {
  SandboxRipgrepSettings s;
  auto st = json::RecordReader(v, path)
                .Str("command", s.command)
                .Member("args", OptList(s.args))
                .Str("argv0", s.argv0)
                .Done();
  if (!st) return base::Fail(st.error());
  return s;
}

// Reads a sub-record into an optional through its reader.
template <class T>
auto Section(std::optional<T>& out,
             base::Result<T> (*read)(const json::Json&, const std::string&)) {
  // `out` refers to the caller's field, but `read` is a parameter that is gone once Section
  // returns, so the pointer has to be captured by copy.
  return [&out, read](const json::Json& v, const std::string& p) -> base::Status {
    auto r = read(v, p);
    if (!r) return base::Fail(r.error());
    // Engages the optional even if the record set no field, so an empty object that reads
    // successfully stays distinct from a missing section.
    out = std::move(*r);
    return base::Ok();
  };
}

void WriteBool(json::Writer& w, std::string_view key, const OptionalBool& value) {
  // Tests whether a value is set, not what it is: a set false is written as false, and only an
  // unset one drops the key.
  if (value) w.Key(key).Bool(*value);
}

void WriteList(json::Writer& w, std::string_view key, const OptionalList& list) {
  // Only an absent list drops the key; a present list without entries goes out as [], so the
  // difference survives a write.
  if (!list) return;
  w.Key(key).BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

void Replace(OptionalBool& base, const OptionalBool& overlay) {
  // An overlay of false does override a base of true, because the test is for presence. An unset
  // overlay leaves the base value standing.
  if (overlay) base = overlay;
}

// Appends each overlay entry not yet in the list; an absent list starts empty.
void Union(OptionalList& base, const OptionalList& overlay) {
  // Returning before the emplace keeps the result absent when both sides are absent.
  if (!overlay) return;
  // A present but empty overlay list thus turns an absent base list into a present, empty one.
  if (!base) base.emplace();
  // Base entries keep their place and new ones follow: [a, b] with overlay [b, c] becomes [a, b,
  // c].
  internal::AppendUnique(*base, *overlay);
}

}  // namespace

// The same `path` prefixes the errors of nested sections, since each Member callback is given the
// member's path and passes it on to its own reader.
base::Result<SandboxSettings> SandboxSettingsFromJSON(const json::Json& value,
                                                      const std::string& path) {
  SandboxSettings s;
  auto st = json::RecordReader(value, path)
                .Member("enabled", OptBool(s.enabled))
                .Member("enabledPlatforms", OptList(s.enabled_platforms))
                .Member("failIfUnavailable", OptBool(s.fail_if_unavailable))
                .Member("allowUnsandboxedCommands", OptBool(s.allow_unsandboxed_commands))
                .Member("autoAllowBashIfSandboxed", OptBool(s.auto_allow_bash_if_sandboxed))
                .Member("excludedCommands", OptList(s.excluded_commands))
                .Member("network", Section(s.network, &ReadNetwork))
                .Member("filesystem", Section(s.filesystem, &ReadFilesystem))
                .Member("ripgrep", Section(s.ripgrep, &ReadRipgrep))
                .Member("enableLogMonitor", OptBool(s.enable_log_monitor))
                .Member("allowPty", OptBool(s.allow_pty))
                .Member("enableWeakerNestedSandbox", OptBool(s.enable_weaker_nested_sandbox))
                .Member("enableWeakerNetworkIsolation", OptBool(s.enable_weaker_network_isolation))
                .Done();
  if (!st) return base::Fail(st.error());
  return s;
}

void WriteJSON(json::Writer& w, const SandboxSettings& s) {
  w.BeginObject();
  WriteBool(w, "enabled", s.enabled);
  WriteList(w, "enabledPlatforms", s.enabled_platforms);
  WriteBool(w, "failIfUnavailable", s.fail_if_unavailable);
  WriteBool(w, "allowUnsandboxedCommands", s.allow_unsandboxed_commands);
  WriteBool(w, "autoAllowBashIfSandboxed", s.auto_allow_bash_if_sandboxed);
  WriteList(w, "excludedCommands", s.excluded_commands);
  // The section's presence decides whether the key is written, not its content, so a network
  // section with nothing set still appears as an empty object and is not lost.
  if (s.network) {
    const SandboxNetworkSettings& n = *s.network;
    w.Key("network").BeginObject();
    WriteList(w, "allowedDomains", n.allowed_domains);
    WriteList(w, "deniedDomains", n.denied_domains);
    WriteBool(w, "allowLocalBinding", n.allow_local_binding);
    WriteList(w, "allowUnixSockets", n.allow_unix_sockets);
    WriteBool(w, "allowAllUnixSockets", n.allow_all_unix_sockets);
    WriteList(w, "allowMachLookup", n.allow_mach_lookup);
    // Leaving out a port of 0 loses nothing, as 0 is also the struct's initial value when the key
    // is not there to be read.
    w.IntIfNotZero("httpProxyPort", n.http_proxy_port);
    w.IntIfNotZero("socksProxyPort", n.socks_proxy_port);
    if (n.parent_proxy) {
      w.Key("parentProxy").BeginObject();
      w.StringIfNotEmpty("http", n.parent_proxy->http);
      w.StringIfNotEmpty("https", n.parent_proxy->https);
      w.StringIfNotEmpty("noProxy", n.parent_proxy->no_proxy);
      w.EndObject();
    }
    w.EndObject();
  }
  if (s.filesystem) {
    const SandboxFilesystemSettings& f = *s.filesystem;
    w.Key("filesystem").BeginObject();
    WriteList(w, "allowWrite", f.allow_write);
    WriteList(w, "denyWrite", f.deny_write);
    WriteList(w, "denyRead", f.deny_read);
    WriteList(w, "allowRead", f.allow_read);
    WriteBool(w, "allowGitConfig", f.allow_git_config);
    w.EndObject();
  }
  // The two strings have no absent state, so empty stands for unset and is left out; `args` is an
  // OptionalList and is written even when empty.
  if (s.ripgrep) {
    w.Key("ripgrep").BeginObject();
    w.StringIfNotEmpty("command", s.ripgrep->command);
    WriteList(w, "args", s.ripgrep->args);
    w.StringIfNotEmpty("argv0", s.ripgrep->argv0);
    w.EndObject();
  }
  WriteBool(w, "enableLogMonitor", s.enable_log_monitor);
  WriteBool(w, "allowPty", s.allow_pty);
  WriteBool(w, "enableWeakerNestedSandbox", s.enable_weaker_nested_sandbox);
  WriteBool(w, "enableWeakerNetworkIsolation", s.enable_weaker_network_isolation);
  w.EndObject();
}

std::optional<SandboxSettings> MergeSandboxSettings(const std::optional<SandboxSettings>& base,
                                                    const std::optional<SandboxSettings>& overlay) {
  // With one side missing the other still goes through: a lone base is returned unchanged, and a
  // lone overlay is merged into default settings. In the latter case repeats within an overlay
  // list collapse, so [x, x] comes out as [x].
  if (!base && !overlay) return std::nullopt;
  // Every member is a value, so the copy shares nothing with `base`.
  SandboxSettings out = base.value_or(SandboxSettings{});
  if (!overlay) return out;
  const SandboxSettings& o = *overlay;
  Replace(out.enabled, o.enabled);
  Replace(out.fail_if_unavailable, o.fail_if_unavailable);
  Replace(out.allow_unsandboxed_commands, o.allow_unsandboxed_commands);
  Replace(out.auto_allow_bash_if_sandboxed, o.auto_allow_bash_if_sandboxed);
  Replace(out.enable_log_monitor, o.enable_log_monitor);
  Replace(out.allow_pty, o.allow_pty);
  Replace(out.enable_weaker_nested_sandbox, o.enable_weaker_nested_sandbox);
  Replace(out.enable_weaker_network_isolation, o.enable_weaker_network_isolation);
  Union(out.enabled_platforms, o.enabled_platforms);
  Union(out.excluded_commands, o.excluded_commands);
  if (o.network) {
    // Both branches yield a reference to the section inside `out`, so the lines below edit the
    // result directly. The section is created even if the overlay's one is empty, which carries
    // its presence over.
    SandboxNetworkSettings& n = out.network ? *out.network : out.network.emplace();
    Union(n.allowed_domains, o.network->allowed_domains);
    Union(n.denied_domains, o.network->denied_domains);
    Union(n.allow_unix_sockets, o.network->allow_unix_sockets);
    Union(n.allow_mach_lookup, o.network->allow_mach_lookup);
    Replace(n.allow_local_binding, o.network->allow_local_binding);
    Replace(n.allow_all_unix_sockets, o.network->allow_all_unix_sockets);
    // Zero counts as "not set" here, so an overlay can change a port but not return it to 0: base
    // 3128 with overlay 0 stays 3128, with overlay 8080 it becomes 8080.
    if (o.network->http_proxy_port != 0) n.http_proxy_port = o.network->http_proxy_port;
    if (o.network->socks_proxy_port != 0) n.socks_proxy_port = o.network->socks_proxy_port;
    // Not merged by field: if the base sets only `http` and the overlay only `https`, the result
    // has `https` alone.
    if (o.network->parent_proxy) n.parent_proxy = o.network->parent_proxy;
  }
  // Allow and deny lists grow independently. A path that one side allows and the other denies ends
  // up in both lists, and nothing here settles which one wins.
  if (o.filesystem) {
    SandboxFilesystemSettings& f = out.filesystem ? *out.filesystem : out.filesystem.emplace();
    Union(f.allow_write, o.filesystem->allow_write);
    Union(f.deny_write, o.filesystem->deny_write);
    Union(f.deny_read, o.filesystem->deny_read);
    Union(f.allow_read, o.filesystem->allow_read);
    Replace(f.allow_git_config, o.filesystem->allow_git_config);
  }
  if (o.ripgrep) {
    SandboxRipgrepSettings& r = out.ripgrep ? *out.ripgrep : out.ripgrep.emplace();
    // Unlike the parent proxy, this section merges by field: base command "rg" with args [-u]
    // under an overlay with only args [-u, -z] gives "rg" with [-u, -z].
    if (!o.ripgrep->command.empty()) r.command = o.ripgrep->command;
    Union(r.args, o.ripgrep->args);
    if (!o.ripgrep->argv0.empty()) r.argv0 = o.ripgrep->argv0;
  }
  return out;
}

}  // namespace zedod::config
