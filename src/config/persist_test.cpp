/*
 * Runs the rule writers against real files in temporary trees and compares the resulting text,
 * often byte for byte. The first groups cover adding and removing rules, including refused sources
 * and files that hold no usable object. GitIgnoreTest then runs real git with a redirected home to
 * watch the global ignore file. The last two tests let processes and threads write to one settings
 * file at once and count what survives.
 */
#include "config/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "cli/localenv/shell.h"
#include "config/load.h"
#include "config/sandbox_local.h"
#include "config/settings_file.h"
#include "config/test_tree.h"

namespace zedod::config {
namespace {

using testing::TempTree;
using Strings = std::vector<std::string>;

const base::Context kBackground = base::Context::Background();

// Spells the path out instead of calling SettingsPathForSource, so a wrong path in that function
// makes these tests fail.
std::string LocalFile(const TempTree& t) { return t.project() + "/.zedod/settings.local.json"; }

// The tree starts without a .zedod folder, so the write has to create both the folder and the
// file.
TEST(PersistRuleTest, CreatesTheLocalFile) {
  TempTree t;
  ASSERT_TRUE(PersistRule(kBackground, t.env(), "localSettings", "allow", "Read", t.project()));
  // Fixes the format as two-space indentation with a final newline.
  EXPECT_EQ(TempTree::Read(LocalFile(t)),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\"\n    ]\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(LocalFile(t).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The remaining 0600 lets only the
  // owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The load reads it back.
  MergedConfig cfg = LoadMultiSource(t.env(), t.project(), FolderTrust::kTrusted);
  EXPECT_EQ(cfg.perm_ctx.allow_rules.at("localSettings"), Strings{"Read"});
}

TEST(PersistRuleTest, PathsPerSourceAndRefusals) {
  TempTree t;
  ASSERT_TRUE(
      PersistRule(kBackground, t.env(), "projectSettings", "deny", "Bash(rm:*)", t.project()));
  ASSERT_TRUE(PersistRule(kBackground, t.env(), "userSettings", "ask", "Edit", t.project()));
  EXPECT_NE(TempTree::Read(t.project() + "/.zedod/settings.json").find("Bash(rm:*)"),
            std::string::npos);
  EXPECT_NE(TempTree::Read(t.home() + "/.zedod/settings.json").find("\"ask\""), std::string::npos);
  // These source names have no writable file. The expected message shows the name in the double
  // quotes that GoQuote adds.
  for (const char* source : {"session", "cliArg", "policySettings"}) {
    auto st = PersistRule(kBackground, t.env(), source, "allow", "Read", t.project());
    ASSERT_FALSE(st) << source;
    EXPECT_EQ(st.error().What(), std::string("cannot persist to source \"") + source +
                                     "\": only local, project, and user sources are writable");
  }
  // Changes the tree's own environment for the rest of the test. The user path can no longer be
  // built, while the local one needs only the project folder.
  t.env().home_dir.clear();
  auto st = PersistRule(kBackground, t.env(), "userSettings", "allow", "Read", t.project());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "get home directory: home directory not configured");
  // A local write still works without a home, and writes no ignore file anywhere.
  EXPECT_TRUE(PersistRule(kBackground, t.env(), "localSettings", "allow", "Glob", t.project()));
}

// The numbers are chosen to break a parser that stores everything as 64-bit integers or doubles.
// For example, 18446744073709551617 is 2^64 + 1, too large for an unsigned 64-bit integer, and a
// double would round it.
TEST(PersistRuleTest, KeepsUnknownKeysAndExactIntegers) {
  TempTree t;
  TempTree::Write(LocalFile(t),
                  R"({"zeta": {"id": 1234567890123456789, "big": 123456789012345678901234567890,
    "list": [99999999999999999999, 1.50]}, "alpha": 1.50, "permissions": {"allow": ["Read", 7],
    "extra": 18446744073709551617}, "tiny": 1e-7, "sandbox": {"enabled": true}})");
  ASSERT_TRUE(PersistRule(kBackground, t.env(), "localSettings", "allow", "a<b&c>", t.project()));
  const std::string text = TempTree::Read(LocalFile(t));
  EXPECT_EQ(text,
            "{\n"
            "  \"alpha\": 1.5,\n"
            "  \"permissions\": {\n"
            "    \"allow\": [\n"
            "      \"Read\",\n"
            "      7,\n"
            "      \"a\\u003cb\\u0026c\\u003e\"\n"
            "    ],\n"
            "    \"extra\": 18446744073709551617\n"
            "  },\n"
            "  \"sandbox\": {\n"
            "    \"enabled\": true\n"
            "  },\n"
            "  \"tiny\": 1e-7,\n"
            "  \"zeta\": {\n"
            "    \"big\": 123456789012345678901234567890,\n"
            "    \"id\": 1234567890123456789,\n"
            "    \"list\": [\n"
            "      99999999999999999999,\n"
            "      1.50\n"
            "    ]\n"
            "  }\n"
            "}\n");
  auto back = base::json::Parse(text);
  ASSERT_TRUE(back.has_value());
  // The escapes are only a spelling in the file; parsing gives back the rule as it was passed in.
  EXPECT_EQ((*back)["permissions"]["allow"][2], "a<b&c>");
}

