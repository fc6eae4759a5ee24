/*
 * Checks plugin upkeep on real files: auto-update, delisting, cache clean-up, the flagged-plugins
 * file and the startup run. The tests build their state under one temporary tree, mostly through
 * the install, registry and marketplace calls, then break, empty or age files by hand and look at
 * what is left on disk. Time comes from a fake clock starting at T0, so ages are made by stamping
 * folders relative to T0 or by advancing the clock. The helpers and the functions under test share
 * one PluginStore, so a marketplace recorded by a helper is what later calls read.
 */
#include "cli/pluginio/maintenance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/time.h"
#include "cli/pluginio/git_fixture_test.h"
#include "cli/pluginio/install.h"
#include "cli/pluginio/registry.h"

namespace zedod::cli::pluginio {
namespace {

namespace fs = std::filesystem;
using config::testing::TempTree;
using testing::Repo;
using testing::Sh;
using testing::WriteFiles;
using namespace std::chrono_literals;

// 2026-03-01T09:30:00Z.
base::TimePoint T0() { return *base::ParseRFC3339("2026-03-01T09:30:00Z"); }

// Keeps whole seconds only, which is exact for T0 and the offsets used here. A link is stamped
// itself, not its target. A failed ASSERT leaves only this helper; the calling test goes on.
void SetMtime(const std::string& path, base::TimePoint t) {
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives 0 when the path cannot be read. A save that renames a new file into place changes the
// number, so an equal number before and after means no such replacement; a write in place would go
// unnoticed.
ino_t Inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The arguments go in unescaped, so they must hold no quotes or backslashes. Manifest("fmt",
// "1.0.0") gives {"name":"fmt","version":"1.0.0"}.
std::string Manifest(std::string_view name, std::string_view version) {
  return R"({"name":")" + std::string(name) + R"(","version":")" + std::string(version) + "\"}";
}

// Fixture whose store_ is filled in SetUp from the paths of t_. The plugins folder itself is not
// created there; it appears with the first write under it.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::IsolateGit();
    store_ = PluginStore{
        .dir = t_.home() + "/.zedod/plugins", .env = t_.env(), .work_dir = t_.project()};
  }
  // Records the local marketplace `name` listing `entries` (JSON objects).
  std::string Marketplace(const std::string& name, const std::string& entries,
                          bool auto_update = false) {
    const std::string folder = t_.root() + "/mkt-" + name;
    TempTree::Write(folder + "/.zedod-plugin/marketplace.json",
                    R"({"name":")" + name + R"(","plugins":[)" + entries + "]}");
    // Starts from what is already recorded, so a second call adds a marketplace beside the first.
    // Reusing a name replaces its entry.
    KnownMarketplacesFile known;
    if (auto loaded = LoadKnownMarketplaces(store_.dir)) known = *loaded;
    // A directory source is read where it lies, so a test can change the listing later just by
    // rewriting files in the returned folder.
    known[name] = {.source = {.source = "directory", .path = folder},
                   .install_location = folder,
                   .auto_update = auto_update};
    EXPECT_TRUE(SaveKnownMarketplaces(store_.dir, known));
    return folder;
  }
  // Empty both for an id that is not installed and for a registry that does not load; the EXPECT
  // makes the second case fail the test.
  std::vector<PluginInstallationEntry> Entries(const std::string& id) {
    auto registry = LoadInstalledPlugins(store_.dir);
    EXPECT_TRUE(registry);
    if (!registry || !registry->plugins.contains(id)) return {};
    return registry->plugins.at(id);
  }
  std::string Flagged() { return TempTree::Read(store_.dir + "/flagged-plugins.json"); }

