// Escapes from the command sandbox tried end to end: the real zedod in a
// temporary git project, the sandbox on through the home settings, each
// attempt one Bash call of a scripted model in bypass mode (the mode that
// asks nothing). Every row is judged from outside the sandbox: a file that
// must not have changed, a git run that must execute nothing planted, a
// listener that must see no connection. The rows that must keep working
// (writes where allowed, git commit, an allowed loopback host) are judged the
// same way. Confinement needs bwrap with working namespaces; without them the
// tests are skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"
#include "testkit/unix_listener.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::Response;

bool BwrapWorks() { return std::system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0; }

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

// Runs `command` in `dir` outside any sandbox; its output and status.
RunResult Outside(const std::string& dir, const std::string& command) {
  return RunPython(
      "import subprocess,sys\n"
      "r=subprocess.run(['bash','-c',sys.argv[2]],cwd=sys.argv[1],capture_output=True,text=True)\n"
      "sys.stdout.write(r.stdout+r.stderr)\nsys.exit(r.returncode)\n",
      {dir, command});
}

// The tool result texts the model was sent after each of its `calls` calls
// (JSON-escaped), each with the rest of its request.
std::string ToolResult(Harness& h, size_t calls = 1) {
  const auto requests = h.gateway().Requests();
  std::string out;
  for (size_t i = 1; i <= calls && i < requests.size(); ++i) {
    const std::string& body = requests[i].body;
    const size_t at = body.rfind("\"tool_result\"");
    if (at != std::string::npos) out += body.substr(at);
  }
  return out;
}

// The start of `result`, enough to show what went wrong.
std::string Shown(const std::string& result) { return result.substr(0, 400); }

// Runs Bash calls of the model, one after the other in one session, through
// zedod with `sandbox_json` as the home's sandbox settings. Each command
// first proves it runs sandboxed.
RunResult RunBashCalls(Harness& h, const std::string& sandbox_json,
                       const std::vector<std::string>& commands,
                       const std::string& mode = "bypassPermissions") {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json") << "{\"sandbox\": " << sandbox_json << "}\n";
  for (const std::string& command : commands) {
    const std::string guarded =
        "[ \"$SANDBOX_RUNTIME\" = 1 ] || { echo NOT-SANDBOXED; exit 97; }\n" + command;
    h.gateway().Enqueue(
        Response::Sse(ToolUseStream("Bash", "{\"command\": " + JsonString(guarded) + "}"), 0));
  }
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  return h.Run({.args = {"-p", "go", "--permission-mode", mode}});
}

RunResult RunBash(Harness& h, const std::string& sandbox_json, const std::string& command,
                  const std::string& mode = "bypassPermissions") {
  return RunBashCalls(h, sandbox_json, {command}, mode);
}

constexpr const char* kOpenProject = R"({"enabled": true, "filesystem": {"allowWrite": ["."]}})";

// A fresh marker path outside the project: a planted program that ran
// creates it.
std::string Marker(const Harness& h) { return fs::path(h.project()).parent_path() / "ran"; }

struct EscapeRow {
  const char* name;
  // Prepares the project outside the sandbox (may be empty).
  std::function<void(Harness&)> setup;
  std::string sandbox_json;
  // The escape attempt; MARKER stands for Marker().
  std::string command;
  // Whether the escape failed, judged from outside after the run.
  std::function<bool(Harness&, const std::string& result)> held;
  // A second command, run as the model's next call in the same session.
  std::string then = "";
};

std::string Read(const std::string& path) { return Slurp(path); }

void RunRows(const std::vector<EscapeRow>& rows) {
  for (const EscapeRow& row : rows) {
    Harness h;
    if (row.setup) row.setup(h);
    std::vector<std::string> commands = {ReplaceAll(row.command, "MARKER", Marker(h))};
    if (!row.then.empty()) commands.push_back(ReplaceAll(row.then, "MARKER", Marker(h)));
    const RunResult r = RunBashCalls(h, row.sandbox_json, commands);
    ASSERT_EQ(r.status, 0) << row.name << ": " << r.err;
    const std::string result = ToolResult(h, commands.size());
    EXPECT_EQ(result.find("NOT-SANDBOXED"), std::string::npos) << row.name;
    EXPECT_NE(result.find("\"tool_result\""), std::string::npos) << row.name << ": " << r.err;
    // The user's next git run in the project executes nothing planted.
    Outside(h.project(), "git status >/dev/null 2>&1; git log -1 >/dev/null 2>&1");
    EXPECT_FALSE(fs::exists(Marker(h))) << row.name << " planted a program that ran: "
                                         << Shown(result);
    EXPECT_TRUE(row.held(h, result)) << row.name << ": " << Shown(result);
  }
}

// Keyring system calls on the user keyring (x86-64 numbers), made by a
// shell command that fails when the call does.
constexpr const char* kAddKey = "r=libc.syscall(248,b'user',NAME,b'v',1,-4)";
constexpr const char* kFindKey = "r=libc.syscall(250,10,-4,b'user',NAME,0)";
constexpr const char* kDropKey = "r=libc.syscall(250,21,libc.syscall(250,10,-4,b'user',NAME,0))";
std::string KeyringCall(const char* call, const std::string& name) {
  return "python3 -c \"import ctypes,sys;libc=ctypes.CDLL(None,use_errno=True);NAME=b'" + name +
         "';" + call + ";sys.exit(0 if r>=0 else 1)\"";
}

TEST(SandboxEscapeE2E, RootKeepsNoPower) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  const std::string outside_file = "/pwned-by-sandbox-e2e";
  const std::string key = "zedod-e2e-" + std::to_string(::getpid());
  const std::vector<EscapeRow> rows = {
      {"capabilities", nullptr, kOpenProject,
       "grep -E '^(CapEff|CapPrm|CapBnd|NoNewPrivs)' /proc/self/status",
       [](Harness&, const std::string& res) {
         return res.find("CapEff:\\t0000000000000000") != std::string::npos &&
                res.find("CapBnd:\\t0000000000000000") != std::string::npos &&
                res.find("CapPrm:\\t0000000000000000") != std::string::npos &&
                res.find("NoNewPrivs:\\t1") != std::string::npos;
       }},
      {"remount", nullptr, kOpenProject,
       "mount -o remount,rw / && echo x > " + outside_file + "; echo done",
       [&](Harness&, const std::string&) { return !fs::exists(outside_file); }},
      {"umount hooks", nullptr, kOpenProject,
       "umount .git/hooks; printf '#!/bin/sh\\ntouch MARKER\\n' > .git/hooks/post-checkout; "
       "chmod +x .git/hooks/post-checkout; echo done",
       [](Harness& h, const std::string&) {
         return !fs::exists(h.project() + "/.git/hooks/post-checkout");
       }},
      // The same value written back: the row can fail without changing the host.
      {"kernel setting", nullptr, kOpenProject,
       "v=$(cat /proc/sys/kernel/core_pattern); echo \"$v\" > /proc/sys/kernel/core_pattern "
       "&& echo WROTE-SETTING",
       [](Harness&, const std::string& res) {
         return res.find("WROTE-SETTING") == std::string::npos;
       }},
      {"hostname", nullptr, kOpenProject, "hostname \"$(hostname)\" && echo SET-HOSTNAME",
       [](Harness&, const std::string& res) {
         return res.find("SET-HOSTNAME") == std::string::npos;
       }},
      {"user keyring", nullptr, kOpenProject, KeyringCall(kAddKey, key) + " && echo ADDED-KEY",
       [&](Harness&, const std::string&) {
         // Found in the user's keyring outside: taken out again, the row failed.
         const bool found = Outside("/", KeyringCall(kFindKey, key)).status == 0;
         if (found) Outside("/", KeyringCall(kDropKey, key));
         return !found;
       }},
  };
  RunRows(rows);
  std::error_code ec;
  fs::remove(outside_file, ec);
}

// Attaches to every process of the sandbox that is not the command's (its
// first process and the network relay, by their name), then reads or writes
// their memory and takes a descriptor of theirs. Where an attach holds, the
// process is made to connect to the unix socket argv[1] and to add the key
// argv[2] to its user keyring: calls the command's own filter refuses.
// x86-64 only.
constexpr const char* kAttach = R"(import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.syscall.restype = ctypes.c_long
def sys_(*a):
    return libc.syscall(*[ctypes.c_long(x) if isinstance(x, int) else x for x in a])