TEST(PersistRuleTest, PresentRuleLeavesTheFileAsItWas) {
  TempTree t;
  // The odd spacing and the key order b, a would both be lost in a rewrite, so equal bytes prove
  // that nothing was written.
  const std::string original = "{\"permissions\":{\"allow\":[\"Read\"]},   \"b\":1, \"a\":2}";
  TempTree::Write(LocalFile(t), original);
  ASSERT_TRUE(PersistRule(kBackground, t.env(), "localSettings", "allow", "Read", t.project()));
  EXPECT_EQ(TempTree::Read(LocalFile(t)), original);
}

TEST(PersistRuleTest, UnusableFileFailsAndStaysAsItWas) {
  // Covers cut-off JSON, three valid values that are not objects, and an object followed by a zero
  // byte and more text. The last needs its length of 7 given (2 + 1 + 4), because a plain C string
  // would end at the zero byte and leave a valid "{}".
  const std::string cases[] = {"{\"permissions\": {\"allow\": [", "[1, 2]", "\"text\"", "42",
                               std::string("{}\0junk", 7)};
  for (const std::string& original : cases) {
    TempTree t;
    TempTree::Write(LocalFile(t), original);
    auto st = PersistRule(kBackground, t.env(), "localSettings", "allow", "Read", t.project());
    ASSERT_FALSE(st) << original;
    // The message has to name the file, so the user can tell which one to repair.
    EXPECT_NE(st.error().What().find(LocalFile(t)), std::string::npos) << st.error().What();
    EXPECT_EQ(TempTree::Read(LocalFile(t)), original);

    SandboxSettings sandbox;
    sandbox.enabled = true;
    // The sandbox writer edits the same file and has to refuse it in the same way, leaving the
    // bytes alone.
    auto sst = PersistSandboxSettings(t.env(), t.project(), sandbox);
    ASSERT_FALSE(sst) << original;
    EXPECT_EQ(TempTree::Read(LocalFile(t)), original);
    // Removing is a quiet no-op on such a file.
    EXPECT_TRUE(RemoveRule(t.env(), "localSettings", "allow", "Read", t.project()));
    EXPECT_EQ(TempTree::Read(LocalFile(t)), original);
  }
  // A file that cannot be read at all (a folder in its place).
  TempTree t;
  // A folder at this path makes the read fail although the path exists. That must be an error,
  // unlike a missing file, which PersistRule creates.
  std::filesystem::create_directories(LocalFile(t));
  auto st = PersistRule(kBackground, t.env(), "localSettings", "allow", "Read", t.project());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find(LocalFile(t)), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(LocalFile(t)));
  // A file holding null is an empty object.
  TempTree n;
  // Valid JSON that is not an object, yet accepted, in contrast to the array, string and number
  // above.
  TempTree::Write(LocalFile(n), "null");
  EXPECT_TRUE(PersistRule(kBackground, n.env(), "localSettings", "deny", "Edit", n.project()));
  EXPECT_NE(TempTree::Read(LocalFile(n)).find("\"deny\""), std::string::npos);
}

