// The Linux launcher of sandboxed commands: the bwrap command line that
// confines one command by the same inputs the macOS profile is made from.
// Every path's verdict (hidden, read-only or writable) follows the profile's
// rule order, last matching rule winning, and the mounts are emitted from
// shallow to deep. With proxy ports the command gets a network of its own in
// which 127.0.0.1:P reaches the proxies' unix sockets through the exec
// helper's relay, and, unless unix sockets are allowed, a filter that keeps
// it off unix-domain sockets.
//
// Hidden entries are checked again inside the sandbox by the exec helper
// after the mounts are made: the folder each was planned in must still be
// there under its name, and the entry must be the mount, else the command
// fails instead of showing what a rename moved away from its mount. Most
// hidden entries (`.env` files above all) the helper mounts itself, on the
// entry the plan saw, found by identity.
//
// Called by the sandbox manager for each command. Reads the file system
// (existence, symbolic links, the walk of the working folder and the
// writable roots, kept in a TreeIndex) and creates the private temporary
// folder; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/config.h"
#include "sandbox/linux_guard.h"
#include "sandbox/paths.h"
#include "sandbox/tree_index.h"

namespace zedod::sandbox {

// What the launcher runs, found once by the manager.
struct LinuxLauncher {
  std::string bwrap;                // absolute path of bwrap
  std::vector<std::string> helper;  // the exec helper program (zedod-sandbox-exec)
};

// The proxies' unix sockets; empty when that proxy has none.
struct ProxySockets {
  std::string http;
  std::string socks;
};

struct WrappedCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
  std::vector<std::string> env;   // "NAME=value"; a later entry wins over an earlier one
  // Protected paths that did not exist (or held a placeholder an earlier
  // command left): bwrap or the exec helper makes each (empty) as the mount
  // point of a read-only placeholder, or uses the one there, to be removed
  // once no command runs any more.
  std::vector<std::string> placeholders;
  // The working folder's bare-repository entries that did not exist when
  // the command was planned (as BareGitProtection names them).
  std::vector<std::string> bare_missing;
  // The writable folders in which the command may create no protected
  // name (name_guard.h).
  std::vector<std::string> name_roots;
};

// The process environment followed by the sandbox and proxy variables, one
// entry per name, the later value winning.
std::vector<std::string> SandboxedEnvironment(const std::optional<ProxyPorts>& ports,
                                              const HostPaths& host);

// `no_proxy` (a comma-separated NO_PROXY list) without the entries that
// cover an allowed domain: in a network of its own a command reaches
// nothing directly, so an allowed loopback or private destination must go
// through the proxy.
std::string NoProxyWithoutAllowed(std::string_view no_proxy,
                                  const std::vector<std::string>& allowed);

// The bind mounts of one command, in the order bwrap applies them. A
// placeholder is mounted where a protected path of a git folder does not
// exist, so that no command can create it: a read-only bind of /dev/null
// for a file, an empty read-only folder for a folder. Protected names
// elsewhere are kept from being created by a look around the command
// (name_guard.h), which leaves nothing in their place.
struct Mount {
  enum class Kind {
    kWritable,
    kReadOnly,
    kHiddenFile,
    kHiddenFolder,
    kPlaceholderFile,
    kPlaceholderFolder
  };
  Kind kind;
  std::string path;
  friend bool operator==(const Mount&, const Mount&) = default;
};
// What the exec helper checks of one hidden mount. A hidden mount with
// nothing mounted below it is made by the helper itself, on the entry of
// the identity the plan saw: one bwrap mount costs a read of the whole mount
// table, a helper's mount a few calls, and the helper finds the entry by
// identity where bwrap follows its name. Of a mount bwrap makes the helper
// checks the folder it was planned in.
struct MountCheck {
  bool folder = false;  // a hidden folder, else a hidden file
  std::string path;
  uint64_t parent_dev = 0;
  uint64_t parent_ino = 0;
  bool by_helper = false;  // the helper makes the mount (else bwrap)
  uint64_t entry_dev = 0;  // the entry's own identity, when `by_helper`
  uint64_t entry_ino = 0;
  friend bool operator==(const MountCheck&, const MountCheck&) = default;
};
struct MountPlan {
  std::vector<Mount> mounts;       // every mount, those the helper makes included
  std::vector<MountCheck> checks;  // one per hidden mount
  // The working folder's bare-repository entries that did not exist.
  std::vector<std::string> bare_missing;
  // The writable folders in which the command may create no protected name.
  std::vector<std::string> name_roots;
};
// Glob rules are matched against the entries of the working folder and the
// writable roots as `index` knows them (refreshed here); the program's own
// secrets are found in its folder in the home as `secrets` knows them. A
// missing index means a walk of the plan's own. Fails when a tree is too
// large or keeps changing. Placeholders in `left` that are untouched count
// as absent.
base::Result<MountPlan> PlanLinuxMounts(const std::string& cwd, const Config& config,
                                        const std::vector<std::string>& protected_dirs,
                                        const HostPaths& host, TreeIndex* index = nullptr,
                                        const LeftPlaceholders* left = nullptr,
                                        TreeIndex* secrets = nullptr);

// The entries of /proc kept read-only: the kernel's settings and its
// devices' controls, which their owner (root) could write otherwise.
inline constexpr std::array<std::string_view, 8> kReadOnlyProcEntries = {
    "sys", "sysrq-trigger", "irq", "bus", "fs", "acpi", "driver", "pressure"};

base::Result<WrappedCommand> WrapCommandLinux(const base::Context& ctx, const std::string& command,
                                              const std::string& cwd,
                                              const std::optional<ProxyPorts>& ports,
                                              const ProxySockets& sockets, const Config& config,
                                              const HostPaths& host,
                                              const LinuxLauncher& launcher,
                                              TreeIndex* index = nullptr,
                                              const LeftPlaceholders* left = nullptr,
                                              TreeIndex* secrets = nullptr);

}  // namespace zedod::sandbox