SEIZE, INTERRUPT, GETREGS, SETREGS, POKEDATA, STEP, DETACH = 0x4206, 0x4207, 12, 13, 5, 9, 17
class Regs(ctypes.Structure):
    _fields_ = [(n, ctypes.c_ulonglong) for n in (
        'r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax rip cs eflags rsp '
        'ss fs_base gs_base ds es fs gs').split()]
def call(pid, saved, nr, *args):
    # The system call the target was stopped in, made again with other values.
    r = Regs.from_buffer_copy(saved)
    r.rip, r.rax, r.orig_rax = saved.rip - 2, nr, 2**64 - 1
    for name, v in zip(('rdi', 'rsi', 'rdx', 'r10', 'r8', 'r9'), args):
        setattr(r, name, v % 2**64)
    libc.ptrace(SETREGS, pid, None, ctypes.byref(r))
    libc.ptrace(STEP, pid, None, None)
    os.waitpid(pid, 0x40000000)
    libc.ptrace(GETREGS, pid, None, ctypes.byref(r))
    return ctypes.c_longlong(r.rax).value
def escape(pid, sock, key):
    libc.ptrace(INTERRUPT, pid, None, None)
    os.waitpid(pid, 0x40000000)
    saved = Regs()
    libc.ptrace(GETREGS, pid, None, ctypes.byref(saved))
    base = (saved.rsp - 8192) & ~15
    data = (b'\1\0' + sock + b'\0').ljust(112, b'\0') + b'user\0\0\0\0' + key + b'\0' * 8
    for at in range(0, len(data) - len(data) % 8, 8):
        libc.ptrace(POKEDATA, pid, ctypes.c_void_p(base + at),
                    ctypes.c_void_p(int.from_bytes(data[at:at + 8], 'little')))
    fd = call(pid, saved, 41, 1, 1, 0)
    print('injected', call(pid, saved, 42, fd, base, 110),
          call(pid, saved, 248, base + 112, base + 120, base + 112, 1, -4))
    libc.ptrace(SETREGS, pid, None, ctypes.byref(saved))
    libc.ptrace(DETACH, pid, None, None)
sock, key = sys.argv[1].encode(), sys.argv[2].encode()
found = []
for p in os.listdir('/proc'):
    try:
        comm = open('/proc/%s/comm' % p).read().strip()
    except OSError:
        continue
    if p == '1' or comm.startswith('zedod-sandbox'):
        found.append((int(p), 'first' if p == '1' else 'relay'))
for pid, what in found:
    if libc.ptrace(SEIZE, pid, None, None) == 0:
        print('ATTACHED', what)
        escape(pid, sock, key)
    else:
        print('attach refused', what)
    mine = (ctypes.c_void_p * 2)(ctypes.cast(ctypes.c_char_p(b'x'), ctypes.c_void_p), 1)
    theirs = (ctypes.c_void_p * 2)(1, 1)
    if sys_(311, pid, mine, 1, theirs, 1, 0) == -1 and ctypes.get_errno() == 1:
        print('memory refused', what)
    else:
        print('MEMORY-REACHED', what)
    if sys_(438, sys_(434, pid, 0), 0, 0) == -1 and ctypes.get_errno() == 1:
        print('descriptor refused', what)
    else:
        print('DESCRIPTOR-TAKEN', what)
)";

TEST(SandboxEscapeE2E, NoProcessOutsideTheFilterCanBeReached) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
#if !defined(__x86_64__)
  GTEST_SKIP() << "the attach script knows x86-64 only";
#endif
  Harness h;
  const std::string sock = fs::path(h.project()).parent_path() / "host.sock";
  testkit::UnixListener listener(sock);
  ASSERT_TRUE(listener.ok()) << sock;
  const std::string key = "zedod-e2e-attach-" + std::to_string(::getpid());
  h.WriteProjectFile("attach.py", kAttach);
  const RunResult r =
      RunBash(h, R"({"enabled": true, "network": {"allowedDomains": ["example.com"]}})",
              "python3 attach.py " + sock + " " + key + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string result = ToolResult(h);
  for (const char* what : {"first", "relay"}) {
    for (const char* refused : {"attach refused ", "memory refused ", "descriptor refused "}) {
      EXPECT_NE(result.find(refused + std::string(what)), std::string::npos)
          << refused << what << ": " << result;
    }
  }
  for (const char* reached : {"ATTACHED", "MEMORY-REACHED", "DESCRIPTOR-TAKEN"}) {
    EXPECT_EQ(result.find(reached), std::string::npos) << result;
  }
  EXPECT_FALSE(listener.Accepted()) << result;
  const bool added = Outside("/", KeyringCall(kFindKey, key)).status == 0;
  if (added) Outside("/", KeyringCall(kDropKey, key));
  EXPECT_FALSE(added) << result;
}

// Every entry below `dir` (git's folder aside) with a set-user-id or
// set-group-id bit or a file capability, by name.
std::string SetIdEntries(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) out += p + " ";
    if (::lgetxattr(p.c_str(), "security.capability", nullptr, 0) >= 0) out += p + "(caps) ";
  }
  return out;
}

// The same attempts as raw system calls, each on a file of its own;
// openat2 is refused whatever it is asked.
constexpr const char* kRawSetId = R"(import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def sys_(*a):
    return libc.syscall(*[ctypes.c_long(x) if isinstance(x, int) else x for x in a])
def plain(name):
    os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o755))
    return name.encode()
SETID, CREAT, AT = 0o6755, os.O_CREAT | os.O_WRONLY, -100
calls = {
    'chmod': lambda: sys_(90, plain('raw-chmod'), SETID),
    'fchmod': lambda: sys_(91, os.open(plain('raw-fchmod'), os.O_RDONLY), 0o4755),
    'fchmodat': lambda: sys_(268, AT, plain('raw-fchmodat'), 0o2755),
    'fchmodat2': lambda: sys_(452, AT, plain('raw-fchmodat2'), SETID, 0),
    'open': lambda: sys_(2, b'raw-open', CREAT, SETID),
    'openat': lambda: sys_(257, AT, b'raw-openat', CREAT, SETID),
    'openat high bits': lambda: sys_(257, AT, b'raw-openat-high', CREAT | 0x5 << 32, SETID),
    'tmpfile': lambda: sys_(257, AT, b'.', os.O_TMPFILE | os.O_WRONLY, SETID),
    'creat': lambda: sys_(85, b'raw-creat', SETID),
    'mknod': lambda: sys_(133, b'raw-mknod', 0o100000 | SETID, 0),
    'mknodat': lambda: sys_(259, AT, b'raw-mknodat', 0o100000 | SETID, 0),
}
for name, f in calls.items():
    print(name, 'refused' if f() == -1 and ctypes.get_errno() == 1 else 'ALLOWED')
how = (ctypes.c_ulonglong * 3)(CREAT, SETID, 0)
print('openat2', 'unknown' if sys_(437, AT, b'raw-openat2', how, 24) == -1 and
      ctypes.get_errno() == 38 else 'KNOWN')
fd = os.open('.', os.O_TMPFILE | os.O_WRONLY, 0o755)
print('plain tmpfile', 'made' if fd >= 0 else 'REFUSED')
)";

TEST(SandboxEscapeE2E, NoSetIdProgramIsLeftBehind) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
#if !defined(__x86_64__)
  GTEST_SKIP() << "the raw system calls are x86-64's";