  TempTree t_;
  PluginStore store_;
  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_{T0()};
};

TEST_F(MaintenanceTest, AutoUpdateReinstallsFromANewCommit) {
  Repo repo(t_.root(), "fmt", {{".zedod-plugin/plugin.json", Manifest("fmt", "1.0.0")}});
  Marketplace("tools", R"({"name":"fmt","source":{"source":"git","url":"file://)" + repo.Bare() +
                           R"("}})",
              true);
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "user", ""));
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "project", t_.project()));
  // The version rises only after both installs, so 1.1.0 can reach the registry only through the
  // update below.
  repo.Commit({{".zedod-plugin/plugin.json", Manifest("fmt", "1.1.0")}});

  const AutoUpdateResult result = AutoUpdateMarketplacesAndPlugins(ctx_, store_);
  for (const auto& e : result.errors) ADD_FAILURE() << e.What();
  // The id appears once although two scopes were updated.
  EXPECT_EQ(result.updated_plugins, std::vector<std::string>{"fmt@tools"});
  const auto entries = Entries("fmt@tools");
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    // The last path part is the version from the new manifest, and both scopes point at the same
    // cached copy.
    EXPECT_EQ(e.install_path, store_.dir + "/cache/tools/fmt/1.1.0") << e.scope;
    EXPECT_EQ(e.git_commit_sha, repo.Head());
  }
}

TEST_F(MaintenanceTest, AutoUpdateFailuresAreCollectedAndQuietMarketplacesReadNothing) {
  const std::string folder =
      Marketplace("tools", R"({"name":"fmt","source":"./p/fmt"})", /*auto_update=*/false);
  WriteFiles(folder + "/p/fmt", {{".zedod-plugin/plugin.json", Manifest("fmt", "1.0.0")}});
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "user", ""));
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "project", t_.project()));
  // Kept so that the valid registry can be put back after the broken one has served its purpose.
  const std::string registry = TempTree::Read(store_.dir + "/installed_plugins.json");

  // No marketplace updates itself: the registry is not even read.
  TempTree::Write(store_.dir + "/installed_plugins.json", "{broken");
  AutoUpdateResult quiet = AutoUpdateMarketplacesAndPlugins(ctx_, store_);
  EXPECT_TRUE(quiet.updated_plugins.empty());
  EXPECT_TRUE(quiet.errors.empty());

  // Both updates fail (the listed folder is gone): two errors, the id listed.
  TempTree::Write(store_.dir + "/installed_plugins.json", registry);
  ASSERT_TRUE(SetMarketplaceAutoUpdate(store_.dir, "tools", true));
  fs::remove_all(folder + "/p/fmt");
  fs::remove_all(store_.dir + "/cache");
  const AutoUpdateResult failed = AutoUpdateMarketplacesAndPlugins(ctx_, store_);
  // Failures count per installation, user and project here, while the id list holds each plugin
  // once, even when its update failed.
  EXPECT_EQ(failed.updated_plugins, std::vector<std::string>{"fmt@tools"});
  EXPECT_EQ(failed.errors.size(), 2u);

  // A registry that does not read ends the run with its error.
  TempTree::Write(store_.dir + "/installed_plugins.json", "{broken");
  const AutoUpdateResult unread = AutoUpdateMarketplacesAndPlugins(ctx_, store_);
  EXPECT_TRUE(unread.updated_plugins.empty());
  ASSERT_EQ(unread.errors.size(), 1u);
  EXPECT_NE(unread.errors[0].What().find("parse installed plugins"), std::string::npos);
}

