#include "sandbox/tree_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

bool IsEnvName(const std::string& p) {
  const std::string name = fs::path(p).filename().string();
  return name == ".env" || name.starts_with(".env.");
}

std::vector<std::string> Paths(const std::vector<IndexedMatch>& found, const std::string& root) {
  std::vector<std::string> out;
  for (const IndexedMatch& m : found) out.push_back(m.path.substr(root.size() + 1));
  std::sort(out.begin(), out.end());
  return out;
}

void Touch(const std::string& path) { std::ofstream(path) << "SECRET"; }

TEST(TreeIndex, SecondRefreshSeesWhatChangedSinceTheFirst) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, {"a/.env", "deep/x/y/.env.local"}},
      {"a new file in a known folder",
       [](const std::string& r) { Touch(r + "/b/.env"); },
       {"a/.env", "b/.env", "deep/x/y/.env.local"}},
      {"a new folder holding one",
       [](const std::string& r) {
         fs::create_directories(r + "/new/z");
         Touch(r + "/new/z/.env");
       },
       {"a/.env", "deep/x/y/.env.local", "new/z/.env"}},
      {"a folder moved under another",
       [](const std::string& r) { fs::rename(r + "/a", r + "/b/a"); },
       {"b/a/.env", "deep/x/y/.env.local"}},
      {"a folder replaced by a file",
       [](const std::string& r) {
         fs::remove_all(r + "/deep");
         Touch(r + "/deep");
       },
       {"a/.env"}},
      {"a removed file",
       [](const std::string& r) { fs::remove(r + "/a/.env"); },
       {"deep/x/y/.env.local"}},
      {"a file renamed over one",
       [](const std::string& r) { fs::rename(r + "/a/plain", r + "/a/.env"); },
       {"a/.env", "deep/x/y/.env.local"}},
      // Every name stays; what the names below hold is swapped.
      {"two folders swapped",
       [](const std::string& r) {
         ASSERT_EQ(::renameat2(AT_FDCWD, (r + "/deep").c_str(), AT_FDCWD, (r + "/b").c_str(),
                               RENAME_EXCHANGE),
                   0);
       },
       {"a/.env", "b/x/y/.env.local"}},
      // The folders holding them keep their names, subfolders and number of
      // entries; only the swapped folders' own watches tell.
      {"two folders swapped between parents",
       [](const std::string& r) {
         ASSERT_EQ(::renameat2(AT_FDCWD, (r + "/deep/x/y").c_str(), AT_FDCWD,
                               (r + "/b/x/y").c_str(), RENAME_EXCHANGE),
                   0);
       },
       {"a/.env", "b/x/y/.env.local"}},
      {"a file made and removed again",
       [](const std::string& r) {
         Touch(r + "/a/.env.tmp");
         fs::remove(r + "/a/.env.tmp");
         Touch(r + "/scratch");
         fs::remove(r + "/scratch");
       },
       {"a/.env", "deep/x/y/.env.local"}},
      {"a file replaced by another of its name",
       [](const std::string& r) {
         Touch(r + "/a/.env.new");
         fs::rename(r + "/a/.env.new", r + "/a/.env");
       },
       {"a/.env", "deep/x/y/.env.local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string root = dir.path();
    fs::create_directories(root + "/a");
    fs::create_directories(root + "/b/x/y");
    fs::create_directories(root + "/deep/x/y");
    Touch(root + "/a/.env");
    Touch(root + "/a/plain");
    Touch(root + "/deep/x/y/.env.local");
    TreeIndex index;
    auto first = index.Refresh({root}, "env", IsEnvName);
    ASSERT_TRUE(first.has_value()) << first.error().What();
    c.change(root);
    auto second = index.Refresh({root}, "env", IsEnvName);
    ASSERT_TRUE(second.has_value()) << second.error().What();
    EXPECT_EQ(Paths(*second, root), c.want);
    // Each match carries the identity of the folder it is in.
    for (const IndexedMatch& m : *second) {
      struct stat st{};
      ASSERT_EQ(::stat(fs::path(m.path).parent_path().c_str(), &st), 0);
      EXPECT_EQ(m.parent_dev, st.st_dev) << m.path;
      EXPECT_EQ(m.parent_ino, st.st_ino) << m.path;
      // And its own, as it is now.
      ASSERT_EQ(::lstat(m.path.c_str(), &st), 0);
      EXPECT_EQ(m.entry_dev, st.st_dev) << m.path;
      EXPECT_EQ(m.entry_ino, st.st_ino) << m.path;
      EXPECT_EQ(m.type, st.st_mode & S_IFMT) << m.path;
    }
  }
}

// Folders are watched: with no change, a refresh looks at no folder; after
// one, only at the folder that changed, however deep.
TEST(TreeIndex, ARefreshLooksAgainOnlyAtWhatChanged) {
  ScratchDir dir;
  const std::string root = dir.path();
  for (int i = 0; i < 50; ++i) fs::create_directories(root + "/p" + std::to_string(i) + "/x/y");
  Touch(root + "/p7/x/y/.env");
  TreeIndex index;
  auto first = index.Refresh({root}, "env", IsEnvName);
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_EQ(Paths(*first, root), std::vector<std::string>{"p7/x/y/.env"});
  auto second = index.Refresh({root}, "env", IsEnvName);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(index.LastUnchanged());
  EXPECT_EQ(index.LastListed(), 0u);
  EXPECT_EQ(*second, *first);

  Touch(root + "/p31/x/y/.env.local");
  auto third = index.Refresh({root}, "env", IsEnvName);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(index.LastUnchanged());
  // The changed folder, and the root (looked at by name in each pass, and
  // listed again while its own change is too recent for its stamps to
  // prove anything), in each of the two passes the change calls for.
  EXPECT_LE(index.LastListed(), 4u);
  EXPECT_EQ(Paths(*third, root), (std::vector<std::string>{"p31/x/y/.env.local", "p7/x/y/.env"}));
}

