// The environment section against real git repositories and real uname.
#include "cli/prompt/dynamic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "prompt/prompt.h"

namespace zedod::cli::prompt {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own under the test temp directory and a fixed SHELL, so the
// section's Shell line is predictable. TearDown deletes the folder and puts the caller's SHELL
// back, which lets a test change the variable freely.
class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // the tests of one process apart.
    root_ = (fs::path(::testing::TempDir()) /
             ("dyn-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
                .string();
    fs::create_directories(root_);
    // Copied into a string because setenv may overwrite what getenv returned. An unset variable
    // stays nullopt, so TearDown can tell "unset" from "set but empty".
    if (const char* s = std::getenv("SHELL")) saved_shell_ = s;
    ::setenv("SHELL", "/usr/bin/zsh", 1);
  }
  void TearDown() override {
    fs::remove_all(root_);
    // An unset SHELL must be removed again rather than set to "", because later code could see the
    // difference.
    if (saved_shell_) {
      ::setenv("SHELL", saved_shell_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

  // Runs a shell line in `dir` with a fixed identity; fails the test when it fails.
  void Sh(const std::string& dir, const std::string& line) {
    // The parentheses keep an "||" inside `line` from also covering a failed cd, and send the
    // output of the whole line to the null device. `dir` sits in single quotes, so it must not
    // contain one.
    const std::string cmd = "cd '" + dir +
                            "' && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e "
                            "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@e && (" +
                            line + ") >/dev/null 2>&1";
    // A failed assertion here returns from Sh only; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << line;
  }

  std::string Repo(const std::string& name) {
    std::string dir = root_ + "/" + name;
    fs::create_directories(dir);
    // Naming the branch and switching signing off makes the result independent of the git settings
    // of the user running the tests. The repository has no commit yet.
    Sh(dir, "git init -q -b main . && git config commit.gpgsign false");
    return dir;
  }

  void Commit(const std::string& dir, const std::string& file, const std::string& message) {
    // The temporary stream closes at the end of this statement, so the text is on disk before git
    // adds it. The message is also the file's content: repeating a message for the same file would
    // leave nothing to commit, and Sh would fail.
    std::ofstream(dir + "/" + file) << message << "\n";
    Sh(dir, "git add -A && git commit -q -m '" + message + "'");
  }

  // The lines every section opens with.
  std::string Head(const std::string& dir, bool repo) {
    std::string s = "# Environment\n - Primary working directory: " + dir +
                    "\n - Is a git repository: " + (repo ? "true" : "false") +
                    "\n - Platform: linux\n - Shell: zsh\n";
    // Taken from OSVersion itself, so comparisons with Head don't test that line;
    // OSVersionIsWhatUnameSrPrints does.
    s += " - OS Version: " + OSVersion(ctx_) + "\n";
    return s;
  }

  std::string LogOf(const std::string& dir) {
    return GitCmd(ctx_, dir, {"log", "--oneline", "-5"});
  }

  base::Context ctx_ = base::Context::Background();
  std::string root_;
  std::optional<std::string> saved_shell_;
  // Static because gtest builds a new fixture object for each test, which would start an ordinary
  // member at 0 again.
  static inline int counter_ = 0;
};

constexpr std::string_view kHeader =
    "gitStatus: This is the git status at the start of the conversation. Note that this status "
    "is a snapshot in time, and will not update during the conversation.\n";

TEST_F(DynamicTest, OutsideARepositoryOnlyTheEnvironmentLines) {
  std::string dir = root_ + "/plain";
  fs::create_directories(dir);
  EXPECT_EQ(kHeader.size(), 158u);
  // Expects no snapshot at all. This needs the temp directory itself to lie outside any
  // repository, since git also searches the parent folders.
  EXPECT_EQ(BuildDynamicContext(ctx_, dir), Head(dir, false));
  // Folders that only look like repositories.
  const std::string broken_link = root_ + "/broken-link";
  fs::create_directories(broken_link);
  // A `.git` file that points to a folder that does not exist.
  std::ofstream(broken_link + "/.git") << "gitdir: " << root_ << "/nowhere\n";
  const std::string empty_git = root_ + "/empty-git";
  fs::create_directories(empty_git + "/.git");
  const std::string garbage = root_ + "/garbage";
  fs::create_directories(garbage);
  // The length is given because the literal starts with a zero byte, at which a plain C string
  // would end: 3 odd bytes, 8 characters of " gitdir:" and the newline make 12. The 70000 further
  // bytes make the file far larger than a real link.
  std::ofstream(garbage + "/.git")
      << std::string("\0\xff\xfe gitdir:\n", 12) << std::string(70000, 'x');
  for (const std::string& d : {broken_link, empty_git, garbage}) {
    EXPECT_EQ(BuildDynamicContext(ctx_, d), Head(d, false)) << d;
  }
}

TEST_F(DynamicTest, OSVersionIsWhatUnameSrPrints) {
  const std::string out = root_ + "/uname.txt";
  ASSERT_EQ(std::system(("uname -sr > '" + out + "'").c_str()), 0);
  std::ifstream in(out);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(OSVersion(ctx_), line);
}

TEST_F(DynamicTest, CleanRepositoryWithMainAndMaster) {
  std::string dir = Repo("clean");
  // Six commits, one more than the snapshot lists, so the limit of five shows.
  for (int i = 1; i <= 6; ++i) Commit(dir, "f.txt", "commit " + std::to_string(i));
  Sh(dir, "git branch master");
  const std::string log = LogOf(dir);
  // GitCmd trims the final newline, so five lines hold four newlines.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 4);  // five commits
  EXPECT_EQ(BuildDynamicContext(ctx_, dir),
            Head(dir, true) + "\n" + std::string(kHeader) +
                "Current branch: main\n\nMain branch (you will usually use this for PRs): main\n"
                "\nStatus:\n(clean)\n\nRecent commits:\n" +
                log + "\n");
  // On master, main is still the main branch.
  Sh(dir, "git checkout -q master");
  const std::string on_master = BuildDynamicContext(ctx_, dir);
  EXPECT_NE(on_master.find("Current branch: master\n\nMain branch (you will usually use this for "
                           "PRs): main\n"),
            std::string::npos)
      << on_master;
}

TEST_F(DynamicTest, MasterOnlyLocalChangesAndHostileNames) {
  std::string dir = Repo("changes");
  // Done before the first commit, so the commit lands on master and main never comes to exist.
  Sh(dir, "git checkout -q -b master");
  Commit(dir, "a.txt", "first");
  // Normally there is no main to delete; "|| true" keeps that from failing the test.
  Sh(dir, "git branch -D main 2>/dev/null || true");
  std::ofstream(dir + "/a.txt") << "changed\n";
  // A control byte and a byte that is not valid UTF-8. Git prints such a name in quotes with octal
  // escapes: 0x01 as \001 and 0xff as \377.
  std::ofstream(dir + "/new\x01name\xff.txt") << "x";
  // The shell's printf turns the octal escapes into the bytes 0xC3 0x28, which are not valid UTF-8
  // because 0x28 cannot follow 0xC3. The branch name must still come through byte for byte.
  Sh(dir, "git checkout -q -b \"$(printf 'feat\\303\\050')\"");
  std::string got = BuildDynamicContext(ctx_, dir);
  EXPECT_NE(got.find("Current branch: feat\xc3\x28\n"), std::string::npos) << got;
  EXPECT_NE(got.find("(you will usually use this for PRs): master\n"), std::string::npos);
  // Each line as git printed it: the first keeps its leading blank.
  EXPECT_NE(got.find("\nStatus:\n M a.txt\n?? \"new\\001name\\377.txt\"\n\nRecent commits:\n"),
            std::string::npos)
      << got;
}

// Each case makes the repository's own settings or hooks name a program that would create a marker
// file. The marker must not appear, a note must stand in place of the status, and the commit list
// must still be there.
TEST_F(DynamicTest, RepositoryProgramsNeverRun) {
  struct Case {
    std::string name;
    std::string config;
    std::string hook;
  };
  const std::vector<Case> cases = {
      {"fsmonitor", "[core]\n\tfsmonitor = touch @PWNED@\n", ""},
      {"fsmonitor through an include", "[include]\n\tpath = ../evil.cfg\n", ""},
      {"post-index-change hook", "", "#!/bin/sh\ntouch @PWNED@\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position in the vector (0, 1, 2) gives each one a new folder; this works only
    // because `c` is a reference into `cases`.
    std::string dir = Repo("programs" + std::to_string(&c - cases.data()));
    Commit(dir, "a.txt", "one");
    std::ofstream(dir + "/a.txt") << "changed\n";
    const std::string pwned = dir + "/pwned";
    auto fill = [&](std::string text) {
      // Replaces each 7-character placeholder with the marker's path. The loop ends only because
      // that path does not contain the placeholder itself.
      for (size_t at; (at = text.find("@PWNED@")) != std::string::npos;) {
        text.replace(at, 7, pwned);
      }
      return text;
    };
    // Written in every case but used only by the second, whose include path is relative to the
    // `.git` folder holding the config, so "../evil.cfg" means this file.
    std::ofstream(dir + "/evil.cfg") << fill("[core]\n\tfsmonitor = touch @PWNED@\n");
    // Appends, so the settings git init wrote stay in force.
    if (!c.config.empty()) std::ofstream(dir + "/.git/config", std::ios::app) << fill(c.config);
    if (!c.hook.empty()) {
      std::ofstream(dir + "/.git/hooks/post-index-change") << fill(c.hook);
      // Git skips a hook that is not executable, and the case would then prove nothing.
      fs::permissions(dir + "/.git/hooks/post-index-change", fs::perms::owner_all);
    }
    std::string got = BuildDynamicContext(ctx_, dir);
    EXPECT_FALSE(fs::exists(pwned)) << got;
    // The expected text stops before the program is named, so one check fits all the cases.
    EXPECT_NE(got.find("\nStatus:\n(not read: the repository names a program git status would "
                       "run: "),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("\nRecent commits:\n"), std::string::npos) << got;
  }
}

TEST_F(DynamicTest, DetachedHeadCountsAsARepositoryOnHead) {
  std::string dir = Repo("detached");
  Commit(dir, "a.txt", "one");
  Commit(dir, "a.txt", "two");
  // Checking out a commit instead of a branch detaches HEAD; the second commit exists so that
  // HEAD~1 does too.
  Sh(dir, "git checkout -q HEAD~1");
  std::string got = BuildDynamicContext(ctx_, dir);
  EXPECT_NE(got.find(" - Is a git repository: true\n"), std::string::npos);
  EXPECT_NE(got.find("Current branch: HEAD\n"), std::string::npos) << got;
}

TEST_F(DynamicTest, RepositoryWithoutCommitsCountsAsNone) {
  std::string dir = Repo("empty");
  std::ofstream(dir + "/a.txt") << "x";
  // Git would accept this folder, but HEAD names no commit yet, so the section says false and
  // leaves out the snapshot despite the untracked file.
  EXPECT_EQ(BuildDynamicContext(ctx_, dir), Head(dir, false));
}

// A bare repository has no `.git` entry: git still finds it from its own
// folder, and the section shows it like any other.
TEST_F(DynamicTest, BareRepositoryWithoutAGitEntry) {
  std::string work = Repo("work");
  Commit(work, "a.txt", "one");
  const std::string bare = root_ + "/bare.git";
  Sh(root_, "git clone -q --bare '" + work + "' '" + bare + "'");
  ASSERT_FALSE(fs::exists(bare + "/.git"));
  // A bare repository has no work tree and so no changes to list, which the status shows as
  // "(clean)".
  EXPECT_EQ(BuildDynamicContext(ctx_, bare),
            Head(bare, true) + "\n" + std::string(kHeader) +
                "Current branch: main\n\nMain branch (you will usually use this for PRs): main\n"
                "\nStatus:\n(clean)\n\nRecent commits:\n" +
                LogOf(bare) + "\n");
  // And from a folder inside it.
  const std::string inside = BuildDynamicContext(ctx_, bare + "/refs/heads");
  EXPECT_NE(inside.find(" - Is a git repository: true\n"), std::string::npos) << inside;
  EXPECT_NE(inside.find("Current branch: main\n"), std::string::npos) << inside;
}

TEST_F(DynamicTest, ShellLineFollowsTheVariable) {
  std::string dir = root_ + "/shell";
  fs::create_directories(dir);
  ::unsetenv("SHELL");
  // Unset and empty both drop the whole line instead of printing an empty value.
  EXPECT_EQ(BuildDynamicContext(ctx_, dir).find("Shell"), std::string::npos);
  ::setenv("SHELL", "", 1);
  EXPECT_EQ(BuildDynamicContext(ctx_, dir).find("Shell"), std::string::npos);
  ::setenv("SHELL", "/bin/bash", 1);
  EXPECT_NE(BuildDynamicContext(ctx_, dir).find(" - Shell: bash\n"), std::string::npos);
}

TEST_F(DynamicTest, FailingOrCancelledGitGivesNothing) {
  std::string dir = Repo("fail");
  EXPECT_EQ(GitCmd(ctx_, dir, {"no-such-command"}), "");
  EXPECT_EQ(GitCmd(ctx_, root_ + "/missing", {"status"}), "");
  // The folder is no repository, so neither branch is found and the fallback answers.
  EXPECT_EQ(DetectMainBranch(ctx_, root_), "main");
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  // Sh does not use the context, so the commit is really made, and the empty log below can only
  // come from the cancellation.
  Commit(dir, "a.txt", "one");
  EXPECT_EQ(GitCmd(cancelled, dir, {"log", "--oneline"}), "");
  // A cancelled build still gives both blocks, with the fallbacks.
  auto blocks = BuildSystemBlocks(cancelled, dir, "", "auto");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(blocks[1].text.find(" - Is a git repository: false\n - Platform: linux\n"),
            std::string::npos);
  EXPECT_NE(blocks[1].text.find(" - OS Version: linux amd64\n"), std::string::npos);
}

TEST_F(DynamicTest, BlocksJoinExtraTextAndPickTheVendor) {
  std::string dir = root_ + "/blocks";
  fs::create_directories(dir);
  const std::string env = BuildDynamicContext(ctx_, dir);
  auto plain = BuildSystemBlocks(ctx_, dir, "", "apex-4.8");
  ASSERT_EQ(plain.size(), 2u);
  // The leading "::" is needed because inside this namespace `prompt` would mean
  // zedod::cli::prompt. A model without "/" gets the "anthropic" prompt.
  EXPECT_EQ(plain[0], (provider::SystemBlock{::zedod::prompt::SystemPromptFor("anthropic"), true}));
  EXPECT_EQ(plain[1], (provider::SystemBlock{env, false}));
  auto extra =
      BuildSystemBlocks(ctx_, dir, std::string_view("extra\x00text", 10), "openai/gpt-5.5");
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra[0].text, ::zedod::prompt::SystemPromptFor("openai"));
  EXPECT_EQ(extra[1].text, std::string("extra\x00text", 10) + "\n\n" + env);
  // The "/" is the first character, so there is no vendor before it and the default applies.
  EXPECT_EQ(BuildSystemBlocks(ctx_, dir, "", "/x")[0].text,
            ::zedod::prompt::SystemPromptFor("anthropic"));
}

}  // namespace
}  // namespace zedod::cli::prompt