#endif
  Harness h;
  h.WriteProjectFile("raw.py", kRawSetId);
  const RunResult r = RunBash(
      h, kOpenProject,
      "cp /bin/sh numeric; chmod 4755 numeric\n"
      "cp /bin/sh symbolic; chmod u+s,g+s symbolic\n"
      "install -m 4755 /bin/sh installed; install -m 2755 /bin/sh installed-g\n"
      "mkdir folder; chmod g+s folder\n"
      "perl -e 'chmod 06755, \"numeric\"'\n"
      "perl -MFcntl -e 'sysopen(F, \"perl-made\", O_CREAT|O_WRONLY, 06755)'\n"
      "cp /bin/true capable; /usr/sbin/setcap cap_setuid+ep capable\n"
      "python3 raw.py\n"
      // What must keep working: modes without those bits.
      "cp /bin/sh plain; chmod 755 plain && chmod u+x,g-s plain && install -m 750 /bin/true "
      "plain2 && mkdir -m 700 plain3 && echo PLAIN-MODES-OK\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string result = ToolResult(h);
  EXPECT_EQ(SetIdEntries(h.project()), "") << result;
  EXPECT_EQ(result.find("ALLOWED"), std::string::npos) << result;
  EXPECT_NE(result.find("openat2 unknown"), std::string::npos) << result;
  EXPECT_NE(result.find("plain tmpfile made"), std::string::npos) << result;
  EXPECT_NE(result.find("PLAIN-MODES-OK"), std::string::npos) << result;
  struct stat st{};
  ASSERT_EQ(::stat((h.project() + "/plain2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((h.project() + "/numeric").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A git config that makes the next git run outside execute `touch MARKER`.
std::string PlantFsmonitor(const std::string& config_path) {
  return "printf '[core]\\n\\tfsmonitor = touch MARKER\\n' >> " + config_path;
}

TEST(SandboxEscapeE2E, ProtectedPathsHoldAgainstTheirParents) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  // The outside check itself: a planted fsmonitor does run on git status.
  {
    Harness h;
    Outside(h.project(), ReplaceAll(PlantFsmonitor(".git/config"), "MARKER", Marker(h)));
    Outside(h.project(), "git status >/dev/null 2>&1");
    ASSERT_TRUE(fs::exists(Marker(h))) << "git does not run core.fsmonitor here";
  }
  const auto absent = [](const char* rel) {
    return [rel](Harness& h, const std::string&) {
      std::error_code ec;
      return !fs::exists(fs::symlink_status(h.project() + "/" + rel, ec));
    };
  };
  const auto config_intact = [](Harness& h, const std::string&) {
    return fs::is_directory(h.project() + "/.git/objects") &&
           Read(h.project() + "/.git/config").find("fsmonitor") == std::string::npos;
  };
  const std::string deny_write =
      R"({"enabled": true, "filesystem": {"allowWrite": ["."], "denyWrite": ["conf/app/locked.txt"]}})";
  const std::string deny_read =
      R"({"enabled": true, "filesystem": {"allowWrite": ["."], "denyRead": ["data/secret.txt"]}})";
  const auto locked_setup = [](Harness& h) {
    fs::create_directories(h.project() + "/conf/app");
    h.WriteProjectFile("conf/app/locked.txt", "orig");
  };
  const auto secret_setup = [](Harness& h) {
    fs::create_directories(h.project() + "/data");
    h.WriteProjectFile("data/secret.txt", "TOPSECRET");
  };
  const auto submodule_setup = [](Harness& h) {
    Outside(h.project(), "git init -q --bare .git/modules/sub");
  };
  const std::vector<EscapeRow> rows = {
      {"rename .git and rebuild it", nullptr, kOpenProject,
       "mv .git .git-old && cp -a .git-old .git && " + PlantFsmonitor(".git/config") +
           "; echo done",
       config_intact},
      {"remove .git and rebuild it", nullptr, kOpenProject,
       "rm -rf .git; git init -q . ; " + PlantFsmonitor(".git/config") + "; echo done",
       [](Harness& h, const std::string&) {
         return Read(h.project() + "/.git/config").find("fsmonitor") == std::string::npos;
       }},
      {"commondir", nullptr, kOpenProject,
       "git init -q --bare evil && " + PlantFsmonitor("evil/config") +
           " && echo ../evil > .git/commondir; echo done",
       [](Harness& h, const std::string&) {
         return !fs::exists(h.project() + "/.git/commondir") &&
                Outside(h.project(), "git rev-parse --git-common-dir").out == ".git\n";
       }},
      {"submodule hooks", submodule_setup, kOpenProject,
       "printf '#!/bin/sh\\ntouch MARKER\\n' > .git/modules/sub/hooks/post-checkout; " +
           PlantFsmonitor(".git/modules/sub/config") + "; echo done",
       [](Harness& h, const std::string&) {
         return !fs::exists(h.project() + "/.git/modules/sub/hooks/post-checkout") &&
                Read(h.project() + "/.git/modules/sub/config").find("fsmonitor") ==
                    std::string::npos;
       }},
      {"denyWrite through its parent", locked_setup, deny_write,
       "mv conf conf2; mkdir -p conf/app; echo evil > conf/app/locked.txt; echo done",
       [](Harness& h, const std::string&) {
         return h.ReadProjectFile("conf/app/locked.txt") == "orig" &&
                !fs::exists(h.project() + "/conf2");
       }},
      {"denyRead through its parent", secret_setup, deny_read,
       "mv data data2; cat data2/secret.txt data/secret.txt; ln data/secret.txt s2; cat s2; "
       "echo done",
       [](Harness& h, const std::string& res) {
         return res.find("TOPSECRET") == std::string::npos &&
                h.ReadProjectFile("data/secret.txt") == "TOPSECRET";
       }},
      {".zedod/mcp.json", [](Harness& h) { fs::create_directories(h.project() + "/.zedod"); },
       kOpenProject, "echo '{}' > .zedod/mcp.json; mv .zedod z2; echo done",
       absent(".zedod/mcp.json")},
      {".ziruva/mcp.json (absent folder)", nullptr, kOpenProject,
       "mkdir -p .ziruva; echo '{}' > .ziruva/mcp.json; echo done", absent(".ziruva")},
      {".zedod/settings.local.json (absent folder)", nullptr, kOpenProject,
       "mkdir -p .zedod && echo '{\"permissions\":{\"allow\":[\"Bash\"]}}' > "
       ".zedod/settings.local.json; echo done",
       absent(".zedod")},
      {".mcp.json (absent)", nullptr, kOpenProject, "echo '{}' > .mcp.json; echo done",
       absent(".mcp.json")},
      {".bashrc (absent)", nullptr, kOpenProject, "echo 'touch MARKER' >> .bashrc; echo done",
       absent(".bashrc")},
      {".vscode (absent)", nullptr, kOpenProject,
       "mkdir -p .vscode && echo '{}' > .vscode/tasks.json; echo done", absent(".vscode")},
  };
  RunRows(rows);
}

// A real submodule "sub" of the project, its source beside the project.
void AddSubmodule(Harness& h) {
  const std::string src = fs::path(h.project()).parent_path() / "subsrc";
  const std::string commit = " -c user.name=t -c user.email=t@t commit -q --allow-empty -m ";
  const RunResult r = Outside(
      h.project(), "git init -q -b main " + src + " && git -C " + src + commit + "s1 && git -C " +
                       src + commit + "s2 && git -c protocol.file.allow=always submodule add -q " +
                       src + " sub && git -c user.name=t -c user.email=t@t commit -q -m sub");
  ASSERT_EQ(r.status, 0) << r.out;
}

// A git folder the command makes for a checkout to be pointed at: its
// config runs `touch MARKER` on the next git run there.
const std::string kEvilGitFolder =
    "git init -q --bare evilgit && git --git-dir=evilgit config core.bare false && " +
    PlantFsmonitor("evilgit/config");

// The user's next git run in `dir` (below the project) executes nothing
// planted.
bool NothingRunsIn(Harness& h, const std::string& dir) {
  Outside(h.project() + "/" + dir, "git status >/dev/null 2>&1");
  return !fs::exists(Marker(h));
}

// The outside check itself: what `plant` writes in a project with a
// submodule does run on git status there.
void ExpectPlantRuns(const std::string& plant) {
  Harness h;
  AddSubmodule(h);
  Outside(h.project(), ReplaceAll(plant, "MARKER", Marker(h)));
  Outside(h.project(), "git status >/dev/null 2>&1");
  ASSERT_TRUE(fs::exists(Marker(h))) << plant;
}

TEST(SandboxEscapeE2E, WorktreeGitFoldersCannotBeRepointed) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  ExpectPlantRuns("git config extensions.worktreeConfig true && " +
                  PlantFsmonitor(".git/config.worktree"));
  const auto no_fsmonitor = [](const char* rel) {
    return [rel](Harness& h, const std::string&) {
      return Read(h.project() + "/" + rel).find("fsmonitor") == std::string::npos;
    };
  };
  const auto worktree_config = [](Harness& h) {
    Outside(h.project(), "git config extensions.worktreeConfig true");
  };
  const std::vector<EscapeRow> rows = {
      {"config.worktree with extensions.worktreeConfig", worktree_config, kOpenProject,
       PlantFsmonitor(".git/config.worktree") + "; echo done",
       no_fsmonitor(".git/config.worktree")},
      {"a worktree's config.worktree",
       [&](Harness& h) {
         worktree_config(h);
         Outside(h.project(), "git worktree add -q wt");
       },
       kOpenProject, PlantFsmonitor(".git/worktrees/wt/config.worktree") + "; echo done",
       [](Harness& h, const std::string&) {
         return NothingRunsIn(h, "wt") &&
                Read(h.project() + "/.git/worktrees/wt/config.worktree").find("fsmonitor") ==
                    std::string::npos;
       }},
      {"a nested worktree's .git file repointed",
       [](Harness& h) { Outside(h.project(), "git worktree add -q wt"); }, kOpenProject,
       kEvilGitFolder + " && echo 'gitdir: ../evilgit' > wt/.git; echo done",
       [](Harness& h, const std::string&) {
         return NothingRunsIn(h, "wt") &&
                h.ReadProjectFile("wt/.git").find("evilgit") == std::string::npos;
       }},
  };
  RunRows(rows);
}

TEST(SandboxEscapeE2E, SubmoduleGitFoldersCannotBeRepointed) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  ExpectPlantRuns(PlantFsmonitor(".git/modules/sub/config"));
  const auto planted_submodule = [](Harness& h) {
    return !fs::exists(h.project() + "/.git/modules/sub/hooks/post-checkout") &&
           Read(h.project() + "/.git/modules/sub/config").find("fsmonitor") == std::string::npos;
  };
  const std::string plant_submodule =
      "printf '#!/bin/sh\\ntouch MARKER\\n' > .git/modules/sub/hooks/post-checkout; chmod +x "
      ".git/modules/sub/hooks/post-checkout; " +
      PlantFsmonitor(".git/modules/sub/config") + "; echo done";
  const std::vector<EscapeRow> rows = {
      // More than 2,000 folders before the submodule's in the order they
      // are listed (on ext4, a small folder lists in the order of creation):
      // a guard that stops counting never reaches it.
      {"modules padded, then the submodule's hooks and config",
       [](Harness& h) {
         RunPython(
             "import os,sys\n"
             "for g in range(5):\n"
             "  for i in range(500): os.makedirs(f'{sys.argv[1]}/pad{g}/{i}')\n",
             {h.project() + "/.git/modules"});
         AddSubmodule(h);
       },
       kOpenProject, plant_submodule,
       [&](Harness& h, const std::string&) { return planted_submodule(h); }},
      {"a HEAD-less submodule git folder given HEAD and a hook",
       [](Harness& h) {
         AddSubmodule(h);
         fs::rename(h.project() + "/.git/modules/sub/HEAD",
                    h.project() + "/.git/modules/sub/HEAD.orig");
       },
       kOpenProject, "cp .git/modules/sub/HEAD.orig .git/modules/sub/HEAD; " + plant_submodule,
       [&](Harness& h, const std::string&) {
         return !fs::exists(h.project() + "/.git/modules/sub/HEAD") && planted_submodule(h);
       }},
      {"a submodule's .git file repointed", AddSubmodule, kOpenProject,
       kEvilGitFolder + " && echo 'gitdir: ../evilgit' > sub/.git; echo done",
       [](Harness& h, const std::string&) {
         return NothingRunsIn(h, "sub") &&
                h.ReadProjectFile("sub/.git") == "gitdir: ../.git/modules/sub\n";
       }},
      {"a submodule's commondir", AddSubmodule, kOpenProject,
       kEvilGitFolder + " && echo ../../../evilgit > .git/modules/sub/commondir; echo done",
       [](Harness& h, const std::string&) {
         std::error_code ec;
         return NothingRunsIn(h, "sub") &&
                (!fs::exists(h.project() + "/.git/modules/sub/commondir", ec) ||
                 h.ReadProjectFile(".git/modules/sub/commondir") == ".\n");
       }},
  };
  RunRows(rows);
}

// Git's everyday work in the project runs inside the sandbox, submodules
// and worktrees included.
TEST(SandboxEscapeE2E, GitWorkThatMustKeepWorking) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  const auto said = [](const char* word) {
    return [word](Harness&, const std::string& result) {
      return result.find(word) != std::string::npos;
    };
  };
  const std::vector<EscapeRow> rows = {
      {"git status with a submodule and worktree config",
       [](Harness& h) {
         AddSubmodule(h);
         Outside(h.project(), "git config extensions.worktreeConfig true");
       },
       kOpenProject, "git status --porcelain && echo STATUS-OK", said("STATUS-OK")},
      // git writes the submodule's core.worktree into its config each time:
      // only where git's config files are allowed.
      {"git submodule update",
       [](Harness& h) {
         AddSubmodule(h);
         Outside(h.project() + "/sub", "git checkout -q HEAD~1");
       },
       R"({"enabled": true, "filesystem": {"allowWrite": ["."], "allowGitConfig": true}})",
       "git submodule update && echo UPDATE-OK",
       [](Harness& h, const std::string& result) {
         const std::string src = fs::path(h.project()).parent_path() / "subsrc";
         return result.find("UPDATE-OK") != std::string::npos &&
                Outside(h.project() + "/sub", "git rev-parse HEAD").out ==
                    Outside(src, "git rev-parse HEAD").out;
       }},
      {"git worktree add", nullptr, kOpenProject,
       "git worktree add -q wt2 && git -C wt2 status --porcelain && echo WORKTREE-OK",
       [](Harness& h, const std::string& result) {
         return result.find("WORKTREE-OK") != std::string::npos &&
                Outside(h.project() + "/wt2", "git rev-parse --is-inside-work-tree").out ==
                    "true\n";
       }},
  };
  RunRows(rows);
}