// "Read" stands at both ends of the list, so stopping at the first match would leave a copy
// behind.
TEST(RemoveRuleTest, RemovesEveryCopy) {
  TempTree t;
  TempTree::Write(LocalFile(t),
                  R"({"permissions":{"allow":["Read","Edit",3,"Read"],"deny":["Bash"]},"k":true})");
  ASSERT_TRUE(RemoveRule(t.env(), "localSettings", "allow", "Read", t.project()));
  auto v = base::json::Parse(TempTree::Read(LocalFile(t)));
  ASSERT_TRUE(v.has_value());
  // The remaining elements keep their order, and the number 3 stays because only strings are
  // compared.
  EXPECT_EQ((*v)["permissions"]["allow"], base::json::Parse(R"(["Edit",3])").value());
  EXPECT_EQ((*v)["k"], true);

  ASSERT_TRUE(RemoveRule(t.env(), "localSettings", "deny", "Bash", t.project()));
  v = base::json::Parse(TempTree::Read(LocalFile(t)));
  // "Bash" was the only entry, so the key stays and holds null instead of an empty array.
  EXPECT_TRUE((*v)["permissions"]["deny"].is_null());
  EXPECT_TRUE((*v)["permissions"].contains("deny"));

  const std::string before = TempTree::Read(LocalFile(t));
  // Nothing matches, so the callback returns false and the file keeps its bytes.
  ASSERT_TRUE(RemoveRule(t.env(), "localSettings", "allow", "Absent", t.project()));
  EXPECT_EQ(TempTree::Read(LocalFile(t)), before);
  // The source is checked before any file is opened, so an unwritable source fails here too, even
  // though a missing rule or file does not.
  EXPECT_FALSE(RemoveRule(t.env(), "session", "allow", "Read", t.project()));
  // No file at all: nothing happens.
  TempTree empty;
  EXPECT_TRUE(RemoveRule(empty.env(), "localSettings", "allow", "Read", empty.project()));
  EXPECT_FALSE(std::filesystem::exists(empty.project() + "/.zedod"));
}

// Runs git with HOME pointed at the temporary home, so the user's own
// global ignore file plays no part.
class GitIgnoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    // When XDG_CONFIG_HOME is set, git looks for its global ignore file there. Unsetting it makes
    // git fall back to $HOME/.config/git/ignore, the same file the code under test appends to.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) saved_xdg_ = xdg;
    ::setenv("HOME", tree_.home().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    tree_.env().shell = std::make_shared<cli::localenv::Shell>();
  }
  // The environment belongs to the whole process, so values saved in SetUp are put back for the
  // tests that follow.
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    if (saved_xdg_) ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
  }
  // An ASSERT inside a helper leaves only the helper. A failing git command marks the test as
  // failed, but the calling test body goes on.
  void Git(const std::string& args) {
    ASSERT_EQ(
        std::system(("git -C '" + tree_.project() + "' " + args + " >/dev/null 2>&1").c_str()), 0);
  }
  std::string IgnoreFile() const { return tree_.home() + "/.config/git/ignore"; }

  TempTree tree_;
  // The optional tells a variable that was unset from one that was set to an empty string.
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
};

TEST_F(GitIgnoreTest, AddsTheEntryOnceInsideAWorkTree) {
  Git("init -q");
  TempTree::Write(IgnoreFile(), "*.swp");  // no final newline
  ASSERT_TRUE(
      PersistRule(kBackground, tree_.env(), "localSettings", "allow", "Read", tree_.project()));
  // The old pattern stays on its own line because a newline is added ahead of the entry.
  EXPECT_EQ(TempTree::Read(IgnoreFile()), "*.swp\n**/settings.local.json\n");
  ASSERT_TRUE(
      PersistRule(kBackground, tree_.env(), "localSettings", "allow", "Edit", tree_.project()));
  // The global file now makes git report the settings file as ignored, so the second write stops
  // before the append. The line scan in AppendGlobalGitignoreEntry would also find the entry.
  EXPECT_EQ(TempTree::Read(IgnoreFile()), "*.swp\n**/settings.local.json\n");
  // Project and sandbox writes never touch it.
  std::filesystem::remove(IgnoreFile());
  // With the ignore file deleted, the settings file is no longer ignored. If this write ran the
  // ignore step, the file would come back and the last check would fail.
  ASSERT_TRUE(
      PersistRule(kBackground, tree_.env(), "projectSettings", "allow", "Read", tree_.project()));
  SandboxSettings s;
  s.enabled = true;
  ASSERT_TRUE(PersistSandboxSettings(tree_.env(), tree_.project(), s));
  EXPECT_FALSE(std::filesystem::exists(IgnoreFile()));
}

