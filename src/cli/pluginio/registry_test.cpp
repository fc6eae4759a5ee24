/*
 * Checks the plugin registry's load, save, add, remove, resolve and marketplace calls by comparing
 * returned values, error texts and the exact bytes left on disk. The fixture tests work in one
 * process, under a home that belongs to the running test. The lock tests need separate processes,
 * so SpawnHelper starts this same binary again, filtered down to the disabled RegistryHelper test,
 * and hands over the folder, tag and count through the environment. The parent reaps each child
 * with WaitHelper before making its final checks on the registry they shared.
 */
#include "cli/pluginio/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/time.h"
#include "config/test_tree.h"
#include "testkit/together.h"

// POSIX leaves this for the program to declare; SpawnHelper copies it so that the child keeps the
// parent's variables.
extern char** environ;

namespace zedod::cli::pluginio {
namespace {

using config::testing::TempTree;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so tree_ is not shared between tests. The
// helpers only compose paths and create nothing, which lets a test check whether a registry call
// made the folder.
class RegistryTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tree_.home() + "/.zedod/plugins"; }
  std::string Installed() const { return Dir() + "/installed_plugins.json"; }
  std::string Known() const { return Dir() + "/known_marketplaces.json"; }
  TempTree tree_;
};

// Keeps the permission bits alone, so results compare directly with values such as 0644. A failed
// stat is recorded but does not stop the test; the zeroed struct then yields mode 0.
mode_t RegistryModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(RegistryTest, MissingFileLoadsEmptyAndWritesNothing) {
  auto file = LoadInstalledPlugins(Dir());
  ASSERT_TRUE(file) << file.error().What();
  // With no file to read, the version has to come from a default.
  EXPECT_EQ(file->version, 2);
  EXPECT_TRUE(file->plugins.empty());
  // Loading must stay a pure read: even the folder is still absent afterwards.
  EXPECT_FALSE(fs::exists(Dir()));
  auto known = LoadKnownMarketplaces(Dir());
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty());
}

// Each case is written to the same path and loaded. Null is taken as empty at several levels, a
// version of 0 reads as 2, the case of keys is ignored and unknown keys are passed over. Wrong
// types, a trailing NUL and 100000 open brackets must come back as parse errors, the last without
// running out of stack.
TEST_F(RegistryTest, LoadsLenientFormsAndRefusesBrokenOnes) {
  struct Case {
    std::string text;
    int64_t version;  // -1: a parse error is expected
    // Counts the keys under plugins, not the installations: {"a@m":null} lists none and still
    // gives 1.
    size_t ids;
  } cases[] = {
      {R"({"plugins":null})", 2, 0},
      {"null", 2, 0},
      {R"({"version":0,"plugins":{"a@m":null}})", 2, 1},
      {R"({"VERSION":7,"Plugins":{"a@m":[{"scope":"user","installPath":"/x"}]}})", 7, 1},
      {R"({"plugins":{"a@m":[{"scope":"user","unknown":[1,{}]}]},"extra":true})", 2, 1},
      {"{oops", -1, 0},
      {R"({"plugins":[1]})", -1, 0},
      {R"({"plugins":{"a@m":{"scope":"user"}}})", -1, 0},
      {R"({"plugins":{"a@m":[{"scope":7}]}})", -1, 0},
      {R"({"version":"2"})", -1, 0},
      {std::string("{\"plugins\":{}}\0", 15), -1, 0},
      {std::string(100000, '['), -1, 0},
  };
  for (const auto& c : cases) {
    TempTree::Write(Installed(), c.text);
    auto file = LoadInstalledPlugins(Dir());
    if (c.version < 0) {
      // Cut to 60 characters so that the bracket case does not flood the failure message.
      ASSERT_FALSE(file) << c.text.substr(0, 60);
      EXPECT_TRUE(file.error().What().starts_with("parse installed plugins: "))
          << file.error().What();
      EXPECT_EQ(TempTree::Read(Installed()), c.text);
      // A change cannot go past it either, and leaves it as it was.
      PluginInstallationEntry e{.scope = "user", .install_path = "/c"};
      EXPECT_FALSE(AddInstalledPlugin(Dir(), "a@m", e));
      EXPECT_EQ(TempTree::Read(Installed()), c.text);
      continue;
    }
    ASSERT_TRUE(file) << c.text << ": " << file.error().What();
    EXPECT_EQ(file->version, c.version) << c.text;
    EXPECT_EQ(file->plugins.size(), c.ids) << c.text;
  }
  // A folder under the file's name exists but cannot be read as a file, so the error is a read
  // error and not a parse error. Unlike cleared permission bits, this also works when the tests
  // run as root.
  fs::remove(Installed());
  fs::create_directory(Installed());
  auto file = LoadInstalledPlugins(Dir());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().What().starts_with("read installed plugins: ")) << file.error().What();
}

