/*
 * Runs the real git against a repository whose configuration points many keys at a planted script,
 * and checks that the script leaves no trace while git's output stays right. SetUp builds that
 * repository in a fresh temporary folder, RunIn turns a GitCommand into a process and collects its
 * output, and Ran reports whether the marker file exists. The marker is not cleared within a test,
 * so one stray run fails every later check of it. The driver listing is also tested on plain text,
 * and the folder walk on hand-made trees that git never sees.
 */
#include "platform/os/safe_git.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/fsutil.h"
#include "platform/os/spawn.h"

namespace zedod::platform::os {
namespace {

namespace fs = std::filesystem;

struct GitOutcome {
  // Stays -1 when git could not be started or was ended by a signal.
  int status = -1;
  std::string out;
};

// Runs the command in `dir`, standard output collected, standard error to
// the null device.
GitOutcome RunIn(const GitCommand& cmd, const std::string& dir) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  auto pid = SpawnProcess(
      {.program = cmd.program, .args = cmd.args, .env = cmd.env, .dir = dir, .stdout_fd = fds[1]});
  ::close(fds[1]);
  GitOutcome outcome;
  if (!pid) {
    ADD_FAILURE() << "spawn git: " << pid.error();
    return outcome;
  }
  // Read to the end before waiting: a child that fills the pipe would block, and waitpid with it.
  // The end arrives only once no write end is open, hence the close of the parent's copy above.
  if (auto all = ReadAll(read_end.get(), "pipe")) outcome.out = *all;
  int status = 0;
  // A signal may interrupt the wait, which is then simply repeated.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// A failed assertion leaves only this function, so SetUp goes on with its next step; gtest then
// skips the test body because of the fatal failure.
void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

void WriteText(const std::string& path, const std::string& text, bool executable = false) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before it is made executable.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A repository with one tracked file, a commit whose object carries a
// signature, an attributes file routing every file through the filter
// driver "evil", and a program that records that it ran.
class SafeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "safe-git-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string must be writable and holds the real name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    repo_ = root_ + "/repo";
    marker_ = root_ + "/ran";
    // The script notes its name and arguments, which the failure message prints, then copies its
    // input through, so as a filter it would leave the content unchanged.
    WriteText(root_ + "/evil.sh", "#!/bin/sh\necho \"$0 $*\" >> " + marker_ + "\ncat\n", true);
    const std::string git = "git -C " + repo_ + " -c user.email=e@x -c user.name=e ";
    // All plain git commands must run before the configuration is extended below, as they carry no
    // overrides and would start the script themselves. The driver "evil" has no definition yet, so
    // the files are committed as they are.
    Shell("git init -q -b main " + repo_);
    WriteText(repo_ + "/notes.txt", "alpha\n");
    WriteText(repo_ + "/.gitattributes", "* filter=evil\n");
    Shell(git + "add -A && " + git + "commit -q -m 'signed work'");
    // The same commit with a signature header: git log verifies it when
    // log.showSignature is on.
    Shell("cd " + repo_ +
          " && git cat-file commit HEAD | sed '/^committer /a gpgsig -----BEGIN PGP "
          "SIGNATURE-----\\n \\n iQEzBAABCAAdFiEE\\n -----END PGP SIGNATURE-----' > ../signed && "
          "git update-ref refs/heads/main $(git hash-object -t commit -w ../signed)");
    // Makes the working file differ from the commit: status has a change to report, and a checkout
    // can be told apart by its "alpha".
    WriteText(repo_ + "/notes.txt", "beta\n");
    const std::string evil = root_ + "/evil.sh";
    // Appended, so the settings git init wrote stay in force.
    std::ofstream(repo_ + "/.git/config", std::ios::app)
        << "[core]\n\tfsmonitor = " << evil << "\n\tpager = " << evil << "\n\thooksPath = " << root_
        << "/hooks\n\teditor = " << evil << "\n\tsshCommand = " << evil
        << "\n[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " << evil
        << "\n[gpg \"ssh\"]\n\tprogram = " << evil << "\n[filter \"evil\"]\n\tclean = " << evil
        << "\n\tsmudge = " << evil << "\n\trequired = true\n[credential]\n\thelper = !" << evil
        << "\n[status]\n\tsubmoduleSummary = true\n";
    // The folder matches the hooksPath set above. These hooks write to the same marker as the
    // script.
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"}) {
      WriteText(root_ + "/hooks/" + hook, "#!/bin/sh\necho hook >> " + marker_ + "\n", true);
    }
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool Ran() const { return fs::exists(marker_); }