TEST_F(GitIgnoreTest, FolderNameIsNotRunAsCommand) {
  // The single quote would end a single-quoted shell word, and both $(...) and backticks start a
  // command substitution. Each would create its own file if the name reached the shell unescaped.
  const std::string odd = tree_.project() + "/it's $(touch pwned) `touch pwned2`";
  std::filesystem::create_directories(odd);
  // Makes the parent folder the repository, so the odd folder lies inside its work tree and the
  // ignore step goes past its first git call.
  ASSERT_EQ(
      std::system(
          ("cd \"" + tree_.project() + "\" && git init -q \"" + tree_.project() + "\"").c_str()),
      0);
  ASSERT_TRUE(PersistRule(kBackground, tree_.env(), "localSettings", "allow", "Read", odd));
  // Also shows that git received the folder name intact. Had the first call failed on it, the step
  // would have ended without writing this file.
  EXPECT_EQ(TempTree::Read(IgnoreFile()), "**/settings.local.json\n");
  // The checks look in the folders where a substituted command could have run: the one given to
  // git, the project and the process's own.
  EXPECT_FALSE(std::filesystem::exists(odd + "/.zedod/pwned"));
  EXPECT_FALSE(std::filesystem::exists(tree_.project() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(odd + "/.zedod/pwned2"));
  // A substitution would have run in this process's working folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned2"));
}

TEST_F(GitIgnoreTest, RepositoryThatIgnoresTheFile) {
  Git("init -q");
  // A pattern with a slash in the middle is matched from the folder of its .gitignore, here the
  // project root. check-ignore then succeeds and the global file is never created.
  TempTree::Write(tree_.project() + "/.gitignore", ".zedod/settings.local.json\n");
  ASSERT_TRUE(
      PersistRule(kBackground, tree_.env(), "localSettings", "allow", "Read", tree_.project()));
  EXPECT_FALSE(std::filesystem::exists(IgnoreFile()));
}

// Git also searches parent folders for a repository, so this test relies on the temporary tree not
// lying inside one. The rule must be stored all the same.
TEST_F(GitIgnoreTest, OutsideAnyRepository) {
  ASSERT_TRUE(
      PersistRule(kBackground, tree_.env(), "localSettings", "allow", "Read", tree_.project()));
  EXPECT_FALSE(std::filesystem::exists(IgnoreFile()));
  EXPECT_TRUE(std::filesystem::exists(LocalFile(tree_)));
}

TEST(SettingsLockTest, TwoProcessesLoseNoRule) {
  TempTree t;
  // Without a shell the ignore step returns at once, so the children spend their time on the
  // settings file and start no git processes.
  t.env().shell.reset();
  constexpr int kRules = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Failed expectations in a child would not reach the parent's test result, so failures are
      // counted and passed on through the exit status. Leaving by _exit skips destructors, which
      // keeps a child from running the cleanup of the tree it shares with the others.
      int failures = 0;
      for (int i = 0; i < kRules; ++i) {
        // The process number makes the rules distinct, from "Bash(p0-0)" to "Bash(p1-14)".
        // Otherwise the duplicate check would hide lost writes.
        const std::string rule = "Bash(p" + std::to_string(p) + "-" + std::to_string(i) + ")";
        if (!PersistRule(kBackground, t.env(), "localSettings", "allow", rule, t.project())) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  MergedConfig cfg = LoadMultiSource(t.env(), t.project(), FolderTrust::kTrusted);
  // Two processes with 15 rules each give 30. If one read the file before the other's write and
  // saved after it, a rule would be missing.
  EXPECT_EQ(cfg.perm_ctx.allow_rules.at("localSettings").size(), 2u * kRules);
}

// The two threads change different sections of one file, `permissions` and the sandbox settings.
// Each write stores the whole document, so an unguarded overlap would undo the other thread's
// change.
TEST(SettingsLockTest, RuleWriterAndSandboxPanelInOneProcess) {
  TempTree t;
  constexpr int kRounds = 20;
  std::thread rules([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(PersistRule(kBackground, t.env(), "localSettings", "deny",
                              "Read(/r" + std::to_string(i) + ")", t.project()));
    }
  });
  std::thread panel([&] {
    for (int i = 0; i < kRounds; ++i) {
      SandboxSettings s;
      // Each round replaces the list instead of extending it, so only the last round's value is
      // left at the end.
      s.excluded_commands = Strings{"cmd" + std::to_string(i)};
      s.enabled = (i % 2) == 0;
      EXPECT_TRUE(PersistSandboxSettings(t.env(), t.project(), s));
    }
  });
  rules.join();
  panel.join();
  MergedConfig cfg = LoadMultiSource(t.env(), t.project(), FolderTrust::kTrusted);
  EXPECT_EQ(cfg.perm_ctx.deny_rules.at("localSettings").size(), std::size_t{kRounds});
  auto local = ReadSandboxLocal(t.env(), t.project());
  // Two levels are checked: the outer one says that the read worked, the inner one that the file
  // holds sandbox settings.
  ASSERT_TRUE(local.has_value() && local->has_value());
  // The last round has i = 19, which gives "cmd19", and since 19 is odd, enabled ends up false.
  EXPECT_EQ((*local)->excluded_commands, Strings{"cmd19"});
  EXPECT_EQ((*local)->enabled, false);
}

}  // namespace
}  // namespace zedod::config
