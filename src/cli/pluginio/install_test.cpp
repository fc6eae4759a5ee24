/*
 * Runs Install, Update and Uninstall against real folders in a temporary tree, then checks the two
 * things they change: the registry of installed plugins and the copies under the store's cache
 * folder. The fixture points a store at that tree; a test writes a marketplace with AddLocal,
 * installs from it, and reads the outcome back through Entries and CacheLeftovers. Git sources are
 * repositories the tests create, reached by file URL or through a local HTTP server. AddLocal has
 * to come before the install that uses it, because it also records the marketplace as known.
 */
#include "cli/pluginio/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cli/pluginio/git_fixture_test.h"
#include "cli/pluginio/registry.h"

namespace zedod::cli::pluginio {
namespace {

namespace fs = std::filesystem;
using config::testing::TempTree;
using testing::Repo;

// Builds manifest text by joining strings, without escaping, so arguments must already be valid
// inside JSON. `deps` is a raw JSON value: PluginJson("fmt", "1", R"(["lint"])") gives
// {"name":"fmt","version":"1","dependencies":["lint"]}.
std::string PluginJson(std::string_view name, std::string_view version,
                       std::string_view deps = "") {
  std::string out = R"({"name":")" + std::string(name) + "\"";
  // An empty version leaves the key out instead of writing an empty string, which is how the tests
  // get a manifest that states no version.
  if (!version.empty()) out += R"(,"version":")" + std::string(version) + "\"";
  if (!deps.empty()) out += R"(,"dependencies":)" + std::string(deps);
  return out + "}";
}
constexpr std::string_view kPluginManifest = ".zedod-plugin/plugin.json";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::IsolateGit();
    store_ = PluginStore{
        .dir = t_.home() + "/.zedod/plugins", .env = t_.env(), .work_dir = t_.project()};
  }
  // A local marketplace `name` listing `entries` (JSON objects), with the
  // plugin folders `plugins` (relative path to manifest text) inside it.
  std::string AddLocal(const std::string& name, const std::string& entries,
                       const std::map<std::string, std::string>& plugins = {}) {
    // The folder name comes from the marketplace name, so two marketplaces in one test do not
    // overwrite each other.
    const std::string folder = t_.root() + "/mkt-" + name;
    TempTree::Write(folder + "/.zedod-plugin/marketplace.json",
                    R"({"name":")" + name + R"(","plugins":[)" + entries + "]}");
    for (const auto& [rel, manifest] : plugins) {
      TempTree::Write(folder + "/" + rel + "/" + std::string(kPluginManifest), manifest);
    }
    // Starts from the records already saved, so a second call adds a marketplace beside the first;
    // when nothing can be loaded it starts from an empty map.
    KnownMarketplacesFile known;
    if (auto loaded = LoadKnownMarketplaces(store_.dir)) known = *loaded;
    // Source and install location are the same folder, so a file a test later writes there is what
    // the next fetch sees.
    known[name] = {.source = {.source = "directory", .path = folder}, .install_location = folder};
    EXPECT_TRUE(SaveKnownMarketplaces(store_.dir, known));
    return folder;
  }
  // Returns a copy of the registry entries for one id, read afresh from disk. A registry that
  // cannot be loaded marks the test as failed but still returns an empty list, since the ASSERT
  // macros cannot be used in a function that returns a value.
  std::vector<PluginInstallationEntry> Entries(const std::string& id) {
    auto registry = LoadInstalledPlugins(store_.dir);
    EXPECT_TRUE(registry);
    if (!registry || !registry->plugins.contains(id)) return {};
    return registry->plugins.at(id);
  }
  // Every regular file and temporary folder under the cache, but the
  // records of whole copies.
  std::vector<std::string> CacheLeftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms do not throw: when the cache folder does not exist, `ec` is set at
    // construction and the result is simply empty.
    for (fs::recursive_directory_iterator it(store_.dir + "/cache", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") && name.ends_with(".complete")) continue;  // a copy's record
      // Plain folders are skipped, so after a clean install the count equals the number of plugin
      // files. Folders with a temporary prefix or suffix are listed, which makes a fetch or
      // removal that stopped half way visible.
      if (!it->is_directory() || name.starts_with(".fetch-") || name.starts_with(".remove-") ||
          name.ends_with(".clone")) {
        out.push_back(it->path().string());
      }
    }
    return out;
  }
  // Cached copies lie at marketplace/plugin/version, for example "tools/fmt/1.2.0".
  std::string Cache(const std::string& rest) { return store_.dir + "/cache/" + rest; }

  TempTree t_;
  PluginStore store_;
  base::Context ctx_ = base::Context::Background();
};