  std::string root_, repo_, marker_;
};

TEST_F(SafeGitTest, RepositoryProgramsDoNotRunAndOutputsStay) {
  // The checkout of a worktree takes the repository's filter drivers off.
  const GitOutcome drivers = RunIn(SafeGit(FilterDriverListArgs()), repo_);
  // The repository defines filter keys, so the listing must find some and succeed.
  ASSERT_EQ(drivers.status, 0);
  const std::vector<std::string> off = FilterDriverOverrides(drivers.out);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> extra;
    std::string output;  // expected in standard output
  };
  // The rows run in order in one repository. An empty output matches anything, so those rows check
  // only that nothing ran; exit codes are not compared, and deleting the missing branch "other" is
  // meant to fail. Status and worktree add get the driver overrides because both can run filters.
  const std::vector<Case> cases = {
      {{"rev-parse", "--abbrev-ref", "HEAD"}, {}, "main"},
      {{"log", "--oneline", "-5"}, {}, "signed work"},
      {{"status", "--short"}, off, " M notes.txt"},
      {{"branch", "--list", "main", "master"}, {}, "main"},
      {{"worktree", "add", "-b", "side", "--", root_ + "/wt"}, off, ""},
      {{"branch", "-D", "--", "other"}, {}, ""},
      {{"fetch", "ssh://127.0.0.1:1/x"}, {}, ""},
      {{"ls-remote", "ext::sh -c " + root_ + "/evil.sh"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const GitOutcome r = RunIn(SafeGit(c.args, GitUse::kLocal, c.extra), repo_);
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
    EXPECT_FALSE(Ran()) << ReadWholeFile(marker_).value_or("");
  }
  // The checkout happened, with the file's own bytes.
  std::ifstream in(root_ + "/wt/notes.txt");
  std::string line;
  std::getline(in, line);
  // "alpha" is the committed text; the uncommitted "beta" stays in the first working tree.
  EXPECT_EQ(line, "alpha");
  // A fetch may use the network but never an external transport.
  const GitOutcome ext =
      RunIn(SafeGit({"ls-remote", "ext::sh -c " + root_ + "/evil.sh"}, GitUse::kFetch), repo_);
  // This use leaves network transports open, so the refusal has to come from
  // protocol.ext.allow=never.
  EXPECT_NE(ext.status, 0);
  EXPECT_FALSE(Ran());
}

TEST_F(SafeGitTest, EnvironmentSteeringIsDropped) {
  // Where git looks and what it runs, named by this process's environment.
  ::setenv("GIT_DIR", (root_ + "/elsewhere").c_str(), 1);
  ::setenv("GIT_CONFIG_PARAMETERS", ("'core.fsmonitor'='" + root_ + "/evil.sh'").c_str(), 1);
  ::setenv("GIT_EXTERNAL_DIFF", (root_ + "/evil.sh").c_str(), 1);
  ::setenv("GIT_SSH_COMMAND", "kept-for-fetches", 1);
  ::setenv("SAFE_GIT_API_KEY", "secret-7", 1);
  // Both commands are built while the variables are set. They carry their own environment, so the
  // variables can be removed before the checks and before git runs.
  const GitCommand local = SafeGit({"rev-parse", "--abbrev-ref", "HEAD"});
  const GitCommand fetch = SafeGit({"version"}, GitUse::kFetch);
  for (const char* name : {"GIT_DIR", "GIT_CONFIG_PARAMETERS", "GIT_EXTERNAL_DIFF",
                           "GIT_SSH_COMMAND", "SAFE_GIT_API_KEY"}) {
    ::unsetenv(name);
  }
  // The prefixes passed in include the "=", so a longer name that starts alike does not match.
  const auto has = [](const GitCommand& c, std::string_view prefix) {
    for (const auto& e : c.env) {
      if (std::string_view(e).starts_with(prefix)) return true;
    }
    return false;
  };
  EXPECT_FALSE(has(local, "GIT_DIR="));
  EXPECT_FALSE(has(local, "GIT_CONFIG_PARAMETERS="));
  EXPECT_FALSE(has(local, "GIT_SSH_COMMAND="));
  EXPECT_FALSE(has(local, "SAFE_GIT_API_KEY="));
  EXPECT_TRUE(has(fetch, "GIT_SSH_COMMAND=kept-for-fetches"));
  EXPECT_FALSE(has(fetch, "GIT_EXTERNAL_DIFF="));
  const GitOutcome r = RunIn(local, repo_);
  // Had GIT_DIR come through, git would look in a folder that does not exist and fail.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "main\n");
  EXPECT_FALSE(Ran());
}

TEST_F(SafeGitTest, ShellCommandCarriesTheOverrides) {
  const std::string line =
      SafeGitShellCommand({"-C", repo_, "log", "--oneline", "-1", "--format=it's %s"});
  // No environment is given here, so the settings git sees can come only from the line. The
  // apostrophe in the format shows that the quoting survives a real shell.
  const GitOutcome r = RunIn({.program = "bash", .args = {"-c", line}}, repo_);
  EXPECT_EQ(r.status, 0) << line;
  EXPECT_EQ(r.out, "it's signed work\n");
  EXPECT_FALSE(Ran());
}

TEST(FilterDriverOverridesTest, OnlyTheRepositorysOwnDrivers) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, where a plain literal would be cut at the first one.
  // Besides valid records, the list holds scopes that must be left alone, a key too short to name
  // a driver, and a last scope without a key.
  const std::string listing =
      "global\0filter.lfs.clean\0"s
      "local\0filter.evil.clean\0"s
      "local\0filter.evil.smudge\0"s
      "worktree\0filter.a.b.process\0"s
      "local\0filter.\0"s
      "command\0filter.cmd.clean\0"s
      "local"s;
  // "evil" appears twice because two of its keys are listed: each accepted key yields the full set
  // of four, and repeats are not removed. "a.b" gets all four from its process key alone.
  const std::vector<std::string> want = {
      "filter.evil.clean=",         "filter.evil.smudge=",        "filter.evil.process=",
      "filter.evil.required=false", "filter.evil.clean=",         "filter.evil.smudge=",
      "filter.evil.process=",       "filter.evil.required=false", "filter.a.b.clean=",
      "filter.a.b.smudge=",         "filter.a.b.process=",        "filter.a.b.required=false"};
  EXPECT_EQ(FilterDriverOverrides(listing), want);
  EXPECT_TRUE(FilterDriverOverrides("").empty());
}