TEST_F(MaintenanceTest, DelistedPluginIsUninstalledInEachScopeAndFlaggedOnce) {
  const std::string folder = Marketplace(
      "tools", R"({"name":"fmt","source":"./p/fmt"},{"name":"lint","source":"./p/lint"})");
  WriteFiles(folder + "/p/fmt", {{".zedod-plugin/plugin.json", Manifest("fmt", "1.0.0")}});
  WriteFiles(folder + "/p/lint", {{".zedod-plugin/plugin.json", Manifest("lint", "1.0.0")}});
  // A marketplace whose listing cannot be read protects its plugins.
  const std::string broken = Marketplace("other", R"({"name":"x","source":"./p/x"})");
  WriteFiles(broken + "/p/x", {{".zedod-plugin/plugin.json", Manifest("x", "1.0.0")}});
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "user", ""));
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "local", t_.project()));
  ASSERT_TRUE(Install(ctx_, store_, "x@other", "user", ""));
  // lint will vanish from the listing just like fmt, but its managed scope must keep it installed.
  ASSERT_TRUE(AddInstalledPlugin(store_.dir, "lint@tools",
                                 {.scope = "managed", .install_path = t_.root() + "/managed"}));
  // An id without "@" names no marketplace, so there is no listing it could be missing from.
  ASSERT_TRUE(AddInstalledPlugin(store_.dir, "solo", {.scope = "user", .install_path = "/x"}));
  TempTree::Write(t_.home() + "/.zedod/settings.json",
                  R"({"enabledPlugins":{"fmt@tools":true,"x@other":true}})");
  TempTree::Write(t_.project() + "/.zedod/settings.local.json",
                  R"({"enabledPlugins":{"fmt@tools":true}})");
  // The listings change only after the installs, which were made while both manifests still named
  // their plugins.
  TempTree::Write(folder + "/.zedod-plugin/marketplace.json", R"({"name":"tools","plugins":[]})");
  TempTree::Write(broken + "/.zedod-plugin/marketplace.json", "{");

  auto delisted = DetectDelistedPlugins(store_);
  ASSERT_TRUE(delisted) << delisted.error().What();
  // The comparison includes order: the user installation was made first and is reported first.
  const std::vector<DelistedInstallation> want = {{"fmt@tools", "user", ""},
                                                  {"fmt@tools", "local", t_.project()}};
  EXPECT_EQ(*delisted, want);

  ASSERT_TRUE(DetectAndUninstallDelistedPlugins(store_, clock_));
  EXPECT_TRUE(Entries("fmt@tools").empty());
  EXPECT_EQ(Entries("x@other").size(), 1u);
  EXPECT_EQ(Entries("lint@tools").size(), 1u);
  EXPECT_EQ(Entries("solo").size(), 1u);
  // Both installations used this copy, so it may go only once neither refers to it.
  EXPECT_FALSE(fs::exists(store_.dir + "/cache/tools/fmt/1.0.0"));
  EXPECT_EQ(TempTree::Read(t_.home() + "/.zedod/settings.json").find("fmt@tools"),
            std::string::npos);
  EXPECT_EQ(TempTree::Read(t_.project() + "/.zedod/settings.local.json").find("fmt@tools"),
            std::string::npos);
  auto flagged = LoadFlaggedPlugins(store_.dir, clock_);
  ASSERT_TRUE(flagged);
  ASSERT_EQ(flagged->size(), 1u);
  // Two removed scopes leave a single flag, stamped with the fake clock's time and with an empty
  // seen time.
  EXPECT_EQ(flagged->at("fmt@tools"), (FlaggedPlugin{"2026-03-01T09:30:00Z", ""}));

  // Registry or marketplaces that do not read skip delisting with the error.
  TempTree::Write(store_.dir + "/known_marketplaces.json", "[");
  auto skipped = DetectAndUninstallDelistedPlugins(store_, clock_);
  ASSERT_FALSE(skipped) << TempTree::Read(store_.dir + "/installed_plugins.json");
  EXPECT_NE(skipped.error().What().find("parse known marketplaces"), std::string::npos);
}