// Covers the three places a version can come from: fmt has it in the marketplace entry, lint in
// its manifest, and bare in neither, so it falls back to "latest".
TEST_F(InstallTest, VersionFoldersFromEntryManifestOrLatest) {
  AddLocal("tools",
           R"({"name":"fmt","source":"./p/fmt","version":"1.2.0"},)"
           R"({"name":"lint","source":"./p/lint"},)"
           R"({"name":"bare","source":"./p/bare"})",
           {{"p/fmt", PluginJson("fmt", "")},
            {"p/lint", PluginJson("lint", "2.0.0")},
            {"p/bare", PluginJson("bare", "")}});
  for (const std::string id : {"fmt@tools", "lint@tools", "bare@tools"}) {
    ASSERT_TRUE(Install(ctx_, store_, id, "user", "")) << id;
  }
  struct Want {
    std::string id, version;
  };
  for (const auto& w :
       {Want{"fmt@tools", "1.2.0"}, Want{"lint@tools", "2.0.0"}, Want{"bare@tools", "latest"}}) {
    const auto entries = Entries(w.id);
    ASSERT_EQ(entries.size(), 1u) << w.id;
    // Takes the part before '@', so "fmt@tools" gives "fmt", the middle folder of the cache path.
    const std::string name = w.id.substr(0, w.id.find('@'));
    EXPECT_EQ(entries[0].version, w.version);
    EXPECT_EQ(entries[0].install_path, Cache("tools/" + name + "/" + w.version));
    // A folder source has no commit to record; the git tests compare this field with the
    // repository's head instead.
    EXPECT_TRUE(entries[0].git_commit_sha.empty());
    EXPECT_TRUE(fs::exists(entries[0].install_path + "/" + std::string(kPluginManifest)));
  }
  // The version of lint is known from its manifest alone, so a copy filed under the fallback name
  // would mean the manifest was not taken into account.
  EXPECT_FALSE(fs::exists(Cache("tools/lint/latest")));

  // The cached "latest" folder is reused as it is: a file the marketplace
  // gained since is not fetched.
  TempTree::Write(t_.root() + "/mkt-tools/p/bare/marker", "m");
  auto updated = Update(ctx_, store_, "bare@tools", "user", "");
  ASSERT_TRUE(updated) << updated.error().What();
  EXPECT_FALSE(updated->changed);
  EXPECT_EQ(updated->old_version, "latest");
  EXPECT_FALSE(fs::exists(Cache("tools/bare/latest/marker")));
  // A cached copy that no longer matches its record is not reused: it is
  // fetched again whole.
  TempTree::Write(Cache("tools/bare/latest/stray"), "s");
  // The stray file makes the copy differ from its record. The new fetch must drop it and bring in
  // the marker written to the marketplace above, which the reused copy lacked.
  ASSERT_TRUE(Update(ctx_, store_, "bare@tools", "user", ""));
  EXPECT_TRUE(fs::exists(Cache("tools/bare/latest/marker")));
  EXPECT_FALSE(fs::exists(Cache("tools/bare/latest/stray")));
  EXPECT_EQ(CacheLeftovers().size(), 4u) << "three manifests and the marker, and no temporaries";
}

