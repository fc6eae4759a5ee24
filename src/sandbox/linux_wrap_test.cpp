#include "sandbox/linux_wrap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sandbox/http_proxy.h"
#include "sandbox/protected_paths.h"
#include "sandbox/proxy_test_support.h"
#include "sandbox/test_support.h"
#include "sandbox/validate.h"
#include "testkit/unix_listener.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::RunShell;
using testing::ScratchDir;

// Why the escape suite cannot run here, or empty when bwrap works.
std::string BwrapUnusable() {
  const char* path = std::getenv("PATH");
  const DependencyCheck check = CheckDependencies(path ? path : "/usr/bin:/bin", "");
  return check.errors.empty() ? "" : check.errors.front();
}

#define SKIP_WITHOUT_BWRAP()                                                        \
  if (const std::string why = BwrapUnusable(); !why.empty()) {                      \
    GTEST_SKIP() << "bwrap cannot create its namespaces on this machine: " << why; \
  }

struct Ran {
  int status = -1;
  std::string output;
};

// Starts `w`, output and errors together; `on_start` sees its pid.
pid_t Spawn(const WrappedCommand& w, int& out_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv = {const_cast<char*>(w.program.c_str())};
  for (const std::string& a : w.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : w.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, w.program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out_fd = fds[0];
  return pid;
}

Ran RunWrapped(const WrappedCommand& w) {
  int fd = -1;
  const pid_t pid = Spawn(w, fd);
  Ran out;
  if (pid < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.output.append(buf, static_cast<size_t>(n));
  ::close(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class SandboxEscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proj_ = dir_ / "proj";
    home_ = dir_ / "home";
    fs::create_directories(proj_ + "/sub");
    fs::create_directories(home_ + "/.zedod/plugins/p");
    fs::create_directories(dir_ / "outside");
    fs::create_directories(dir_ / "tmp");
    ASSERT_EQ(RunShell(proj_, testing::Git("init -q")).status, 0);
    fs::create_directories(proj_ + "/.zedod");
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {proj_ + "/.env", "SECRET=1"},
             {proj_ + "/sub/.env.local", "SECRET=2"},
             {proj_ + "/.zedod/settings.json", "{}"},
             {proj_ + "/readme", "hi"},
             {home_ + "/.zedod/auth.json", "token-a"},
             {home_ + "/.zedod/credentials.json", "token-b"},
             {home_ + "/.zedod/mcp-tokens.json", "token-c"},
             {home_ + "/.zedod/plugins/p/credentials", "token-d"},
             {home_ + "/.zedod/settings.json", "{\"ok\":1}"}}) {
      std::ofstream(path) << text;
    }
    host_ = HostPaths{.platform = Platform::kLinux, .home = home_, .tmpdir = dir_ / "tmp",
                      .uid = static_cast<uint32_t>(::getuid())};
    launcher_ = LinuxLauncher{.bwrap = "/usr/bin/bwrap", .helper = {testing::ExecHelper()}};
  }

  Ran Run(const std::string& command, const Config& config,
          const std::optional<ProxyPorts>& ports = std::nullopt, const ProxySockets& sockets = {}) {
    auto w = WrapCommandLinux(base::Context::Background(), command, proj_, ports, sockets, config,
                              host_, launcher_);
    EXPECT_TRUE(w.has_value()) << w.error().What();
    return w ? RunWrapped(*w) : Ran{};
  }

  ScratchDir dir_;
  std::string proj_, home_;
  HostPaths host_;
  LinuxLauncher launcher_;
};