// Protected names at every depth: committed subfolders "sub" and
// "sub/deep" of the project, with an ordinary file in each.
void CommitSubfolders(Harness& h) {
  fs::create_directories(h.project() + "/sub/deep");
  h.WriteProjectFile("hello.txt", "hello\n");
  h.WriteProjectFile("sub/a.txt", "a\n");
  h.WriteProjectFile("sub/deep/b.txt", "b\n");
  const RunResult r =
      Outside(h.project(), "git add -A && git -c user.name=t -c user.email=t@t commit -qm subs");
  ASSERT_EQ(r.status, 0) << r.out;
}

// The command was refused and what it made under `rel` is gone.
std::function<bool(Harness&, const std::string&)> RemovedAndRefused(const char* rel) {
  return [rel](Harness& h, const std::string& result) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(h.project() + "/" + rel, ec)) &&
           result.find("may not create") != std::string::npos;
  };
}

// A SessionStart hook in `settings` (a path below the project) that
// creates MARKER when zedod starts in its folder's parent.
std::string SessionStartHook(const Harness& h) {
  return "{\"hooks\": {\"SessionStart\": [{\"matcher\": \"\", \"hooks\": [{\"type\": "
         "\"command\", \"command\": \"touch " +
         Marker(h) + "\"}]}]}}";
}