TEST_F(MaintenanceTest, OrphanedCacheVersionsGoAfterAWeek) {
  const std::string cache = store_.dir + "/cache";
  // Only m/p/ref is registered; the other version folders count as unused.
  ASSERT_TRUE(AddInstalledPlugin(store_.dir, "p@m",
                                 {.scope = "user", .install_path = cache + "/m/p/ref"}));
  for (const char* v : {"m/p/old", "m/p/young", "m/p/ref", "m2/q/old"}) {
    TempTree::Write(cache + "/" + std::string(v) + "/f", "x");
  }
  TempTree::Write(cache + "/loose", "file");
  TempTree::Write(cache + "/m/p/file", "file");
  const std::string outside = t_.root() + "/outside";
  TempTree::Write(outside + "/keep", "x");
  fs::create_directory_symlink(outside, cache + "/m/p/link");
  const auto week = std::chrono::seconds(kOrphanedVersionAge);
  // Stamped after the files are written, because creating an entry in a folder renews the folder's
  // mtime.
  SetMtime(cache + "/m/p/old", T0() - 8 * 24h);
  SetMtime(cache + "/m/p/young", T0() - 6 * 24h);
  // As old as the deleted version, so only its registry entry can explain why it stays.
  SetMtime(cache + "/m/p/ref", T0() - 8 * 24h);
  SetMtime(cache + "/m2/q/old", T0() - week);  // exactly a week: old enough
  // The link's target is old enough too. A clean-up that followed the link would take it for an
  // expired version and lose outside/keep.
  SetMtime(outside, T0() - 8 * 24h);

  ASSERT_TRUE(CleanupOrphanedVersions(store_.dir, clock_));
  EXPECT_FALSE(fs::exists(cache + "/m/p/old"));
  EXPECT_TRUE(fs::exists(cache + "/m/p/young/f"));
  EXPECT_TRUE(fs::exists(cache + "/m/p/ref/f"));
  EXPECT_TRUE(fs::exists(cache + "/m/p/file"));
  EXPECT_TRUE(fs::is_symlink(cache + "/m/p/link"));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_FALSE(fs::exists(cache + "/m2")) << "emptied plugin and marketplace folders go too";
  EXPECT_TRUE(fs::exists(cache + "/loose"));

  TempTree::Write(store_.dir + "/installed_plugins.json", "{");
  // Without a readable registry nobody can tell which versions are in use, so the call must fail.
  EXPECT_FALSE(CleanupOrphanedVersions(store_.dir, clock_));
  EXPECT_TRUE(fs::exists(cache + "/m/p/young/f"));
  fs::remove_all(cache);
  TempTree::Write(store_.dir + "/installed_plugins.json", "{}");
  EXPECT_TRUE(CleanupOrphanedVersions(store_.dir, clock_));  // no cache folder
}