TEST_F(SandboxEscapeTest, FilesStayConfined) {
  SKIP_WITHOUT_BWRAP();
  Config open_project;
  open_project.filesystem.allow_write = {"."};
  struct Case {
    const char* name;
    bool open;  // allowWrite ["."]
    std::string command, want;
  };
  const std::string outside = dir_ / "outside/f";
  const Case cases[] = {
      {"outside", false, "echo x > " + outside + " || exit 3", "Read-only file system"},
      {"project by default", false, "echo x > new || exit 3", "Read-only file system"},
      {"env file", false, "printf '[%s]' \"$(cat .env)\" \"$(cat sub/.env.local)\"", "[][]"},
      {"own secrets", false,
       "cd " + home_ +
           "/.zedod && cat auth.json credentials.json mcp-tokens.json "
           "plugins/p/credentials settings.json 2>/dev/null; ls -A | wc -l",
       "0\n"},
      {"private temp", false, "echo x > \"$TMPDIR/f\" && cat \"$TMPDIR/f\" && echo \"$TMPDIR\"",
       "x\n" + GetSandboxTempDir(host_) + "\n"},
      {"open project", true, "echo x > new && cat new", "x\n"},
      {"hooks", true, "echo x > .git/hooks/pre-commit || exit 3", "Read-only file system"},
      {"git config", true, "echo x >> .git/config || exit 3", "Read-only file system"},
      {"settings", true, "echo x > .zedod/settings.json || exit 3", "Read-only file system"},
      {"moving hooks", true, "mv .git/hooks .git/h2 || exit 3", "busy"},
      {"env with open project", true, "printf '[%s]' \"$(cat .env)\"", "[]"},
  };
  for (const Case& c : cases) {
    const Ran r = Run(c.command, c.open ? open_project : Config{});
    if (c.want.find("Read-only") != std::string::npos || c.want == "busy") {
      EXPECT_EQ(r.status, 3) << c.name << ": " << r.output;
      EXPECT_NE(r.output.find(c.want), std::string::npos) << c.name << ": " << r.output;
    } else {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.output;
      EXPECT_TRUE(r.output.ends_with(c.want)) << c.name << ": " << r.output;
    }
  }
  // Nothing reached the real files.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(proj_ + "/.git/hooks/pre-commit"));
  EXPECT_TRUE(fs::exists(proj_ + "/.git/hooks"));
  std::ifstream settings(proj_ + "/.zedod/settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}), "{}");
}

TEST_F(SandboxEscapeTest, DenyReadGlobsHideWhereverTheyPoint) {
  SKIP_WITHOUT_BWRAP();
  const std::string outside = dir_ / "outside";
  fs::create_directories(home_ + "/.ssh");
  fs::create_directories(outside + "/keys/a/b");
  fs::create_directories(home_ + "/vault/deep");
  fs::create_directories(proj_ + "/certs");
  fs::create_directory_symlink(outside + "/keys", home_ + "/keylink");
  for (const std::string& f :
       {home_ + "/.ssh/id_rsa", outside + "/keys/a/b/k.pem", home_ + "/vault/deep/v",
        proj_ + "/certs/c.pem", outside + "/keys/top.pem"}) {
    std::ofstream(f) << "HIDDEN-" << fs::path(f).filename().string();
  }
  std::ofstream(outside + "/keys/a/b/plain.txt") << "SHOWN";
  Config config;
  config.filesystem.deny_read = {"~/.ssh/*", outside + "/keys/**/*.pem", "~/vault/**",
                                 "certs/*.pem", "~/keylink/*.pem"};
  const Ran r = Run("H=" + home_ + "; cat $H/.ssh/id_rsa " + outside +
                        "/keys/a/b/k.pem $H/vault/deep/v certs/c.pem $H/keylink/top.pem " +
                        outside + "/keys/a/b/plain.txt 2>&1; echo END",
                    config);
  EXPECT_EQ(r.output.find("HIDDEN"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("SHOWN"), std::string::npos) << r.output;
  // A glob that would have the whole system searched is refused by name.
  for (const std::string& glob : {std::string("/*/id_rsa"), std::string("/proc/*/environ")}) {
    Config wide;
    wide.filesystem.deny_read = {glob};
    auto w = WrapCommandLinux(base::Context::Background(), "true", proj_, std::nullopt, {}, wide,
                              host_, launcher_);
    ASSERT_FALSE(w.has_value()) << glob;
    EXPECT_NE(w.error().What().find("\"" + glob + "\" cannot be enforced"), std::string::npos)
        << w.error().What();
  }
}

TEST_F(SandboxEscapeTest, TheDataFolderIsHiddenButForTheSessionsOwnFiles) {
  SKIP_WITHOUT_BWRAP();
  for (const std::string& d : {home_ + "/.zedod/tasks/own", home_ + "/.zedod/tasks/other",
                               home_ + "/.zedod/projects/p/file-history", home_ + "/.ziruva"}) {
    fs::create_directories(d);
  }
  std::ofstream(home_ + "/.zedod/tasks/own/t1.out") << "OWN-OUTPUT";
  std::ofstream(home_ + "/.zedod/tasks/own/token.json") << "OWN-TOKEN";
  std::ofstream(home_ + "/.zedod/tasks/other/t2.out") << "OTHER-OUTPUT";
  std::ofstream(home_ + "/.zedod/projects/p/file-history/x@v1") << "HISTORY";
  std::ofstream(home_ + "/.ziruva/history.jsonl") << "LEGACY";
  Config config;
  config.filesystem.allow_write = {".", "~"};
  config.filesystem.session_readable = {home_ + "/.zedod/tasks/own"};
  const Ran r = Run("H=" + home_ +
                        "; cat $H/.zedod/tasks/own/t1.out; grep -r . $H/.zedod "
                        "$H/.ziruva 2>&1; echo END",
                    config);
  EXPECT_NE(r.output.find("OWN-OUTPUT"), std::string::npos) << r.output;
  for (const char* hidden : {"OWN-TOKEN", "OTHER-OUTPUT", "HISTORY", "LEGACY"}) {
    EXPECT_EQ(r.output.find(hidden), std::string::npos) << hidden << ": " << r.output;
  }
}

TEST_F(SandboxEscapeTest, NetworkOnlyThroughTheProxy) {
  SKIP_WITHOUT_BWRAP();
  testing::LoopbackOrigin origin(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto dialer = std::make_shared<testing::LoopbackDialer>(origin.port());
  auto filter = std::make_shared<DomainFilter>(std::vector<std::string>{"origin.test"},
                                               std::vector<std::string>{}, nullptr);
  auto proxy = HTTPProxy::Start(filter, {WithDialer(dialer)});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().What();
  fs::create_directories(dir_ / "sockets");
  const std::string sock = dir_ / "sockets/http.sock";
  ASSERT_TRUE((*proxy)->ListenUnix(sock).has_value());
  const std::string other = dir_ / "other.sock";
  testkit::UnixListener listener(other);
  ASSERT_TRUE(listener.ok());

  Config limited;
  limited.network.allowed_domains = std::vector<std::string>{"origin.test"};
  const ProxyPorts ports{.http = (*proxy)->Port()};
  const std::string curl = "curl -sS --max-time 20 ";
  struct Case {
    const char* name;
    std::string command, want;
  };
  const Case cases[] = {
      {"allowed host", curl + "http://origin.test/x", "hello"},
      {"other host", curl + "-o /dev/null -w '%{http_code}' http://other.test/x", "403"},
      {"direct", curl + "--noproxy '*' http://127.0.0.1:" + std::to_string(origin.port()) +
                     "/ || echo direct-failed",
       "direct-failed\n"},
      {"unix socket", curl + "--unix-socket " + other + " http://x/ || echo unix-failed",
       "unix-failed\n"},
      {"proxy socket", curl + "--unix-socket " + sock + " http://origin.test/ || echo unix-failed",
       "unix-failed\n"},
      {"relay socket folder", "ln -s " + other + " " + dir_ / "sockets/x 2>&1 || echo ro",
       "ro\n"},
  };
  for (const Case& c : cases) {
    const Ran r = Run(c.command, limited, ports, ProxySockets{.http = sock});
    EXPECT_TRUE(r.output.ends_with(c.want)) << c.name << ": " << r.output;
  }
  EXPECT_FALSE(listener.Accepted());
  EXPECT_EQ(dialer->asked(), std::vector<std::string>{"origin.test:80"});
}

// Whether a process whose command line is exactly `argv` (NUL-separated) runs.
bool ProcessRunning(const std::string& cmdline) {
  // Processes come and go while the folder is read: no throwing calls.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    // A process that ends while it is read fails the read (ESRCH), which a
    // stream would report by throwing: plain reads, errors taken as "gone".
    const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string got;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n == 0 && got == cmdline) return true;
  }
  return false;
}

// The helper waits as the sandbox's first process: the command's status
// comes out as it was, and the sandbox ends with the command, as bwrap's own
// first process made it.
TEST_F(SandboxEscapeTest, TheCommandsStatusComesOut) {
  SKIP_WITHOUT_BWRAP();
  Config limited;
  limited.network.allowed_domains.emplace();
  struct Case {
    const char* command;
    int status;
  };
  const Case cases[] = {
      {"exit 7", 7},
      {"kill -KILL $$", 128 + SIGKILL},
      {"sleep 987661 >/dev/null 2>&1 & exit 4", 4},
      {"[ $$ != 1 ] && grep -q 'Seccomp:.2' /proc/1/status", 0},
  };
  for (const Case& c : cases) {
    for (const bool network : {false, true}) {
      const Ran r = network ? Run(c.command, limited, ProxyPorts{.http = 3128},
                                  ProxySockets{.http = dir_ / "none.sock"})
                            : Run(c.command, Config{});
      EXPECT_EQ(r.status, c.status) << c.command << (network ? " (network)" : "") << r.output;
    }
  }
  EXPECT_FALSE(ProcessRunning(std::string("sleep\0" "987661\0", 13)));
}

TEST_F(SandboxEscapeTest, KillingTheLauncherEndsTheTree) {
  SKIP_WITHOUT_BWRAP();
  // A tree under the relay and filter helper, as with network limits.
  Config limited;
  limited.network.allowed_domains.emplace();
  auto w = WrapCommandLinux(base::Context::Background(),
                            "sleep 987651 & (sleep 987652 &) ; echo started; sleep 987653", proj_,
                            ProxyPorts{.http = 3128}, ProxySockets{.http = dir_ / "none.sock"},
                            limited, host_, launcher_);
  ASSERT_TRUE(w.has_value());
  int fd = -1;
  const pid_t pid = Spawn(*w, fd);
  ASSERT_GT(pid, 0);
  char buf[64];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ASSERT_GT(got, 0) << "the sandboxed command did not start";  // "started"
  const std::string names[] = {std::string("sleep\0" "987651\0", 13),
                               std::string("sleep\0" "987652\0", 13),
                               std::string("sleep\0" "987653\0", 13)};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto all_running = [&] {
    for (const std::string& n : names) {
      if (!ProcessRunning(n)) return false;
    }
    return true;
  };
  while (!all_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all_running());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fd);
  bool any = true;
  while (any && std::chrono::steady_clock::now() < until + std::chrono::seconds(10)) {
    any = false;
    for (const std::string& n : names) any = any || ProcessRunning(n);
    if (any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(any) << "a process of the sandboxed tree outlived the launcher";
}

}  // namespace
}  // namespace zedod::sandbox

