// The trust store and the run's trust decision, on real files and a real git
// repository.
#include "cli/localenv/folder_trust.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "cli/localenv/test_util.h"
#include "testkit/together.h"

namespace zedod::cli::localenv {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

TEST(FolderTrustTest, RecordsRoundTripPrivately) {
  TempDir home;
  EXPECT_FALSE(IsFolderTrusted(home.path(), "/work/a"));
  ASSERT_TRUE(TrustFolder(home.path(), "/work/a/", 1700000000000));
  ASSERT_TRUE(TrustFolder(home.path(), "/work/b", 1700000000001));
  ASSERT_TRUE(TrustFolder(home.path(), "/work/a", 1800000000000));  // no duplicate
  EXPECT_TRUE(IsFolderTrusted(home.path(), "/work/a"));
  EXPECT_TRUE(IsFolderTrusted(home.path(), "/work/b/"));
  EXPECT_FALSE(IsFolderTrusted(home.path(), "/work"));
  EXPECT_FALSE(IsFolderTrusted(home.path(), "/work/a/sub"));
  EXPECT_FALSE(IsFolderTrusted(home.path(), "relative"));
  EXPECT_EQ(LoadTrustedFolders(home.path()), (std::vector<std::string>{"/work/a", "/work/b"}));
  const std::string store = TrustStorePath(home.path());
  EXPECT_EQ(ModeOf(store), 0600u);
  EXPECT_EQ(ModeOf(home / ".zedod"), 0700u);
  EXPECT_EQ(Slurp(store),
            "{\n  \"folders\": {\n    \"/work/a\": {\n      \"trusted_at\": 1700000000000\n    "
            "},\n    \"/work/b\": {\n      \"trusted_at\": 1700000000001\n    }\n  }\n}\n");
  EXPECT_FALSE(TrustFolder(home.path(), "relative/x", 1));
  EXPECT_FALSE(TrustFolder("", "/x", 1));
}

// Eight threads trusting folders at once: every folder stays trusted.
TEST(FolderTrustTest, EightThreadsTrustingAtOnceLoseNothing) {
  TempDir home;
  constexpr int kThreads = 8, kEach = 6;
  testkit::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      auto st = TrustFolder(home.path(), "/work/" + std::to_string(t * 100 + i), 1);
      EXPECT_TRUE(st) << st.error().What();
    }
  });
  EXPECT_EQ(LoadTrustedFolders(home.path()).size(), std::size_t{kThreads * kEach});
}

TEST(FolderTrustTest, UnbelievableStoresTrustNothing) {
  TempDir home;
  ASSERT_TRUE(TrustFolder(home.path(), "/work/a", 1));
  const std::string store = TrustStorePath(home.path());
  ::chmod(store.c_str(), 0666);  // anyone could have added the record
  EXPECT_FALSE(IsFolderTrusted(home.path(), "/work/a"));
  ::chmod(store.c_str(), 0600);
  EXPECT_TRUE(IsFolderTrusted(home.path(), "/work/a"));
  for (const std::string& text : std::vector<std::string>{
           "", "not json", "[]", "{\"folders\": []}", "{\"folders\": {\"\": 1}}",
           std::string("{\"folders\": {\"/work/a\0\": {}}}", 29), "{\"folders\": {\"rel\": {}}}",
           std::string(20000, '[')}) {
    Spit(store, text);
    ::chmod(store.c_str(), 0600);
    EXPECT_FALSE(IsFolderTrusted(home.path(), "/work/a")) << text.substr(0, 40);
    EXPECT_FALSE(IsFolderTrusted(home.path(), "rel"));
  }
  // A link in place of the store is not followed.
  TempDir elsewhere;
  ASSERT_TRUE(TrustFolder(elsewhere.path(), "/work/a", 1));
  ::unlink(store.c_str());
  ASSERT_EQ(::symlink(TrustStorePath(elsewhere.path()).c_str(), store.c_str()), 0);
  EXPECT_FALSE(IsFolderTrusted(home.path(), "/work/a"));
}

// A store that is there but cannot be read or believed is never rewritten:
// recording a folder fails naming the file, and the file keeps its bytes.
TEST(FolderTrustTest, RecordingRefusesAStoreItCouldNotRead) {
  TempDir home;
  ASSERT_TRUE(TrustFolder(home.path(), "/work/a", 1));
  const std::string store = TrustStorePath(home.path());
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"trailing comma", "{\"folders\": {\"/a\": {}, \"/b\": {},}}", 0600, "parse " + store},
      {"not an object", "[\"/a\"]", 0600, "not a JSON object"},
      {"folders a list", "{\"folders\": [\"/a\"]}", 0600, "\"folders\" is not an object"},
      {"deep", std::string(20000, '['), 0600, "parse " + store},
      {"invalid UTF-8 and NUL", std::string("{\"folders\": {\"/\xff\0", 17), 0600, store},
      {"writable by others", "{\"folders\": {\"/a\": {}}}", 0666, "not private to this user"},
  };
  for (const Case& c : cases) {
    Spit(store, c.text);
    ::chmod(store.c_str(), c.mode);
    auto st = TrustFolder(home.path(), "/work/new", 2);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().What().find(c.problem), std::string::npos)
        << c.name << ": " << st.error().What();
    EXPECT_EQ(Slurp(store), c.text) << c.name;
  }

  // What is not a regular file is refused without blocking or reading.
  ::unlink(store.c_str());
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  auto fifo = TrustFolder(home.path(), "/work/new", 2);
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().What().find(store + ": not a regular file"), std::string::npos);
  EXPECT_FALSE(IsFolderTrusted(home.path(), "/work/new"));
  struct stat st {};
  ASSERT_EQ(::lstat(store.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // An empty store holds no records and may be written.
  ::unlink(store.c_str());
  Spit(store, "");
  ::chmod(store.c_str(), 0600);
  ASSERT_TRUE(TrustFolder(home.path(), "/work/new", 2));
  EXPECT_TRUE(IsFolderTrusted(home.path(), "/work/new"));
}

// The key is the canonical git root: trusting the repository trusts its
// subfolders; the environment switch trusts whatever folder.
TEST(FolderTrustTest, DecisionUsesTheGitRootAndTheEnvironment) {
  TempDir home;
  TempDir repo;
  ASSERT_EQ(std::system(("git init -q " + repo.path()).c_str()), 0);
  std::filesystem::create_directories(repo / "sub/deeper");
  ::unsetenv("ZEDOD_TRUST_WORKSPACE");
  EXPECT_EQ(TrustKeyFor(repo / "sub/deeper"), repo.path());
  EXPECT_FALSE(WorkspaceTrusted(home.path(), repo / "sub"));
  ASSERT_TRUE(TrustFolder(home.path(), repo.path(), 1));
  EXPECT_TRUE(WorkspaceTrusted(home.path(), repo / "sub/deeper"));
  FolderTrustGate gate(home.path());
  EXPECT_TRUE(gate.Trusted(repo.path()));
  TempDir other;
  EXPECT_FALSE(gate.Trusted(other.path()));
  for (const char* value : {"0", "true", "", " 1"}) {
    ::setenv("ZEDOD_TRUST_WORKSPACE", value, 1);
    EXPECT_FALSE(WorkspaceTrusted(home.path(), other.path())) << value;
  }
  ::setenv("ZEDOD_TRUST_WORKSPACE", "1", 1);
  EXPECT_TRUE(WorkspaceTrusted(home.path(), other.path()));
  ::unsetenv("ZEDOD_TRUST_WORKSPACE");
}

}  // namespace
}  // namespace zedod::cli::localenv
