/*
 * Runs adding, updating and removing plugin marketplaces against real files, real git repositories
 * and local HTTP servers, all inside a temporary tree. A typed text is first classified into a
 * source, the source is added to a store, and the tests then compare the registry on disk with the
 * folders under marketplaces. Checking both sides after failures as well shows that a refused or
 * broken source leaves neither an entry nor a stray folder. The fixture owns the tree and the
 * store, and its helpers read the disk afresh on each call. A test that changes a store setting,
 * such as the GitHub host, has to do so before the call that uses it.
 */
#include "cli/pluginio/marketplaces.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "cli/pluginio/git_fixture_test.h"
#include "cli/pluginio/marketplace_fetch.h"
#include "cli/pluginio/registry.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::pluginio {
namespace {

namespace fs = std::filesystem;
using config::testing::TempTree;
using testing::Repo;

// The name is pasted in without JSON escaping, so callers must pass one free of quotes and
// backslashes. The plugins list is empty because these tests depend on the name alone.
std::string MarketplaceJson(std::string_view name) {
  return R"({"name":")" + std::string(name) + R"(","plugins":[]})";
}
constexpr std::string_view kManifestPath = ".zedod-plugin/marketplace.json";

class MarketplacesTest : public ::testing::Test {
 protected:
  // Git is isolated before a test body can create a repository or clone one. The store is built
  // from the same tree as the helpers, so a path such as "~/mkt" resolves under t_.home() and not
  // under the home of whoever runs the tests.
  void SetUp() override {
    testing::IsolateGit();
    store_ = PluginStore{
        .dir = t_.home() + "/.zedod/plugins", .env = t_.env(), .work_dir = t_.project()};
  }
  plugin::MarketplaceSource Git(const std::string& url) { return {.source = "git", .url = url}; }
  // Reads the registry again on each call and returns it by value. Known()["x"] for an absent name
  // therefore gives an empty entry in a temporary map and changes nothing on disk. A failed load
  // is recorded as a test failure and yields an empty map, so the test can carry on.
  KnownMarketplacesFile Known() {
    auto known = LoadKnownMarketplaces(store_.dir);
    EXPECT_TRUE(known);
    return known ? *known : KnownMarketplacesFile{};
  }
  // The entries of <plugins>/marketplaces.
  std::vector<std::string> Clones() {
    std::vector<std::string> out;
    // With an error_code a missing marketplaces folder gives an empty list instead of an
    // exception, so this can be called before anything was added.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_.dir + "/marketplaces", ec)) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets the result be compared with a fixed vector.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempTree t_;
  PluginStore store_;
  base::Context ctx_ = base::Context::Background();
};

TEST(ParseMarketplaceInputTest, ClassifiesWhatTheUserTyped) {
  struct Case {
    std::string_view in, type, value;
  };
  const Case cases[] = {
      {"owner/repo", "github", "owner/repo"},
      {"  owner/repo\n", "github", "owner/repo"},
      {"https://h/o/r.git", "git", "https://h/o/r.git"},
      {"http://h/r", "git", "http://h/r"},
      {"git@h:o/r.git", "git", "git@h:o/r.git"},
      {"./mkt", "directory", "./mkt"},
      {"/abs/mkt", "directory", "/abs/mkt"},
      {"~/mkt", "directory", "~/mkt"},
      {"a/b/c", "git", "a/b/c"},
      {"a b/c", "git", "a b/c"},
      {"word", "git", "word"},
      // The file of a marketplace, not a repository.
      {"https://example.com/marketplace.json", "url", "https://example.com/marketplace.json"},
      {"HTTP://h/m/Market.JSON?v=2#top", "url", "HTTP://h/m/Market.JSON?v=2#top"},
      {"https://h/x.json.git", "git", "https://h/x.json.git"},
      {"https://h.json", "git", "https://h.json"},
      {"https://h/?f=x.json", "git", "https://h/?f=x.json"},
      {"git@h:o/m.json", "git", "git@h:o/m.json"},
  };
  for (const auto& c : cases) {
    const auto s = ParseMarketplaceInput(c.in);
    EXPECT_EQ(s.source, c.type) << c.in;
    // The text lands in a different field for each type: repo for github, path for directory, and
    // url for both git and url.
    EXPECT_EQ(s.source == "github"      ? s.repo
              : s.source == "directory" ? s.path
                                        : s.url,
              c.value)
        << c.in;
  }
}

TEST_F(MarketplacesTest, LocalFolderIsRecordedWhereItIsAndNeverRemoved) {
  const std::string folder = t_.home() + "/mkt";
  TempTree::Write(folder + "/" + std::string(kManifestPath), MarketplaceJson("tools"));
  // The source is typed with "~" so that the two expectations on the entry differ:
  // install_location holds the expanded folder, while source.path keeps what was typed.
  auto name = AddMarketplace(ctx_, store_, ParseMarketplaceInput("~/mkt"));
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(*name, "tools");
  EXPECT_EQ(Known()["tools"].install_location, folder);
  EXPECT_EQ(Known()["tools"].source.path, "~/mkt");

  // Updating runs no git and keeps the stamp.
  const std::string stamp = Known()["tools"].last_updated;
  ASSERT_TRUE(UpdateMarketplace(ctx_, store_, "tools"));
  EXPECT_EQ(Known()["tools"].last_updated, stamp);

  // The folder belongs to the user and lies outside the store, so removal may drop the registry
  // entry only. The manifest is read back afterwards to show that its text survived.
  ASSERT_TRUE(RemoveMarketplace(store_, "tools", true));
  EXPECT_TRUE(Known().empty());
  EXPECT_EQ(TempTree::Read(folder + "/" + std::string(kManifestPath)), MarketplaceJson("tools"));
}

TEST_F(MarketplacesTest, BadManifestsAndNamesLeaveEverythingAsItWas) {
  struct Case {
    std::string manifest, want;
  };
  // A missing name reads as the empty name. The names ".." and "a/b" would lead out of, or deeper
  // into, the marketplaces folder if they were used as a folder name. The last case is cut-off
  // JSON, which has to fail at parsing, before a name is looked at.
  const Case cases[] = {
      {R"({"plugins":[]})", "marketplace name \"\""},
      {MarketplaceJson(".."), "marketplace name \"..\""},
      {MarketplaceJson("a/b"), "marketplace name \"a/b\""},
      {MarketplaceJson("ziruva-code-plugins"),
       "marketplace name \"ziruva-code-plugins\" impersonates an official source"},
      {"{", "load marketplace manifest: parse marketplace manifest "},
  };
  // This folder is there to be found again at the end: a list of exactly "keep" shows that the
  // failures neither deleted a neighbour nor left a folder of their own.
  fs::create_directories(store_.dir + "/marketplaces/keep");
  for (const auto& c : cases) {
    const std::string folder = t_.root() + "/bad";
    TempTree::Write(folder + "/" + std::string(kManifestPath), c.manifest);
    // The same folder is reused with a new manifest in each round. It must still exist after the
    // refusal, because cleaning up after a failed add must not touch a local source.
    auto got = AddMarketplace(ctx_, store_, {.source = "directory", .path = folder});
    ASSERT_FALSE(got) << c.manifest;
    EXPECT_NE(got.error().What().find(c.want), std::string::npos) << got.error().What();
    EXPECT_TRUE(fs::exists(folder + "/" + std::string(kManifestPath)));
  }
  auto unknown = AddMarketplace(ctx_, store_, {.source = "npm", .url = "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "unsupported marketplace source type: npm");
  // The policy allows corp/m alone, so o/r is refused. The whole message is compared, which would
  // not match if a clone had been tried and its error reported.
  MarketplacePolicy policy{.allowed = {{.source = "github", .repo = "corp/m"}}};
  auto blocked = AddMarketplace(ctx_, store_, {.source = "github", .repo = "o/r"}, &policy);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().What(), "marketplace source blocked by policy");
  EXPECT_TRUE(Known().empty());
  EXPECT_EQ(Clones(), std::vector<std::string>{"keep"});
}

TEST_F(MarketplacesTest, GitMarketplaceIsClonedUpdatedAndItsNameKept) {
  Repo repo(t_.root(), "tools", {{std::string(kManifestPath), MarketplaceJson("tools")}});
  auto name = AddMarketplace(ctx_, store_, Git(repo.Bare()));
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(Clones(), std::vector<std::string>{"tools"});
  EXPECT_EQ(Known()["tools"].install_location, store_.dir + "/marketplaces/tools");
  // Auto-update is switched on only so that the next add has something to lose: the flag reading
  // false afterwards shows that the entry was written anew and not merged with the old one.
  ASSERT_TRUE(SetMarketplaceAutoUpdate(store_.dir, "tools", true));

  // The same source again replaces the clone and the entry.
  ASSERT_TRUE(AddMarketplace(ctx_, store_, Git(repo.Bare())));
  EXPECT_FALSE(Known()["tools"].auto_update);

  // Another repository naming itself "tools" cannot take the name over.
  Repo rival(t_.root(), "rival", {{std::string(kManifestPath), MarketplaceJson("tools")}});
  // The rival's name is in its manifest, which can be read only once the repository has been
  // fetched. The refusal therefore comes after a clone, and the checks below make sure that this
  // clone is gone and the first entry still points to its own repository.
  auto taken = AddMarketplace(ctx_, store_, Git(rival.Bare()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().What(),
            "marketplace \"tools\" is already added from another source; remove it first");
  EXPECT_EQ(Known()["tools"].source.url, repo.Bare());
  EXPECT_EQ(Clones(), std::vector<std::string>{"tools"});

  // The file exists only in the new commit, so finding it in the clone shows that the update
  // really brought in the repository's latest state.
  repo.Commit({{"new.txt", "n"}});
  ASSERT_TRUE(UpdateMarketplace(ctx_, store_, "tools"));
  EXPECT_TRUE(fs::exists(store_.dir + "/marketplaces/tools/new.txt"));

  // No repository exists at this path, so git itself fails. The existing clone must be the only
  // folder left.
  auto failed = AddMarketplace(ctx_, store_, Git(t_.root() + "/none.git"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().What().starts_with("clone marketplace: git clone "))
      << failed.error().What();
  EXPECT_EQ(Clones(), std::vector<std::string>{"tools"});
  auto missing = UpdateMarketplace(ctx_, store_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "marketplace \"nope\" not found");
}

TEST_F(MarketplacesTest, GitHubMarketplaceFallsBackFromSSHToHTTPS) {
  const std::string served = t_.root() + "/served";
  // The server's folder mirrors owner/repo, so "acme/tools" finds its repository below acme.
  fs::create_directories(served + "/acme");
  Repo repo(served + "/acme", "tools", {{std::string(kManifestPath), MarketplaceJson("tools")}});
  testing::GitHttpServer server(served);
  store_.git.github_host = server.Host();  // SSH to loopback port 22 is refused at once
  auto name = AddMarketplace(ctx_, store_, ParseMarketplaceInput("acme/tools"));
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(Known()["tools"].source.repo, "acme/tools");
  EXPECT_TRUE(fs::exists(store_.dir + "/marketplaces/tools/" + std::string(kManifestPath)));
  EXPECT_EQ(Clones(), std::vector<std::string>{"tools"});
  // A request count above zero shows that the clone came through this server, and so through the
  // fallback.
  EXPECT_GT(server.Requests(), 0u);
}

// The variable that lets marketplace fetches reach 127.0.0.1, for one test.
class LoopbackFetches {
 public:
  // The last argument replaces a value that is already set. The environment is shared by the whole
  // process, so the setting reaches past the test unless it is taken back.
  LoopbackFetches() { ::setenv("ZEDOD_TEST_PLUGIN_FETCH_LOOPBACK", "1", 1); }
  // Runs on early returns from a failed ASSERT too, so later tests start with loopback refused
  // again.
  ~LoopbackFetches() { ::unsetenv("ZEDOD_TEST_PLUGIN_FETCH_LOOPBACK"); }
};

TEST_F(MarketplacesTest, MarketplaceFileIsFetchedByItsURLAndFetchedAgainOnUpdate) {
  fakegateway::FakeGateway web;
  std::string served = MarketplaceJson("webtools");
  std::mutex mu;
  // The handler captures served and the mutex by reference and looks at the text when a request
  // arrives. Assigning to served is thus enough to change what the next fetch gets, and both sides
  // take the lock around it.
  web.SetHandler([&](const fakegateway::RecordedRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/m/marketplace.json") return fakegateway::Response::Json(served);
    if (r.path == "/moved.json") {
      return fakegateway::Response::Json("", 302).Header("Location", "/m/marketplace.json");
    }
    if (r.path == "/big.json") {
      // One byte over the limit, the smallest body that has to be refused.
      return fakegateway::Response::Json(std::string(kMarketplaceFileLimit + 1, ' '));
    }
    return fakegateway::Response::Error(404, "no");
  });
  const std::string url = web.BaseUrl() + "/m/marketplace.json";

  // Loopback is refused unless the test variable allows it.
  auto refused = AddMarketplace(ctx_, store_, ParseMarketplaceInput(url));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().What().find("fetch marketplace: "), std::string::npos)
      << refused.error().What();
  EXPECT_NE(refused.error().What().find("loopback"), std::string::npos) << refused.error().What();
  // An empty request list shows that the address was refused before anything was sent, not after a
  // reply.
  EXPECT_TRUE(web.Requests().empty());

  // Must come after the refusal above and stays in force until the test ends, covering the fetches
  // that follow.
  LoopbackFetches allow;
  auto name = AddMarketplace(ctx_, store_, ParseMarketplaceInput(url));
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(*name, "webtools");
  // A copy is kept because Known() returns a temporary, and the install location is needed again
  // after each update.
  const KnownMarketplace added = Known()["webtools"];
  EXPECT_EQ(added.source.source, "url");
  EXPECT_EQ(added.source.url, url);
  EXPECT_EQ(added.install_location, store_.dir + "/marketplaces/webtools");
  EXPECT_EQ(TempTree::Read(added.install_location + "/" + std::string(kManifestPath)), served);
  EXPECT_EQ(Clones(), std::vector<std::string>{"webtools"});

  // An update takes the new file; one that does not read keeps the old.
  {
    // The braces release the lock before the update runs. The handler takes the same lock, so
    // holding it across UpdateMarketplace would leave the fetch waiting for this thread.
    std::lock_guard lock(mu);
    served = R"({"name":"webtools","plugins":[{"name":"fmt","source":"./fmt"}]})";
  }
  ASSERT_TRUE(UpdateMarketplace(ctx_, store_, "webtools"));
  EXPECT_EQ(TempTree::Read(added.install_location + "/" + std::string(kManifestPath)), served);
  // Remembers the last readable file, since served is about to be overwritten with text that does
  // not parse.
  const std::string good = served;
  {
    std::lock_guard lock(mu);
    served = "{not json";
  }
  auto bad = UpdateMarketplace(ctx_, store_, "webtools");
  ASSERT_FALSE(bad);
  // Finding the text at position 0 makes this a prefix check; the parser's own words may follow.
  EXPECT_EQ(
      bad.error().What().rfind("update marketplace \"webtools\": load marketplace manifest", 0), 0u)
      << bad.error().What();
  EXPECT_EQ(TempTree::Read(added.install_location + "/" + std::string(kManifestPath)), good);
  EXPECT_EQ(Clones(), std::vector<std::string>{"webtools"});

  // Failed fetches add nothing and leave no temporary folder (a redirect
  // is followed, here to the file that does not read).
  struct Case {
    std::string path, want;
  } cases[] = {{"/gone.json", "404 Not Found"},
               {"/big.json", "marketplace file is larger than 10 MiB"},
               {"/moved.json", "load marketplace manifest"}};
  // One entry and one folder after each round mean that the failed source was not recorded and its
  // download was cleared away. At this point the server still hands out "{not json", which is why
  // the redirect ends in a manifest error.
  for (const Case& c : cases) {
    auto r = AddMarketplace(ctx_, store_, ParseMarketplaceInput(web.BaseUrl() + c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().What().find(c.want), std::string::npos) << r.error().What();
    EXPECT_EQ(Known().size(), 1u) << c.path;
    EXPECT_EQ(Clones(), std::vector<std::string>{"webtools"}) << c.path;
  }
}

TEST_F(MarketplacesTest, RemovalDropsItsPluginsSettingsAndStaysInsideThePluginsFolder) {
  Repo repo(t_.root(), "tools", {{std::string(kManifestPath), MarketplaceJson("tools")}});
  ASSERT_TRUE(AddMarketplace(ctx_, store_, Git(repo.Bare())));
  // The cache is laid out as marketplace, plugin, version, whereas the data folder below joins
  // plugin and marketplace as "fmt--tools".
  const std::string cache = store_.dir + "/cache/tools/fmt/1.0.0";
  TempTree::Write(cache + "/f", "f");
  TempTree::Write(store_.dir + "/data/fmt--tools/d", "d");
  const std::string outside = t_.root() + "/precious";
  TempTree::Write(outside + "/keep", "k");
  ASSERT_TRUE(AddInstalledPlugin(store_.dir, "fmt@tools",
                                 {.scope = "user", .install_path = cache, .version = "1.0.0"}));
  // A registry changed behind our back names a folder outside the cache.
  ASSERT_TRUE(AddInstalledPlugin(store_.dir, "lint@tools",
                                 {.scope = "user", .install_path = outside, .version = "1"}));
  // The plugin name is the same but the marketplace differs, so this entry survives only if
  // removal matches the part after the "@".
  ASSERT_TRUE(AddInstalledPlugin(store_.dir, "fmt@other",
                                 {.scope = "user", .install_path = "/x", .version = "1"}));
  // Both tools plugins have to go, whether set to true or false. The tools entry is the only one
  // under extraKnownMarketplaces, so that key is expected to vanish as a whole.
  const std::string enabled =
      R"({"enabledPlugins":{"fmt@tools":true,"lint@tools":false,"fmt@other":true},)"
      R"("extraKnownMarketplaces":{"tools":{"source":"x"}}})";
  for (const auto& file : std::vector<std::string>{t_.home() + "/.zedod/settings.json",
                                                   t_.project() + "/.zedod/settings.json",
                                                   t_.project() + "/.zedod/settings.local.json"}) {
    TempTree::Write(file, enabled);
  }

  // One call has to clean up the registry, the clone, the cache, the data folder and the settings
  // of all three scopes.
  ASSERT_TRUE(RemoveMarketplace(store_, "tools", true));
  EXPECT_TRUE(Known().empty());
  auto installed = LoadInstalledPlugins(store_.dir);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->plugins.size(), 1u);
  EXPECT_TRUE(installed->plugins.contains("fmt@other"));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(store_.dir + "/data/fmt--tools"));
  EXPECT_FALSE(fs::exists(store_.dir + "/marketplaces/tools"));
  // The lint entry was dropped from the registry, yet the folder it named must be intact because
  // it lies outside the plugins folder.
  EXPECT_EQ(TempTree::Read(outside + "/keep"), "k");
  for (const auto& file : std::vector<std::string>{t_.home() + "/.zedod/settings.json",
                                                   t_.project() + "/.zedod/settings.json",
                                                   t_.project() + "/.zedod/settings.local.json"}) {
    // The text is compared exactly, which also fixes the two-space indent and the final newline of
    // a rewritten settings file.
    EXPECT_EQ(TempTree::Read(file), "{\n  \"enabledPlugins\": {\n    \"fmt@other\": true\n  }\n}\n")
        << file;
  }
}

}  // namespace
}  // namespace zedod::cli::pluginio
