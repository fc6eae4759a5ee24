#include "sandbox/name_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(NameGuard, ProtectedNames) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/p/.bashrc", true},
      {"/p/a/b/.zprofile", true},
      {"/p/sub/.gitmodules", true},
      {"/p/sub/.ripgreprc", true},
      {"/p/sub/.mcp.json", true},
      {"/p/sub/.zedod", true},
      {"/p/sub/.zedod/settings.json", true},
      {"/p/sub/.ziruva", true},
      {"/p/sub/.vscode", true},
      {"/p/sub/.idea", true},
      {"/p/sub/.agents", true},  // on the way to .agents/skills
      {"/p/sub/.agents/skills", true},
      {"/p/.agents/other", false},
      {"/p/skills", false},
      {"/p/x.bashrc", false},
      {"/p/.bashrc.bak", false},
      {"/p/.mcp.jsonx", false},
      {"/p/.git", false},  // git's own folders are guarded by mounts
      {"/p/.git/hooks", false},
      {"/p/.git/config", false},
      {"/p/.env", false},
      {"/.bashrc", true},
      {".bashrc", false},  // no folder: not a path below a root
  };
  for (const Case& c : cases) EXPECT_EQ(IsProtectedName(c.path), c.want) << c.path;
}

TEST(NameGuard, OutermostFolders) {
  ScratchDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "ab");
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "a", dir / "link");
  EXPECT_EQ(OutermostFolders({dir / "a/b", dir / "ab", dir / "a", dir / "file", dir / "link",
                              dir / "missing", "relative", "", dir / "a"}),
            (std::vector<std::string>{dir / "a", dir / "ab"}));
}

// Files and folders made under protected names after the snapshot are
// removed, at any depth and however they were made (link, hard link,
// rename); what was there before and ordinary files stay.
TEST(NameGuard, RemovesWhatAppearedAndKeepsTheRest) {
  ScratchDir dir;
  const std::string root = dir / "p";
  const std::string outside = dir / "outside";
  fs::create_directories(root + "/sub/deep");
  fs::create_directories(root + "/sub/.agents/other");
  fs::create_directories(outside + "/.zedod");
  std::ofstream(outside + "/.zedod/settings.json") << "theirs";
  std::ofstream(root + "/sub/.vscode") << "was here";
  fs::create_directories(root + "/keep/.zedod");
  std::ofstream(root + "/sub/.bashrc") << "was here";
  TreeIndex index;
  auto before = SnapshotProtectedNames(index, {root});
  ASSERT_TRUE(before) << before.error().What();
  EXPECT_EQ(before->entries.size(), 4u);  // .agents, .vscode, .bashrc, .zedod

  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << text;
  };
  write("sub/.zedod/settings.json", "{}");
  write("sub/deep/.zedod/settings.local.json", "{}");
  write("sub/.mcp.json", "{}");
  write("sub/.agents/skills/x/SKILL.md", "x");
  write("sub/deep/.gitmodules", "x");
  write("sub/ordinary.txt", "keep");
  // In a protected folder that was there (read-only inside): written from
  // outside, by zedod itself.
  write("keep/.zedod/settings.local.json", "{}");
  write("sub/deep/.zedodx", "keep");
  write("staging/settings.json", "{}");
  fs::rename(root + "/staging", root + "/sub/deep/.ziruva");
  fs::create_symlink(outside + "/.zedod", root + "/.zedod");
  fs::create_hard_link(root + "/sub/ordinary.txt", root + "/.profile");
  // A deep chain below a protected folder.
  std::string chain = root + "/.idea";
  for (int i = 0; i < 300; ++i) chain += "/d";
  fs::create_directories(chain);
  std::ofstream(chain + "/f") << "x";
  // Replaced under the same name: another entry.
  std::ofstream(root + "/sub/.bashrc.new") << "evil";
  fs::rename(root + "/sub/.bashrc.new", root + "/sub/.bashrc");

  const base::Status st = UndoProtectedNames(index, *before);
  ASSERT_FALSE(st);
  const std::string text = st.error().What();
  EXPECT_EQ(text.find("could not"), std::string::npos) << text;
  for (const char* gone :
       {"sub/.zedod", "sub/deep/.zedod", "sub/.mcp.json", "sub/.agents/skills",
        "sub/deep/.gitmodules", "sub/deep/.ziruva", ".zedod", ".profile", ".idea", "sub/.bashrc"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + gone))) << gone;
    EXPECT_NE(text.find(root + "/" + gone), std::string::npos) << gone << ": " << text;
  }
  for (const char* kept : {"sub/ordinary.txt", "sub/deep/.zedodx", "sub/.vscode",
                           "sub/.agents/other", "keep/.zedod/settings.local.json"}) {
    EXPECT_TRUE(fs::exists(root + "/" + kept)) << kept;
  }
  // The link's target is left alone.
  EXPECT_TRUE(fs::exists(outside + "/.zedod/settings.json"));
  // Nothing more to undo.
  auto again = SnapshotProtectedNames(index, {root});
  ASSERT_TRUE(again);
  EXPECT_TRUE(UndoProtectedNames(index, *again));
}

