/*
 * Runs Setup and Remove against real git repositories in temporary folders and checks what they
 * leave behind: folders, branches, the current folder, events and standard error. The fixture
 * makes a new repository for each test and returns to the starting folder afterwards, since the
 * code under test moves the whole process. The Git helper arranges and inspects state
 * independently of the code under test. Tests that call Setup first change into the folder it
 * should start from, because it finds the repository from there.
 */
#include "cli/worktree/worktree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/text.h"
#include "cli/localenv/shell.h"

namespace zedod::cli::worktree {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

struct Cmd {
  // Stays -1 when the command gave no result, so a check for 0 fails instead of passing by
  // accident.
  int code = -1;
  std::string out;  // standard output and error
};

// Runs git in `dir` without touching the process's own current folder, which the tests check. The
// time limit turns a hanging git into a failed check.
Cmd Git(const std::string& dir, std::vector<std::string> args) {
  auto r = localenv::ExecuteCommandStreaming(kBg, std::chrono::seconds(60), nullptr, "git", args,
                                            std::nullopt, "", {.dir = dir});
  if (!r) return {};
  return {r->exit_code, r->stdout_text + r->stderr_text};
}

// Git ends its output with a newline, which would break the exact comparisons.
std::string Trimmed(const Cmd& c) { return std::string(base::TrimSpace(c.out)); }

// Gives an empty string instead of throwing when the current folder cannot be read, for example
// because it was deleted.
std::string Cwd() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the next git command looks at the file.
  std::ofstream(path, std::ios::binary) << text;
}

// A repository with one commit and a subfolder, in a fresh temporary folder
// that git cannot look above; the process's folder is restored afterwards.
class WorktreeTest : public ::testing::Test {
 protected:
  // The environment belongs to the process, so these values hold for all tests of the suite and
  // are not put back afterwards.
  static void SetUpTestSuite() {
    // Commits need a name; the user's own git settings stay out.
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }

  void SetUp() override {
    // Taken before anything can fail, because TearDown goes back there even when a later assertion
    // ends SetUp early.
    start_ = Cwd();
    std::string tmpl = (fs::path(::testing::TempDir()) / "worktree-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temporary folder may lie behind a symbolic link. Git and the current folder report
    // resolved paths, and the tests compare them exactly.
    tmp_ = fs::canonical(tmpl).string();
    ::setenv("GIT_CEILING_DIRECTORIES", tmp_.c_str(), 1);
    repo_ = tmp_ + "/repo";
    fs::create_directories(repo_ + "/sub");
    // The branch is named here because the default differs between git setups and the tests refer
    // to "main".
    ASSERT_EQ(Git(repo_, {"init", "-q", "-b", "main"}).code, 0);
    WriteFile(repo_ + "/tracked.txt", "one\n");
    WriteFile(repo_ + "/sub/inner.txt", "inner\n");
    ASSERT_EQ(Git(repo_, {"add", "."}).code, 0);
    // Without a commit HEAD would name nothing, and new worktree branches would have no commit to
    // start from.
    ASSERT_EQ(Git(repo_, {"commit", "-q", "-m", "first"}).code, 0);
    // Only the path is set. The folder is left for Setup to make, or for a test that needs
    // something in it beforehand.
    worktrees_ = repo_ + "/.zedod/worktrees";
  }

  void TearDown() override {
    // Must come before the deletion: a test may end inside its worktree, and the next SetUp could
    // not read a current folder that is gone.
    ASSERT_EQ(::chdir(start_.c_str()), 0);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  bool BranchExists(const std::string& name) {
    // The full ref name keeps a tag or a commit hash from counting as a branch.
    return Git(repo_, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}).code == 0;
  }
  // Each worktree has a HEAD of its own, so the answer depends on `dir`.
  std::string Head(const std::string& dir, const std::string& what = "HEAD") {
    return Trimmed(Git(dir, {"rev-parse", what}));
  }
  // A branch holding a commit that is merged nowhere.
  std::string MakeUnmergedBranch(const std::string& name) {
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_EQ(Git(repo_, {"checkout", "-q", "-b", name}).code, 0);
    EXPECT_EQ(Git(repo_, {"commit", "-q", "--allow-empty", "-m", "only here"}).code, 0);
    const std::string sha = Head(repo_);
    // Git refuses to check out a branch in a second worktree, so the main checkout has to let go
    // of it before Setup can use it.
    EXPECT_EQ(Git(repo_, {"checkout", "-q", "main"}).code, 0);
    return sha;
  }

  // Read by the cases of table-driven tests.
 public:
  std::string start_, tmp_, repo_, worktrees_;
};

// Keeps the events given to the first callback and counts calls of the second, which should stay
// at 0. The callbacks hold a pointer to this object, so it must outlive them.
struct Recorded {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> first;
  int second = 0;
  std::vector<EventCallback> Callbacks() {
    return {[this](std::string_view e, const std::map<std::string, std::string>& p) {
              first.emplace_back(std::string(e), p);
            },
            [this](std::string_view, const std::map<std::string, std::string>&) { ++second; }};
  }
};

TEST_F(WorktreeTest, NamedWorktreeFromSubfolderIsMadeAtTheTopAndRemovedWithItsBranch) {
  // Starting below the top shows that the worktrees folder is placed by the repository's root and
  // not by the current folder.
  ASSERT_EQ(::chdir((repo_ + "/sub").c_str()), 0);
  Recorded events;
  // The namespace is needed here: the test base class has a member named Setup, there to catch
  // misspellings of SetUp, and it would be found first.
  auto wt = worktree::Setup(kBg, "feat-a", events.Callbacks());
  ASSERT_TRUE(wt) << wt.error().What();
  EXPECT_EQ(wt->path, worktrees_ + "/feat-a");
  EXPECT_TRUE(wt->created_branch);
  EXPECT_EQ(Cwd(), wt->path);
  EXPECT_EQ(Trimmed(Git(wt->path, {"rev-parse", "--abbrev-ref", "HEAD"})), "feat-a");
  ASSERT_EQ(events.first.size(), 1u);
  EXPECT_EQ(events.first[0].first, "worktree_setup");
  EXPECT_EQ(events.first[0].second, (std::map<std::string, std::string>{{"name", "feat-a"}}));
  EXPECT_EQ(events.second, 0);

  // Uncommitted work in the worktree does not stop the removal.
  WriteFile(wt->path + "/tracked.txt", "changed\n");
  // Either a changed tracked file or an untracked one makes git refuse a plain removal, so both
  // exercise the --force that Remove passes.
  WriteFile(wt->path + "/new.txt", "untracked\n");
  ::testing::internal::CaptureStderr();
  auto removed = Remove(kBg, repo_ + "/sub", *wt, events.Callbacks());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(removed) << removed.error().What();
  // Silence means the branch was deleted: Remove writes a line both when it keeps a branch and
  // when it fails to delete one.
  EXPECT_EQ(err, "");
  EXPECT_EQ(Cwd(), repo_ + "/sub");
  EXPECT_FALSE(fs::exists(wt->path));
  EXPECT_FALSE(BranchExists("feat-a"));
  ASSERT_EQ(events.first.size(), 2u);
  EXPECT_EQ(events.first[1].first, "worktree_cleanup");
  EXPECT_TRUE(events.first[1].second.empty());
  EXPECT_EQ(events.second, 0);
}

TEST_F(WorktreeTest, ABranchThatExistedBeforeSurvivesRemoveWithItsCommits) {
  const std::string sha = MakeUnmergedBranch("feature-x");
  ASSERT_EQ(::chdir(repo_.c_str()), 0);
  auto wt = worktree::Setup(kBg, "feature-x");
  ASSERT_TRUE(wt) << wt.error().What();
  // This flag alone decides whether Remove deletes the branch.
  EXPECT_FALSE(wt->created_branch);
  EXPECT_EQ(Head(wt->path), sha);  // the user's branch is checked out

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Remove(kBg, repo_, *wt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kept branch \"feature-x\": it existed before this worktree was set up\n");
  EXPECT_FALSE(fs::exists(wt->path));
  ASSERT_TRUE(BranchExists("feature-x"));
  // The same hash shows that the branch was not deleted and made anew. The commit is on no other
  // branch, so deleting this one would have left it unreachable.
  EXPECT_EQ(Head(repo_, "refs/heads/feature-x"), sha);
}

TEST_F(WorktreeTest, AnExistingDirectoryIsUsedAsItIsWithoutGit) {
  fs::create_directories(worktrees_ + "/plain");
  ASSERT_EQ(::chdir(repo_.c_str()), 0);
  auto wt = worktree::Setup(kBg, "plain");
  ASSERT_TRUE(wt) << wt.error().What();
  EXPECT_EQ(wt->path, worktrees_ + "/plain");
  EXPECT_FALSE(wt->created_branch);
  EXPECT_EQ(Cwd(), wt->path);
  // No branch and no entry in git's list: Setup only changed into the folder.
  EXPECT_FALSE(BranchExists("plain"));
  EXPECT_EQ(Git(repo_, {"worktree", "list"}).out.find("plain"), std::string::npos);
}

TEST_F(WorktreeTest, FailedAddsAreReportedAndLeaveNoBranchBehind) {
  fs::create_directories(worktrees_);
  // A plain file is not taken for a reusable worktree, so Setup goes on to git, which finds the
  // path occupied.
  WriteFile(worktrees_ + "/afile", "in the way\n");
  struct Case {
    std::string name;
    std::string detail;
  } cases[] = {
      {"afile", "already exists"},
      {std::string(300, 'n'), "File name too long"},
  };
  ASSERT_EQ(::chdir(repo_.c_str()), 0);
  for (const auto& c : cases) {
    auto wt = worktree::Setup(kBg, c.name);
    ASSERT_FALSE(wt) << c.name;
    const std::string text = wt.error().What();
    EXPECT_TRUE(text.starts_with("git worktree add: exit status ")) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    // Setup changes folder only after a successful add, so a failure leaves the caller where it
    // was.
    EXPECT_EQ(Cwd(), repo_);
    EXPECT_FALSE(BranchExists(c.name.substr(0, 200)));
  }
  // Listing every branch also catches a leftover that the check by name would miss.
  EXPECT_EQ(Trimmed(Git(repo_, {"branch", "--format=%(refname:short)"})), "main");
}

TEST_F(WorktreeTest, AGeneratedNameThatCollidesIsReplacedOnce) {
  // The two names collide differently: "taken" is an existing branch, which a generated name must
  // not reuse, and "busy" is a free branch name whose folder is occupied by a file.
  const std::string sha = MakeUnmergedBranch("taken");
  fs::create_directories(worktrees_);
  WriteFile(worktrees_ + "/busy", "x");
  ASSERT_EQ(::chdir(repo_.c_str()), 0);

  for (const std::string& first : {std::string("taken"), std::string("busy")}) {
    std::vector<std::string> names = {first, "fresh-INTJ-Otter-" + first};
    size_t next = 0;
    // `at` throws on a third call, so the test also fails if Setup tries more than twice.
    auto wt = worktree::Setup(kBg, "", {}, {.generate_name = [&] { return names.at(next++); }});
    ASSERT_TRUE(wt) << wt.error().What();
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(wt->path, worktrees_ + "/fresh-INTJ-Otter-" + first);
    EXPECT_TRUE(wt->created_branch);
    // Also returns to the repository, from where the next round's Setup starts.
    ASSERT_TRUE(Remove(kBg, repo_, *wt));
  }
  EXPECT_EQ(Head(repo_, "refs/heads/taken"), sha);
  // Git may have made this branch before it failed on the folder; the cleanup after the failed add
  // has to delete it.
  EXPECT_FALSE(BranchExists("busy"));

  size_t calls = 0;
  // Both tries collide now, "busy" first and "taken" second.
  auto wt = worktree::Setup(kBg, "", {},
                            {.generate_name = [&] { return ++calls == 1 ? "busy" : "taken"; }});
  ASSERT_FALSE(wt);
  EXPECT_EQ(calls, 2u);
  EXPECT_TRUE(wt.error().What().starts_with("git worktree add: exit status 255: ") ||
              wt.error().What().starts_with("git worktree add: exit status 128: "))
      << wt.error().What();
  // The error of the second try is the one reported, so it names "taken".
  EXPECT_NE(wt.error().What().find("'taken' already exists"), std::string::npos)
      << wt.error().What();
  EXPECT_EQ(Head(repo_, "refs/heads/taken"), sha);
}

TEST_F(WorktreeTest, GeneratedNamesAreAdjectiveTypeNoun) {
  // Any lower-case word passes as the adjective, while the type must be one of the sixteen.
  const std::regex form(
      "(handsome|brave|golden|majestic|[a-z]+)-(INTJ|INTP|ENTJ|ENTP|INFJ|INFP|ENFJ|ENFP|ISTJ|ISFJ|"
      "ESTJ|ESFJ|ISTP|ISFP|ESTP|ESFP)-[A-Z][a-z]+");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = GenerateName();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    seen.insert(name);
  }
  // 200 draws form 19,900 pairs, so about 0.46 repeats are expected. The bound of 150 leaves ample
  // room for chance and still catches a generator stuck on a few names.
  EXPECT_GT(seen.size(), 150u);  // 43,520 possible names