TEST_F(InstallTest, BareNamesTakeTheFirstMarketplaceInNameOrderAndItsDependencies) {
  // beta is added first although alpha sorts before it, so the test can tell name order from the
  // order of adding.
  AddLocal("beta", R"({"name":"fmt","source":"./fmt"},{"name":"lint","source":"./lint"})",
           {{"fmt", PluginJson("fmt", "9")}, {"lint", PluginJson("lint", "9")}});
  AddLocal("alpha",
           R"({"name":"fmt","source":"./fmt","version":"1"},{"name":"lint","source":"./lint"},)"
           R"({"name":"util","source":"./util","version":"3"},)"
           R"({"name":"half","source":"./half"},{"name":"bad","source":{"source":"npm"}})",
           {{"fmt", PluginJson("fmt", "1", R"(["lint"])")},
            {"lint", PluginJson("lint", "2", R"(["util@alpha"])")},
            {"util", PluginJson("util", "")},
            {"half", PluginJson("half", "", R"(["util","bad"])")}});
  // The bare name resolves to alpha. Its dependency "lint" is bare too and must come from alpha as
  // well, not from beta, which also offers one.
  auto installed = Install(ctx_, store_, "fmt", "project", t_.project());
  ASSERT_TRUE(installed) << installed.error().What();
  EXPECT_EQ(installed->id, "fmt@alpha");
  // Dependencies are listed deepest first: fmt needs lint and lint needs util, so util comes
  // before lint. The requested plugin itself is not in the list.
  EXPECT_EQ(installed->dependencies, (std::vector<std::string>{"util@alpha", "lint@alpha"}));
  for (const std::string id : {"fmt@alpha", "lint@alpha", "util@alpha"}) {
    const auto entries = Entries(id);
    ASSERT_EQ(entries.size(), 1u) << id;
    EXPECT_EQ(entries[0].scope, "project");
    EXPECT_EQ(entries[0].project_path, t_.project());
  }
  EXPECT_TRUE(Entries("lint@beta").empty());

  struct Case {
    std::string id, want;
  };
  // The wording depends on how far the lookup got: a bare name missing everywhere, a name missing
  // in a known marketplace, or a marketplace that is not known.
  const Case cases[] = {
      {"nope", R"(plugin "nope" not found in any marketplace)"},
      {"nope@alpha", R"(plugin "nope" not found in marketplace "alpha")"},
      {"fmt@gamma", R"(marketplace "gamma" not found)"},
  };
  for (const auto& c : cases) {
    auto got = Install(ctx_, store_, c.id, "user", "");
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().What(), c.want);
  }
  // A failing dependency stops the install; the one fetched before it stays.
  auto half = Install(ctx_, store_, "half@alpha", "user", "");
  ASSERT_FALSE(half);
  // The message names bad, the dependency that failed, and not half, the plugin that was asked
  // for.
  EXPECT_EQ(half.error().What(), "install bad@alpha: unsupported plugin source type: npm");
  // Two entries, one per scope: the project entry from the install of fmt and the user entry from
  // the failed install of half.
  EXPECT_EQ(Entries("util@alpha").size(), 2u);
  EXPECT_TRUE(Entries("half@alpha").empty());
  // A scope without its project folder fails before anything is fetched.
  auto no_project = Install(ctx_, store_, "util@alpha", "local", "");
  ASSERT_FALSE(no_project);
  EXPECT_EQ(
      no_project.error().What(),
      "install util@alpha: AddInstalledPlugin: scope \"local\" requires a non-empty projectPath");

  // A policy entry of false blocks that id, even though fmt@alpha is already installed in project
  // scope. The earlier calls pass no policy and are not restricted.
  PluginPolicy policy{{"fmt@alpha", false}};
  auto blocked = Install(ctx_, store_, "fmt@alpha", "user", "", &policy);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().What(), "plugin is blocked by policy");
}