TEST_F(RegistryTest, WritesTheGoldenFormAndReadsItBack) {
  InstalledPluginsFile file;
  file.plugins["zeta@tools"] = {{.scope = "user",
                                 .install_path = "/c/tools/zeta/1.0.0",
                                 .version = "1.0.0",
                                 .installed_at = "2026-01-02T03:04:05Z",
                                 .last_updated = "2026-01-03T00:00:00Z",
                                 .git_commit_sha = "abc123"}};
  file.plugins["alpha@tools"] = {
      {.scope = "project", .project_path = "/p/a&b<c>", .install_path = "/c/tools/alpha/latest"}};
  ASSERT_TRUE(SaveInstalledPlugins(Dir(), file));
  EXPECT_EQ(TempTree::Read(Installed()),
            "{\n"
            "  \"version\": 2,\n"
            "  \"plugins\": {\n"
            "    \"alpha@tools\": [\n"
            "      {\n"
            "        \"scope\": \"project\",\n"
            "        \"projectPath\": \"/p/a\\u0026b\\u003cc\\u003e\",\n"
            "        \"installPath\": \"/c/tools/alpha/latest\"\n"
            "      }\n"
            "    ],\n"
            "    \"zeta@tools\": [\n"
            "      {\n"
            "        \"scope\": \"user\",\n"
            "        \"installPath\": \"/c/tools/zeta/1.0.0\",\n"
            "        \"version\": \"1.0.0\",\n"
            "        \"installedAt\": \"2026-01-02T03:04:05Z\",\n"
            "        \"lastUpdated\": \"2026-01-03T00:00:00Z\",\n"
            "        \"gitCommitSha\": \"abc123\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(RegistryModeOf(Installed()), 0644u);
  EXPECT_EQ(RegistryModeOf(Dir()), 0755u);
  auto back = LoadInstalledPlugins(Dir());
  ASSERT_TRUE(back);
  // Comparing the whole map also covers the omitted fields, which must load as the empty strings
  // they were saved from.
  EXPECT_EQ(back->plugins, file.plugins);
  EXPECT_EQ(back->plugins["alpha@tools"][0].project_path, "/p/a&b<c>");
}

TEST_F(RegistryTest, AddReplacesTheSameScopeAndAppendsOthers) {
  // A project installation without its path is refused before anything is written, so the file
  // does not exist afterwards.
  PluginInstallationEntry bad{.scope = "project", .install_path = "/c"};
  auto st = AddInstalledPlugin(Dir(), "fmt@tools", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "AddInstalledPlugin: scope \"project\" requires a non-empty projectPath");
  EXPECT_FALSE(fs::exists(Installed()));

  ASSERT_TRUE(AddInstalledPlugin(Dir(), "fmt@tools",
                                 {.scope = "user",
                                  .install_path = "/c/old",
                                  .installed_at = "2020-01-01T00:00:00Z",
                                  .last_updated = "2020-02-02T00:00:00Z",
                                  .git_commit_sha = "old"}));
  // Replaces the user entry as a whole instead of merging into it: the old commit and update time
  // are gone, and installed_at, not given here, is stamped with the current time.
  ASSERT_TRUE(AddInstalledPlugin(Dir(), "fmt@tools", {.scope = "user", .install_path = "/c/new"}));
  ASSERT_TRUE(AddInstalledPlugin(
      Dir(), "fmt@tools", {.scope = "project", .project_path = "/a", .install_path = "/c/a"}));
  auto file = LoadInstalledPlugins(Dir());
  ASSERT_TRUE(file);
  // The replaced user entry keeps index 0 and the project entry follows at index 1.
  const auto& entries = file->plugins["fmt@tools"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].install_path, "/c/new");
  EXPECT_TRUE(entries[0].last_updated.empty());
  EXPECT_TRUE(entries[0].git_commit_sha.empty());
  auto stamped = base::ParseRFC3339(entries[0].installed_at);
  ASSERT_TRUE(stamped) << entries[0].installed_at;
  // An hour of tolerance allows for a slow run, while the replaced 2020 stamp would still fail.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *stamped), std::chrono::hours(1));
  EXPECT_EQ(entries[1].project_path, "/a");
}