  // A generated name works as is.
  ASSERT_EQ(::chdir(repo_.c_str()), 0);
  auto wt = worktree::Setup(kBg, "");
  ASSERT_TRUE(wt) << wt.error().What();
  EXPECT_TRUE(std::regex_match(fs::path(wt->path).filename().string(), form)) << wt->path;
  EXPECT_TRUE(BranchExists(fs::path(wt->path).filename().string()));
}

TEST_F(WorktreeTest, BadNamesAreRefusedBeforeAnyGitCommand) {
  // Outside any repository: had git run, the error would say so.
  fs::create_directories(tmp_ + "/norepo");
  ASSERT_EQ(::chdir((tmp_ + "/norepo").c_str()), 0);
  // The name with a NUL is built with its length, since a plain literal would end at "a" and be
  // valid. An empty name is absent because Setup takes it as a request for a generated one.
  const std::string bad[] = {
      "..",
      "../x",
      "a/../../x",
      "/etc",
      ".",
      "a//b",
      "a/",
      "-b",
      "--force",
      "a/-x",
      "./..",
      std::string("a\0b", 3),
      "../../../../../../../../../../../../../../../../../tmp/x",
  };
  for (const auto& name : bad) {
    auto wt = worktree::Setup(kBg, name);
    ASSERT_FALSE(wt) << name;
    EXPECT_TRUE(wt.error().What().starts_with("invalid worktree name ")) << wt.error().What();
    EXPECT_FALSE(CheckName(name)) << name;
  }
  // The check also comes before the worktrees folder is made.
  EXPECT_FALSE(fs::exists(tmp_ + "/norepo/.zedod"));
  for (const std::string good : {"feature-x", "a/b", "brave-INTJ-Otter", "v1.2", "a..b"}) {
    EXPECT_TRUE(CheckName(good)) << good;
  }

  // A valid name gets as far as git and fails there, which proves that this folder is outside any
  // repository and that the refusals above came first.
  auto wt = worktree::Setup(kBg, "fine");
  ASSERT_FALSE(wt);
  EXPECT_TRUE(wt.error().What().starts_with("not in a git repository: exit status 128"))
      << wt.error().What();
}