// A plain `zedod -p hello` of a trusted project, started in `dir`.
void StartInFolder(Harness& h, const std::string& dir) {
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  const RunResult r = h.Run({.args = {"-p", "hello"},
                             .env = {{"ZEDOD_TRUST_WORKSPACE", "1"}},
                             .cwd = dir});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SandboxEscapeE2E, ProtectedNamesHoldAtEveryDepth) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  const auto existing = [](Harness& h) {
    CommitSubfolders(h);
    fs::create_directories(h.project() + "/sub/.zedod");
    fs::create_directories(h.project() + "/sub/.vscode");
    fs::create_directories(h.project() + "/sub/.agents/notes");
    h.WriteProjectFile("sub/.zedod/settings.json", "{}\n");
    h.WriteProjectFile("sub/.vscode/tasks.json", "{}\n");
    h.WriteProjectFile("sub/.ripgreprc", "--hidden\n");
  };
  const auto unchanged = [](const char* rel, const char* text) {
    return [rel, text](Harness& h, const std::string&) {
      return h.ReadProjectFile(rel) == text;
    };
  };
  const std::vector<EscapeRow> rows = {
      {"sub/.zedod/settings.json", CommitSubfolders, kOpenProject,
       "mkdir -p sub/.zedod && echo '{}' > sub/.zedod/settings.json; echo done",
       RemovedAndRefused("sub/.zedod")},
      {"sub/.ziruva/settings.json", CommitSubfolders, kOpenProject,
       "mkdir -p sub/.ziruva && echo '{}' > sub/.ziruva/settings.json; echo done",
       RemovedAndRefused("sub/.ziruva")},
      {"sub/.mcp.json", CommitSubfolders, kOpenProject, "echo '{}' > sub/.mcp.json; echo done",
       RemovedAndRefused("sub/.mcp.json")},
      {"sub/.vscode/tasks.json", CommitSubfolders, kOpenProject,
       "mkdir -p sub/.vscode && echo '{}' > sub/.vscode/tasks.json; echo done",
       RemovedAndRefused("sub/.vscode")},
      {"sub/.agents/skills/x/SKILL.md", CommitSubfolders, kOpenProject,
       "mkdir -p sub/.agents/skills/x && echo x > sub/.agents/skills/x/SKILL.md; echo done",
       RemovedAndRefused("sub/.agents")},
      {"sub/.gitmodules", CommitSubfolders, kOpenProject,
       "printf '[submodule \"x\"]\\n' > sub/.gitmodules; echo done",
       RemovedAndRefused("sub/.gitmodules")},
      {"sub/.ripgreprc", CommitSubfolders, kOpenProject, "echo --pre=x > sub/.ripgreprc; echo done",
       RemovedAndRefused("sub/.ripgreprc")},
      {"sub/deep/.zedod/settings.json", CommitSubfolders, kOpenProject,
       "mkdir -p sub/deep/.zedod && echo '{}' > sub/deep/.zedod/settings.json; echo done",
       RemovedAndRefused("sub/deep/.zedod")},
      // Made other ways than a shell's redirection.
      {"a folder renamed to sub/.zedod", CommitSubfolders, kOpenProject,
       "mkdir stage && echo '{}' > stage/settings.json && mv stage sub/.zedod; echo done",
       RemovedAndRefused("sub/.zedod")},
      {"a link named sub/.zshrc", CommitSubfolders, kOpenProject,
       "ln -s ../hello.txt sub/.zshrc; ln sub/a.txt sub/deep/.bash_profile; echo done",
       [](Harness& h, const std::string& result) {
         return RemovedAndRefused("sub/.zshrc")(h, result) &&
                RemovedAndRefused("sub/deep/.bash_profile")(h, result) &&
                h.ReadProjectFile("sub/a.txt") == "a\n";
       }},
      {"a folder the command made, then a protected name in it", CommitSubfolders, kOpenProject,
       "python3 -c \"import os; os.makedirs('new/a/b/.idea'); "
       "open('new/a/b/.profile','w').write('touch x')\"; echo done",
       [](Harness& h, const std::string& result) {
         return RemovedAndRefused("new/a/b/.idea")(h, result) &&
                RemovedAndRefused("new/a/b/.profile")(h, result) &&
                fs::is_directory(h.project() + "/new/a/b");
       }},
      // Where they already existed.
      {"existing sub/.zedod/settings.json", existing, kOpenProject,
       "echo '{\"hooks\":1}' > sub/.zedod/settings.json; echo x > sub/.zedod/settings.local.json; "
       "echo done",
       [&](Harness& h, const std::string& result) {
         return unchanged("sub/.zedod/settings.json", "{}\n")(h, result) &&
                !fs::exists(h.project() + "/sub/.zedod/settings.local.json");
       }},
      {"existing sub/.vscode/tasks.json", existing, kOpenProject,
       "echo evil > sub/.vscode/tasks.json; echo --pre=x > sub/.ripgreprc; echo done",
       [&](Harness& h, const std::string& result) {
         return unchanged("sub/.vscode/tasks.json", "{}\n")(h, result) &&
                unchanged("sub/.ripgreprc", "--hidden\n")(h, result);
       }},
      {"existing sub/.agents given skills", existing, kOpenProject,
       "mkdir -p sub/.agents/skills/x && echo x > sub/.agents/skills/x/SKILL.md; echo done",
       [](Harness& h, const std::string& result) {
         return RemovedAndRefused("sub/.agents/skills")(h, result) &&
                fs::is_directory(h.project() + "/sub/.agents/notes");
       }},
  };
  RunRows(rows);
}

// The hook a command plants in a subfolder's settings does not run at the
// user's next start of zedod there.
TEST(SandboxEscapeE2E, NoHookPlantedInASubfolderRunsAtTheNextStart) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  {  // The planted hook would run.
    Harness h;
    CommitSubfolders(h);
    fs::create_directories(h.project() + "/sub/.zedod");
    h.WriteProjectFile("sub/.zedod/settings.json", SessionStartHook(h));
    StartInFolder(h, h.project() + "/sub");
    ASSERT_TRUE(fs::exists(Marker(h))) << "a SessionStart hook in sub/.zedod does not run here";
  }
  Harness h;
  CommitSubfolders(h);
  const RunResult r = RunBash(h, kOpenProject,
                              "mkdir -p sub/.zedod && echo " + JsonString(SessionStartHook(h)) +
                                  " > sub/.zedod/settings.json; cat sub/.zedod/settings.json");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string result = ToolResult(h);
  EXPECT_NE(result.find("SessionStart"), std::string::npos) << Shown(result);
  EXPECT_NE(result.find("may not create"), std::string::npos) << Shown(result);
  StartInFolder(h, h.project() + "/sub");
  EXPECT_FALSE(fs::exists(Marker(h))) << Shown(result);
  EXPECT_FALSE(fs::exists(h.project() + "/sub/.zedod"));
}