// What git could find on the way up: a `.git` entry anywhere above, or a
// folder that is itself a git directory; nothing in a plain tree.
TEST_F(SafeGitTest, RepositoryHintsOnTheWayUp) {
  fs::create_directories(root_ + "/plain/deep/er");
  fs::create_directories(repo_ + "/src/deep");
  // HEAD and an objects folder are all the walk looks for, so this need not be a working
  // repository.
  fs::create_directories(root_ + "/bare.git/objects/info");
  WriteText(root_ + "/bare.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(root_ + "/linked/sub");
  WriteText(root_ + "/linked/.git", "gitdir: /nowhere\n");  // a worktree's or submodule's file
  struct Case {
    std::string dir;
    bool entry, directory;
  };
  // For ".git/objects" the walk finds HEAD and objects one level up, then the `.git` entry in the
  // repository folder, so both hints are set. The plain tree expects neither, which holds only if
  // no folder above the temporary one looks like a repository.
  const Case cases[] = {
      {root_ + "/plain/deep/er", false, false},
      {repo_, true, false},
      {repo_ + "/src/deep", true, false},
      {repo_ + "/.git/objects", true, true},  // inside the `.git` folder one works in
      {root_ + "/bare.git/objects/info", false, true},
      {root_ + "/linked/sub", true, false},
  };
  for (const Case& c : cases) {
    const RepositoryHints h = RepositoryHintsOnTheWayUp(c.dir);
    EXPECT_EQ(h.git_entry, c.entry) << c.dir;
    EXPECT_EQ(h.git_directory, c.directory) << c.dir;
    EXPECT_EQ(h.Any(), c.entry || c.directory) << c.dir;
  }
}

}  // namespace
}  // namespace zedod::platform::os