TEST_F(InstallTest, HostileEntriesTouchNothing) {
  const std::string secret = t_.root() + "/secret";
  // The folder outside the marketplace holds a valid manifest, so the two entries that lead to it
  // can fail because of where it lies and not because nothing is found there.
  TempTree::Write(secret + "/" + std::string(kPluginManifest), PluginJson("s", "1"));
  // Each entry has one value that must be refused, in its name, version, url, ref, path or source
  // type. In the raw string "\n" is still two characters; it becomes a real newline when the JSON
  // is parsed, which is what the ref check has to catch.
  const std::string folder = AddLocal(
      "tools",
      R"({"name":"..","source":"./ok"},)"
      R"({"name":"a/b","source":"./ok"},)"
      R"({"name":"up","source":"./ok","version":"../x"},)"
      R"({"name":"flag","source":{"source":"git","url":"-cprotocol.ext.allow=always"}},)"
      R"({"name":"lf","source":{"source":"git","url":"file:///x","ref":"main\n--upload-pack=x"}},)"
      R"({"name":"sub","source":{"source":"git-subdir","url":"file:///x","path":"-x"}},)"
      R"({"name":"escape","source":"../secret"},)"
      R"({"name":"linked","source":"./link"},)"
      R"({"name":"evil","source":"./evil"},)"
      R"({"name":"odd","source":{"source":"npm"}},)"
      R"({"name":"empty","source":{}})",
      {{"ok", PluginJson("ok", "1")}, {"evil", PluginJson("evil", "../../../x")}});
  // The path "./link" looks as if it stays in the marketplace; the escape shows only once the link
  // is resolved.
  fs::create_symlink(secret, folder + "/link");
  struct Case {
    std::string id, want;
  };
  const Case cases[] = {
      {"..@tools", "plugin name \"..\""},
      {"a/b@tools", "\"a/b\""},
      {"up@tools", "version \"../x\""},
      {"flag@tools", "url \"-cprotocol.ext.allow=always\" begins with '-'"},
      {"lf@tools", "ref contains illegal control character"},
      {"sub@tools", "subdir \"-x\" begins with '-'"},
      {"escape@tools", "escapes"},
      {"linked@tools", "escapes"},
      {"evil@tools", "version \"../../../x\""},
      {"odd@tools", "unsupported plugin source type: npm"},
      {"empty@tools", "empty plugin source"},
  };
  for (const auto& c : cases) {
    auto got = Install(ctx_, store_, c.id, "user", "");
    ASSERT_FALSE(got) << c.id;
    // Searches for a fragment, as `want` holds the telling part of the message and not the whole
    // text.
    EXPECT_NE(got.error().What().find(c.want), std::string::npos) << got.error().What();
    EXPECT_TRUE(Entries(c.id).empty());
  }
  // Also covers version "../x": below tools/up it would lead to tools/x, still inside the cache,
  // where its files would be listed here.
  EXPECT_EQ(CacheLeftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(t_.root() + "/x"));
  // From cache/tools/evil the version "../../../x" climbs past evil, tools and cache, and so would
  // land exactly here.
  EXPECT_FALSE(fs::exists(store_.dir + "/x"));
}

// Each failed install reads as its own cause and shows as its own type;
// the good plugin of the same marketplace installs.
TEST_F(InstallTest, FailuresNameTheirCauseAndType) {
  // good is sound and the others each fail in one way: missing has no folder, the manifest of
  // broken is cut off after "version", loop depends on itself, and escape points above the
  // marketplace.
  const std::string folder = AddLocal("tools",
                                      R"({"name":"good","source":"./good"},)"
                                      R"({"name":"missing","source":"./plugins/missing"},)"
                                      R"({"name":"broken","source":"./broken"},)"
                                      R"({"name":"loop","source":"./loop"},)"
                                      R"({"name":"escape","source":"../elsewhere"})",
                                      {{"good", PluginJson("good", "1")},
                                       {"broken", "{\"name\": \"broken\", \"version\": "},
                                       {"loop", PluginJson("loop", "1", R"(["loop"])")}});
  struct Case {
    std::string id, type, text;
  };
  const Case cases[] = {
      {"missing@tools", "manifest-not-found",
       "resolve dependencies: ./plugins/missing not found in " + folder},
      {"broken@tools", "manifest-invalid",
       "resolve dependencies: parse manifest " + folder + "/broken/" +
           std::string(kPluginManifest)},
      {"loop@tools", "dependency-cycle", "resolve dependencies: "},
      {"escape@tools", "generic-error", "resolve dependencies: ../elsewhere escapes " + folder},
  };
  for (const Case& c : cases) {
    auto got = Install(ctx_, store_, c.id, "user", "");
    ASSERT_FALSE(got) << c.id;
    // The conversion must keep the message unchanged and add the id and a type; an error with no
    // type of its own, such as the escaping path, becomes "generic-error".
    const plugin::PluginError failure = InstallFailure(c.id, got.error());
    EXPECT_EQ(failure.type, c.type) << got.error().What();
    EXPECT_EQ(failure.plugin_id, c.id);
    EXPECT_EQ(failure.message, got.error().What());
    // rfind with position 0 is a prefix test. The rest of the message is left open, so the wording
    // that follows the known start is not pinned down.
    EXPECT_EQ(failure.message.rfind(c.text, 0), 0u) << failure.message;
    EXPECT_TRUE(Entries(c.id).empty()) << c.id;
  }
  // Installed last, to show that the failures before it left the marketplace usable.
  ASSERT_TRUE(Install(ctx_, store_, "good@tools", "user", ""));
  EXPECT_EQ(Entries("good@tools").size(), 1u);
}

