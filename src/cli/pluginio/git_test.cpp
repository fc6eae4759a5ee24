#include "cli/pluginio/git.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/pluginio/git_fixture_test.h"

namespace zedod::cli::pluginio {
namespace {

namespace fs = std::filesystem;
using config::testing::TempTree;
using testing::Repo;

// Each test gets its own temporary tree, while the settings made by SetUp go into the process
// environment, which git children inherit.
class GitTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::IsolateGit(); }
  std::string Root() const { return t_.root(); }
  TempTree t_;
  GitOptions options_;
  base::Context ctx_ = base::Context::Background();
};

TEST(GitArgTest, FlagsAndControlCharactersNeverReachGit) {
  struct Case {
    std::string_view label, value, want;  // want "" passes
  };
  // The NUL case passes an explicit length of 3, because a view made from the bare literal would
  // end at the NUL and hold just "a". The "v1-beta" case shows that a dash matters at the front
  // alone.
  const Case cases[] = {
      {"url", "", ""},
      {"url", "https://h/o/r.git", ""},
      {"ref", "v1-beta", ""},
      {"url", "-cprotocol.ext.allow=always",
       R"(url "-cprotocol.ext.allow=always" begins with '-' (would be parsed as a git flag))"},
      {"ref", "--upload-pack=touch x",
       R"(ref "--upload-pack=touch x" begins with '-' (would be parsed as a git flag))"},
      {"ref", "main\nx", "ref contains illegal control character"},
      {"subdir", "a\rb", "subdir contains illegal control character"},
      {"url", std::string_view("a\0b", 3), "url contains illegal control character"},
  };
  for (const auto& c : cases) {
    auto got = ValidateGitArg(c.label, c.value);
    EXPECT_EQ(got ? "" : got.error().What(), c.want) << c.value;
  }
}

TEST_F(GitTest, HostileArgumentsFailBeforeAnyFolderIsMade) {
  const std::string dest = Root() + "/dest";
  auto clone = GitClone(ctx_, options_, "-c core.sshCommand=x", dest, "");
  ASSERT_FALSE(clone);
  EXPECT_NE(clone.error().What().find("begins with '-'"), std::string::npos);
  // The url and sub-folder are acceptable here, so the failure must come from the ref, whose line
  // feed is reported although "--x" follows it.
  auto sparse = GitSparseCheckout(ctx_, options_, "file:///x", dest, "p", "main\n--x");
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().What(), "ref contains illegal control character");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest + ".clone"));
}

TEST_F(GitTest, CloneWithAndWithoutRefThenPull) {
  Repo repo(Root(), "r", {{"a.txt", "one"}});
  // The fixture pushes main alone, so the second branch is made directly in the bare repository.
  testing::Sh("git -C " + repo.Bare() + " branch stable main");
  const std::string plain = Root() + "/plain";
  auto commit = GitClone(ctx_, options_, repo.Bare(), plain, "");
  ASSERT_TRUE(commit) << commit.error().What();
  EXPECT_EQ(*commit, repo.Head());
  auto on_ref = GitClone(ctx_, options_, repo.FileUrl(), Root() + "/stable", "stable");
  ASSERT_TRUE(on_ref) << on_ref.error().What();

  // The new commit reaches the bare repository after the clone, which gives the pull something to
  // fast-forward to.
  repo.Commit({{"a.txt", "two"}});
  ASSERT_TRUE(GitPull(ctx_, options_, plain));
  EXPECT_EQ(TempTree::Read(plain + "/a.txt"), "two");

  auto missing = GitClone(ctx_, options_, Root() + "/nothing.git", Root() + "/x", "");
  ASSERT_FALSE(missing);
  const std::string text = missing.error().What();
  EXPECT_TRUE(text.starts_with("git clone " + Root() + "/nothing.git: exit status 128\n")) << text;
  // The first match lies in the prefix that repeats the url. A different last match means the name
  // occurs again, in the standard error text after the line feed.
  EXPECT_NE(text.find("nothing.git"), text.rfind("nothing.git")) << "git's own words follow";
}

TEST_F(GitTest, SparseSubfolderEscapingTheCloneLeavesNothing) {
  // The taking of a sub-folder itself is shown by the install of a
  // git-subdir source (install_test.cpp).
  Repo repo(Root(), "r",
            {{"plugins/p/plugin.json", R"({"name":"p"})"},
             {"other/big.txt", "other"},
             {"plugins/out", "-> /etc"}});
  // Out of the clone by name or through a link: nothing is left behind.
  for (const std::string sub : {"../other", "plugins/out"}) {
    const std::string d = Root() + "/escape";
    auto got = GitSparseCheckout(ctx_, options_, repo.FileUrl(), d, sub, "");
    ASSERT_FALSE(got) << sub;
    // Either message will do, since git may refuse the path itself before the check for leaving
    // the clone is reached.
    EXPECT_TRUE(got.error().What().starts_with("subdir escapes clone: ") ||
                got.error().What().starts_with("git sparse-checkout: "))
        << got.error().What();
    EXPECT_FALSE(fs::exists(d)) << sub;
    EXPECT_FALSE(fs::exists(d + ".clone")) << sub;
  }
}

TEST_F(GitTest, NothingMayAskOnTheTerminal) {
  // An ssh stand-in on the search path records how git runs it.
  const std::string bin = Root() + "/bin";
  TempTree::Write(
      bin + "/ssh",
      "#!/bin/sh\necho \"$GIT_TERMINAL_PROMPT $*\" > \"$(dirname \"$0\")/seen\"\nexit 255\n");
  fs::permissions(bin + "/ssh", fs::perms::owner_all);
  // The value is copied into a string because a later setenv may invalidate the pointer getenv
  // returned, and the copy is needed to restore the path.
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  ::unsetenv("GIT_SSH_COMMAND");
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  // The prompt variable was set to 1 beforehand so that a recorded 0 proves an override rather
  // than an inherited value. GIT_SSH_COMMAND was cleared because a user's own command would
  // replace the batch mode option.
  auto got = GitClone(ctx_, options_, GitHubSSHAddress("github.example", "o/r"), Root() + "/d", "");
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("GIT_TERMINAL_PROMPT");
  ASSERT_FALSE(got);
  const std::string seen = TempTree::Read(bin + "/seen");
  EXPECT_TRUE(seen.starts_with("0 -o BatchMode=yes ")) << seen;
  EXPECT_NE(seen.find("git@github.example"), std::string::npos) << seen;
}

TEST_F(GitTest, HelperLeftHoldingTheErrorOutputNeitherHoldsTheCallNorOutlivesIt) {
  // An ssh stand-in that leaves a child writing to git's error output.
  ::setenv("GIT_SSH_COMMAND", "sleep 299.25 >&2 & exit 1; :", 1);
  auto got = GitClone(ctx_, options_, GitHubSSHAddress("h.invalid", "o/r"), Root() + "/d", "");
  ::unsetenv("GIT_SSH_COMMAND");
  ASSERT_FALSE(got);
  // The odd duration makes the sleep recognisable among running processes. It would last almost
  // five minutes, far longer than the five seconds polled here, so waiting it out cannot satisfy
  // the check.
  EXPECT_TRUE(testing::ProcessMentionsGoneSoon("299.25"));
}

}  // namespace
}  // namespace zedod::cli::pluginio