// The removal follows no link put on its way after the entry was found:
// the entry's folder must still be the one it was found in.
TEST(NameGuard, RemovalStopsAtAFolderSwappedForALink) {
  ScratchDir dir;
  const std::string root = dir / "p";
  const std::string victim = dir / "victim";
  fs::create_directories(root + "/sub");
  fs::create_directories(victim + "/.vscode");
  std::ofstream(victim + "/.vscode/keep") << "mine";
  TreeIndex index;
  auto before = SnapshotProtectedNames(index, {root});
  ASSERT_TRUE(before);
  fs::create_directories(root + "/sub/.vscode");
  auto after = SnapshotProtectedNames(index, {root});
  ASSERT_TRUE(after);
  const auto appeared = AppearedEntries(*before, *after);
  ASSERT_EQ(appeared.size(), 1u);
  fs::rename(root + "/sub", root + "/sub-moved");
  fs::create_directory_symlink(victim, root + "/sub");
  EXPECT_FALSE(RemoveFoundEntry(appeared[0]));
  EXPECT_TRUE(fs::exists(victim + "/.vscode/keep"));
  // Swapped for another folder of the same name: refused as well.
  fs::remove(root + "/sub");
  fs::create_directories(root + "/sub/.vscode");
  EXPECT_FALSE(RemoveFoundEntry(appeared[0]));
  EXPECT_TRUE(fs::exists(root + "/sub/.vscode"));
}

// A folder the command made unreadable inside a protected one is still
// removed; one outside any is named, not removed.
TEST(NameGuard, UnreadableFolders) {
  ScratchDir dir;
  const std::string root = dir / "p";
  fs::create_directories(root);
  TreeIndex index;
  auto before = SnapshotProtectedNames(index, {root});
  ASSERT_TRUE(before);
  fs::create_directories(root + "/.vscode/locked/inner");
  std::ofstream(root + "/.vscode/locked/inner/f") << "x";
  ::chmod((root + "/.vscode/locked/inner").c_str(), 0);
  ::chmod((root + "/.vscode/locked").c_str(), 0);
  fs::create_directories(root + "/shut");
  ::chmod((root + "/shut").c_str(), 0);
  const base::Status st = UndoProtectedNames(index, *before);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(root + "/.vscode")) << st.error().What();
  if (::geteuid() != 0) {  // root lists any folder
    EXPECT_NE(st.error().What().find("cannot be looked into: " + root + "/shut"), std::string::npos)
        << st.error().What();
  }
  EXPECT_TRUE(fs::exists(root + "/shut"));
  ::chmod((root + "/shut").c_str(), 0700);
}

}  // namespace
}  // namespace zedod::sandbox
