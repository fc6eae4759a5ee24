/*
 * Builds copies in a temporary plugins folder, damages, replaces or removes them, and checks what
 * IsWholeCopy and the directory listing then say. Put follows the installer's order: make a work
 * folder, write the files in it, swap them in. The sweep test sets unlocked leftovers beside a
 * live WorkFolder to show that the lock decides what is removed.
 */
#include "cli/pluginio/cache_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/test_tree.h"

namespace zedod::cli::pluginio {
namespace {

namespace fs = std::filesystem;
using config::testing::TempTree;

class CacheCopiesTest : public ::testing::Test {
 protected:
  std::string Plugins() const { return t_.home() + "/.zedod/plugins"; }
  std::string Parent() const { return Plugins() + "/cache/tools/fmt"; }
  // Fetches a copy with `files` into a work folder and puts it in place as
  // `version`.
  void Put(const std::string& version, const std::map<std::string, std::string>& files) {
    // work is destroyed when Put returns, taking the work folder and any older copy swapped into
    // it along.
    auto work = WorkFolder::Make(Parent(), kFetchFolderPrefix);
    ASSERT_TRUE(work) << work.error().What();
    const std::string fetched = work->path() + "/plugin";
    for (const auto& [rel, text] : files) TempTree::Write(fetched + "/" + rel, text);
    ASSERT_TRUE(PutCopyInPlace(*work, fetched, Parent(), version));
  }
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted for comparison.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempTree t_;
};

TEST_F(CacheCopiesTest, ACopyIsWholeOnlyWhileItMatchesItsRecord) {
  Put("1.0", {{"a.txt", "aaa"}, {"sub/b.txt", "b"}});
  EXPECT_TRUE(IsWholeCopy(Parent(), "1.0"));
  EXPECT_EQ(Entries(Parent()), (std::vector<std::string>{".1.0.complete", "1.0"}));

  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> tear;
  };
  // Against 3 entries and 4 bytes, the lost file leaves 2 and 3, the shortened one 3 and 2, and
  // the added empty file 4 and 4. So neither number would catch all three cases alone.
  const std::vector<Case> cases = {
      {"a file lost", [](const std::string& d) { fs::remove(d + "/sub/b.txt"); }},
      {"a file cut short", [](const std::string& d) { TempTree::Write(d + "/a.txt", "a"); }},
      {"a file added", [](const std::string& d) { TempTree::Write(d + "/c.txt", ""); }},
      {"no record",
       [](const std::string& d) { fs::remove(fs::path(d).parent_path() / ".1.0.complete"); }},
      {"a FIFO for a record",
       [](const std::string& d) {
         // Opening a FIFO for reading normally waits for a writer, so this case also shows that
         // the check returns instead of hanging.
         const std::string record = (fs::path(d).parent_path() / ".1.0.complete").string();
         fs::remove(record);
         ::mkfifo(record.c_str(), 0600);
       }},
      {"a link for the copy",
       [](const std::string& d) {
         // The tree behind the link still matches the record; the copy is refused because the name
         // itself is a link.
         fs::rename(d, d + ".real");
         fs::create_directory_symlink(d + ".real", d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, including its record, the link and the ".real" folder.
    fs::remove_all(Parent());
    Put("1.0", {{"a.txt", "aaa"}, {"sub/b.txt", "b"}});
    c.tear(Parent() + "/1.0");
    EXPECT_FALSE(IsWholeCopy(Parent(), "1.0"));
  }
  EXPECT_FALSE(IsWholeCopy(Parent(), "2.0"));
}

TEST_F(CacheCopiesTest, ANewCopyReplacesTheOldAndRemovalGoesRecordFirst) {
  Put("1.0", {{"old.txt", "o"}});
  // The same version again, so this Put finds an older copy at the target and must replace it, not
  // merge into it.
  Put("1.0", {{"new.txt", "n"}});
  EXPECT_TRUE(IsWholeCopy(Parent(), "1.0"));
  EXPECT_EQ(Entries(Parent() + "/1.0"), std::vector<std::string>{"new.txt"});
  // The work folders went with their objects.
  EXPECT_EQ(Entries(Parent()), (std::vector<std::string>{".1.0.complete", "1.0"}));

  ASSERT_TRUE(RemoveCopy(Plugins(), Parent() + "/1.0"));
  EXPECT_EQ(Entries(Parent()), std::vector<std::string>{});
  EXPECT_TRUE(RemoveCopy(Plugins(), Parent() + "/1.0"));  // nothing there

  // Only copies inside the cache.
  const std::string outside = t_.root() + "/outside";
  TempTree::Write(outside + "/keep", "k");
  // The three paths are a folder elsewhere, the cache folder itself, and one that begins with the
  // cache but leaves it through "..".
  for (const std::string& path :
       {outside, Plugins() + "/cache", Plugins() + "/cache/../installed_plugins.json"}) {
    auto refused = RemoveCopy(Plugins(), path);
    ASSERT_FALSE(refused) << path;
    EXPECT_NE(refused.error().What().find("refusing to remove"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(outside + "/keep"));
}

TEST_F(CacheCopiesTest, SweepRemovesOnlyWorkFoldersNoProcessHolds) {
  Put("1.0", {{"a.txt", "a"}});
  // Left by stopped processes: unlocked.
  TempTree::Write(Parent() + "/.fetch-dead1/plugin/x", "x");
  TempTree::Write(Parent() + "/.remove-dead2/old/y", "y");
  TempTree::Write(Plugins() + "/cache/other/p/.fetch-dead3/z", "z");
  // One a living fetch works in.
  std::optional<WorkFolder> live = WorkFolder::Make(Parent(), kFetchFolderPrefix).value();
  const std::string live_path = live->path();
  SweepStaleWorkFolders(Plugins());
  EXPECT_TRUE(fs::exists(live_path));
  EXPECT_FALSE(fs::exists(Parent() + "/.fetch-dead1"));
  EXPECT_FALSE(fs::exists(Parent() + "/.remove-dead2"));
  EXPECT_FALSE(fs::exists(Plugins() + "/cache/other/p/.fetch-dead3"));
  // The finished copy has neither work folder prefix, so the sweep passes it by.
  EXPECT_TRUE(IsWholeCopy(Parent(), "1.0"));
  live.reset();
  EXPECT_FALSE(fs::exists(live_path));
  SweepStaleWorkFolders(t_.root() + "/nowhere");  // no cache: nothing to do
}

}  // namespace
}  // namespace zedod::cli::pluginio
