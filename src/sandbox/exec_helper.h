// The first program inside a Linux sandbox with its own network: it opens
// 127.0.0.1:P listeners that relay each connection to a proxy's unix socket
// (so the proxy variables keep naming loopback ports), then, when asked,
// installs the filter that fails socket(AF_UNIX, …) with EPERM, and executes
// the command. The relay runs in a child forked before the filter, so it can
// reach the proxies' sockets while the command cannot reach any.
//
// Reached as `zedod __sandbox-exec …` (main) inside bwrap; its command line
// is written by WrapCommandLinux. Runs single-threaded in a fresh process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::sandbox {

// The first argument that selects the helper in the zedod binary.
inline constexpr std::string_view kExecHelperArg = "__sandbox-exec";

// One relay: a loopback port and the unix socket it forwards to.
struct RelaySpec {
  int port = 0;
  std::string socket_path;
};

// The helper's arguments (after kExecHelperArg): "--relay" "<port>=<path>"
// for each relay, "--deny-unix-sockets" for the filter, then "--" and the
// command's argv.
std::vector<std::string> ExecHelperArgs(const std::vector<RelaySpec>& relays,
                                        bool deny_unix_sockets,
                                        const std::vector<std::string>& command);

// Runs the helper on `args` (the arguments after kExecHelperArg). Returns
// only on failure, with the exit status to use (a message is on stderr).
int ExecHelperMain(const std::vector<std::string>& args);

}  // namespace zedod::sandbox