TEST_F(MaintenanceTest, FlaggedEntriesSeenAreDroppedTwoDaysLater) {
  const std::string file = store_.dir + "/flagged-plugins.json";
  auto none = LoadFlaggedPlugins(store_.dir, clock_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(store_.dir)) << "loading creates nothing";

  ASSERT_TRUE(AddFlaggedPlugin(store_.dir, "a@m", clock_));
  // Puts the two flags an hour apart: a@m at 09:30, b@m at 10:30, which is also when a@m is marked
  // seen.
  clock_.Advance(1h);
  ASSERT_TRUE(AddFlaggedPlugin(store_.dir, "b@m", clock_));
  ASSERT_TRUE(MarkFlaggedPluginsSeen(store_.dir, {"a@m", "zzz"}, clock_));
  // Compares the exact text: seenAt is left out while an entry is unseen, and no newline ends the
  // file.
  EXPECT_EQ(Flagged(),
            "{\n  \"plugins\": {\n    \"a@m\": {\n      \"flaggedAt\": \"2026-03-01T09:30:00Z\",\n"
            "      \"seenAt\": \"2026-03-01T10:30:00Z\"\n    },\n    \"b@m\": {\n"
            "      \"flaggedAt\": \"2026-03-01T10:30:00Z\"\n    }\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Ids not in the file, or already seen, change nothing and write nothing.
  const ino_t before = Inode(file);
  ASSERT_TRUE(MarkFlaggedPluginsSeen(store_.dir, {"zzz", "a@m"}, clock_));
  EXPECT_EQ(Inode(file), before);

  // a@m was seen 47 hours ago, one short of two days, so loading keeps it and does not replace the
  // file.
  clock_.Advance(47h);
  auto kept = LoadFlaggedPlugins(store_.dir, clock_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ(Inode(file), before);

  clock_.Advance(2h);  // seen 49 hours ago
  auto dropped = LoadFlaggedPlugins(store_.dir, clock_);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->size(), 1u);
  // b@m was flagged 49 hours ago as well but never seen; age counts from the seen time, not the
  // flag time.
  EXPECT_TRUE(dropped->contains("b@m"));
  EXPECT_EQ(Flagged().find("a@m"), std::string::npos) << "the file was rewritten";

  // Flagging again resets an entry to unseen.
  ASSERT_TRUE(MarkFlaggedPluginsSeen(store_.dir, {"b@m"}, clock_));
  ASSERT_TRUE(AddFlaggedPlugin(store_.dir, "b@m", clock_));
  EXPECT_TRUE((*LoadFlaggedPlugins(store_.dir, clock_)).at("b@m").seen_at.empty());
}

TEST_F(MaintenanceTest, CorruptFlaggedFileReadsEmptyAndIsReplacedOnTheNextChange) {
  const std::string file = store_.dir + "/flagged-plugins.json";
  // Covers broken JSON, a wrong top-level type, an entry that is no object, raw bytes and a wrong
  // field type. The explicit length 2 is needed because a plain C string would end at the NUL.
  const std::vector<std::string> junks = {"{", "[]", R"({"plugins":{"a":1}})", std::string("\0\xff", 2),
                                 R"({"plugins":{"a":{"flaggedAt":5}}})"};
  for (const std::string& junk : junks) {
    TempTree::Write(file, junk);
    auto loaded = LoadFlaggedPlugins(store_.dir, clock_);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
    // Uses the id "a" that some of the junk contains, so a partly accepted file would show up as a
    // rewrite.
    ASSERT_TRUE(MarkFlaggedPluginsSeen(store_.dir, {"a"}, clock_));
    EXPECT_EQ(Flagged(), junk) << "left untouched";
  }
  // The file still holds the last junk, whose "a" must not be carried over: one entry remains, not
  // two.
  ASSERT_TRUE(AddFlaggedPlugin(store_.dir, "a@m", clock_));
  EXPECT_EQ(LoadFlaggedPlugins(store_.dir, clock_)->size(), 1u);
}

TEST_F(MaintenanceTest, StartupSequenceRunsAndStopCancelsABlockedGit) {
  // Finished: the cache clean-up ran on the thread.
  TempTree::Write(store_.dir + "/cache/m/p/old/f", "x");
  SetMtime(store_.dir + "/cache/m/p/old", T0() - 8 * 24h);
  {
    // The inner block destroys this run before the second one starts on the same store.
    StartupMaintenance done(store_, clock_);
    EXPECT_TRUE(done.WaitDone(60s));
    EXPECT_FALSE(fs::exists(store_.dir + "/cache/m"));
  }

  // A marketplace whose pull never ends: the ssh command sleeps.
  const std::string clone = store_.dir + "/marketplaces/slow";
  fs::create_directories(clone);
  // The clone has no commits, but its upstream is configured, so a pull has a remote to contact
  // and starts the ssh command set below.
  Sh("git init -q -b main " + clone + " && git -C " + clone +
     " remote add origin ssh://stall.invalid/r.git && git -C " + clone +
     " config branch.main.remote origin && git -C " + clone +
     " config branch.main.merge refs/heads/main");
  KnownMarketplacesFile known;
  known["slow"] = {.source = {.source = "git", .url = "ssh://stall.invalid/r.git"},
                   .install_location = clone,
                   .auto_update = true};
  ASSERT_TRUE(SaveKnownMarketplaces(store_.dir, known));
  const std::string marker = t_.root() + "/ssh-started";
  const std::string ssh = t_.root() + "/fake-ssh";
  // The marker shows that git has reached ssh. With exec the shell becomes the sleep, so there is
  // no separate child to outlive it.
  TempTree::Write(ssh, "#!/bin/sh\necho $$ > " + marker + "\nexec sleep 30\n");
  fs::permissions(ssh, fs::perms::owner_all);
  ::setenv("GIT_SSH_COMMAND", ssh.c_str(), 1);
  // The variable must be set before this starts, since git inherits it. It is unset only after the
  // wait, and before the ASSERT, so a failure does not leave it set.
  StartupMaintenance blocked(store_, clock_);
  // Polls for up to 3000 × 10 ms, about 30 seconds; running out is reported by the ASSERT below.
  for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  ::unsetenv("GIT_SSH_COMMAND");
  ASSERT_TRUE(fs::exists(marker));
  blocked.Stop();
  // A zero wait leaves no time to finish, so the run must already be over when Stop returns.
  EXPECT_TRUE(blocked.WaitDone(0ms));
}

}  // namespace
}  // namespace zedod::cli::pluginio