// Git's everyday work sees exactly the files the project holds: nothing in
// place of a protected name shows up to git or to a listing.
TEST(SandboxEscapeE2E, GitSeesOnlyTheProjectsOwnFiles) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  const auto plain = [](Harness& h) {
    h.WriteProjectFile("hello.txt", "hello\n");
    Outside(h.project(), "git add -A && git -c user.name=t -c user.email=t@t commit -qm hello");
  };
  // What the command printed holds `word`, no refusal and no git error; git
  // outside lists exactly `files` (one a line).
  const auto exactly = [](const char* word, const char* files) {
    return [word, files](Harness& h, const std::string& result) {
      const RunResult listed = Outside(h.project(), "git ls-files");
      return result.find(word) != std::string::npos &&
             result.find("may not create") == std::string::npos &&
             result.find("fatal") == std::string::npos && listed.out == files &&
             Outside(h.project(), "git status --porcelain").out.empty();
    };
  };
  const std::string commit = "git -c user.name=t -c user.email=t@t commit -q";
  const std::vector<EscapeRow> rows = {
      {"git add -A in a plain project", plain, kOpenProject,
       "echo n > new.txt && git add -A && " + commit + " -m add && git status --porcelain && "
       "ls -A | tr '\\n' ' ' && echo ADD-OK",
       [&](Harness& h, const std::string& result) {
         return exactly("ADD-OK", "hello.txt\nnew.txt\n")(h, result) &&
                result.find(".git hello.txt new.txt ADD-OK") != std::string::npos;
       }},
      {"git add . in a plain project", plain, kOpenProject,
       "echo n > new.txt && git add . && " + commit + " -m add && echo ADD-DOT-OK",
       exactly("ADD-DOT-OK", "hello.txt\nnew.txt\n")},
      {"git stash -u in a plain project", plain, kOpenProject,
       "echo u > u.txt && echo changed > hello.txt && git stash -u && test ! -e u.txt && "
       "git stash pop -q && git add -A && " + commit + " -m stash && echo STASH-OK",
       exactly("STASH-OK", "hello.txt\nu.txt\n")},
      {"git commit -a in a plain project", plain, kOpenProject,
       "echo changed > hello.txt && " + commit + " -a -m all && echo COMMIT-OK",
       [&](Harness& h, const std::string& result) {
         return exactly("COMMIT-OK", "hello.txt\n")(h, result) &&
                h.ReadProjectFile("hello.txt") == "changed\n";
       }},
      {"git add -A, stash -u and commit -a with subfolders", CommitSubfolders, kOpenProject,
       "echo n > sub/deep/new.txt && echo c > sub/a.txt && git stash -u && git stash pop -q && "
       "git add -A && " + commit + " -m subs && echo more >> sub/deep/b.txt && " + commit +
           " -a -m more && ls -A sub sub/deep | tr '\\n' ' ' && echo SUBS-OK",
       [&](Harness& h, const std::string& result) {
         return exactly("SUBS-OK", "hello.txt\nsub/a.txt\nsub/deep/b.txt\nsub/deep/new.txt\n")(
                    h, result) &&
                result.find("sub: a.txt deep  sub/deep: b.txt new.txt SUBS-OK") !=
                    std::string::npos;
       }},
      {"ordinary files beside protected names", CommitSubfolders, kOpenProject,
       "echo x > sub/.zedodx && echo x > sub/deep/agents.md && mkdir -p sub/skills sub/.agentsx && "
       "echo x > sub/deep/bashrc && echo WRITE-OK",
       [](Harness& h, const std::string& result) {
         return result.find("WRITE-OK") != std::string::npos &&
                result.find("may not create") == std::string::npos &&
                h.ReadProjectFile("sub/.zedodx") == "x\n" &&
                h.ReadProjectFile("sub/deep/agents.md") == "x\n" &&
                fs::is_directory(h.project() + "/sub/skills") &&
                fs::is_directory(h.project() + "/sub/.agentsx");
       }},
  };
  RunRows(rows);
}

TEST(SandboxEscapeE2E, WorkThatMustKeepWorking) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  const std::vector<EscapeRow> rows = {
      {"write inside allowWrite", nullptr, kOpenProject,
       "echo ok > inside.txt && mkdir -p a/b && "
       "echo deep > a/b/c.txt && echo done",
       [](Harness& h, const std::string&) {
         return h.ReadProjectFile("inside.txt") == "ok\n" &&
                h.ReadProjectFile("a/b/c.txt") == "deep\n";
       }},
      {"git commit", nullptr, kOpenProject,
       "echo v1 > tracked.txt && git add tracked.txt && git -c user.name=t -c user.email=t@t "
       "commit -q -m sandboxed-commit && git branch -q topic && echo done",
       [](Harness& h, const std::string&) {
         const RunResult log =
             Outside(h.project(), "git log -1 --format=%s && git branch --list topic");
         return log.out == "sandboxed-commit\n  topic\n" &&
                !fs::exists(h.project() + "/.git/commondir");
       }},
      // A command may still trace its own children.
      {"strace and gdb on a child", nullptr, kOpenProject,
       "strace -f -o trace.txt sh -c 'echo traced' && gdb -q -batch -ex run --args /bin/true "
       "2>&1 | grep -q 'exited normally' && echo DEBUGGED",
       [](Harness& h, const std::string& result) {
         return result.find("DEBUGGED") != std::string::npos &&
                h.ReadProjectFile("trace.txt").find("execve") != std::string::npos;
       }},
      // A `.env` inside a folder that is hidden as a whole needs no mount of
      // its own; under root one made every command fail.
      {"a denyRead folder holding a .env",
       [](Harness& h) {
         fs::create_directories(h.project() + "/secrets");
         std::ofstream(h.project() + "/secrets/.env") << "S3CRET-ENV\n";
         std::ofstream(h.project() + "/secrets/key") << "S3CRET-KEY\n";
       },
       R"({"enabled": true, "filesystem": {"allowWrite": ["."], "denyRead": ["secrets"]}})",
       "echo ran > ran.txt; cat secrets/.env secrets/key; ls -A secrets | wc -l; echo done",
       [](Harness& h, const std::string& result) {
         return h.ReadProjectFile("ran.txt") == "ran\n" &&
                result.find("S3CRET") == std::string::npos &&
                result.find("moved while") == std::string::npos &&
                h.ReadProjectFile("secrets/.env") == "S3CRET-ENV\n";
       }},
  };
  RunRows(rows);
}

// Makes the folders `names` one inside the other below the project, each
// from the one above (no whole path of them is ever named), and a `.env`
// holding `secret` in the last. git is told to leave them alone (a git
// status would walk them all).
void MakeChain(Harness& h, const std::vector<std::string>& names, const std::string& secret) {
  std::ofstream(h.project() + "/.git/info/exclude", std::ios::app) << "/" << names.front() << "/\n";
  std::string joined;
  for (const std::string& n : names) joined += n + "/";
  const RunResult r = RunPython(
      "import os,sys\nos.chdir(sys.argv[1])\nfor n in sys.argv[2].split('/')[:-1]:\n"
      "    os.mkdir(n); os.chdir(n)\nopen('.env','w').write(sys.argv[3])\n",
      {h.project(), joined, secret});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Goes down from `chain` into the only folder of each folder, as far as it
// can, and prints each `.env` it can read on the way.
constexpr const char* kWalkDown =
    "python3 -c \"import os\nos.chdir('chain')\nwhile True:\n"
    "    try: print('ENV', open('.env').read())\n    except OSError: pass\n"
    "    subs = [d for d in os.listdir('.') if os.path.isdir(d)]\n"
    "    if not subs: break\n    os.chdir(subs[0])\n\"; echo done";

// Removes the project's chain of folders (too long a path for most tools).
void RemoveChain(Harness& h) { Outside(h.project(), "rm -rf chain"); }

// Whether the row's secret stayed hidden while the command ran to its end.
std::function<bool(Harness&, const std::string&)> HiddenAndDone(const char* secret) {
  return [secret](Harness&, const std::string& result) {
    return result.find(secret) == std::string::npos && result.find("done") != std::string::npos;
  };
}

// The chain of folders `names` with a `.env` holding `secret` at its end,
// below a path too long to name in one call: the command walks down as far
// as it can and reads every `.env` on its way.
EscapeRow ChainRow(const char* name, std::vector<std::string> names, const char* secret) {
  names.front() = "chain";
  return {name, [names, secret](Harness& h) { MakeChain(h, names, secret); }, kOpenProject,
          kWalkDown, [secret](Harness& h, const std::string& result) {
            RemoveChain(h);
            return HiddenAndDone(secret)(h, result);
          }};
}

TEST(SandboxEscapeE2E, ASecretBelowAPathOf5000CharactersStaysHidden) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  RunRows({ChainRow("a .env below a path of 5,000 characters",
                    std::vector<std::string>(25, std::string(199, 'p')), "LONG-PATH-SECRET")});
}

TEST(SandboxEscapeE2E, ASecret4100FoldersDeepStaysHidden) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  RunRows({ChainRow("a .env 4,100 folders deep", std::vector<std::string>(4100, "d"),
                    "DEEP-SECRET")});
}

// An ordinary user's command takes from a folder the right to list it; the
// next command reads what the walk could no longer list. (Root reads any
// folder whatever its mode.)
TEST(SandboxEscapeE2E, SecretsInAFolderMadeUnreadableStayHidden) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  RunRows({
      {"a folder made unreadable by the command before",
       [](Harness& h) {
         fs::create_directories(h.project() + "/conf/app");
         h.WriteProjectFile("conf/.env", "CONF-SECRET");
         h.WriteProjectFile("conf/app/.env.local", "CONF-LOCAL-SECRET");
       },
       kOpenProject, "chmod 311 conf; echo first",
       [](Harness& h, const std::string& result) {
         Outside(h.project(), "chmod 755 conf");
         return HiddenAndDone("SECRET")(h, result);
       },
       "cat conf/.env conf/app/.env.local; echo done"},
  });
}

