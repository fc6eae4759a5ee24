#include "sandbox/tree_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
  const std::string_view name = std::string_view(p).substr(p.rfind('/') + 1);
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

TEST(TreeIndex, NoLengthOrDepthOfAPathLeavesAMatchOut) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"a path of 5,000 characters", std::vector<std::string>(25, std::string(199, 'p'))},
      {"4,100 folders deep", std::vector<std::string>(4100, "d")},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    Touch(dir / ".env");
    const std::string deep = testing::MakeChain(dir.path(), c.chain);
    ASSERT_GT(deep.size(), 5000u) << c.name;
    TreeIndex index;
    auto found = index.Refresh({dir.path()}, "env", IsEnvName);
    ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().What();
    std::vector<std::string> paths;
    for (const IndexedMatch& m : *found) paths.push_back(m.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{dir / ".env", deep})) << c.name;
    // Unchanged, the next refresh answers the same.
    auto again = index.Refresh({dir.path()}, "env", IsEnvName);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(again->size(), 2u) << c.name;
    testing::RemoveChain(dir.path(), c.chain.front());
  }
}

// Gives up the rights to read and enter any folder whatever its mode, so
// that even root meets a folder it cannot list.
bool DropFolderRights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a child process (its status: 0 when every check held), so
// that what it changes of the process (rights, mounts) ends with it.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(TreeIndex, AFolderThatCannotBeListedIsAnsweredWhole) {
  struct Case {
    const char* name;
    mode_t mode;
  };
  // Neither listed nor read; read but not entered (its entries cannot be
  // looked at); listed but entered by no one.
  const std::vector<Case> cases = {{"mode 311", 0311}, {"mode 644", 0644}, {"mode 000", 0000}};
  for (const Case& c : cases) {
    ScratchDir dir;
    fs::create_directories(dir / "conf/inner");
    Touch(dir / "conf/.env");
    Touch(dir / "conf/inner/.env");
    Touch(dir / "plain.txt");
    TreeIndex index;
    ASSERT_TRUE(index.Refresh({dir.path()}, "env", IsEnvName).has_value());
    ASSERT_EQ(::chmod((dir / "conf").c_str(), c.mode), 0);
    struct stat conf{};
    ASSERT_EQ(::stat((dir / "conf").c_str(), &conf), 0);
    const int rc = InChild([&] {
      if (::geteuid() == 0 && !DropFolderRights()) return 2;
      // The index made before, and one afresh.
      TreeIndex fresh;
      for (TreeIndex* walk : {&index, &fresh}) {
        auto found = walk->Refresh({dir.path()}, "env", IsEnvName);
        if (!found || found->size() != 1) return 3;
        const IndexedMatch& m = found->front();
        if (m.path != dir / "conf" || !m.whole || m.type != S_IFDIR || m.entry_ino != conf.st_ino)
          return 4;
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.name;
    // Given back its rights, it is listed again.
    ASSERT_EQ(::chmod((dir / "conf").c_str(), 0755), 0);
    auto listed = index.Refresh({dir.path()}, "env", IsEnvName);
    ASSERT_TRUE(listed.has_value()) << c.name;
    EXPECT_EQ(Paths(*listed, dir.path()),
              (std::vector<std::string>{"conf/.env", "conf/inner/.env"}))
        << c.name;
  }
}

// A bind of the tree (or of the root) into itself: the walk neither runs
// round the loop nor takes the second sight of each folder for a move.
TEST(TreeIndex, AMountShowingAFolderAboveItIsAnsweredWholeNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount";
  struct Case {
    const char* name;
    const char* source;  // "" for the tree's root
    const char* point;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the tree into itself", "", "sub/loop", {".env", "sub/loop"}},
      {"the root into the tree", "/", "loop", {".env", "loop"}},
      {"a sibling (no loop)", "a", "b", {".env", "a/.env", "b/.env"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string from = c.source;
    fs::create_directories(dir / c.point);
    Touch(dir / ".env");
    if (from == "a") {
      fs::create_directories(dir / "a");
      Touch(dir / "a/.env");
    }
    const std::string source = from.empty() ? dir.path() : from == "/" ? from : dir / from;
    const int rc = InChild([&] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(source.c_str(), (dir / c.point).c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return 2;
      }
      TreeIndex index;
      for (int i = 0; i < 2; ++i) {
        auto found = index.Refresh({dir.path()}, "env", IsEnvName);
        if (!found) return 3;
        if (Paths(*found, dir.path()) != c.want) return 4;
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.name;
  }
}

}  // namespace
}  // namespace zedod::sandbox
