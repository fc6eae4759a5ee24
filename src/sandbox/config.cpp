/*
 * Turns the optional-laden settings section into the plain Config the sandbox works from, and
 * decides whether that Config confines the network. ConfigFromSettings resolves each absent value
 * to a default, but keeps the difference between a missing network section and an empty one.
 * LimitsNetwork depends on that difference, so the two must change together.
 */
#include "sandbox/config.h"

namespace zedod::sandbox {

// The header's extern declaration gives these constants external linkage; const alone would keep
// them private to this source file.
const base::Error kErrInvalidConfig = base::Error::Sentinel("sandbox: invalid config");
const base::Error kErrDependencyMissing = base::Error::Sentinel("sandbox: dependency missing");

namespace {

std::vector<std::string> ListOrEmpty(const config::OptionalList& list) {
  return list ? *list : std::vector<std::string>{};
}

}  // namespace

// `session_readable` is left empty here, as no setting feeds it.
Config ConfigFromSettings(const config::SandboxSettings& settings) {
  Config out;
  // The fallback differs from the member's own initialiser, which is false: a Config built
  // directly has the monitor off.
  out.enable_log_monitor = settings.enable_log_monitor.value_or(true);
  out.enable_weaker_nested_sandbox = settings.enable_weaker_nested_sandbox.value_or(false);
  out.enable_weaker_network_isolation = settings.enable_weaker_network_isolation.value_or(false);
  out.allow_pty = settings.allow_pty.value_or(false);
  if (const auto& fs = settings.filesystem) {
    out.filesystem.allow_write = ListOrEmpty(fs->allow_write);
    out.filesystem.deny_write = ListOrEmpty(fs->deny_write);
    out.filesystem.deny_read = ListOrEmpty(fs->deny_read);
    out.filesystem.allow_read = ListOrEmpty(fs->allow_read);
    out.filesystem.allow_git_config = fs->allow_git_config.value_or(false);
  }
  if (const auto& net = settings.network) {
    // Assigning a vector engages the optional even when the vector is empty. So `"network": {}`
    // yields two present, empty lists and LimitsNetwork returns true, while no network section
    // leaves both absent.
    out.network.allowed_domains = ListOrEmpty(net->allowed_domains);
    out.network.denied_domains = ListOrEmpty(net->denied_domains);
    out.network.allow_local_binding = net->allow_local_binding.value_or(false);
    out.network.allow_unix_sockets = ListOrEmpty(net->allow_unix_sockets);
    out.network.allow_all_unix_sockets = net->allow_all_unix_sockets.value_or(false);
    out.network.allow_mach_lookup = ListOrEmpty(net->allow_mach_lookup);
    out.network.http_proxy_port = net->http_proxy_port;
    out.network.socks_proxy_port = net->socks_proxy_port;
    if (net->parent_proxy) {
      out.network.parent_proxy = ParentProxyConfig{.http = net->parent_proxy->http,
                                                   .https = net->parent_proxy->https,
                                                   .no_proxy = net->parent_proxy->no_proxy};
    }
  }
  if (const auto& rg = settings.ripgrep) {
    out.ripgrep.command = rg->command;
    out.ripgrep.args = ListOrEmpty(rg->args);
    out.ripgrep.argv0 = rg->argv0;
  }
  return out;
}

// Mach lookups and the parent proxy do not count, and a port counts only above 0, so -1 alone
// leaves the network unconfined.
bool LimitsNetwork(const Config& config) {
  const NetworkConfig& n = config.network;
  return n.allowed_domains.has_value() || n.denied_domains.has_value() || n.allow_local_binding ||
         n.allow_all_unix_sockets || !n.allow_unix_sockets.empty() || n.http_proxy_port > 0 ||
         n.socks_proxy_port > 0;
}

}  // namespace zedod::sandbox
