// The runtime configuration of the command sandbox: what a sandboxed command
// may read, write and reach, built from the merged `sandbox` settings section.
//
// Filled by the sandbox service (ConfigFromSettings) and read by the profile
// and wrapper builders, the proxies and the manager. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/sandbox.h"

namespace zedod::sandbox {

// The upstream proxy of the sandbox's own proxies: proxy URLs and a
// comma-separated bypass list, each empty when not set.
struct ParentProxyConfig {
  std::string http;
  std::string https;
  std::string no_proxy;
  friend bool operator==(const ParentProxyConfig&, const ParentProxyConfig&) = default;
};

struct NetworkConfig {
  // Absent and present-but-empty differ: either list being present limits
  // the network (LimitsNetwork).
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> denied_domains;
  bool allow_local_binding = false;
  std::vector<std::string> allow_unix_sockets;
  bool allow_all_unix_sockets = false;
  std::vector<std::string> allow_mach_lookup;
  int64_t http_proxy_port = 0;   // 0: the sandbox runs its own HTTP proxy
  int64_t socks_proxy_port = 0;  // 0: the sandbox runs its own SOCKS5 proxy
  std::optional<ParentProxyConfig> parent_proxy;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// Paths: absolute, "~", "~/…", or relative to the working folder; an entry
// holding "*", "?" or "[" is a glob pattern.
struct FilesystemConfig {
  std::vector<std::string> allow_write;
  std::vector<std::string> deny_write;
  std::vector<std::string> deny_read;
  std::vector<std::string> allow_read;
  bool allow_git_config = false;  // leave git's "config" files writable
  // Not from the settings: what a command of this session may read in the
  // program's own data folder, which is hidden otherwise (its background
  // tasks' output).
  std::vector<std::string> session_readable;
  friend bool operator==(const FilesystemConfig&, const FilesystemConfig&) = default;
};

struct RipgrepConfig {
  std::string command;
  std::vector<std::string> args;
  std::string argv0;
  friend bool operator==(const RipgrepConfig&, const RipgrepConfig&) = default;
};

struct Config {
  NetworkConfig network;
  FilesystemConfig filesystem;
  bool enable_log_monitor = false;
  bool enable_weaker_nested_sandbox = false;
  bool enable_weaker_network_isolation = false;
  RipgrepConfig ripgrep;
  bool allow_pty = false;
  friend bool operator==(const Config&, const Config&) = default;
};

// The loopback ports a sandboxed command is pointed at; a port below 1 is
// not used.
struct ProxyPorts {
  int http = 0;
  int socks = 0;
};

// Fixed error values of the package, compared by identity through wrapping.
extern const base::Error kErrInvalidConfig;      // "sandbox: invalid config"
extern const base::Error kErrDependencyMissing;  // "sandbox: dependency missing"

// The runtime configuration of a settings section, field by field: a section
// that exists turns its absent lists into present empty ones; the log
// monitor is on unless the settings turn it off.
Config ConfigFromSettings(const config::SandboxSettings& settings);

// Whether the configuration confines the network to the sandbox's proxies:
// either domain list present (even empty), local binding, any unix socket
// allowance, or a fixed proxy port.
bool LimitsNetwork(const Config& config);

}  // namespace zedod::sandbox
