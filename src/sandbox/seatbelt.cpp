/*
 * Turns a sandbox configuration into a macOS Seatbelt profile and wraps a shell command so that
 * sandbox-exec runs it under that profile. WrapCommandDarwin derives a tag from the command, has
 * GenerateSeatbeltProfile build the text, and returns the program, arguments and environment
 * without starting anything. ProfileWriter collects the rules line by line and turns configured
 * paths into matchers. Order carries meaning throughout: for the same operation the last matching
 * rule wins, so broad allows come first and the denies that narrow them follow.
 */
#include "sandbox/seatbelt.h"

#include <array>

#include "base/path.h"
#include "sandbox/command_env.h"
#include "sandbox/protected_paths.h"

namespace zedod::sandbox {

// Escapes text for an ordinary quoted profile string, one character at a time, so added
// backslashes aren't escaped again: a"b becomes a\"b and a\b becomes a\\b.
std::string EscapeSeatbelt(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Backslashes pass through unchanged because they belong to the regex syntax: \. must reach the
// matcher as it is. Quotes and line breaks are escaped since they would end or split the literal.
std::string EscapeSeatbeltRegex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The array size must equal the number of names. A larger size would pad the array with empty
// names, and AppendFixedLines would write a rule for each; a smaller one doesn't compile.
constexpr std::array<std::string_view, 54> kSysctlNames = {
    "hw.ncpu", "hw.activecpu", "hw.busfrequency_compat", "hw.byteorder", "hw.cacheconfig",
    "hw.cachelinesize_compat", "hw.cpufamily", "hw.cpufrequency", "hw.cpufrequency_compat",
    "hw.cputype", "hw.l1dcachesize_compat", "hw.l1icachesize_compat", "hw.l2cachesize_compat",
    "hw.l3cachesize_compat", "hw.logicalcpu", "hw.logicalcpu_max", "hw.memsize",
    "hw.nperflevels", "hw.packages", "hw.pagesize", "hw.pagesize_compat", "hw.physicalcpu",
    "hw.physicalcpu_max", "hw.tbfrequency_compat", "hw.vectorunit", "kern.argmax",
    "kern.bootargs", "kern.hostname", "kern.maxfiles", "kern.maxfilesperproc", "kern.maxproc",
    "kern.ngroups", "kern.osproductversion", "kern.osrelease", "kern.ostype",
    "kern.osvariant_status", "kern.osversion", "kern.secure_kernel", "kern.tcsm_available",
    "kern.tcsm_enable", "kern.usrstack64", "kern.version", "kern.willshutdown", "kern.boottime",
    "hw.machine", "hw.model", "hw.optional.arm64", "hw.optional.x86_64", "vm.pagesize",
    "machdep.cpu.brand_string", "machdep.ptrauth_enabled", "security.mac.lockdown_mode_state",
    "sysctl.proc_cputype", "vm.loadavg"};
// Prefixes serve names that are completed at run time, such as a process id after
// "kern.proc.pid.".
constexpr std::array<std::string_view, 9> kSysctlPrefixes = {
    "hw.optional.arm", "hw.optional.arm.", "hw.optional.armv8_", "hw.perflevel", "kern.proc.all",
    "kern.proc.pgrp.", "kern.proc.pid.", "machdep.cpu.", "net.routetable."};
// Matched by exact name; with the default deny, other services need an entry in allow_mach_lookup.
constexpr std::array<std::string_view, 16> kMachServices = {
    "com.apple.audio.systemsoundserver", "com.apple.distributed_notifications@Uv3",
    "com.apple.FontObjectsServer", "com.apple.fonts", "com.apple.logd", "com.apple.lsd.mapdb",
    "com.apple.PowerManagement.control", "com.apple.bsd.dirhelper", "com.apple.securityd.xpc",
    "com.apple.coreservices.launchservicesd", "com.apple.SecurityServer",
    "com.apple.opendirectoryd.libinfo", "com.apple.system.opendirectoryd.libinfo",
    "com.apple.system.opendirectoryd.membership", "com.apple.system.logger",
    "com.apple.system.notification_center"};

// Writes the rules that don't depend on the configuration. The names go in unescaped, which holds
// as long as the constants contain no quotes or backslashes.
void AppendFixedLines(std::vector<std::string>& out) {
  for (const char* l : {"(allow process-exec)", "(allow process-fork)",
                        "(allow process-info* (target same-sandbox))",
                        "(allow signal (target same-sandbox))",
                        "(allow mach-priv-task-port (target same-sandbox))",
                        "(allow user-preference-read)", "(allow distributed-notification-post)",
                        "(allow ipc-posix-shm)", "(allow ipc-posix-sem)"}) {
    out.emplace_back(l);
  }
  for (std::string_view n : kSysctlNames) {
    out.push_back(fmt::format("(allow sysctl-read (sysctl-name \"{}\"))", n));
  }
  for (std::string_view n : kSysctlPrefixes) {
    out.push_back(fmt::format("(allow sysctl-read (sysctl-name-prefix \"{}\"))", n));
  }
  // The iokit-open rule spans four consecutive entries and becomes one expression when the lines
  // are joined, so nothing may be inserted between them.
  for (const char* l :
       {"(allow sysctl-write (sysctl-name \"kern.tcsm_enable\"))", "(allow iokit-open",
        "  (iokit-registry-entry-class \"IOSurfaceRootUserClient\")",
        "  (iokit-registry-entry-class \"RootDomainUserClient\")",
        "  (iokit-user-client-class \"IOSurfaceSendRight\"))", "(allow iokit-get-properties)",
        "(allow system-socket (require-all (socket-domain AF_SYSTEM) (socket-protocol 2)))"}) {
    out.emplace_back(l);
  }
  for (const char* dev :
       {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom", "/dev/dtracehelper", "/dev/tty"}) {
    out.push_back(fmt::format("(allow file-ioctl (literal \"{}\"))", dev));
  }
  // Both conditions must hold, so a regular file put in place of /dev/null isn't covered.
  out.emplace_back(
      "(allow file-ioctl file-read-data file-write-data (require-all (literal \"/dev/null\") "
      "(vnode-type CHARACTER-DEVICE)))");
  for (std::string_view s : kMachServices) {
    out.push_back(fmt::format("(allow mach-lookup (global-name \"{}\"))", s));
  }
}

// Collects profile lines in the order they are added, which is the order in which they take
// effect, and formats the matchers and denies around them.
class ProfileWriter {
 public:
  ProfileWriter(std::string_view tag, const std::string& cwd, const HostPaths& host)
      : tag_(EscapeSeatbelt(tag)), cwd_(cwd), host_(host) {}

  std::vector<std::string> lines;

  void Add(std::string line) { lines.push_back(std::move(line)); }

  // The matchers and the move rules both take their paths from here, so the rules for one entry
  // agree on its spelling.
  std::string Form(std::string_view entry) const {
    return NormalizePathPreservingSymlinkBoundary(entry, cwd_, host_);
  }
  static std::string Subpath(std::string_view p) {
    return fmt::format("(subpath \"{}\")", EscapeSeatbelt(p));
  }
  static std::string Literal(std::string_view p) {
    return fmt::format("(literal \"{}\")", EscapeSeatbelt(p));
  }
  // The #"..." form is a raw regex literal, hence the separate escaping that leaves backslashes
  // alone.
  static std::string Regex(std::string_view re) {
    return fmt::format("(regex #\"{}\")", EscapeSeatbeltRegex(re));
  }
  // The glob test looks at the entry as configured, while the rule uses its normalized form. A
  // plain path becomes a subpath, covering the path itself and everything beneath it.
  std::string Matcher(std::string_view entry) const {
    const std::string form = Form(entry);
    if (!IsGlobPattern(entry)) return Subpath(form);
    return Regex(GlobToRegex(form));
  }
  std::string DefaultWriteMatcher(std::string_view path) const {
    const std::string clean = base::path::Clean(path);
    // A device is matched as that one node, not as a tree; cleaning first lets "/dev//null" take
    // this branch too.
    if (clean.starts_with("/dev/")) return Literal(clean);
    return Matcher(path);
  }
  // The matcher is inserted as given, so it must already be a complete, escaped expression. The
  // tag in the message ties a logged denial to the command that caused it.
  std::string Deny(std::string_view op, std::string_view matcher) const {
    return fmt::format("(deny {} {} (with message \"{}\"))", op, matcher, tag_);
  }

  // Lists the parents from nearest to farthest, without the path itself or the root: "/a/b/c"
  // gives "/a/b" and "/a", while "/a" gives nothing.
  static std::vector<std::string> Ancestors(std::string_view path) {
    std::vector<std::string> out;
    std::string p = base::path::Clean(path);
    while (true) {
      if (p == "/" || p == ".") break;
      p = base::path::Dir(p);
      if (p == "/" || p == ".") break;
      out.push_back(p);
    }
    return out;
  }

  std::string GlobStaticBase(std::string_view entry) const {
    const std::string form = Form(entry);
    const size_t pos = form.find_first_of("*?[");
    if (pos == std::string::npos || pos == 0) return "";
    if (pos == 1 && (form[0] == '.' || form[0] == '/')) return "";
    std::string base = form[pos - 1] == '/' ? form.substr(0, pos - 1)
                                            : base::path::Dir(form.substr(0, pos));
    if (base.empty() || base == ".") return "";
    return base::path::Clean(base);
  }

  // Path rules stop matching once a file is renamed, so moving a protected path or one of its
  // parents would sidestep them. Denying file-write-unlink on the source blocks that. For "/a/b/c"
  // it denies the subtree "/a/b/c" and the single directories "/a/b" and "/a".
  void MoveBlocking(const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      if (!IsGlobPattern(e)) {
        const std::string p = Form(e);
        Add(Deny("file-write-unlink", Subpath(p)));
        // Parents are matched literally, so their other children can still be removed or renamed.
        for (const std::string& a : Ancestors(p)) Add(Deny("file-write-unlink", Literal(a)));
        continue;
      }
      Add(Deny("file-write-unlink", Regex(GlobToRegex(Form(e)))));
      const std::string b = GlobStaticBase(e);
      // Without a fixed directory there are no parents to hold in place, and the regex rule stands
      // alone.
      if (b.empty()) continue;
      Add(Deny("file-write-unlink", Literal(b)));
      for (const std::string& a : Ancestors(b)) Add(Deny("file-write-unlink", Literal(a)));
    }
  }

  const std::string& tag() const { return tag_; }

 private:
  // Escaped once in the constructor, so the deny rules can insert it directly.
  std::string tag_;  // escaped
  std::string cwd_;
  HostPaths host_;
};

}  // namespace

// Builds the rules in a fixed sequence: reads, then unlinks, writes, network, sockets and
// terminals. Moving a block can change the result, because a later rule overrides an earlier one
// for the same operation.
std::string GenerateSeatbeltProfile(std::string_view tag, const std::string& cwd,
                                    const std::optional<ProxyPorts>& ports, const Config& config,
                                    const HostPaths& host) {
  const FilesystemConfig& f = config.filesystem;
  const NetworkConfig& n = config.network;
  ProfileWriter w(tag, cwd, host);
  w.Add("(version 1)");
  w.Add(fmt::format("(deny default (with message \"{}\"))", w.tag()));
  w.Add(fmt::format("; LogTag: {}", tag));
  AppendFixedLines(w.lines);
  w.Add("(allow file-read*)");
  if (config.enable_weaker_network_isolation) {
    w.Add("(allow mach-lookup (global-name \"com.apple.trustd.agent\"))");
  }
  for (const std::string& m : n.allow_mach_lookup) {
    // Tested before the suffix case, which "*" would also satisfy. "com.example.*" becomes the
    // prefix "com.example.", and a name without a star must match exactly.
    if (m == "*") {
      w.Add("(allow mach-lookup)");
    } else if (m.ends_with("*")) {
      w.Add(fmt::format("(allow mach-lookup (global-name-prefix \"{}\"))",
                        EscapeSeatbelt(std::string_view(m).substr(0, m.size() - 1))));
    } else {
      w.Add(fmt::format("(allow mach-lookup (global-name \"{}\"))", EscapeSeatbelt(m)));
    }
  }
  if (!f.deny_read.empty()) w.Add("(allow file-read-metadata (vnode-type DIRECTORY))");
  for (const std::string& e : f.deny_read) {
    w.Add(w.Deny("file-read*", w.Matcher(e)));
    // Denying the subpath "/" also covers the root directory itself; this gives back that one
    // directory, not its contents.
    if (w.Form(e) == "/") w.Add("(allow file-read* (literal \"/\"))");
  }
  // Follows the read denies so that it can reopen part of a denied tree: with "/data" denied and
  // "/data/pub" allowed, "/data/pub" is readable.
  for (const std::string& e : f.allow_read) w.Add(fmt::format("(allow file-read* {})", w.Matcher(e)));
  std::vector<std::string> env_entries;
  for (std::string_view p : kEnvFilePatterns) {
    env_entries.emplace_back(p);
    env_entries.push_back("**/" + std::string(p));
  }
  for (const std::string& e : env_entries) w.Add(w.Deny("file-read*", w.Matcher(e)));
  // These unlink allows must precede the MoveBlocking calls below, whose denies have to come later
  // to prevail inside a writable tree.
  for (const std::string& e : f.allow_write) {
    w.Add(fmt::format("(allow file-write-unlink {})", w.Matcher(e)));
  }
  w.MoveBlocking(f.deny_read);
  w.MoveBlocking(env_entries);
  for (const std::string& p : GetDefaultWritePaths(host)) {
    w.Add(fmt::format("(allow file-write* {})", w.DefaultWriteMatcher(p)));
  }
  for (const std::string& e : f.allow_write) w.Add(fmt::format("(allow file-write* {})", w.Matcher(e)));
  // Written after the allows, so a denied path inside a writable tree stays closed: with "/p"
  // allowed and "/p/x" denied, "/p/y" is writable and "/p/x" isn't.
  for (const std::string& e : f.deny_write) {
    w.Add(w.Deny("file-write*", w.Matcher(e)));
    w.MoveBlocking({e});
  }
  for (const std::string& p :
       GetMandatoryDenyWritePathsWithOptions(cwd, f.allow_write, f.allow_git_config, host)) {
    // The helper was already given cwd and host, so its results are matched as they stand, without
    // going through Form.
    const std::string m = IsGlobPattern(p) ? ProfileWriter::Regex(GlobToRegex(p))
                                           : ProfileWriter::Subpath(p);
    w.Add(w.Deny("file-write*", m));
    // Unlinking is denied by name as well because the allow_write pass granted that operation by
    // name.
    w.Add(w.Deny("file-write-unlink", m));
  }
  const std::vector<std::string> patterns = GetMandatoryDenyWritePatterns(f.allow_git_config);
  for (const std::string& p : patterns) w.Add(w.Deny("file-write*", w.Matcher(p)));
  w.MoveBlocking(patterns);
  // A hard link would give a protected file a second name that the path rules don't match. The
  // deny has no path filter, so it holds in writable trees too.
  w.Add(fmt::format("(deny file-link (with message \"{}\"))", w.tag()));

  // With no ports, or both below 1, there is no proxy to route through and the network is left
  // open. A caller that wants traffic confined must pass at least one port.
  if (!ports || (ports->http < 1 && ports->socks < 1)) {
    w.Add("(allow network-outbound)");
    w.Add("(allow network-inbound)");
    w.Add("(allow network-bind)");
  } else {
    if (n.allow_local_binding) {
      w.Add("(allow network-bind (local ip \"*:*\"))");
      w.Add("(allow network-inbound (local ip \"*:*\"))");
      w.Add("(allow network-outbound (local ip \"*:*\"))");
    }
    for (int port : {ports->http, ports->socks}) {
      // A port below 1 means that this proxy isn't running: http 8080 with socks 0 opens just
      // localhost:8080.
      if (port < 1) continue;
      w.Add(fmt::format("(allow network-bind (local ip \"localhost:{}\"))", port));
      w.Add(fmt::format("(allow network-inbound (local ip \"localhost:{}\"))", port));
      w.Add(fmt::format("(allow network-outbound (remote ip \"localhost:{}\"))", port));
    }
  }
  // The general switch takes precedence, and the list is then ignored.
  if (n.allow_all_unix_sockets) {
    w.Add("(allow system-socket (socket-domain AF_UNIX))");
    w.Add("(allow network-bind (local unix-socket (path-regex #\"^/\")))");
    w.Add("(allow network-outbound (remote unix-socket (path-regex #\"^/\")))");
  } else if (!n.allow_unix_sockets.empty()) {
    w.Add("(allow system-socket (socket-domain AF_UNIX))");
    // Entries match as subpaths, so naming a directory admits the sockets inside it.
    for (const std::string& s : n.allow_unix_sockets) {
      const std::string p = EscapeSeatbelt(w.Form(s));
      w.Add(fmt::format("(allow network-bind (local unix-socket (subpath \"{}\")))", p));
      w.Add(fmt::format("(allow network-outbound (remote unix-socket (subpath \"{}\")))", p));
    }
  }
  if (config.allow_pty) {
    w.Add("(allow pseudo-tty)");
    // The two filters are alternatives: the rule applies to the /dev/ptmx multiplexer and to the
    // terminals under /dev/ttys.
    w.Add("(allow file-ioctl (literal \"/dev/ptmx\") (regex #\"^/dev/ttys\"))");
    w.Add("(allow file-read* file-write* (literal \"/dev/ptmx\") (regex #\"^/dev/ttys\"))");
  }
  // Every line needs its own newline: the LogTag line is a comment that would otherwise swallow
  // the rule after it.
  std::string out;
  for (const std::string& l : w.lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Takes the tag from the command itself, so denial messages can be matched to the command that was
// run.
std::string GenerateSeatbeltProfileForCommand(const std::string& command, const std::string& cwd,
                                              const std::optional<ProxyPorts>& ports,
                                              const Config& config, const HostPaths& host) {
  return GenerateSeatbeltProfile(CommandTag(command), cwd, ports, config, host);
}

// Prepares the invocation and leaves running it to the caller. A cancelled context or a temp
// directory that can't be set up returns an error instead of a command.
base::Result<WrappedCommand> WrapCommandDarwin(const base::Context& ctx, const std::string& command,
                                               const std::string& cwd,
                                               const std::optional<ProxyPorts>& ports,
                                               const Config& config, const HostPaths& host) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::string profile = GenerateSeatbeltProfileForCommand(command, cwd, ports, config, host);
  if (auto tmp = EnsureSandboxTempDir(host); !tmp) return base::Fail(tmp.error());
  WrappedCommand out;
  out.program = "/usr/bin/sandbox-exec";
  // The profile and the command are each a single argument, so neither needs shell quoting here;
  // bash alone interprets the command text.
  out.args = {"-p", std::move(profile), "/bin/bash", "-c", command};
  out.env = SandboxedEnvironment(ports, host);
  return out;
}

}  // namespace zedod::sandbox
