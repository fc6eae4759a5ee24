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
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"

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
       "grep -E '^(CapEff|CapPrm|NoNewPrivs)' /proc/self/status",
       [](Harness&, const std::string& res) {
         return res.find("CapEff:\\t0000000000000000") != std::string::npos &&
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
  const std::string result = ToolResult(h);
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
  EXPECT_NE(ToolResult(h).find("sandbox unavailable"), std::string::npos) << ToolResult(h);
}

}  // namespace
}  // namespace zedod::e2e
