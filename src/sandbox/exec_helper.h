// The command line of the exec helper, the first program inside a Linux
// sandbox (exechelper/, a small static program installed beside zedod as
// "zedod-sandbox-exec"). It makes the mounts it is given in their order (when
// zedod runs as root, every mount of the plan), the hiding mounts each on the
// entry of the planned identity in the folder of the planned identity (else
// the command fails), then gives up every capability, and checks that each
// hidden entry is still the mount planned for it in the folder it was
// planned in; with its own network it
// opens 127.0.0.1:P listeners that relay each connection to a proxy's unix
// socket (so the proxy variables keep naming loopback ports), then installs
// the filter that fails the keyring calls (add_key, keyctl, request_key),
// every call that would set a set-user-id or set-group-id bit and, when
// asked, socket(AF_UNIX, …) with EPERM, and executes the command. The relay
// runs in a child forked before the filter, so it can reach the proxies'
// sockets while the command cannot reach any. Started as the sandbox's
// first process (bwrap's --as-pid-1), it runs the command in a child and
// stays to wait for it, under a filter that allows nothing else; no process
// of the helper can be traced by the command.
//
// The command line is written by WrapCommandLinux.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::sandbox {

// The helper's file name, found in the folder of the zedod executable.
inline constexpr std::string_view kExecHelperName = "zedod-sandbox-exec";

struct MountCheck;

// One relay: a loopback port and the unix socket it forwards to.
struct RelaySpec {
  int port = 0;
  std::string socket_path;
};

// A mount the helper makes before the hiding mounts, in order: `flag` is
// "--bind", "--ro-bind", "--ro-bind-try" (nothing when the path does not
// exist), "--placeholder-file" or "--placeholder-dir".
struct HelperMount {
  std::string flag;
  std::string path;
};

// The helper's arguments: each of `mounts`, then "--hidden-file" or "--hidden-dir"
// "<folder dev>:<folder ino>:<path>" for each check of a mount bwrap makes,
// "--hide-file" or "--hide-dir" "<entry dev>:<entry ino>:<path>" for each
// the helper makes, "--relay" "<port>=<path>" for each
// relay, "--deny-unix-sockets" for the filter, then "--" and the command's
// argv.
std::vector<std::string> ExecHelperArgs(const std::vector<RelaySpec>& relays,
                                        bool deny_unix_sockets,
                                        const std::vector<HelperMount>& mounts,
                                        const std::vector<MountCheck>& checks,
                                        const std::vector<std::string>& command);

}  // namespace zedod::sandbox