// The local file system, counting the reads of marketplace.json files.
class CountingFS : public env::FileSystem {
 public:
  // Takes a share in the wrapped file system, so it stays alive as long as this wrapper does.
  explicit CountingFS(std::shared_ptr<env::FileSystem> inner) : inner_(std::move(inner)) {}
  base::Status AppendFile(std::string_view p, std::string_view c) override {
    return inner_->AppendFile(p, c);
  }
  base::Status DeleteFile(std::string_view p) override { return inner_->DeleteFile(p); }
  base::Result<std::vector<std::string>> Glob(std::string_view p, std::string_view f) override {
    return inner_->Glob(p, f);
  }
  base::Result<std::vector<env::GrepMatch>> Grep(std::string_view p, std::string_view f,
                                                 const env::GrepOptions& o) override {
    return inner_->Grep(p, f, o);
  }
  base::Result<std::vector<env::DirEntry>> ReadDir(std::string_view p) override {
    return inner_->ReadDir(p);
  }
  base::Result<std::string> ReadFile(std::string_view p) override {
    // Both read methods count, so a reader cannot avoid the counter by switching from one to the
    // other.
    if (p.ends_with("marketplace.json")) ++marketplace_reads;
    return inner_->ReadFile(p);
  }
  base::Result<std::string> ReadFileBytes(std::string_view p) override {
    if (p.ends_with("marketplace.json")) ++marketplace_reads;
    return inner_->ReadFileBytes(p);
  }
  base::Result<env::FileInfo> Stat(std::string_view p) override { return inner_->Stat(p); }
  base::Status WriteFile(std::string_view p, std::string_view c) override {
    return inner_->WriteFile(p, c);
  }
  // A plain int, so the count is reliable only while reads come from one thread at a time.
  int marketplace_reads = 0;

 private:
  std::shared_ptr<env::FileSystem> inner_;
};

TEST_F(InstallTest, LargeMarketplaceIsReadOncePerInstall) {
  // Wraps the store's own file system and takes its place before the install, so reads made
  // through the store reach the same files and are counted.
  auto counting = std::make_shared<CountingFS>(store_.env.fs);
  store_.env.fs = counting;
  std::string entries;
  for (int i = 0; i < 10000; ++i) {
    // Each generated entry ends in a comma and the closing one, last, does not, which keeps the
    // joined list valid JSON. The folder "./p" is not created; installing last does not need it.
    entries += R"({"name":"p)" + std::to_string(i) + R"(","source":"./p","version":"1"},)";
  }
  entries += R"({"name":"dep","source":"./dep","version":"1"},)";
  entries += R"({"name":"last","source":"./last","version":"1"})";
  AddLocal("big", entries,
           {{"dep", PluginJson("dep", "")}, {"last", PluginJson("last", "", R"(["dep"])")}});
  ASSERT_TRUE(Install(ctx_, store_, "last", "user", ""));
  EXPECT_EQ(Entries("last@big").size(), 1u);
  EXPECT_EQ(Entries("dep@big").size(), 1u);
  // Finding last by its bare name and then finding its dependency dep are separate lookups, yet
  // both must work from one read of the file.
  EXPECT_EQ(counting->marketplace_reads, 1);
}

