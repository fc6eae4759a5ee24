/*
 * Runs ToolResultStore against real temporary folders and reads the files back to check content,
 * modes and error texts. Each test builds its own folder and store, so no remembered session
 * carries over between tests.
 */
#include "cli/localenv/tool_result_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;

TEST(ToolResultStoreTest, PersistsOnceAndKeepsTheFirstContent) {
  TempDir dir;
  ToolResultStore store(dir / "tool-results");
  auto path = store.Persist("s1", "toolu_01", "first");
  ASSERT_TRUE(path) << path.error().What();
  EXPECT_EQ(*path, dir / "tool-results/s1/toolu_01.txt");
  EXPECT_EQ(Slurp(*path), "first");
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(ModeOf(dir / "tool-results"), 0700u);
  EXPECT_EQ(ModeOf(dir / "tool-results/s1"), 0700u);

  EXPECT_EQ(store.Persist("s1", "toolu_01", "second").value(), *path);
  EXPECT_EQ(Slurp(*path), "first");

  // Empty content is a result like any other: the call succeeds and leaves a file of no bytes.
  auto empty = store.Persist("s1", "toolu_02", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Slurp(*empty), "");
}

TEST(ToolResultStoreTest, RefusesIdsThatAreNotPlainNames) {
  TempDir dir;
  ToolResultStore store(dir / "tool-results");
  struct Case {
    std::string session, tool_use, want;
  };
  // The NUL case gives its length, 3, because a string built from the bare literal would end after
  // "a".
  const Case cases[] = {
      {"", "t", "tool result store: empty sessionID"},
      {"s", "", "tool result store: empty toolUseID"},
      {"s", "../../../escape", R"(tool result store: invalid toolUseID "../../../escape")"},
      {"s", "a/b", R"(tool result store: invalid toolUseID "a/b")"},
      {"s", "..", R"(tool result store: invalid toolUseID "..")"},
      {"s", ".", R"(tool result store: invalid toolUseID ".")"},
      {"s", std::string("a\0b", 3), R"(tool result store: invalid toolUseID "a\x00b")"},
      {"../s", "t", R"(tool result store: invalid sessionID "../s")"},
  };
  for (const auto& c : cases) {
    auto path = store.Persist(c.session, c.tool_use, "data");
    ASSERT_FALSE(path) << c.want;
    EXPECT_EQ(path.error().What(), c.want);
  }
  // Ids are refused before any folder is made, so even the base folder is absent after all the
  // cases.
  EXPECT_FALSE(std::filesystem::exists(dir / "tool-results"));
}

TEST(ToolResultStoreTest, MakesTheSessionFolderOncePerProcess) {
  TempDir dir;
  ToolResultStore store(dir / "tool-results");
  ASSERT_TRUE(store.Persist("s1", "a", "x"));
  // With the folder gone, the store still remembers "s1", skips MkdirAll and fails at opening the
  // file.
  std::filesystem::remove_all(dir / "tool-results/s1");
  auto path = store.Persist("s1", "b", "y");
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().What(), ::testing::StartsWith("create tool-result file: open "));

  // A store of its own makes the folder again.
  ToolResultStore fresh(dir / "tool-results");
  EXPECT_TRUE(fresh.Persist("s1", "b", "y"));
}

TEST(ToolResultStoreTest, ConcurrentSavesOfOneIdKeepOneWholeContent) {
  TempDir dir;
  ToolResultStore store(dir / "tool-results");
  std::vector<std::string> contents;
  // Eight contents of 100000 equal letters, 'a' to 'h': a file mixed from two writers would match
  // none of them.
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(100000, static_cast<char>('a' + i)));
  std::vector<std::string> paths(contents.size());
  {
    // The threads join at the end of this block, so every path is set and every write finished
    // before the checks.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < contents.size(); ++i) {
      // Each thread fills its own element of the presized vector, so no lock is needed; `i` is
      // copied because the loop goes on changing it.
      threads.emplace_back([&, i] { paths[i] = store.Persist("s", "same", contents[i]).value(); });
    }
  }
  for (const auto& p : paths) EXPECT_EQ(p, paths[0]);
  const std::string kept = Slurp(paths[0]);
  EXPECT_NE(std::find(contents.begin(), contents.end(), kept), contents.end());
}

TEST(ToolResultStoreTest, CreateFailureIsWrapped) {
  TempDir dir;
  // A plain file where the folder belongs makes mkdir fail for any user, root included.
  testing::Spit(dir / "tool-results", "a file in the way");
  ToolResultStore store(dir / "tool-results");
  auto path = store.Persist("s", "t", "x");
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().What(), ::testing::StartsWith("create tool-results dir: mkdir "));
}

}  // namespace
}  // namespace zedod::cli::localenv
