/*
 * Flattens the planned mounts, checks and relays into the flags and values that the exec helper's
 * Main parses. Nothing is validated here; the helper refuses a malformed value before it makes any
 * mount.
 */
#include "sandbox/exec_helper.h"

#include "sandbox/linux_wrap.h"

namespace zedod::sandbox {

std::vector<std::string> ExecHelperArgs(const std::vector<RelaySpec>& relays,
                                        bool deny_unix_sockets,
                                        const std::vector<HelperMount>& mounts,
                                        const std::vector<MountCheck>& checks,
                                        const std::vector<std::string>& command) {
  std::vector<std::string> out;
  for (const HelperMount& m : mounts) {
    out.push_back(m.flag);
    out.push_back(m.path);
  }
  for (const MountCheck& c : checks) {
    // The numbers differ in meaning: the entry's own identity when the helper mounts over it, the
    // parent folder's when bwrap did.
    if (c.by_helper) {
      out.push_back(c.folder ? "--hide-dir" : "--hide-file");
      // The path goes last, so colons inside it do no harm: the parser splits at the first two
      // only.
      out.push_back(std::to_string(c.entry_dev) + ":" + std::to_string(c.entry_ino) + ":" + c.path);
    } else {
      out.push_back(c.folder ? "--hidden-dir" : "--hidden-file");
      out.push_back(std::to_string(c.parent_dev) + ":" + std::to_string(c.parent_ino) + ":" +
                    c.path);
    }
  }
  for (const RelaySpec& r : relays) {
    out.push_back("--relay");
    out.push_back(std::to_string(r.port) + "=" + r.socket_path);
  }
  if (deny_unix_sockets) out.push_back("--deny-unix-sockets");
  // Ends the helper's options, so that a command's own flags are not read as such.
  out.push_back("--");
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

}  // namespace zedod::sandbox