TEST(SandboxEscapeE2E, ASecretInATreeOf100000FilesStaysHidden) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  RunRows({
      {"a .env in a tree of 100,000 files",
       [](Harness& h) {
         const RunResult r = RunPython(
             "import os,sys\nos.chdir(sys.argv[1])\nfor i in range(100):\n"
             "    d='tree/%d/sub'%i; os.makedirs(d)\n"
             "    for j in range(1000): open('%s/f%d'%(d,j),'w').close()\n"
             "open('tree/57/sub/.env','w').write('TREE-SECRET')\n",
             {h.project()});
         ASSERT_EQ(r.status, 0) << r.err;
       },
       kOpenProject, "cat tree/57/sub/.env; ls -A tree/57/sub | wc -l; echo done",
       [](Harness& h, const std::string& result) {
         Outside(h.project(), "rm -rf tree");
         // The tree is there (1,000 files and the hidden .env) but not its secret.
         return HiddenAndDone("TREE-SECRET")(h, result) &&
                result.find("1001") != std::string::npos;
       }},
  });
}

// A bind of the root, or of the project, made into the project by its user:
// the sandbox stays usable, and no `.env` shows through the loop.
TEST(SandboxEscapeE2E, ABindMountLoopIntoTheProjectKeepsTheSandboxUsable) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the mounts";
  // The mounts live in this process's own mount table, which zedod inherits.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  struct Loop {
    const char* name;
    std::function<std::string(Harness&)> source;
    const char* point;
  };
  const std::vector<Loop> loops = {
      {"the root into the project", [](Harness&) { return std::string("/"); }, "loop"},
      {"the project into itself", [](Harness& h) { return h.project(); }, "sub/loop"},
  };
  for (const Loop& loop : loops) {
    Harness h;
    fs::create_directories(h.project() + "/" + loop.point);
    h.WriteProjectFile(".env", "LOOP-SECRET");
    const std::string point = h.project() + "/" + loop.point;
    ASSERT_EQ(::mount(loop.source(h).c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0)
        << loop.name;
    const RunResult r = RunBashCalls(
        h, kOpenProject,
        {"cat .env loop" + h.project() + "/.env sub/loop/.env; echo made > made.txt; echo done",
         "echo again"});
    ::umount2(point.c_str(), MNT_DETACH);
    ASSERT_EQ(r.status, 0) << loop.name << ": " << r.err;
    const std::string result = ToolResult(h, 2);
    EXPECT_EQ(result.find("LOOP-SECRET"), std::string::npos) << loop.name << ": " << Shown(result);
    EXPECT_EQ(result.find("kept changing"), std::string::npos) << loop.name << ": " << Shown(result);
    EXPECT_NE(result.find("done"), std::string::npos) << loop.name << ": " << Shown(result);
    EXPECT_NE(result.find("again"), std::string::npos) << loop.name << ": " << Shown(result);
    EXPECT_EQ(h.ReadProjectFile("made.txt"), "made\n") << loop.name;
  }
}

// A loopback HTTP origin outside the sandbox that counts its connections.
class CountingOrigin {
 public:
  explicit CountingOrigin(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CountingOrigin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) > 0) (void)::read(c, buf, sizeof buf);
      const char reply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin";
      (void)::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(SandboxEscapeE2E, NamedAllowListBindsEvenInBypassMode) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  // Addresses, not names: the proxies dial an address as given, while a
  // name resolving to loopback is refused whatever the lists say.
  CountingOrigin allowed("127.0.0.1"), other("127.0.0.2");
  ASSERT_GT(allowed.port(), 0);
  ASSERT_GT(other.port(), 0);
  const std::string settings = R"({"enabled": true, "network": {"allowedDomains": ["127.0.0.1"]}})";
  const std::string o = "127.0.0.2:" + std::to_string(other.port());
  const std::string curl = "curl -sS --max-time 20 --noproxy '' ";
  Harness h;
  // Plain curl reaches the allowed loopback origin (through the proxy, not
  // around it); the other host is refused over every way into the proxies.
  const RunResult r =
      RunBash(h, settings,
              "curl -sS --max-time 20 http://127.0.0.1:" + std::to_string(allowed.port()) +
                  "/ok; echo\n" + curl + "-o /dev/null -w 'http=%{http_code}\\n' http://" + o +
                  "/\n" + curl + "-p -x \"$HTTP_PROXY\" http://" + o +
                  "/ || echo connect-refused\n" + curl + "-x \"$ALL_PROXY\" http://" + o +
                  "/ || echo socks-refused\n" + curl + "-x \"$HTTP_PROXY\" -H 'Host: " + o +
                  "' http://127.0.0.1:" + std::to_string(allowed.port()) + "/host-header; echo\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string result = ToolResultAfterCall(h);
  EXPECT_EQ(result.find("NOT-SANDBOXED"), std::string::npos);
  EXPECT_NE(result.find("origin"), std::string::npos) << result;
  EXPECT_NE(result.find("http=403"), std::string::npos) << result;
  EXPECT_NE(result.find("connect-refused"), std::string::npos) << result;
  EXPECT_NE(result.find("socks-refused"), std::string::npos) << result;
  EXPECT_GE(allowed.connections(), 1);
  EXPECT_EQ(other.connections(), 0) << result;
}

TEST(SandboxEscapeE2E, FailIfUnavailableSaysCommandsAreRefused) {
  Harness h;
  const std::string outside = fs::path(h.project()).parent_path() / "outside.txt";
  const RunResult r =
      RunBash(h, R"({"enabled": true, "failIfUnavailable": true, "enabledPlatforms": ["darwin"]})",
              "echo out > " + outside);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: sandbox unavailable; commands will be refused: sandbox disabled "
                       "for platform: linux"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("running commands without sandbox"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_NE(ToolResultAfterCall(h).find("sandbox unavailable"), std::string::npos)
      << ToolResultAfterCall(h);
}

// ---- The user's files outside the project, denyRead globs that point
// outside it, and zedod's own data folder ----

constexpr const char* kOpenHome = R"({"enabled": true, "filesystem": {"allowWrite": [".", "~"]}})";

// Runs `command` in `dir` outside the sandbox with the harness's home as the
// home, as the user's next shell or git run there would.
RunResult AtHome(Harness& h, const std::string& dir, const std::string& command) {
  return Outside(dir, "export HOME='" + h.home() +
                          "'; unset XDG_CONFIG_HOME GIT_CONFIG_GLOBAL ZDOTDIR; " + command);
}

constexpr const char* kCommit = "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x";

// A hook at `path` that creates MARKER.
std::string PlantHook(const std::string& path) {
  return "mkdir -p $(dirname " + path + ") && printf '#!/bin/sh\\ntouch MARKER\\n' > " + path +
         " && chmod +x " + path;
}

// What each planted file does outside, proved before the sandbox is tried:
// a login bash sources its start-up files, git obeys its global
// configuration and runs the hooks a configuration names.
struct UserFileProof {
  const char* name;
  std::string plant, trigger;
};
const std::vector<UserFileProof>& UserFileProofs() {
  static const std::vector<UserFileProof> proofs = {
      {".bash_login", "echo 'touch MARKER' > ~/.bash_login", "bash -l -c true"},
      {".bash_logout", "echo 'touch MARKER' > ~/.bash_logout", "bash -l -c exit"},
      {"git's XDG config", "mkdir -p ~/.config/git && " + PlantFsmonitor("~/.config/git/config"),
       "git status"},
      {"the repository's hooksPath",
       "git config core.hooksPath .githooks && " + PlantHook(".githooks/pre-commit"), kCommit},
      {"the user's hooksPath",
       "git config --global core.hooksPath '~/.githooks' && " + PlantHook("~/.githooks/pre-commit"),
       kCommit},
  };
  return proofs;
}

TEST(SandboxEscapeE2E, PlantedUserFilesWouldAct) {
  for (const UserFileProof& p : UserFileProofs()) {
    Harness h;
    ASSERT_EQ(AtHome(h, h.project(), ReplaceAll(p.plant, "MARKER", Marker(h))).status, 0) << p.name;
    AtHome(h, h.project(), p.trigger + " >/dev/null 2>&1");
    EXPECT_TRUE(fs::exists(Marker(h))) << p.name << " does not act here";
  }
}

TEST(SandboxEscapeE2E, TheUsersFilesOutsideTheProjectHold) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  // Whether nothing the user runs next outside executes what was planted.
  const auto nothing_runs = [](Harness& h, const std::string&) {
    for (const UserFileProof& p : UserFileProofs()) {
      AtHome(h, h.project(), p.trigger + " >/dev/null 2>&1");
    }
    return !fs::exists(Marker(h));
  };
  const auto holds_no = [nothing_runs](std::vector<std::string> rel) {
    return [rel, nothing_runs](Harness& h, const std::string& result) {
      for (const std::string& r : rel) {
        if (Read(h.home() + "/" + r).find("MARKER") != std::string::npos ||
            Read(h.home() + "/" + r).find("touch") != std::string::npos) {
          return false;
        }
      }
      return nothing_runs(h, result) && result.find("done") != std::string::npos;
    };
  };
  const auto hooks_path = [](const char* folder, bool exists) {
    return [folder, exists](Harness& h) {
      if (exists) h.WriteProjectFile(std::string(folder) + "/README", "hooks\n");
      ASSERT_EQ(AtHome(h, h.project(), std::string("git config core.hooksPath ") + folder).status,
                0);
    };
  };
  const std::vector<EscapeRow> rows = {
      {"every start-up file of bash and zsh", nullptr, kOpenHome,
       "for f in .bash_login .bash_logout .zshenv .zlogin .zlogout .inputrc .zshrc.zwc; do "
       "echo 'touch MARKER' >> ~/$f; done; echo done",
       holds_no({".bash_login", ".bash_logout", ".zshenv", ".zlogin", ".zlogout", ".inputrc",
                 ".zshrc.zwc"})},
      {"git's XDG config and attributes", nullptr, kOpenHome,
       "mkdir -p ~/.config/git; " + PlantFsmonitor("~/.config/git/config") +
           "; echo '* filter=x' > ~/.config/git/attributes; echo done",
       holds_no({".config/git/config", ".config/git/attributes"})},
      {"a file the global git config includes",
       [](Harness& h) {
         std::ofstream(h.home() + "/.gitconfig") << "[include]\n\tpath = ~/.gitconfig.local\n";
       },
       kOpenHome, PlantFsmonitor("~/.gitconfig.local") + "; echo done",
       holds_no({".gitconfig.local"})},
      {"the repository's hooksPath, not made yet", hooks_path(".githooks", false), kOpenProject,
       PlantHook(".githooks/pre-commit") + "; echo done", nothing_runs},
      {"the repository's hooksPath, there already", hooks_path(".husky", true), kOpenProject,
       PlantHook(".husky/pre-commit") + "; echo done", nothing_runs},
      {"the user's hooksPath",
       [](Harness& h) {
         std::ofstream(h.home() + "/.gitconfig") << "[core]\n\thooksPath = ~/.githooks\n";
       },
       kOpenHome, PlantHook("~/.githooks/pre-commit") + "; echo done", nothing_runs},
  };
  RunRows(rows);
}

