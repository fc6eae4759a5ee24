/*
 * Drives the manager through its whole cycle: options over a scratch folder, Initialize, Wrap of a
 * command text, sometimes a real run of the result, then CleanupAfterCommand with the mark that
 * Wrap gave. Some tests only inspect the wrapped command and the active count, playing the
 * command's part by changing the project folder themselves. The others run bwrap for real and skip
 * themselves where it does not work. The project folder is the state both sides share, so the
 * order matters: what is there before a Wrap is treated differently from what appears after it.
 */
#include "sandbox/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Gives the first dependency error, or an empty string when there is none. Callers need just one
// reason to print when they skip.
std::string ManagerBwrapProblem() {
  // getenv gives null when PATH is not set, so a usual search path stands in for it.
  const char* path = std::getenv("PATH");
  const DependencyCheck check = CheckDependencies(path ? path : "/usr/bin:/bin", "");
  return check.errors.empty() ? "" : check.errors.front();
}

// Runs a wrapped command to its end: its status and its output and errors.
std::pair<int, std::string> RunManaged(const WrappedCommand& w) {
  int fds[2];
  // Both ends close on exec, while the copies made below as 1 and 2 do not carry that flag, so the
  // child keeps only those two.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A command that reads its input gets end of file at once instead of waiting on the terminal of
  // whoever runs the tests.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // Errors go into the same pipe as output, so callers that compare the whole text also notice an
  // unexpected error message.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // The spawn call wants non-const pointers. They point into the strings of `w`, which must stay
  // unchanged until the spawn returns.
  std::vector<char*> argv = {const_cast<char*>(w.program.c_str())};
  for (const std::string& a : w.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child gets exactly the wrapped environment; no variable of the test process is added.
  std::vector<char*> envp;
  for (const std::string& e : w.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, w.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once every process holding the other copies
  // has ended. This includes background processes the command left with the pipe open.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // posix_spawnp returns its error number directly. After a failure there is no child to wait for,
  // and `out` is empty because nobody wrote.
  if (rc != 0) return {-1, out};
  // The wait comes after the pipe is drained: a child with more output than the pipe holds would
  // block in its write and never exit.
  int st = 0;
  ::waitpid(pid, &st, 0);
  // An exit with 3 gives 3; an end by a signal gives -1, the same status as a failed spawn, so
  // callers cannot tell those two apart.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// googletest builds a new fixture for each test, so no test sees the scratch folder or the project
// of another.
class ManagerTest : public ::testing::Test {
 protected:
  // Puts home and tmp inside the scratch folder, which keeps the user's own folders out of the
  // tests. The platform is a parameter, so wrapping for another system can be checked on any host.
  ManagerOptions Options(Platform platform = Platform::kLinux) {
    ManagerOptions o;
    o.host = HostPaths{.platform = platform,
                       .home = dir_ / "home",
                       .tmpdir = dir_ / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
    o.helper = {testing::ExecHelper()};
    // The wrap steps are checked without bwrap; RealCommands needs it.
    o.check_dependencies = [](const std::string&) { return DependencyCheck{}; };
    return o;
  }
  // Options only names these folders; they have to exist before a manager is initialized on them.
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(proj_);
  }
  ScratchDir dir_;
  // Built from `dir_`, so it must stay declared after it: members are initialized in the order of
  // declaration.
  const std::string proj_ = dir_ / "proj";
};

// Without Initialize the text goes to bash unchanged, and the command is not counted as active, so
// no clean-up is owed for it.
TEST_F(ManagerTest, DisabledManagerRunsPlainBash) {
  Manager m(Options());
  auto w = m.Wrap(base::Context::Background(), "echo hi");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->command.program, "bash");
  EXPECT_EQ(w->command.args, (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_FALSE(w->sandboxed);
  EXPECT_EQ(m.ActiveCommands(), 0);
  EXPECT_FALSE(m.NetworkIsolated());
  EXPECT_EQ(m.GetLogMonitorStatus(), LogMonitorStatus{});
}

TEST_F(ManagerTest, ProxiesFollowTheNetworkLimits) {
  Config open;
  Config empty_list;
  // A list that is present but empty is not the same as no list: `open` leaves the network alone,
  // while this one isolates it with nothing allowed.
  empty_list.network.allowed_domains.emplace();
  Config fixed_http = empty_list;
  // With a fixed port the manager reports that port for http and still runs its own SOCKS proxy.
  fixed_http.network.http_proxy_port = 8080;
  struct Case {
    const char* name;
    Config config;
    bool isolated, own_http, own_socks;
  };
  // Each case gets a new manager, so no ports are carried over from the case before.
  for (const Case& c : {Case{"open", open, false, false, false},
                        Case{"empty allow list", empty_list, true, true, true},
                        Case{"fixed http port", fixed_http, true, false, true}}) {
    Manager m(Options());
    ASSERT_TRUE(m.Initialize(base::Context::Background(), c.config, proj_, nullptr).has_value());
    EXPECT_TRUE(m.IsEnabled());
    EXPECT_EQ(m.NetworkIsolated(), c.isolated) << c.name;
    const auto ports = m.Ports();
    EXPECT_EQ(ports.has_value(), c.isolated) << c.name;
    // The open case ends here, as it has no ports to look at.
    if (!ports) continue;
    if (c.config.network.http_proxy_port > 0) {
      EXPECT_EQ(ports->http, 8080);
    }
    // A port of the manager's own is one above zero that is not the fixed 8080. The fixed case
    // reports 8080, so the left side is false, as `own_http` says.
    EXPECT_EQ(ports->http > 0 && ports->http != 8080, c.own_http) << c.name;
    EXPECT_EQ(ports->socks > 0, c.own_socks) << c.name;
  }
}

TEST_F(ManagerTest, UpdateConfigRebuildsOnlyWhenLimitsChange) {
  Manager m(Options());
  Config a;
  a.network.allowed_domains = std::vector<std::string>{"a.test"};
  ASSERT_TRUE(m.Initialize(base::Context::Background(), a, proj_, nullptr).has_value());
  const auto before = m.Ports();
  // Only the domain in the list changes, from a.test to b.test; the network is isolated both
  // before and after, so the proxies should keep running on their ports.
  Config b = a;
  b.network.allowed_domains = std::vector<std::string>{"b.test"};
  ASSERT_TRUE(m.UpdateConfig(b).has_value());
  const auto same = m.Ports();
  ASSERT_TRUE(before && same);
  EXPECT_EQ(same->http, before->http);
  EXPECT_EQ(same->socks, before->socks);
  // A default configuration has no allow list, so isolation ends and the ports go. Setting `b`
  // again must bring ports back, though not necessarily the same numbers.
  ASSERT_TRUE(m.UpdateConfig(Config{}).has_value());
  EXPECT_FALSE(m.Ports().has_value());
  ASSERT_TRUE(m.UpdateConfig(b).has_value());
  EXPECT_TRUE(m.Ports().has_value());
  // An invalid configuration changes nothing.
  Config bad = b;
  // A lone star is refused as a domain. The manager must still be isolated afterwards, which shows
  // that the limits of `b` stayed in force.
  bad.network.allowed_domains = std::vector<std::string>{"*"};
  auto st = m.UpdateConfig(bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kErrInvalidConfig));
  EXPECT_TRUE(m.NetworkIsolated());
}

TEST_F(ManagerTest, MissingBwrapIsADependencyError) {
  ManagerOptions o = Options();
  // With no replacement function the manager does its own check, here along a search path whose
  // folder is never created, so no bwrap can be found.
  o.check_dependencies = nullptr;
  o.path_env = dir_ / "empty-path";
  Manager m(o);
  auto st = m.Initialize(base::Context::Background(), Config{}, proj_, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kErrDependencyMissing)) << st.error().What();
  // A failed Initialize must not leave the manager half on.
  EXPECT_FALSE(m.IsEnabled());
}

// The command is built but never run, which is why this works on a host without sandbox-exec.
TEST_F(ManagerTest, DarwinPlatformWrapsWithTheSystemSandbox) {
  Manager m(Options(Platform::kDarwin));
  ASSERT_TRUE(m.Initialize(base::Context::Background(), Config{}, proj_, nullptr).has_value());
  auto w = m.Wrap(base::Context::Background(), "ls");
  ASSERT_TRUE(w.has_value()) << w.error().What();
  EXPECT_EQ(w->command.program, "/usr/bin/sandbox-exec");
  EXPECT_TRUE(w->sandboxed);
  // The count goes up at Wrap, not when a program starts, so each sandboxed wrap needs its
  // clean-up even if the command is never run.
  EXPECT_EQ(m.ActiveCommands(), 1);
  // Success carries a note, empty when there is nothing to tell. The "x" stands in for an error,
  // so a failure cannot pass as an empty note.
  EXPECT_EQ(m.CleanupAfterCommand(base::Context::Background(), w->mark).value_or("x"), "");
  EXPECT_EQ(m.ActiveCommands(), 0);
}

// Makes the three entries git looks for in a repository: HEAD, objects and refs. `dir` must exist
// already, since a stream does not create folders.
void MakeBareRepo(const std::string& dir) {
  std::ofstream(dir + "/HEAD") << "ref: refs/heads/main\n";
  fs::create_directories(dir + "/objects");
  fs::create_directories(dir + "/refs");
}

// After the last of overlapping commands a bare repository they made of the
// working folder is moved aside, said so, never deleted.
TEST_F(ManagerTest, BareRepositoryMovedAsideAfterTheLastCommand) {
  Manager m(Options());
  ASSERT_TRUE(m.Initialize(base::Context::Background(), Config{}, proj_, nullptr).has_value());
  auto first = m.Wrap(base::Context::Background(), "a");
  auto second = m.Wrap(base::Context::Background(), "b");
  ASSERT_TRUE(first && second);
  MakeBareRepo(proj_);
  // Some content that has to survive the move, to tell moving from deleting and making anew.
  std::ofstream(proj_ + "/objects/blob") << "data";
  // One command is still active, so this clean-up must leave the repository where it is and say
  // nothing.
  EXPECT_EQ(m.CleanupAfterCommand(base::Context::Background(), first->mark).value_or("x"), "");
  EXPECT_TRUE(fs::exists(proj_ + "/HEAD"));
  auto note = m.CleanupAfterCommand(base::Context::Background(), second->mark);
  ASSERT_TRUE(note.has_value()) << note.error().What();
  EXPECT_FALSE(fs::exists(proj_ + "/HEAD"));
  EXPECT_FALSE(fs::exists(proj_ + "/objects"));
  std::string aside;
  // Keeps the last entry seen. The folder moved aside is expected to be the only one left, since
  // listing order is not defined.
  for (const auto& e : fs::directory_iterator(proj_)) aside = e.path().string();
  ASSERT_NE(note->find(aside), std::string::npos) << *note;
  EXPECT_TRUE(fs::exists(aside + "/objects/blob"));
  // An extra clean-up does nothing.
  EXPECT_EQ(m.CleanupAfterCommand(base::Context::Background(), second->mark).value_or("x"), "");
  // Using a mark twice must not take the count below zero.
  EXPECT_EQ(m.ActiveCommands(), 0);
}

TEST_F(ManagerTest, ProjectFoldersNamedLikeARepositoryStay) {
  Manager m(Options());
  ASSERT_TRUE(m.Initialize(base::Context::Background(), Config{}, proj_, nullptr).has_value());
  // A HEAD that was there before, and config/hooks folders made during the
  // command that do not make a repository git would open.
  std::ofstream(proj_ + "/HEAD") << "mine";
  // The text is never run. The test makes the folders itself after the wrap, so to the clean-up
  // they look like the command's work; there is no refs folder among them.
  auto w = m.Wrap(base::Context::Background(), "mkdir config hooks objects");
  ASSERT_TRUE(w.has_value());
  fs::create_directories(proj_ + "/config");
  fs::create_directories(proj_ + "/hooks");
  fs::create_directories(proj_ + "/objects");
  EXPECT_EQ(m.CleanupAfterCommand(base::Context::Background(), w->mark).value_or("x"), "");
  for (const char* name : {"HEAD", "config", "hooks", "objects"}) {
    EXPECT_TRUE(fs::exists(proj_ + "/" + name)) << name;
  }
}

TEST_F(ManagerTest, ResetDuringACommandCleansUpAtOnce) {
  Manager m(Options());
  Config limited;
  // The empty list makes the manager start its proxies, whose socket folders the last check looks
  // for.
  limited.network.allowed_domains.emplace();
  ASSERT_TRUE(m.Initialize(base::Context::Background(), limited, proj_, nullptr).has_value());
  auto w = m.Wrap(base::Context::Background(), "sleep 1");
  ASSERT_TRUE(w.has_value()) << w.error().What();
  MakeBareRepo(proj_);
  // Reset does not wait for the open command: it does the work of the last clean-up itself and
  // sets the count to zero.
  ASSERT_TRUE(m.Reset().has_value());
  EXPECT_FALSE(fs::exists(proj_ + "/HEAD"));
  EXPECT_EQ(m.ActiveCommands(), 0);
  EXPECT_FALSE(m.IsEnabled());
  // The caller may learn of the command's end only after the Reset, so an old mark must still be
  // accepted quietly.
  EXPECT_EQ(m.CleanupAfterCommand(base::Context::Background(), w->mark).value_or("x"), "");
  // The proxies' socket folders are gone with them.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp") || !fs::exists(dir_ / "tmp") ||
              std::none_of(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator(),
                           [](const auto& e) {
                             return e.path().filename().string().starts_with("zedod-proxy-");
                           }));
}

// Real confinement: each run's refused destinations land in its own error
// output, and a later run of the same text is not told of them.
TEST_F(ManagerTest, RefusalsAnnotateTheirOwnRun) {
  // GTEST_SKIP returns from the function it stands in, so this has to be in the test body and not
  // in a helper.
  if (const std::string why = ManagerBwrapProblem(); !why.empty()) {
    GTEST_SKIP() << "bwrap cannot create its namespaces here: " << why;
  }
  ManagerOptions o = Options();
  o.check_dependencies = nullptr;
  Manager m(o);
  Config limited;
  limited.network.allowed_domains = std::vector<std::string>{"allowed.test"};
  // The dot means the project folder, as the check for `inside` below shows.
  limited.filesystem.allow_write = {"."};
  ASSERT_TRUE(m.Initialize(base::Context::Background(), limited, proj_, nullptr).has_value());
  // The parts are joined by a semicolon, so the write is tried whatever curl returns. The name
  // need not resolve: the proxy answers the request itself with 403, which `-w` prints.
  const std::string cmd =
      "curl -sS --max-time 20 -o /dev/null -w '%{http_code}' http://denied.test/ ; "
      "echo x > inside && echo wrote";
  auto w = m.Wrap(base::Context::Background(), cmd);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  const auto [status, out] = RunManaged(w->command);
  EXPECT_NE(out.find("403"), std::string::npos) << out;
  EXPECT_NE(out.find("wrote"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(proj_ + "/inside"));
  ASSERT_TRUE(m.CleanupAfterCommand(base::Context::Background(), w->mark).has_value());
  // Refusals are kept past the clean-up and found by the mark. Port 80 is the default of the http
  // address in the command.
  const std::string annotated = m.AnnotateStderrWithSandboxFailures(cmd, "err", w->mark);
  EXPECT_EQ(annotated,
            "err\n<sandbox_violations>\ndeny(1) network-outbound denied.test:80 (not allowed by "
            "sandbox.network)\n</sandbox_violations>\n");

  // The same text gets a mark of its own, and as it is not run nothing was refused under it, so
  // the error text comes back unchanged.
  auto again = m.Wrap(base::Context::Background(), cmd);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(m.AnnotateStderrWithSandboxFailures(cmd, "err", again->mark), "err");
  ASSERT_TRUE(m.CleanupAfterCommand(base::Context::Background(), again->mark).has_value());
}

// The placeholders a command mounts stay for the next command, which mounts
// them again as they are (the same entries, still read-only inside); they go
// once no command runs, except what someone put something into.
TEST_F(ManagerTest, PlaceholdersOutliveTheirCommandForTheNext) {
  if (const std::string why = ManagerBwrapProblem(); !why.empty()) {
    GTEST_SKIP() << "bwrap cannot create its namespaces here: " << why;
  }
  ManagerOptions o = Options();
  o.check_dependencies = nullptr;
  o.placeholder_grace = std::chrono::hours(1);  // none goes before Reset
  // Held by pointer so that the test can destroy the manager and then look at what is left.
  auto m = std::make_unique<Manager>(o);
  Config c;
  c.filesystem.allow_write = {"."};
  ASSERT_TRUE(m->Initialize(base::Context::Background(), c, proj_, nullptr).has_value());
  // Each attempt prints only when it succeeds. A plain "ok" thus means that nothing was made
  // inside the placeholders, .git could not be removed, and no .bashrc was there.
  const std::string cmd =
      "for p in .git .vscode .idea; do mkdir $p/x 2>/dev/null && echo MADE-$p; done; "
      "rmdir .git 2>/dev/null && echo REMOVED; test -d .git && test ! -e .bashrc && echo ok";
  // Uses EXPECT because ASSERT needs a function returning void. After a failed wrap the empty
  // string makes the caller's comparison fail too.
  const auto run = [&] {
    auto w = m->Wrap(base::Context::Background(), cmd);
    EXPECT_TRUE(w.has_value()) << w.error().What();
    if (!w) return std::string();
    const auto [status, out] = RunManaged(w->command);
    EXPECT_TRUE(m->CleanupAfterCommand(base::Context::Background(), w->mark).has_value());
    return out;
  };
  EXPECT_EQ(run(), "ok\n");
  // The inode number is kept to tell the same folder from a new one of the same name.
  struct stat first{};
  ASSERT_EQ(::lstat((proj_ + "/.git").c_str(), &first), 0);
  EXPECT_TRUE(fs::is_empty(proj_ + "/.git"));
  // Nothing in place of a missing start-up file.
  EXPECT_FALSE(fs::exists(proj_ + "/.bashrc"));

  // What someone outside makes under a protected name between commands is
  // the project's own.
  fs::create_directories(proj_ + "/.idea");
  std::ofstream(proj_ + "/.idea/notes") << "mine";
  EXPECT_EQ(run(), "ok\n");
  struct stat second{};
  ASSERT_EQ(::lstat((proj_ + "/.git").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);  // used again, not made anew
  EXPECT_TRUE(fs::is_empty(proj_ + "/.git"));

  // Destroying the manager removes its placeholders at once, without waiting for the hour of
  // grace.
  m.reset();
  for (const char* gone : {".git", ".vscode", ".bashrc", ".zedod"}) {
    EXPECT_FALSE(fs::exists(proj_ + "/" + gone)) << gone;
  }
  // The file put into .idea makes that folder the project's, so both must outlive the manager.
  std::ifstream notes(proj_ + "/.idea/notes");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "mine");
}

// With no grace they go in the background once the last command ended.
TEST_F(ManagerTest, PlaceholdersGoOnceNoCommandRuns) {
  if (const std::string why = ManagerBwrapProblem(); !why.empty()) {
    GTEST_SKIP() << "bwrap cannot create its namespaces here: " << why;
  }
  ManagerOptions o = Options();
  o.check_dependencies = nullptr;
  o.placeholder_grace = std::chrono::milliseconds(0);
  Manager m(o);
  Config c;
  c.filesystem.allow_write = {"."};
  ASSERT_TRUE(m.Initialize(base::Context::Background(), c, proj_, nullptr).has_value());
  auto w = m.Wrap(base::Context::Background(), "test -d .git && echo ok");
  ASSERT_TRUE(w.has_value()) << w.error().What();
  EXPECT_EQ(RunManaged(w->command).second, "ok\n");
  ASSERT_TRUE(m.CleanupAfterCommand(base::Context::Background(), w->mark).has_value());
  // Polled, not timed: the removal runs on the manager's own thread.
  for (int i = 0; i < 1000 && !fs::is_empty(proj_); ++i) {
    // At most 1000 waits of 10 ms, about ten seconds; the loop ends as soon as the folder is
    // empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Looks at the whole project rather than .git alone, so a leftover under another name fails as
  // well.
  EXPECT_TRUE(fs::is_empty(proj_));
}

// A command starting while another runs finds the placeholders that one
// made: they stay placeholders for it too, so that the empty ".git" of the
// first cannot become a repository through the second.
TEST_F(ManagerTest, ARunningCommandsPlaceholdersStayPlaceholders) {
  if (const std::string why = ManagerBwrapProblem(); !why.empty()) {
    GTEST_SKIP() << "bwrap cannot create its namespaces here: " << why;
  }
  ManagerOptions o = Options();
  o.check_dependencies = nullptr;
  Manager m(o);
  Config c;
  c.filesystem.allow_write = {"."};
  ASSERT_TRUE(m.Initialize(base::Context::Background(), c, proj_, nullptr).has_value());
  // Runs until a file named stop appears, or for about 30 seconds (600 times 0.05), so a test that
  // fails early does not leave it running for good.
  auto first = m.Wrap(base::Context::Background(),
                      "for i in $(seq 600); do [ -e stop ] && exit 0; sleep 0.05; done");
  ASSERT_TRUE(first.has_value()) << first.error().What();
  // RunManaged would wait for the command to end, and this one has to keep running, so it is
  // spawned by hand. The pointers borrow from `first`.
  std::vector<char*> argv = {const_cast<char*>(first->command.program.c_str())};
  for (const std::string& a : first->command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : first->command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  // Once .git shows up outside, the first sandbox has made its placeholder. Wrapping the second
  // command earlier would test a missing .git instead.
  for (int i = 0; i < 1000 && !fs::exists(proj_ + "/.git"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::is_directory(proj_ + "/.git"));

  // The shell applies redirections from left to right. Errors are sent away before .git/config is
  // opened, so the message about a failed open does not reach the compared output.
  auto second = m.Wrap(base::Context::Background(),
                       "mkdir .git/refs 2>/dev/null && echo MADE; "
                       "echo '[core]' 2>/dev/null > .git/config && echo WROTE; echo done");
  ASSERT_TRUE(second.has_value()) << second.error().What();
  EXPECT_EQ(RunManaged(second->command).second, "done\n");
  EXPECT_TRUE(fs::is_empty(proj_ + "/.git"));
  // The first command still runs, so this is not the last clean-up.
  ASSERT_TRUE(m.CleanupAfterCommand(base::Context::Background(), second->mark).has_value());

  // The project is writable inside the sandbox under the same folder, so a file made here is seen
  // by the waiting loop.
  std::ofstream(proj_ + "/stop") << "";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(m.CleanupAfterCommand(base::Context::Background(), first->mark).has_value());
  EXPECT_TRUE(fs::is_empty(proj_ + "/.git"));
}

// An empty ".git" folder the manager did not make (another process's
// placeholder, say) is kept from becoming a repository as a missing one is,
// and stays when the manager goes.
TEST_F(ManagerTest, AnEmptyGitFolderStaysNoRepository) {
  if (const std::string why = ManagerBwrapProblem(); !why.empty()) {
    GTEST_SKIP() << "bwrap cannot create its namespaces here: " << why;
  }
  ManagerOptions o = Options();
  o.check_dependencies = nullptr;
  // A pointer again, to check the folder after the manager is gone.
  auto m = std::make_unique<Manager>(o);
  Config c;
  c.filesystem.allow_write = {"."};
  ASSERT_TRUE(m->Initialize(base::Context::Background(), c, proj_, nullptr).has_value());
  // Made after Initialize and before Wrap, so the manager meets it only when it prepares the
  // command.
  fs::create_directories(proj_ + "/.git");
  auto w = m->Wrap(base::Context::Background(),
                   "mkdir .git/refs 2>/dev/null && echo MADE; "
                   "echo '[core]' 2>/dev/null > .git/config && echo WROTE; echo done");
  ASSERT_TRUE(w.has_value()) << w.error().What();
  EXPECT_EQ(RunManaged(w->command).second, "done\n");
  ASSERT_TRUE(m->CleanupAfterCommand(base::Context::Background(), w->mark).has_value());
  // Being empty is not enough for removal: this folder has to stay because the manager did not
  // make it.
  m.reset();
  EXPECT_TRUE(fs::is_directory(proj_ + "/.git"));
  EXPECT_TRUE(fs::is_empty(proj_ + "/.git"));
}

// Each command looks at the project as it is when it starts: what appears
// between two commands in a row (a secret, a start-up file someone filled in
// a placeholder) is protected by the second, however the first left things.
TEST_F(ManagerTest, WhatAppearsBetweenCommandsIsProtectedByTheNext) {
  if (const std::string why = ManagerBwrapProblem(); !why.empty()) {
    GTEST_SKIP() << "bwrap cannot create its namespaces here: " << why;
  }
  ManagerOptions o = Options();
  o.check_dependencies = nullptr;
  o.placeholder_grace = std::chrono::hours(1);  // the first command's placeholders stay
  Manager m(o);
  Config c;
  c.filesystem.allow_write = {"."};
  ASSERT_TRUE(m.Initialize(base::Context::Background(), c, proj_, nullptr).has_value());
  // The same text serves both runs, so a different output can come only from what changed in the
  // project. Failed reads and writes are silent, and "done" shows that the command got to its end.
  const std::string cmd =
      "cat .env sub/.env.local 2>/dev/null; echo x 2>/dev/null >> .bashrc && echo WROTE; "
      "mkdir .vscode/x 2>/dev/null && echo MADE; echo done";
  // Kept outside the lambda because `run` already returns the output.
  std::string cleanup;  // the clean-up's error, if any
  const auto run = [&] {
    auto w = m.Wrap(base::Context::Background(), cmd);
    EXPECT_TRUE(w.has_value()) << w.error().What();
    if (!w) return std::string();
    const std::string out = RunManaged(w->command).second;
    auto cleaned = m.CleanupAfterCommand(base::Context::Background(), w->mark);
    cleanup = cleaned ? "" : cleaned.error().What();
    return out;
  };
  // A start-up file the command makes is removed after it, and the command
  // is told so.
  EXPECT_EQ(run(), "WROTE\ndone\n");
  // With no .bashrc there beforehand the write succeeds inside the sandbox; the clean-up then
  // removes the file and reports it as an error, not as a note.
  EXPECT_NE(cleanup.find("may not create"), std::string::npos) << cleanup;
  EXPECT_FALSE(fs::exists(proj_ + "/.bashrc"));
  // These files appear while no command runs. In the second run neither SECRET nor WROTE may be
  // printed: the secrets cannot be read, and the .bashrc that now exists cannot be appended to.
  std::ofstream(proj_ + "/.env") << "SECRET\n";
  fs::create_directories(proj_ + "/sub");
  std::ofstream(proj_ + "/sub/.env.local") << "SECRET\n";
  std::ofstream(proj_ + "/.bashrc") << "mine\n";
  EXPECT_EQ(run(), "done\n");
  // The files made between the runs were there when the second command started, so its clean-up
  // must not take them for the command's work.
  EXPECT_EQ(cleanup, "");
  std::ifstream bashrc(proj_ + "/.bashrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bashrc), {}), "mine\n");
  // mkdir without -p does not make a missing parent, so the attempt on .vscode/x must leave no
  // .vscode behind.
  EXPECT_FALSE(fs::exists(proj_ + "/.vscode"));
}

}  // namespace
}  // namespace zedod::sandbox
