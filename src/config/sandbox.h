// The `sandbox` section of a settings file: whether and how shell commands
// run confined, with the network and file lists the confinement uses, and
// MergeSandboxSettings, which lays one section over another.
//
// Read by Parse (settings.h) and folded by the settings loader (load.h) over
// the lists derived from the permission rules (sandbox_derive.h); the sandbox
// service copies the result into its runtime configuration. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zedod::config {

// Every optional boolean is unset, true or false: unset lets the sandbox
// service's default apply. Lists are absent or present (possibly empty); the
// two differ only when a section is written back.
using OptionalBool = std::optional<bool>;
using OptionalList = std::optional<std::vector<std::string>>;

// `parentProxy`: the upstream proxy of the sandbox's own proxies.
struct SandboxParentProxySettings {
  std::string http;
  std::string https;
  std::string no_proxy;  // "noProxy"
  friend bool operator==(const SandboxParentProxySettings&,
                         const SandboxParentProxySettings&) = default;
};

// `network`. Its presence, even empty, turns network isolation on.
struct SandboxNetworkSettings {
  OptionalList allowed_domains;
  OptionalList denied_domains;
  OptionalBool allow_local_binding;
  OptionalList allow_unix_sockets;
  OptionalBool allow_all_unix_sockets;
  OptionalList allow_mach_lookup;
  int64_t http_proxy_port = 0;   // 0: the program's own filtering proxy
  int64_t socks_proxy_port = 0;  // 0: the program's own SOCKS5 proxy
  std::optional<SandboxParentProxySettings> parent_proxy;
  friend bool operator==(const SandboxNetworkSettings&, const SandboxNetworkSettings&) = default;
};

// `filesystem`: path patterns.
struct SandboxFilesystemSettings {
  OptionalList allow_write;
  OptionalList deny_write;
  OptionalList deny_read;
  OptionalList allow_read;
  OptionalBool allow_git_config;
  friend bool operator==(const SandboxFilesystemSettings&,
                         const SandboxFilesystemSettings&) = default;
};

// `ripgrep`: the search program used inside the sandbox.
struct SandboxRipgrepSettings {
  std::string command;
  OptionalList args;
  std::string argv0;
  friend bool operator==(const SandboxRipgrepSettings&, const SandboxRipgrepSettings&) = default;
};

struct SandboxSettings {
  OptionalBool enabled;
  OptionalList enabled_platforms;
  OptionalBool fail_if_unavailable;
  OptionalBool allow_unsandboxed_commands;
  OptionalBool auto_allow_bash_if_sandboxed;
  OptionalList excluded_commands;
  std::optional<SandboxNetworkSettings> network;
  std::optional<SandboxFilesystemSettings> filesystem;
  std::optional<SandboxRipgrepSettings> ripgrep;
  OptionalBool enable_log_monitor;
  OptionalBool allow_pty;
  OptionalBool enable_weaker_nested_sandbox;
  OptionalBool enable_weaker_network_isolation;
  friend bool operator==(const SandboxSettings&, const SandboxSettings&) = default;
};

// Reads a section; `path` names it in errors ("sandbox"). Keys match exactly
// first, then ignoring case; unknown keys are ignored; null leaves a field
// unset; a value of the wrong type is an error naming the field's path.
base::Result<SandboxSettings> SandboxSettingsFromJSON(const base::json::Json& value,
                                                      const std::string& path = "sandbox");
// Keys in declared order; unset and absent fields left out, ports of 0 too.
void WriteJSON(base::json::Writer& writer, const SandboxSettings& settings);

// `overlay` laid over a copy of `base`: set booleans and non-zero ports
// replace, lists grow by the overlay's new entries (first-seen order), a
// parent proxy replaces the base's whole. Absent only when both are.
std::optional<SandboxSettings> MergeSandboxSettings(const std::optional<SandboxSettings>& base,
                                                    const std::optional<SandboxSettings>& overlay);

}  // namespace zedod::config