// A root that changed a moment ago (placeholders made and removed in the
// working folder) has stamps too recent to prove anything; its watch does:
// a refresh after a change in it lists it once, and a file made in it
// right after is still seen by the next.
TEST(TreeIndex, ARecentlyChangedRootIsListedOncePerChange) {
  ScratchDir dir;
  const std::string root = dir.path();
  fs::create_directories(root + "/a");
  TreeIndex index;
  ASSERT_TRUE(index.Refresh({root}, "env", IsEnvName).has_value());
  Touch(root + "/placeholder");
  fs::remove(root + "/placeholder");
  Touch(root + "/.env");
  auto second = index.Refresh({root}, "env", IsEnvName);
  ASSERT_TRUE(second.has_value()) << second.error().What();
  EXPECT_EQ(Paths(*second, root), std::vector<std::string>{".env"});
  EXPECT_EQ(index.LastListed(), 1u);
  Touch(root + "/.env.local");
  auto third = index.Refresh({root}, "env", IsEnvName);
  ASSERT_TRUE(third.has_value()) << third.error().What();
  EXPECT_EQ(Paths(*third, root), (std::vector<std::string>{".env", ".env.local"}));
  EXPECT_EQ(index.LastListed(), 1u);
}

TEST(TreeIndex, ATreeOverTheLimitIsAnErrorNotAPartialAnswer) {
  ScratchDir dir;
  for (int i = 0; i < 30; ++i) Touch(dir / ("f" + std::to_string(i)));
  Touch(dir / ".env");
  TreeIndex index(20);
  auto found = index.Refresh({dir.path()}, "env", IsEnvName);
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().What().find("more than 20 files and folders below"), std::string::npos)
      << found.error().What();
  // Under the limit it answers.
  TreeIndex roomy(100);
  auto all = roomy.Refresh({dir.path()}, "env", IsEnvName);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Paths(*all, dir.path()), std::vector<std::string>{".env"});
}

TEST(TreeIndex, OtherRulesOrRootsStartAfresh) {
  ScratchDir dir;
  fs::create_directories(dir / "r1/sub");
  fs::create_directories(dir / "r2");
  Touch(dir / "r1/sub/.env");
  Touch(dir / "r1/sub/key.pem");
  Touch(dir / "r2/.env");
  TreeIndex index;
  ASSERT_TRUE(index.Refresh({dir / "r1"}, "env", IsEnvName).has_value());
  const auto pem = [](const std::string& p) { return p.ends_with(".pem"); };
  auto other_rules = index.Refresh({dir / "r1"}, "pem", pem);
  ASSERT_TRUE(other_rules.has_value());
  EXPECT_EQ(Paths(*other_rules, dir / "r1"), std::vector<std::string>{"sub/key.pem"});
  auto more_roots = index.Refresh({dir / "r1", dir / "r2"}, "env", IsEnvName);
  ASSERT_TRUE(more_roots.has_value());
  EXPECT_EQ(more_roots->size(), 2u);
}

TEST(TreeIndex, GitObjectsAreNotEntered) {
  ScratchDir dir;
  fs::create_directories(dir / ".git/objects/ab");
  fs::create_directories(dir / ".git/refs");
  Touch(dir / ".git/objects/ab/.env");
  Touch(dir / ".git/refs/.env");
  TreeIndex index;
  auto found = index.Refresh({dir.path()}, "env", IsEnvName);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Paths(*found, dir.path()), std::vector<std::string>{".git/refs/.env"});
}

// A folder renamed away and back again while refreshes run: its parent's
// listing may show the new name of a folder that is back under the old one
// by the time it is opened. No refresh may answer without the `.env` in it.
TEST(TreeIndex, AFolderRenamedAwayAndBackIsNeverLostFromAnAnswer) {
  ScratchDir dir;
  const std::string root = dir.path();
  // Folders listed before the moving one, whichever name it has, widen the
  // moment between its parent's listing and its opening.
  const std::string kept = root + "/a", moving = root + "/y", away = root + "/z";
  for (const char* f : {"/a", "/b", "/c", "/d", "/y"}) fs::create_directories(root + f);
  Touch(kept + "/.env");
  Touch(moving + "/.env");
  // Stopped and joined however the test ends.
  std::jthread renamer([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      ::rename(moving.c_str(), away.c_str());
      ::usleep(100);
      ::rename(away.c_str(), moving.c_str());
      ::usleep(100);
    }
  });
  TreeIndex index;
  int answers = 0;
  for (int i = 0; i < 6000; ++i) {
    auto found = index.Refresh({root}, "env", IsEnvName);
    if (!found) continue;  // kept changing: the command is refused, nothing missed
    ++answers;
    ASSERT_EQ(found->size(), 2u) << "refresh " << i << ": "
                                 << ::testing::PrintToString(Paths(*found, root));
  }
  EXPECT_GT(answers, 0);
}

}  // namespace
}  // namespace zedod::sandbox