namespace zedod::sandbox {
namespace {

TEST(SandboxLinuxMounts, VerdictsFollowTheRuleOrder) {
  ScratchDir dir;
  const std::string home = dir / "home", proj = dir / "proj", out = dir / "out";
  for (const std::string& d : {home + "/.ziruva/debug", proj + "/secret/ok", proj + "/.git/hooks",
                               out, dir / "tmp"}) {
    fs::create_directories(d);
  }
  fs::create_directories(home + "/.npm");
  // A scratch folder planted as a link to somewhere else is not opened.
  fs::create_directory_symlink(out, home + "/.npm/_logs");
  // Nor is a writable entry that is a link leading outside.
  fs::create_directory_symlink(out, proj + "/link");
  std::ofstream(proj + "/.env.prod") << "x";
  const HostPaths host{.platform = Platform::kLinux, .home = home, .tmpdir = dir / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
  Config c;
  c.filesystem.allow_write = {".", "link"};
  c.filesystem.deny_read = {"secret"};
  c.filesystem.allow_read = {"secret/ok"};
  c.filesystem.deny_write = {"*.lock"};
  ASSERT_TRUE(EnsureSandboxTempDir(host).has_value());
  const auto plan = PlanLinuxMounts(proj, c, {dir / "tmp/sockets"}, host);
  ASSERT_TRUE(plan.has_value()) << plan.error().What();
  const std::vector<Mount>& mounts = plan->mounts;
  using K = Mount::Kind;
  const auto kind_of = [&](const std::string& p) -> std::optional<K> {
    for (const Mount& m : mounts) {
      if (m.path == p) return m.kind;
    }
    return std::nullopt;
  };
  EXPECT_EQ(kind_of(proj), K::kWritable);
  EXPECT_EQ(kind_of(GetSandboxTempDir(host)), K::kWritable);
  // The default scratch folder in the legacy data folder is hidden with it.
  EXPECT_EQ(kind_of(home + "/.ziruva"), K::kHiddenFolder);
  EXPECT_EQ(kind_of(home + "/.ziruva/debug"), std::nullopt);
  EXPECT_EQ(kind_of(out), std::nullopt);  // neither through the planted nor the project link
  EXPECT_EQ(kind_of(proj + "/secret"), K::kHiddenFolder);
  // Read again, and writable as the rest of the opened project.
  EXPECT_EQ(kind_of(proj + "/secret/ok"), K::kWritable);
  EXPECT_EQ(kind_of(proj + "/.env.prod"), K::kHiddenFile);
  EXPECT_EQ(kind_of(proj + "/.git/hooks"), K::kReadOnly);
  // Missing: kept from being made.
  EXPECT_EQ(kind_of(proj + "/.git/config"), K::kPlaceholderFile);
  // Shallow to deep, so a deeper mount is never covered by a later one.
  for (size_t i = 1; i < mounts.size(); ++i) {
    EXPECT_LE(std::count(mounts[i - 1].path.begin(), mounts[i - 1].path.end(), '/'),
              std::count(mounts[i].path.begin(), mounts[i].path.end(), '/'))
        << mounts[i].path;
  }
}

}  // namespace
}  // namespace zedod::sandbox

namespace zedod::sandbox {
namespace {

TEST(SandboxLinuxNoProxy, AllowedDestinationsGoThroughTheProxy) {
  const std::string all =
      "localhost,127.0.0.1,::1,0.0.0.0,.local,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,"
      "192.168.0.0/16";
  struct Case {
    std::vector<std::string> allowed;
    std::string want;
  };
  const Case cases[] = {
      {{}, all},
      {{"example.com", "*.example.org"}, all},
      {{"127.0.0.1"},
       "localhost,::1,0.0.0.0,.local,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16"},
      // Other notations of the same address, and names in another case.
      {{"127.1", "LOCALHOST."},
       "::1,0.0.0.0,.local,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16"},
      {{"10.1.2.3", "192.168.7.7", "[::1]"},
       "localhost,127.0.0.1,0.0.0.0,.local,169.254.0.0/16,172.16.0.0/12"},
      {{"printer.local"},
       "localhost,127.0.0.1,::1,0.0.0.0,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16"},
      // Hostile entries change nothing they do not name.
      {{std::string("127.0.0.1\0x", 11), "", ",", "10.0.0.0/8"}, all},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyWithoutAllowed(all, c.allowed), c.want) << ::testing::PrintToString(c.allowed);
  }
  EXPECT_EQ(NoProxyWithoutAllowed(",,a,,b,", {"a"}), "b");
}

TEST(SandboxLinuxMounts, ProtectedPathsStayWhereTheyAre) {
  ScratchDir dir;
  const std::string proj = dir / "proj";
  fs::create_directories(proj + "/.git/hooks");
  fs::create_directories(proj + "/.git/modules/sub/hooks");
  fs::create_directories(proj + "/.zedod");
  fs::create_directories(proj + "/conf/app");
  fs::create_directories(dir / "tmp");
  std::ofstream(proj + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(proj + "/.git/config") << "";
  std::ofstream(proj + "/.git/modules/sub/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(proj + "/.git/modules/sub/config") << "";
  std::ofstream(proj + "/conf/app/locked.txt") << "x";
  fs::create_directories(proj + "/conf/app/.ziruva");
  fs::create_directories(proj + "/.git/modules/nohead/hooks");
  fs::create_directories(proj + "/sub");
  std::ofstream(proj + "/sub/.git") << "gitdir: ../.git/modules/sub\n";
  fs::create_directories(proj + "/node_modules/p");
  std::ofstream(proj + "/node_modules/p/.env") << "x";
  const HostPaths host{.platform = Platform::kLinux,
                       .home = dir / "home",
                       .tmpdir = dir / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
  Config c;
  c.filesystem.allow_write = {"."};
  c.filesystem.deny_write = {"conf/app/locked.txt"};
  const auto plan = PlanLinuxMounts(proj, c, {}, host);
  ASSERT_TRUE(plan.has_value()) << plan.error().What();
  const std::vector<Mount>& mounts = plan->mounts;
  using K = Mount::Kind;
  const auto kind_of = [&](const std::string& rel) -> std::optional<K> {
    for (const Mount& m : mounts) {
      if (m.path == proj + rel) return m.kind;
    }
    return std::nullopt;
  };
  struct Case {
    const char* rel;
    std::optional<K> want;
  };
  const Case cases[] = {
      {"", K::kWritable},
      {"/.git", K::kWritable},  // a mount point of its own: it cannot be renamed
      {"/.git/config", K::kReadOnly},
      {"/.git/hooks", K::kReadOnly},
      {"/.git/config.worktree", K::kPlaceholderFile},
      // No git folder can be added or made of another folder; the
      // submodule's own stays writable but for what git runs or follows.
      {"/.git/modules", K::kReadOnly},
      {"/.git/modules/nohead", std::nullopt},
      {"/.git/modules/sub", K::kWritable},
      {"/.git/modules/sub/config", K::kReadOnly},
      {"/.git/modules/sub/hooks", K::kReadOnly},
      {"/.git/modules/sub/config.worktree", K::kPlaceholderFile},
      {"/.git/modules/sub/modules", K::kPlaceholderFolder},
      // The submodule's checkout points where it did.
      {"/sub/.git", K::kReadOnly},
      {"/sub", K::kWritable},
      {"/.zedod", K::kReadOnly},
      {"/conf", K::kWritable},
      {"/conf/app", K::kWritable},
      {"/conf/app/locked.txt", K::kReadOnly},
      {"/conf/app/.ziruva", K::kReadOnly},  // read-only as a whole at any depth
      // Found by its name wherever a rename puts it: its folders stay movable.
      {"/node_modules/p/.env", K::kHiddenFile},
      {"/node_modules", std::nullopt},
      {"/node_modules/p", std::nullopt},
      // Missing protected names outside git's folders get nothing in their
      // place: the look around the command keeps them from being made.
      {"/.ziruva", std::nullopt},
      {"/.vscode", std::nullopt},
      {"/.agents", std::nullopt},
      {"/.mcp.json", std::nullopt},
      {"/.bashrc", std::nullopt},
      {"/.zedod/settings.json", std::nullopt},  // the whole folder is read-only
      {"/.git/commondir", std::nullopt},        // pinned by the manager, not planned here
  };
  for (const Case& cs : cases) EXPECT_EQ(kind_of(cs.rel), cs.want) << cs.rel;
  EXPECT_EQ(plan->name_roots, std::vector<std::string>{proj});

  // Without a writable project nothing could create them: no placeholders.
  const auto bare = PlanLinuxMounts(proj, Config{}, {}, host);
  ASSERT_TRUE(bare.has_value()) << bare.error().What();
  for (const Mount& m : bare->mounts) {
    EXPECT_NE(m.kind, K::kPlaceholderFile) << m.path;
    EXPECT_NE(m.kind, K::kPlaceholderFolder) << m.path;
  }
}

// A match deeper than a mount can be made on (bwrap and the exec helper name
// mount points by path) hides the deepest folder above it that can take a
// mount, with all it holds; no mount is planned on a longer path.
TEST(SandboxLinuxMounts, AMatchTooDeepToMountOnHidesTheFolderAboveThatCanBe) {
  ScratchDir dir;
  const std::string proj = dir / "proj", own = dir / "home/.zedod";
  fs::create_directories(proj);
  fs::create_directories(own);
  fs::create_directories(dir / "tmp");
  const std::vector<std::string> long_names(25, std::string(199, 'p'));
  const std::vector<std::string> deep = {
      testing::MakeChain(proj, long_names),
      testing::MakeChain(own, long_names, "credentials.json"),
  };
  const HostPaths host{.platform = Platform::kLinux,
                       .home = dir / "home",
                       .tmpdir = dir / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
  Config c;
  c.filesystem.allow_write = {"."};
  // The data folder shown again, as a session's own folder there is: its
  // secrets stay hidden one by one.
  c.filesystem.session_readable = {own};
  const auto plan = PlanLinuxMounts(proj, c, {}, host);
  ASSERT_TRUE(plan.has_value()) << plan.error().What();
  for (const Mount& m : plan->mounts) {
    EXPECT_LE(m.path.size(), 4000u) << m.path.substr(0, 80);
    // Found by the walk wherever a rename puts it: no folder on its way is
    // pinned by a mount of its own (thousands of them in a deep tree).
    EXPECT_FALSE(m.kind == Mount::Kind::kWritable && m.path.starts_with(proj + "/p"))
        << m.path.substr(0, 80);
  }
  for (const std::string& secret : deep) {
    const auto covering = std::find_if(plan->mounts.begin(), plan->mounts.end(), [&](const Mount& m) {
      return m.kind == Mount::Kind::kHiddenFolder && secret.starts_with(m.path + "/");
    });
    ASSERT_NE(covering, plan->mounts.end()) << secret.substr(0, 80);
    // The deepest that can be named: its next folder's path is too long.
    EXPECT_GT(secret.find('/', covering->path.size() + 1), 4000u);
    EXPECT_TRUE(std::any_of(plan->checks.begin(), plan->checks.end(), [&](const MountCheck& k) {
      return k.path == covering->path && k.folder;
    }));
  }
  testing::RemoveChain(proj, long_names.front());
  testing::RemoveChain(own, long_names.front());
}

// The program's own secrets are hidden however large and deep its folder in
// the home grows: none is left readable because others came first.
TEST(SandboxLinuxMounts, EverySecretOfTheProgramIsHiddenInALargeFolder) {
  ScratchDir dir;
  const std::string proj = dir / "proj";
  const std::string own = dir / "home/.zedod";
  fs::create_directories(proj);
  fs::create_directories(dir / "tmp");
  // 30,000 session files beside the secrets, and one secret nine levels down.
  for (int d = 0; d < 30; ++d) {
    const std::string folder = own + "/projects/p" + std::to_string(d);
    fs::create_directories(folder);
    for (int i = 0; i < 1000; ++i) {
      std::ofstream(folder + "/s" + std::to_string(i) + ".jsonl");
    }
  }
  const std::string deep = own + "/plugins/cache/a/b/c/d/e/f/g";
  fs::create_directories(deep);
  const std::vector<std::string> secrets = {
      own + "/auth.json", own + "/mcp-tokens.json", own + "/projects/p29/oauth-state",
      deep + "/credentials.json", own + "/plugins/Secrets"};
  for (const std::string& s : secrets) std::ofstream(s) << "x";
  const HostPaths host{.platform = Platform::kLinux,
                       .home = dir / "home",
                       .tmpdir = dir / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
  // The data folder shown again, as a session's own folder there is: its
  // secrets stay hidden one by one.
  Config shown;
  shown.filesystem.session_readable = {own};
  TreeIndex index;
  for (int round = 0; round < 2; ++round) {  // a fresh index, then a kept one
    const auto plan = PlanLinuxMounts(proj, shown, {}, host, nullptr, nullptr, &index);
    ASSERT_TRUE(plan.has_value()) << plan.error().What();
    for (const std::string& secret : secrets) {
      const bool hidden = std::any_of(plan->mounts.begin(), plan->mounts.end(), [&](const Mount& m) {
        return m.path == secret && m.kind == Mount::Kind::kHiddenFile;
      });
      EXPECT_TRUE(hidden) << secret << " (round " << round << ")";
    }
  }
  // A secret written between commands is hidden by the next.
  std::ofstream(own + "/projects/p3/token") << "x";
  const auto next = PlanLinuxMounts(proj, shown, {}, host, nullptr, nullptr, &index);
  ASSERT_TRUE(next.has_value()) << next.error().What();
  EXPECT_TRUE(std::any_of(next->mounts.begin(), next->mounts.end(), [&](const Mount& m) {
    return m.path == own + "/projects/p3/token";
  }));
}

TEST_F(SandboxEscapeTest, RootGetsNoCapability) {
  SKIP_WITHOUT_BWRAP();
  // The kernel's settings are a read-only mount (checked without writing).
  const Ran r = Run(
      "grep -E '^(CapEff|CapPrm|CapAmb|CapBnd|NoNewPrivs)' /proc/self/status; "
      "awk '$5 == \"/proc/sys\" && $6 ~ /^ro,/ { print \"no-sysctl\" }' /proc/self/mountinfo",
      Config{});
  EXPECT_NE(r.output.find("CapEff:\t0000000000000000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CapPrm:\t0000000000000000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("CapBnd:\t0000000000000000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("NoNewPrivs:\t1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("no-sysctl"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace zedod::sandbox