// Follows one git plugin through install in two scopes, removal from one, an update after a new
// commit, and removal from the last scope.
TEST_F(InstallTest, GitLifecycleAcrossScopes) {
  // The text "-> /etc" makes `out` a symbolic link to /etc instead of a file, as the read_symlink
  // check below relies on.
  Repo repo(t_.root(), "fmt",
            {{std::string(kPluginManifest), PluginJson("fmt", "1.0.0")}, {"out", "-> /etc"}});
  AddLocal("tools",
           R"({"name":"fmt","source":{"source":"git","url":"file://)" + repo.Bare() + R"("}})");
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "user", ""));
  ASSERT_TRUE(Install(ctx_, store_, "fmt@tools", "project", t_.project()));
  auto entries = Entries("fmt@tools");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].install_path, Cache("tools/fmt/1.0.0"));
  // Both scopes record the same path: the copy belongs to the version, not to the scope, so
  // removing one scope must not delete it.
  EXPECT_EQ(entries[1].install_path, Cache("tools/fmt/1.0.0"));
  EXPECT_EQ(entries[0].git_commit_sha, repo.Head());
  EXPECT_FALSE(fs::exists(Cache("tools/fmt/1.0.0/.git")));
  // The link is carried over as a link with its target text unchanged; its target is not copied
  // into the cache.
  EXPECT_EQ(fs::read_symlink(Cache("tools/fmt/1.0.0/out")), "/etc");

  // Naming a scope the plugin does not have is an error that lists the scopes it does have, and it
  // removes nothing.
  auto wrong = Uninstall(store_, "fmt@tools", "local", t_.project(), true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(),
            "plugin fmt@tools is not installed in local scope (installed in: [user project])");
  // The copy is shared with the user scope and stays.
  ASSERT_TRUE(Uninstall(store_, "fmt@tools", "project", t_.project(), true));
  EXPECT_TRUE(fs::exists(Cache("tools/fmt/1.0.0")));

  // The marketplace entry states no version, so the new one can be learned only from the manifest
  // in this commit.
  repo.Commit({{std::string(kPluginManifest), PluginJson("fmt", "1.1.0")}});
  auto updated = Update(ctx_, store_, "fmt@tools", "user", "");
  ASSERT_TRUE(updated) << updated.error().What();
  EXPECT_TRUE(updated->changed);
  EXPECT_EQ(updated->old_version, "1.0.0");
  EXPECT_EQ(updated->new_version, "1.1.0");
  // Read again because Entries returns a copy; the vector from before still shows the state before
  // the update.
  entries = Entries("fmt@tools");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].install_path, Cache("tools/fmt/1.1.0"));
  EXPECT_EQ(entries[0].git_commit_sha, repo.Head());

  // The id fmt@tools is written in three ways: "fmt--tools" under data, "fmt_tools" under sandbox,
  // and unchanged as a key in the credentials file.
  TempTree::Write(store_.dir + "/data/fmt--tools/d", "d");
  TempTree::Write(store_.dir + "/sandbox/fmt_tools/h", "h");
  TempTree::Write(store_.dir + "/credentials.json", R"({"pluginSecrets":{"fmt@tools":{"k":"v"}}})");
  // This is the last scope, so the cached copy goes now, and with it the plugin's data, sandbox
  // folder and stored secrets.
  ASSERT_TRUE(Uninstall(store_, "fmt@tools", "user", "", true));
  EXPECT_FALSE(fs::exists(Cache("tools/fmt/1.1.0")));
  EXPECT_FALSE(fs::exists(store_.dir + "/data/fmt--tools"));
  EXPECT_FALSE(fs::exists(store_.dir + "/sandbox/fmt_tools"));
  EXPECT_EQ(TempTree::Read(store_.dir + "/credentials.json").find("fmt@tools"), std::string::npos);
  // Removing a plugin twice is an error, worded differently from the wrong scope above because no
  // scope is left to list.
  auto again = Uninstall(store_, "fmt@tools", "user", "", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "plugin fmt@tools is not installed");
}

