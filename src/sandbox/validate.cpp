/*
 * Decides whether a sandbox configuration is usable and whether bwrap can run on this machine.
 * Validation walks the configuration in a fixed order and returns the first broken rule; the
 * pattern checks return that rule as text, empty when the pattern is valid, and their caller adds
 * the list and the value. The dependency check searches PATH for bwrap outside the working folder,
 * then starts it once with a harmless command and turns a nonzero status into an error carrying
 * its output. No state is kept between calls.
 */
#include "sandbox/validate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/path.h"
#include "base/strconv.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/os/spawn.h"
#include "sandbox/host.h"
#include "sandbox/parent_proxy.h"

namespace zedod::sandbox {

namespace {

bool HasText(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

bool IsIPAddress(std::string_view s) { return ParseIPLiteral(s).has_value(); }

// A rune as Go's %q writes it: between single quotes, escaped where needed.
std::string QuoteRune(char32_t r) {
  std::string utf8;
  base::AppendRune(utf8, r);
  std::string quoted = base::Quote(utf8);
  // Drops the double quotes that Quote puts around the text. The two lines after it swap which
  // quote is escaped: a double quote arrives as \" and loses its backslash, a single quote arrives
  // bare and gains one.
  std::string inner = quoted.substr(1, quoted.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}

std::string DomainLabelsProblem(std::string_view name) {
  if (name == "localhost") return "";
  size_t start = 0;
  while (true) {
    // After a trailing dot, start equals the length of the name. The search then finds nothing and
    // the label is empty, so "example.com." is reported as having an empty label.
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == name.npos ? name.npos : dot - start);
    if (label.empty()) return "contains an empty label";
    if (label.front() == '-' || label.back() == '-') {
      return "domain labels must not start or end with '-'";
    }
    for (size_t i = 0; i < label.size();) {
      // Decodes a whole rune rather than a byte so that the message can show the character:
      // "café.com" names é, not half of it. A byte that is not valid UTF-8 is shown as the
      // replacement character.
      const base::DecodedRune d = base::DecodeRune(label.substr(i));
      const char32_t r = d.rune;
      const bool ok = r == U'-' || (r >= U'0' && r <= U'9') || (r >= U'a' && r <= U'z') ||
                      (r >= U'A' && r <= U'Z');
      if (!ok) return "contains invalid character " + QuoteRune(r);
      i += static_cast<size_t>(d.width);
    }
    if (dot == name.npos) return "";
    start = dot + 1;
  }
}

base::Error Invalid(std::string_view message) {
  // The cause is what lets callers recognise the error with base::Is; the text alone would not do.
  return base::Error(fmt::format("{}: {}", kErrInvalidConfig.What(), message))
      .WithCause(kErrInvalidConfig, false);
}

}  // namespace

std::string DomainPatternProblem(std::string_view raw) {
  const std::string_view p = base::TrimSpace(raw);
  if (p.empty()) return "must not be empty";
  if (HasText(p, "://")) return "must not include a protocol";
  if (HasText(p, "/") || HasText(p, "\\")) return "must not include a path";
  if (HasText(p, ":")) return "must not include a port";
  if (p.starts_with("*.")) {
    const std::string_view rest = p.substr(2);
    if (!HasText(rest, ".")) return "wildcard TLDs are not allowed";
    if (IsIPAddress(rest)) return "wildcards cannot target IP addresses";
    return DomainLabelsProblem(rest);
  }
  if (HasText(p, "*")) return "wildcards are only allowed as a leading '*.'";
  if (IsIPAddress(p)) return "";
  return DomainLabelsProblem(p);
}

std::string MachLookupPatternProblem(std::string_view pattern) {
  if (base::TrimSpace(pattern).empty()) return "must not be empty";
  if (pattern == "*") return "";
  const size_t first = pattern.find('*');
  // Looking at the first star is enough, as it must be the last character. In "com.**" it stands
  // at 4 while the last index is 5, so the pattern is refused.
  if (first != pattern.npos && first != pattern.size() - 1) {
    return "wildcards are only allowed as a single trailing '*'";
  }
  return "";
}

base::Status Validate(const Config& config) {
  const NetworkConfig& net = config.network;
  const FilesystemConfig& fs = config.filesystem;
  for (const auto& [list, what] : {std::pair{&net.allowed_domains, "allowed"},
                                   std::pair{&net.denied_domains, "denied"}}) {
    // The list is optional, and an absent one is as valid as an empty one. It is reached through a
    // pointer, hence the double dereference below.
    if (!list->has_value()) continue;
    for (const std::string& d : **list) {
      if (std::string why = DomainPatternProblem(d); !why.empty()) {
        return base::Fail(Invalid(fmt::format("{} domain {}: {}", what, base::Quote(d), why)));
      }
    }
  }
  // Only blank entries are refused; whether a path exists or can be resolved is not looked at.
  for (const auto* list : {&fs.allow_write, &fs.deny_write, &fs.deny_read, &fs.allow_read}) {
    for (const std::string& p : *list) {
      if (base::TrimSpace(p).empty()) {
        return base::Fail(Invalid("filesystem path must not be empty"));
      }
    }
  }
  for (const std::string& s : net.allow_unix_sockets) {
    if (base::TrimSpace(s).empty()) return base::Fail(Invalid("unix socket path must not be empty"));
  }
  for (const std::string& m : net.allow_mach_lookup) {
    if (std::string why = MachLookupPatternProblem(m); !why.empty()) {
      return base::Fail(Invalid(fmt::format("mach lookup {}: {}", base::Quote(m), why)));
    }
  }
  // Each pair keeps the port's own integer type, so a huge value is compared as it stands instead
  // of being narrowed into range first.
  for (const auto& [name, value] : {std::pair{"httpProxyPort", net.http_proxy_port},
                                    std::pair{"socksProxyPort", net.socks_proxy_port}}) {
    if (value < 0 || value > 65535) {
      return base::Fail(Invalid(fmt::format("{} must be 1..65535", name)));
    }
  }
  if (net.parent_proxy) {
    const ParentProxyConfig& pp = *net.parent_proxy;
    // A blank address counts as not set and is skipped. The bypass list is not checked at all.
    if (!base::TrimSpace(pp.http).empty() && !ParseParentProxyURL(pp.http)) {
      return base::Fail(Invalid("parentProxy.http is not a valid http/https proxy URL"));
    }
    if (!base::TrimSpace(pp.https).empty() && !ParseParentProxyURL(pp.https)) {
      return base::Fail(Invalid("parentProxy.https is not a valid http/https proxy URL"));
    }
  }
  if (!config.ripgrep.command.empty() && base::TrimSpace(config.ripgrep.command).empty()) {
    return base::Fail(Invalid("ripgrep command must not be blank"));
  }
  return base::Ok();
}

std::string DependencyErrorText(const DependencyError& err) {
  // A tool name alone is not a report: without an error or a warning the text stays empty.
  if (err.errors.empty() && err.warnings.empty()) return "";
  std::string out = kErrDependencyMissing.What();
  if (!err.tool.empty()) out += ": " + err.tool;
  for (const std::string& e : err.errors) out += ": " + e;
  for (const std::string& w : err.warnings) out += ": " + w;
  return out;
}

base::Error MakeDependencyError(DependencyError err) {
  // The text has to be built before err is moved into the payload below.
  std::string text = DependencyErrorText(err);
  if (text.empty()) text = kErrDependencyMissing.What();
  return base::Error(std::move(text))
      .WithCause(kErrDependencyMissing, false)
      .WithPayload(std::move(err));
}

std::string FindBwrap(std::string_view path_env, std::string_view cwd) {
  // Cleaned like each PATH entry below, so that a trailing slash or a "." step cannot make equal
  // folders compare as different.
  const std::string clean_cwd = cwd.empty() ? "" : base::path::Clean(cwd);
  size_t start = 0;
  // The bound is inclusive because an entry may start at the very end: "/a:" has an empty entry at
  // 3. After the last entry start is set one past the size, which ends the loop.
  while (start <= path_env.size()) {
    const size_t colon = path_env.find(':', start);
    const std::string_view dir =
        path_env.substr(start, colon == path_env.npos ? path_env.npos : colon - start);
    // Moves on before the entry is judged, so that the skips below cannot repeat the same entry.
    start = colon == path_env.npos ? path_env.size() + 1 : colon + 1;
    // Relative entries (the empty one included) name the current folder.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string d = base::path::Clean(dir);
    // A working folder of "/" holds every folder; only a real project
    // folder can hold a planted copy.
    if (!clean_cwd.empty() && clean_cwd != "/" &&
        (d == clean_cwd || d.starts_with(clean_cwd + "/"))) {
      continue;
    }
    const std::string candidate = base::path::Join(d, "bwrap");
    struct stat st{};
    // Folders usually carry the execute bit too, so access alone would accept a folder named
    // bwrap.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

namespace {

// Runs `argv` with no input and its standard output discarded; its exit
// status (-1 when it could not start or was killed) and its error output.
// Gives up after `limit`, killing the probe.
std::pair<int, std::string> RunProbe(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) {
  // The child gets the write end as its error output. This process closes its own copy right after
  // the spawn, because read reports the end only when no write end is left open. Close-on-exec
  // keeps programs started by other threads from inheriting one.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const auto spawned =
      platform::os::SpawnProcess({.program = argv[0],
                                  .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                  .stderr_fd = fds[1],
                                  .own_group = false,
                                  .default_signals = false});
  const int rc = spawned ? 0 : spawned.error();
  const pid_t pid = spawned ? *spawned : 0;
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {-1, std::string("cannot start: ") + std::strerror(rc)};
  }
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buf[1024];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // The size is tested before appending, so at most 4095 + 1024 = 5119 bytes are kept. Further
    // output is still read and dropped, or the child could block on a full pipe.
    if (err.size() < 4096) err.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The child has not been waited for yet, so its pid cannot have passed to another process.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return {-1, "probe timed out"};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

}  // namespace

DependencyCheck CheckDependencies(std::string_view path_env, std::string_view cwd) {
  DependencyCheck out;
  const std::string bwrap = FindBwrap(path_env, cwd);
  if (bwrap.empty()) {
    out.errors.push_back("bwrap not found");
    return out;
  }
  // Finding the file does not show that it works: the kernel may forbid the namespaces it needs.
  // Showing the whole file system read-only and running true in it exercises that setup without
  // changing anything.
  auto [status, err] = RunProbe({bwrap, "--ro-bind", "/", "/", "true"}, std::chrono::seconds(10));
  if (status != 0) {
    std::string detail(base::TrimSpace(err));
    out.errors.push_back(detail.empty() ? bwrap + " probe failed"
                                        : bwrap + " probe failed: " + detail);
  }
  return out;
}

}  // namespace zedod::sandbox