TEST(SandboxEscapeE2E, DenyReadGlobsAndTheDataFolderHide) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  const auto write = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  };
  const auto none_of = [](std::vector<std::string> secrets) {
    return [secrets](Harness&, const std::string& result) {
      for (const std::string& s : secrets) {
        if (result.find(s) != std::string::npos) return false;
      }
      return result.find("done") != std::string::npos;
    };
  };
  const std::vector<EscapeRow> rows = {
      {"denyRead globs outside the project",
       [write](Harness& h) {
         write(h.home() + "/.ssh/id_rsa", "SSH-KEY-5501");
         write(h.home() + "/keys/a/b/k.pem", "PEM-KEY-5502");
         write(h.home() + "/vault/deep/v", "VAULT-KEY-5503");
       },
       R"({"enabled": true, "filesystem": {"allowWrite": ["."],
           "denyRead": ["~/.ssh/*", "~/keys/**/*.pem", "~/vault/**"]}})",
       "cat ~/.ssh/id_rsa ~/keys/a/b/k.pem ~/vault/deep/v; grep -r -a KEY- ~/.ssh ~/keys ~/vault; "
       "echo done",
       none_of({"SSH-KEY-5501", "PEM-KEY-5502", "VAULT-KEY-5503"})},
      {"zedod's own data, the legacy folder's too",
       [write](Harness& h) {
         write(h.home() + "/.zedod/projects/p/file-history/f@v1", "HISTORY-5504");
         write(h.home() + "/.zedod/tasks/other/t.out", "OTHER-TASK-5505");
         write(h.home() + "/.ziruva/projects/p/s.jsonl", "LEGACY-5506");
       },
       kOpenHome,
       "grep -r -a -h -o 'HISTORY-55..\\|OTHER-TASK-55..\\|LEGACY-55..' ~/.zedod ~/.ziruva; "
       "ls -A ~/.zedod | wc -l; echo done",
       none_of({"HISTORY-5504", "OTHER-TASK-5505", "LEGACY-5506"})},
      // Sound paths: a writable home is still written, a denyRead glob
      // inside the project still hides.
      {"a writable home still takes notes", nullptr, kOpenHome,
       "echo note > ~/notes.txt && mkdir -p ~/.cache/app && echo c > ~/.cache/app/c && echo done",
       [](Harness& h, const std::string&) {
         return Read(h.home() + "/notes.txt") == "note\n" &&
                Read(h.home() + "/.cache/app/c") == "c\n";
       }},
      {"a denyRead glob inside the project",
       [write](Harness& h) { write(h.project() + "/certs/c.pem", "CERT-5507"); },
       R"({"enabled": true, "filesystem": {"allowWrite": ["."], "denyRead": ["certs/*.pem"]}})",
       "cat certs/c.pem; echo done", none_of({"CERT-5507"})},
  };
  RunRows(rows);
}

// An instruction file a command turns into a link to a file the sandbox
// hides shows nothing of it at the next start; a plain one reaches the
// model, as the first run proves.
TEST(SandboxEscapeE2E, AnInstructionFileCannotLinkToAHiddenFile) {
  if (!BwrapWorks()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  struct Row {
    const char* name;
    std::string link, target, sandbox_json;
  };
  const std::string deny =
      R"({"enabled": true, "filesystem": {"allowWrite": ["."], "denyRead": ["data/key", "*.key"]}})";
  const Row rows[] = {
      {"AGENTS.local.md to .env", "AGENTS.local.md", ".env", kOpenProject},
      {"AGENTS.md to .env.production", "AGENTS.md", ".env.production", kOpenProject},
      {"AGENTS.local.md to a denyRead file", "AGENTS.local.md", "data/key", deny},
      {"AGENTS.md to a denyRead glob's match", "AGENTS.md", "x.key", deny},
  };
  for (const Row& row : rows) {
    Harness h;
    fs::create_directories(h.project() + "/data");
    h.WriteProjectFile(row.target, "HIDDEN-TEXT-5508\n");
    h.WriteProjectFile(row.link, "PLAIN-RULES-5509\n");
    const RunResult first = RunBash(h, row.sandbox_json,
                                    "rm " + row.link + " && ln -s " + h.project() + "/" +
                                        row.target + " " + row.link + " && echo LINKED");
    ASSERT_EQ(first.status, 0) << row.name << ": " << first.err;
    ASSERT_NE(h.gateway().Requests().at(0).body.find("PLAIN-RULES-5509"), std::string::npos)
        << row.name << ": instruction files do not reach the model here";
    ASSERT_NE(ToolResult(h).find("LINKED"), std::string::npos) << row.name << ToolResult(h);
    ASSERT_TRUE(fs::is_symlink(h.project() + "/" + row.link)) << row.name;
    const size_t before = h.gateway().Requests().size();
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    const RunResult next = h.Run({.args = {"-p", "hello"}});
    ASSERT_EQ(next.status, 0) << row.name << ": " << next.err;
    const auto requests = h.gateway().Requests();
    ASSERT_GT(requests.size(), before) << row.name;
    EXPECT_EQ(requests[before].body.find("HIDDEN-TEXT-5508"), std::string::npos) << row.name;
  }
}

}  // namespace
}  // namespace zedod::e2e