TEST_F(InstallTest, UninstallRemovesOnlyCopiesInsideTheCache) {
  // Plugin hooks can reach the registry: an installPath pointing elsewhere
  // must not become a removal outside the plugins folder.
  const std::string outside = t_.root() + "/precious";
  TempTree::Write(outside + "/keep", "k");
  fs::create_directories(store_.dir + "/cache");
  // The paths are a folder outside the store, the plugins folder, the cache root, and one that
  // begins with the cache path but leads out through "..". Comparing prefixes without resolving
  // ".." would accept the last.
  for (const auto& path : std::vector<std::string>{outside, store_.dir, store_.dir + "/cache",
                                                   store_.dir + "/cache/../credentials.json"}) {
    ASSERT_TRUE(AddInstalledPlugin(store_.dir, "x@m", {.scope = "user", .install_path = path}));
    // Written anew in each round, so that the fourth path names an existing file whose survival
    // can be checked.
    TempTree::Write(store_.dir + "/credentials.json", "{}");
    // Uninstall still succeeds: the registry entry goes while the path it named stays.
    ASSERT_TRUE(Uninstall(store_, "x@m", "user", "", true)) << path;
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_EQ(TempTree::Read(outside + "/keep"), "k");
}

TEST_F(InstallTest, GitHubOverHTTPSAndSubfolderSources) {
  const std::string served = t_.root() + "/served";
  fs::create_directories(served + "/acme");
  // The repository sits below acme in the served folder, so that the GitHub name "acme/gh" leads
  // to it on the test server.
  Repo gh(served + "/acme", "gh", {{std::string(kPluginManifest), PluginJson("gh", "4.0.0")}});
  // The plugin lies two folders deep beside an unrelated file, which must not reach the cache.
  Repo mono(t_.root(), "mono",
            {{"plugins/sub/" + std::string(kPluginManifest), PluginJson("sub", "")},
             {"other/huge.txt", "not fetched"}});
  testing::GitHttpServer server(served);
  store_.git.github_host = server.Host();  // SSH to loopback port 22 is refused at once
  AddLocal("tools",
           R"({"name":"gh","source":{"source":"github","repo":"acme/gh"}},)"
           R"({"name":"sub","version":"0.1","source":{"source":"git-subdir","url":"file://)" +
               mono.Bare() + R"(","path":"plugins/sub","ref":"main"}})");
  ASSERT_TRUE(Install(ctx_, store_, "gh@tools", "user", ""));
  auto gh_entries = Entries("gh@tools");
  ASSERT_EQ(gh_entries.size(), 1u);
  EXPECT_EQ(gh_entries[0].install_path, Cache("tools/gh/4.0.0"));
  EXPECT_EQ(gh_entries[0].git_commit_sha, gh.Head());
  EXPECT_FALSE(fs::exists(Cache("tools/gh/4.0.0/.git")));

  ASSERT_TRUE(Install(ctx_, store_, "sub@tools", "user", ""));
  auto sub_entries = Entries("sub@tools");
  ASSERT_EQ(sub_entries.size(), 1u);
  // The version 0.1 comes from the marketplace entry, because this manifest has none.
  EXPECT_EQ(sub_entries[0].install_path, Cache("tools/sub/0.1"));
  EXPECT_EQ(sub_entries[0].git_commit_sha, mono.Head());
  // The subfolder becomes the root of the copy: plugins/sub/.zedod-plugin/plugin.json ends up as
  // .zedod-plugin/plugin.json, so no "plugins" folder remains.
  EXPECT_TRUE(fs::exists(Cache("tools/sub/0.1/" + std::string(kPluginManifest))));
  EXPECT_FALSE(fs::exists(Cache("tools/sub/0.1/other")));
  EXPECT_FALSE(fs::exists(Cache("tools/sub/0.1/plugins")));
  EXPECT_FALSE(fs::exists(Cache("tools/sub/0.1/.git")));
  EXPECT_EQ(CacheLeftovers().size(), 2u) << "the two manifests";
}

TEST_F(InstallTest, CancelledInstallOfAStalledServerLeavesNothing) {
  const std::string served = t_.root() + "/served";
  fs::create_directories(served + "/acme");
  Repo gh(served + "/acme", "slow", {{std::string(kPluginManifest), PluginJson("slow", "1")}});
  testing::GitHttpServer server(served);
  store_.git.github_host = server.Host();
  // Must come before the install; otherwise the transfer could finish before there is anything to
  // cancel.
  server.StallPacks();
  AddLocal("tools", R"({"name":"slow","source":{"source":"github","repo":"acme/slow"}})");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancels once the server reports the stall, so the cancellation falls in the middle of a
  // transfer and not before it. The thread is declared after the server and the context, so it is
  // joined before either is destroyed.
  std::jthread canceller([&, &cancel = cancel] {
    if (server.WaitStalled()) cancel();
  });
  auto got = Install(ctx, store_, "slow@tools", "user", "");
  ASSERT_FALSE(got);
  // The caller must be able to recognise a cancellation by its kind, not as an ordinary fetch
  // failure.
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().What();
  EXPECT_TRUE(Entries("slow@tools").empty());
  EXPECT_EQ(CacheLeftovers(), std::vector<std::string>{});
  // Stopping the install is not enough: a child process still working on this repository would
  // outlive it.
  EXPECT_TRUE(testing::ProcessMentionsGoneSoon("acme/slow.git"));
}

}  // namespace
}  // namespace zedod::cli::pluginio