TEST_F(RegistryTest, IdsThatAreNotPlainFolderNamesAreRefused) {
  // Covers both sides of the "@" as well as bare ids. The last one is built with an explicit
  // length of 5, because the NUL inside it would otherwise end the literal after "a".
  const std::string ids[] = {"..",   "a/b",   "",   ".",      "..@m",
                             "x@..", "x@a/b", "x@", "a\\b@m", std::string("a\0b@m", 5)};
  for (const std::string& id : ids) {
    auto st = AddInstalledPlugin(Dir(), id, {.scope = "user", .install_path = "/c"});
    ASSERT_FALSE(st) << id;
    EXPECT_NE(st.error().What().find("not a plain folder name"), std::string::npos)
        << st.error().What();
  }
  // Refusal comes before any file work, so not even the folder is made.
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(RegistryTest, RemoveReportsWhatItDropped) {
  ASSERT_TRUE(AddInstalledPlugin(Dir(), "a@m", {.scope = "user", .install_path = "/c"}));
  ASSERT_TRUE(AddInstalledPlugin(Dir(), "a@m",
                                 {.scope = "local", .project_path = "/p", .install_path = "/c"}));
  const std::string before = TempTree::Read(Installed());
  struct Case {
    // Three near misses: an unknown id, the right scope with another project, and the right
    // project with another scope. Each succeeds with removed false and leaves the bytes alone.
    std::string id, scope, project;
  } misses[] = {{"b@m", "user", ""}, {"a@m", "local", "/q"}, {"a@m", "project", "/p"}};
  for (const auto& c : misses) {
    auto r = RemoveInstalledPluginScope(Dir(), c.id, c.scope, c.project);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->removed);
    EXPECT_FALSE(r->last);
    EXPECT_EQ(TempTree::Read(Installed()), before);
  }
  auto r = RemoveInstalledPluginScope(Dir(), "a@m", "user", "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed);
  // The local installation of a@m remains, so this was not the last one. Removing that one next
  // sets last and drops the id's key too, leaving an empty plugins object instead of "a@m": [].
  EXPECT_FALSE(r->last);
  r = RemoveInstalledPluginScope(Dir(), "a@m", "local", "/p");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed);
  EXPECT_TRUE(r->last);
  EXPECT_EQ(TempTree::Read(Installed()), "{\n  \"version\": 2,\n  \"plugins\": {}\n}");

  // No registry at all: nothing is made.
  TempTree other;
  r = RemoveInstalledPluginScope(other.home() + "/plugins", "a@m", "user", "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->removed);
  EXPECT_FALSE(fs::exists(other.home() + "/plugins"));
}

// Only a bare name with installations under exactly one marketplace is expanded, as fmt becomes
// fmt@tools. Names that match nothing come back unchanged instead of failing; two candidates, as
// for lint, are an error that lists both.
TEST(ResolveInstalledIdTest, ABareNameStandsForTheOneIdInstalledUnderIt) {
  InstalledPluginsFile file;
  const PluginInstallationEntry entry{.scope = "user", .install_path = "/p"};
  for (const char* id : {"fmt@tools", "lint@a", "lint@b", "legacy", "legacy@tools", "x@y@z"}) {
    file.plugins[id] = {entry};
  }
  file.plugins["gone@tools"] = {};  // an id without installations names nothing
  struct Case {
    std::string name;
    std::string want;  // "" when it fails
    std::string error = {};
  } cases[] = {
      {"fmt", "fmt@tools"},
      {"fmt@tools", "fmt@tools"},
      {"fmt@other", "fmt@other"},  // a marketplace named is taken as given
      {"legacy", "legacy"},        // an id recorded bare is itself
      {"gone", "gone"},
      {"absent", "absent"},
      {"", ""},
      {"Fmt", "Fmt"},  // names are matched exactly
      {std::string("fmt\0@tools", 10), std::string("fmt\0@tools", 10)},
      {"lint", "",
       "plugin \"lint\" is installed from several marketplaces: lint@a, lint@b; name one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveInstalledId(file, c.name);
    // The error text chooses the branch, not want: the empty name succeeds with an empty answer,
    // so an empty want does not prove a failure.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST_F(RegistryTest, KnownMarketplacesRoundTripAndAutoUpdate) {
  // The tools entry uses the short form, where source is plain text; it loads as a github source
  // with that text as repo and is saved back in the object form.
  TempTree::Write(Known(), R"({"tools":{"source":"acme/tools","installLocation":"/m/tools"},)"
                           R"("local":{"source":{"source":"directory","path":"/src/l&m"},)"
                           R"("installLocation":"/src/l&m","lastUpdated":"2026-01-01T00:00:00Z",)"
                           R"("autoUpdate":true,"extra":1}})");
  auto known = LoadKnownMarketplaces(Dir());
  ASSERT_TRUE(known) << known.error().What();
  EXPECT_EQ((*known)["tools"].source.source, "github");
  EXPECT_EQ((*known)["tools"].source.repo, "acme/tools");

  ASSERT_TRUE(SetMarketplaceAutoUpdate(Dir(), "tools", true));
  // Switching off removes the autoUpdate key instead of writing false. The unknown "extra" key of
  // this entry is lost in the rewrite too, as the expected text shows.
  ASSERT_TRUE(SetMarketplaceAutoUpdate(Dir(), "local", false));
  EXPECT_EQ(TempTree::Read(Known()),
            "{\n"
            "  \"local\": {\n"
            "    \"source\": {\n"
            "      \"source\": \"directory\",\n"
            "      \"path\": \"/src/l\\u0026m\"\n"
            "    },\n"
            "    \"installLocation\": \"/src/l\\u0026m\",\n"
            "    \"lastUpdated\": \"2026-01-01T00:00:00Z\"\n"
            "  },\n"
            "  \"tools\": {\n"
            "    \"source\": {\n"
            "      \"source\": \"github\",\n"
            "      \"repo\": \"acme/tools\"\n"
            "    },\n"
            "    \"installLocation\": \"/m/tools\",\n"
            "    \"autoUpdate\": true\n"
            "  }\n"
            "}");
  const std::string before = TempTree::Read(Known());
  // Switching an unlisted marketplace is an error and must not add an entry for it.
  auto st = SetMarketplaceAutoUpdate(Dir(), "x", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "marketplace \"x\" not found");
  EXPECT_EQ(TempTree::Read(Known()), before);

  for (std::string broken : {"[1]", "{\"a\":{\"source\":[1]}}", "{\"a\":", "{\"a\":1}"}) {
    TempTree::Write(Known(), broken);
    auto r = LoadKnownMarketplaces(Dir());
    ASSERT_FALSE(r) << broken;
    EXPECT_TRUE(r.error().What().starts_with("parse known marketplaces: ")) << r.error().What();
  }
  // A bare null loads without error, unlike the array and number forms above.
  TempTree::Write(Known(), "null");
  ASSERT_TRUE(LoadKnownMarketplaces(Dir()));
}

// Eight threads each add marketplaces and switch their auto-update at once:
// every one of them is listed, with its switch, afterwards.
TEST_F(RegistryTest, EightThreadsEditingMarketplacesLoseNothing) {
  // Gives 8 * 6 = 48 distinct names, m0-0 to m7-5. Were load, change and save not one serialised
  // step, a thread saving an older copy would drop entries added by others and the count would
  // fall short.
  constexpr int kThreads = 8, kEach = 6;
  testkit::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = fmt::format("m{}-{}", t, i);
      auto added = EditKnownMarketplaces(Dir(), [&](KnownMarketplacesFile& known) {
        known[name] = KnownMarketplace{.source = {.source = "directory", .path = "/" + name},
                                       .install_location = "/" + name};
        return base::Result<bool>(true);
      });
      EXPECT_TRUE(added) << added.error().What();
      auto switched = SetMarketplaceAutoUpdate(Dir(), name, true);
      EXPECT_TRUE(switched) << switched.error().What();
    }
  });
  auto known = LoadKnownMarketplaces(Dir());
  ASSERT_TRUE(known) << known.error().What();
  ASSERT_EQ(known->size(), std::size_t{kThreads * kEach});
  for (const auto& [name, m] : *known) EXPECT_TRUE(m.auto_update) << name;
}