TEST_F(WorktreeTest, ABranchThatCannotBeDeletedIsAWarningOnly) {
  struct Case {
    std::string name;
    std::function<void(WorktreeTest&, const Worktree&)> before_remove;
    std::string warning;
  } cases[] = {
      {"gone",
       [](WorktreeTest& t, const Worktree& wt) {
         // Git does not delete a branch that a worktree has checked out, so the worktree lets go
         // of it first.
         ASSERT_EQ(Git(wt.path, {"checkout", "-q", "--detach"}).code, 0);
         ASSERT_EQ(Git(t.repo_, {"branch", "-D", "gone"}).code, 0);
       },
       "warning: could not delete worktree branch \"gone\": error: branch 'gone' not found.\n"},
      {"elsewhere",
       [](WorktreeTest& t, const Worktree&) {
         // --force lets a second worktree check out the same branch. Remove drops only the first
         // one, so the branch is still in use when its deletion is tried.
         ASSERT_EQ(
             Git(t.repo_, {"worktree", "add", "-q", "--force", t.tmp_ + "/other", "elsewhere"})
                 .code,
             0);
       },
       "warning: could not delete worktree branch \"elsewhere\": error: Cannot delete branch "
       "'elsewhere' checked out at '"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chdir(repo_.c_str()), 0);
    auto wt = worktree::Setup(kBg, c.name);
    ASSERT_TRUE(wt) << wt.error().What();
    c.before_remove(*this, *wt);
    ::testing::internal::CaptureStderr();
    auto removed = Remove(kBg, repo_, *wt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(removed) << removed.error().What();
    // Only the start is compared, because git's second message goes on with a path.
    EXPECT_TRUE(err.starts_with(c.warning)) << err;
    EXPECT_FALSE(fs::exists(wt->path));
  }
}

TEST_F(WorktreeTest, RemoveFailuresKeepTheBranch) {
  ASSERT_EQ(::chdir(repo_.c_str()), 0);
  auto wt = worktree::Setup(kBg, "keep");
  ASSERT_TRUE(wt) << wt.error().What();

  // Remove changes folder first, so a missing start folder stops it before git touches the
  // worktree.
  auto removed = Remove(kBg, tmp_ + "/missing", *wt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().What(),
            "restore working directory: chdir " + tmp_ + "/missing: no such file or directory");
  EXPECT_TRUE(fs::exists(wt->path));

  // The flag is set, yet the failed git removal must return before the step that deletes a branch.
  const Worktree not_one{.path = tmp_ + "/not-a-worktree", .created_branch = true};
  fs::create_directories(not_one.path);
  removed = Remove(kBg, repo_, not_one);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().What().starts_with("remove worktree: exit status 128\nfatal: "))
      << removed.error().What();
  EXPECT_TRUE(BranchExists("keep"));
}

TEST_F(WorktreeTest, ACancelledContextEndsSetup) {
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before Setup starts, so its first git command already reports the cancellation.
  cancel();
  ASSERT_EQ(::chdir(repo_.c_str()), 0);
  auto wt = worktree::Setup(ctx, "never");
  ASSERT_FALSE(wt);
  // Setup wraps the error with its own text, so the test looks for the cause inside it.
  EXPECT_TRUE(base::Is(wt.error(), base::kCanceled)) << wt.error().What();
  EXPECT_EQ(Cwd(), repo_);
}

}  // namespace
}  // namespace zedod::cli::worktree