// Child side of the tests below, run in a re-executed test binary.
TEST(RegistryHelper, DISABLED_AddMany) {
  // These variables are set by SpawnHelper. Without them the test fails at once, which is why its
  // name carries the prefix that keeps it out of ordinary runs.
  const char* dir = std::getenv("ZEDOD_REGISTRY_DIR");
  const char* tag = std::getenv("ZEDOD_REGISTRY_TAG");
  const char* count = std::getenv("ZEDOD_REGISTRY_COUNT");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(tag, nullptr);
  const int n = count != nullptr ? std::atoi(count) : -1;  // -1: until killed
  for (int i = 0; n < 0 || i < n; ++i) {
    // The tag keeps the ids of two helpers apart: pa-0@m and pb-0@m never replace each other.
    auto st = AddInstalledPlugin(dir, fmt::format("p{}-{}@m", tag, i),
                                 {.scope = "user", .install_path = "/c"});
    // A failed add ends the helper with a non-zero exit code, which is how the parent learns of
    // it.
    ASSERT_TRUE(st) << st.error().What();
  }
}

// Starts this binary again as a separate process that runs only the helper test, and returns its
// pid, which the caller must pass to WaitHelper. A negative count is not passed on, which makes
// the helper add entries until it is killed.
pid_t SpawnHelper(const std::string& dir, const std::string& tag, int count) {
  // The link names the running executable whatever the working directory or argv[0]; it exists on
  // Linux.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("ZEDOD_REGISTRY_DIR=" + dir);
  env_text.push_back("ZEDOD_REGISTRY_TAG=" + tag);
  if (count >= 0) env_text.push_back("ZEDOD_REGISTRY_COUNT=" + std::to_string(count));
  // Pointers are taken only once env_text is complete, since a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = self, a1 = "--gtest_filter=RegistryHelper.DISABLED_AddMany",
              a2 = "--gtest_also_run_disabled_tests";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the child's standard output, so that its test report does not mix with the parent's;
  // standard error stays connected.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A private folder on tmpfs where there is one: these tests are about the
// lock, and the flushes of every save would make them slow on a disk.
class QuickDir {
 public:
  // mkdtemp replaces the X characters inside tmpl itself, so path_ is copied from it only
  // afterwards.
  QuickDir() {
    std::string tmpl = (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0)
                           ? "/dev/shm/pluginio-XXXXXX"
                           : (fs::path(::testing::TempDir()) / "pluginio-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  // Uses the error_code form because an exception must not leave a destructor.
  ~QuickDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // This subfolder is not created here, so the first add has to make it, and two helpers may race
  // to do so.
  std::string plugins() const { return path_ + "/plugins"; }

 private:
  std::string path_;
};

// Returns the raw wait status, so callers can tell a normal exit from death by a signal.
int WaitHelper(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(RegistryLockTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kEach = 100;
  QuickDir quick;
  const std::string dir = quick.plugins();
  const pid_t a = SpawnHelper(dir, "a", kEach);
  const pid_t b = SpawnHelper(dir, "b", kEach);
  // Both helpers must be reaped before the count below means anything. A non-zero exit also
  // reveals an add that failed in a child.
  for (const pid_t pid : {a, b}) {
    const int status = WaitHelper(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto file = LoadInstalledPlugins(dir);
  ASSERT_TRUE(file) << file.error().What();
  // 2 * 100 ids; a lower count means one process saved over the other's work.
  EXPECT_EQ(file->plugins.size(), 2u * kEach);
}

TEST(RegistryLockTest, AKilledWriterLeavesAReadableRegistry) {
  QuickDir quick;
  const std::string dir = quick.plugins();
  const pid_t pid = SpawnHelper(dir, "k", -1);
  // Wait (bounded) until the writer has saved a few times, then kill it
  // wherever it is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto file = LoadInstalledPlugins(dir);
    // These loads run while the helper is saving, so each one also checks that a reader never
    // meets a half-written file.
    ASSERT_TRUE(file) << file.error().What();
    seen = file->plugins.size();
    if (seen >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  const int status = WaitHelper(pid);
  // Shows that the signal ended the helper; had an add failed, it would have exited by itself.
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  // Checked only after the kill and the wait, so that running into the deadline leaves no child
  // behind.
  ASSERT_GE(seen, 20u);
  auto file = LoadInstalledPlugins(dir);
  ASSERT_TRUE(file) << file.error().What();
  // Not an exact count, because the helper may have saved more entries between the last load and
  // the kill.
  EXPECT_GE(file->plugins.size(), seen);
  // The next writer goes on from there.
  ASSERT_TRUE(AddInstalledPlugin(dir, "after@m", {.scope = "user", .install_path = "/c"}));
  // Exactly one more entry also shows that the dead writer's lock does not hold up the next one.
  EXPECT_EQ(LoadInstalledPlugins(dir)->plugins.size(), file->plugins.size() + 1);
}

}  // namespace
}  // namespace zedod::cli::pluginio
