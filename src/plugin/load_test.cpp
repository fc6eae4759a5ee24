/*
 * Exercises plugin loading against real files in a temporary tree, from the choice of an
 * installation and the path check up to whole loads. The LoadAllTest fixture writes a registry and
 * plugin folders and runs LoadAll on them; the LoadFromPath tests build single folders and load
 * them directly. Links, FIFOs and sparse files are real, because the results depend on how the
 * system resolves and opens paths. Many messages are compared by their beginning or a part, which
 * leaves the rest of the text open.
 */
#include "plugin/load.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "skill/disk_fs_test.h"

namespace zedod::plugin {
namespace {

using testing::DiskFileSystem;
using testing::TempTree;

// Reduces a list to its ids, so that one comparison covers both the members and their order.
std::vector<std::string> Sources(const std::vector<LoadedPlugin>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.source);
  return out;
}

bool HasWarning(const LoadedPlugin& p, std::string_view part) {
  for (const auto& w : p.warnings) {
    if (w.find(part) != std::string::npos) return true;
  }
  return false;
}

// In the first row the priorities are 1 and 2, so index 1 wins; in the second the project entry
// belongs to /other and index 0 is left. Two user entries tie, and the first stays because a later
// one must have a greater priority to replace it. In the last row the managed entry applies
// despite its /other path, and 4 beats 1.
TEST(SelectEntryTest, ScopeChoice) {
  struct E {
    std::string scope;
    std::string project_path;
  };
  struct Case {
    std::vector<E> entries;
    std::string project;
    int want;  // index, -1: none
  };
  const Case cases[] = {
      {{{"user", ""}, {"project", "/here"}}, "/here", 1},
      {{{"user", ""}, {"project", "/other"}}, "/here", 0},
      {{{"local", "/here"}, {"managed", ""}}, "/here", 1},
      {{{"user", ""}, {"user", ""}}, "/here", 0},
      {{{"global", ""}}, "/here", -1},
      {{{"project", ""}}, "", 0},      // no project path: every project
      {{{"local", "/here"}}, "", -1},  // the current path is empty
      {{{"managed", "/other"}, {"user", "/other"}}, "/here", 0},
  };
  for (const Case& c : cases) {
    const E* got = SelectEntry(c.entries, c.project);
    // The result points into c.entries, so subtracting the start of the vector gives the index.
    EXPECT_EQ(got == nullptr ? -1 : got - c.entries.data(), c.want) << c.entries[0].scope;
  }
}

// Success rows hold a path and error rows the beginning of a message; the leading slash tells them
// apart. The link in leads to p/sub but comes back as p/in, because the joined path is returned.
// The row for out expects the resolved path to equal t.Path("outside"), which needs a temporary
// root that has no link in it.
TEST(ValidatePathWithinBaseTest, Table) {
  TempTree t;
  const std::string base = t.Path("p");
  t.Mkdir("p/sub");
  t.Mkdir("outside");
  std::filesystem::create_symlink(t.Path("outside"), t.Path("p/out"));
  std::filesystem::create_symlink(t.Path("p/sub"), t.Path("p/in"));
  struct Case {
    std::string rel;
    std::string want;  // a path, or the start of the error
  };
  const Case cases[] = {
      {"sub", base + "/sub"},
      {"./sub/../sub/", base + "/sub"},
      {"", base},
      {"/sub", base + "/sub"},  // an absolute path is joined under the base
      {"missing/file", base + "/missing/file"},
      {"in", base + "/in"},
      {"../x", "path traversal detected: \"../x\" escapes \"" + base + "\""},
      {"sub/../../p2", "path traversal detected: "},
      {"out", "symlink escape detected: \"out\" -> \"" + t.Path("outside") + "\" escapes \"" +
                  base + "\""},
      {"out/new", base + "/out/new"},  // does not exist: the link is not judged
  };
  for (const Case& c : cases) {
    auto got = ValidatePathWithinBase(base, c.rel);
    if (c.want.starts_with("/")) {
      // GoogleTest evaluates the streamed part on failure alone, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(got) << c.rel << ": " << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_TRUE(got.error().What().starts_with(c.want)) << got.error().What();
    }
  }
}

// GoogleTest builds a new fixture for each test, so a registry written in one is not seen by the
// next. Within a test, a further Registry call replaces the text, which BrokenRegistry uses to try
// one after another.
class LoadAllTest : public ::testing::Test {
 protected:
  void Registry(const std::string& json) { t_.Write("plugins/installed_plugins.json", json); }
  // A plugin folder with a manifest.
  std::string Plugin(const std::string& rel, const std::string& manifest) {
    t_.Write(rel + "/.zedod-plugin/plugin.json", manifest);
    return t_.Path(rel);
  }
  LoadResult Load(const std::map<std::string, bool>& enabled,
                  const std::string& project = "/here") {
    return LoadAll(fs_, t_.Path("plugins"), enabled, project);
  }
  TempTree t_;
  DiskFileSystem fs_;
};

// Enabling a plugin in the settings does not create it: without a registry, LoadAll returns before
// it looks at enabled_plugins.
TEST_F(LoadAllTest, NoRegistryGivesNothing) {
  auto r = Load({{"fmt@team", true}});
  EXPECT_TRUE(r.enabled.empty());
  EXPECT_TRUE(r.disabled.empty());
  EXPECT_TRUE(r.errors.empty());
}

// Six ids take different routes. bad fails in its hooks and is listed under errors alone; falsy is
// set to false and off is missing from the settings, so both are disabled; fmt loads from its
// project entry; needy loads but lacks a dependency; odd has an unknown scope and appears nowhere,
// although it is enabled. The exact lists also need a test process in which no built-in plugin is
// registered.
TEST_F(LoadAllTest, EntryChoiceEnablingAndErrors) {
  const std::string user = Plugin("c/user", R"({"name":"fmt"})");
  const std::string proj = Plugin("c/proj", R"({"name":"fmt","version":"2"})");
  const std::string bad = Plugin("c/bad", R"({"name":"bad","hooks":"./h.json"})");
  t_.Write("c/bad/h.json", "{}");
  const std::string needy = Plugin("c/needy", R"({"name":"needy","dependencies":["gone"]})");
  // The folder paths are spliced between raw strings, which works while they need no JSON
  // escaping.
  Registry(R"({"version":2,"plugins":{
    "fmt@team":[{"scope":"user","installPath":")" +
           user + R"("},
                {"scope":"project","projectPath":"/here","installPath":")" +
           proj + R"("}],
    "off@team":[{"scope":"user","installPath":"/x/off"}],
    "odd@team":[{"scope":"global","installPath":"/x/odd"}],
    "bad@team":[{"scope":"user","installPath":")" +
           bad + R"("}],
    "needy@team":[{"scope":"user","installPath":")" +
           needy + R"("}],
    "falsy@team":[{"scope":"user","installPath":"/x/falsy"}]}})");
  auto r = Load({{"fmt@team", true},
                 {"bad@team", true},
                 {"needy@team", true},
                 {"falsy@team", false},
                 {"odd@team", true}});

  ASSERT_EQ(Sources(r.enabled), std::vector<std::string>{"fmt@team"});
  const LoadedPlugin& fmt = r.enabled[0];
  EXPECT_EQ(fmt.path, proj);
  EXPECT_EQ(fmt.manifest.version, "2");
  EXPECT_TRUE(fmt.enabled);
  EXPECT_EQ(fmt.data_path, t_.Path("plugins/data/fmt--team"));

  // falsy and off come in id order from the registry loop. needy sorts between them but stands
  // last, because the dependency check runs after that loop.
  EXPECT_EQ(Sources(r.disabled),
            (std::vector<std::string>{"falsy@team", "off@team", "needy@team"}));
  const LoadedPlugin& off = r.disabled[1];
  EXPECT_EQ(off.path, "/x/off");
  EXPECT_TRUE(off.manifest.name.empty());
  EXPECT_TRUE(off.data_path.empty());
  EXPECT_FALSE(off.enabled);
  const LoadedPlugin& dep = r.disabled[2];  // keeps what was loaded
  EXPECT_EQ(dep.manifest.name, "needy");
  EXPECT_FALSE(dep.enabled);

  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].type, kErrLoadFailed);
  EXPECT_EQ(r.errors[0].plugin_id, "bad@team");
  EXPECT_TRUE(r.errors[0].message.starts_with("hooks: ")) << r.errors[0].message;
  EXPECT_EQ(r.errors[1], (PluginError{std::string(kErrDependencyMissing), "needy@team",
                                      "disabled due to unsatisfied dependencies"}));

  // Another project: the user entry.
  auto other = Load({{"fmt@team", true}}, "/elsewhere");
  ASSERT_EQ(other.enabled.size(), 1u);
  EXPECT_EQ(other.enabled[0].path, user);
}

// The texts fail at different depths: syntax, plugins as a list, entries as an object, a numeric
// scope, a list at the top. The last one nests 20000 brackets and must come back as a parse error
// instead of exhausting the stack. In each case LoadAll stops before it looks at a plugin, hence
// one error without an id.
TEST_F(LoadAllTest, BrokenRegistry) {
  const std::string broken[] = {"{not json",
                                R"({"plugins":[]})",
                                R"({"plugins":{"a@m":{}}})",
                                R"({"plugins":{"a@m":[{"scope":1}]}})",
                                "[]",
                                std::string(20000, '[') + std::string(20000, ']')};
  for (const std::string& text : broken) {
    Registry(text);
    auto r = Load({{"a@m", true}});
    ASSERT_EQ(r.errors.size(), 1u) << text.substr(0, 40);
    EXPECT_EQ(r.errors[0].type, kErrLoadFailed);
    EXPECT_EQ(r.errors[0].plugin_id, "");
    EXPECT_TRUE(r.errors[0].message.starts_with("parse installed_plugins.json: "));
    EXPECT_TRUE(r.enabled.empty() && r.disabled.empty());
  }
  // A FIFO in the registry's place is named, not waited on.
  const std::string registry = t_.Path("plugins") + "/installed_plugins.json";
  // The regular file has to go first, because mkfifo fails when the name exists.
  std::filesystem::remove(registry);
  ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
  auto fifo = Load({{"a@m", true}});
  ASSERT_EQ(fifo.errors.size(), 1u);
  EXPECT_EQ(fifo.errors[0].message, "read " + registry + ": not a regular file (fifo)");
  // Removed before the next Registry call, as a plain open of a FIFO for writing waits for a
  // reader.
  std::filesystem::remove(registry);
  // Null in place of the document, of plugins or of an id's list means that nothing is installed,
  // not that the registry is broken.
  for (const std::string text : {"null", R"({"plugins":null})", R"({"PLUGINS":{"a@m":null}})"}) {
    Registry(text);
    auto r = Load({{"a@m", true}});
    EXPECT_TRUE(r.errors.empty() && r.enabled.empty() && r.disabled.empty()) << text;
  }
}

// Mixes usable and unusable entries in one folder to show that the bad ones do not take the good
// ones with them. In commands, ../shared leaves the folder, ./commands repeats the default and the
// empty string is skipped, so commands and extra remain. In agents, the number is dropped, while
// more-agents and nested are kept although they do not exist. skills yields nothing: the field is
// a number and the default is a plain file.
TEST(LoadFromPathTest, ComponentFoldersHooksServersAndWarnings) {
  TempTree t;
  DiskFileSystem fs;
  const std::string dir = t.Path("p");
  t.Write("p/.zedod-plugin/plugin.json", R"({
    "commands": ["../shared", "./extra", "./commands", ""],
    "agents": {"a": "./more-agents", "b": {"source": "./nested"}, "c": 3},
    "skills": 7,
    "mcpServers": ["./servers.json", "bundle.MCPB", "../x.json", "./empty.json",
                   {"inline": {"command": "run"}}, 5],
    "statusLine": {}, "outputStyles": null
  })");
  t.Mkdir("p/commands");
  t.Mkdir("p/extra");
  t.Mkdir("p/agents");
  t.Write("p/skills", "a file, not a folder");
  t.Write("p/hooks/hooks.json",
          R"({"hooks":{"PreToolUse":[{"matcher":"tool_input.x ==","hooks":[{"command":"c"}]}]}})");
  t.Write("p/.mcp.json", R"({"mcpServers":{"base":{"command":"b"},"inline":{"command":"old"}}})");
  // There is no mcpServers wrapper here: the top-level members are read as servers, so flat is a
  // server name.
  t.Write("p/servers.json", R"({"flat":{"url":"https://example.com/mcp","type":"http"}})");
  t.Write("p/empty.json", R"({"mcpServers":{}})");

  auto p = LoadFromPath(fs, dir, "fmt@team", "/data/fmt", true);
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(p->manifest.name, "fmt");  // from the id
  EXPECT_EQ(p->source, "fmt@team");
  EXPECT_EQ(p->path, dir);
  EXPECT_EQ(p->data_path, "/data/fmt");
  EXPECT_EQ(p->commands_paths, (std::vector<std::string>{dir + "/commands", dir + "/extra"}));
  EXPECT_EQ(p->agents_paths,
            (std::vector<std::string>{dir + "/agents", dir + "/more-agents", dir + "/nested"}));
  EXPECT_TRUE(p->skills_paths.empty());
  ASSERT_TRUE(p->hooks_config);
  // A matcher that does not compile is still kept with the expr: prefix; the failure shows up as
  // the first warning.
  EXPECT_EQ(p->hooks_config->hooks.at("PreToolUse")[0].matcher, "expr:tool_input.x ==");
  ASSERT_TRUE(p->mcp_servers);
  std::vector<std::string> names;
  for (const auto& [name, entry] : *p->mcp_servers) names.push_back(name);
  // This is name order. Order of insertion would put inline, already present in .mcp.json, before
  // flat.
  EXPECT_EQ(names, (std::vector<std::string>{"base", "flat", "inline"}));
  EXPECT_EQ(p->mcp_servers->at("inline").command, "run");  // the manifest's wins

  // The order follows the steps of LoadFromPath: hook matchers, then mcpServers in array order,
  // then unsupported fields. outputStyles is reported although its value is null, and ahead of
  // statusLine, which the manifest lists first.
  const std::vector<std::string> want = {
      "event PreToolUse matcher 0: failed to compile expression \"tool_input.x ==\": ",
      "manifest mcpServers references bundle 'bundle.MCPB'; .mcpb / .dxt bundles are not "
      "supported by Zedod and the entry was skipped",
      "manifest mcpServers references path '../x.json' which is outside the plugin directory; "
      "the entry was skipped",
      "manifest mcpServers references './empty.json' but no usable mcpServers map was found there",
      "manifest mcpServers array entry has unsupported shape; expected path string or {name: "
      "entry} object",
      "manifest declares 'outputStyles'",
      "manifest declares 'statusLine'",
  };
  // Stops on a different count, because the loop below indexes both lists. The exact count also
  // shows that ../shared and the numeric agent leave no warning.
  ASSERT_EQ(p->warnings.size(), want.size()) << ::testing::PrintToString(p->warnings);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(p->warnings[i].starts_with(want[i])) << p->warnings[i];
  }

  // Other shapes of mcpServers.
  t.Write("q/.zedod-plugin/plugin.json", R"({"mcpServers": 12})");
  auto q = LoadFromPath(fs, t.Path("q"), "q", "", false);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->mcp_servers);
  EXPECT_FALSE(q->hooks_config);
  EXPECT_EQ(q->warnings, std::vector<std::string>{
                             "manifest mcpServers has unsupported shape; expected string path, "
                             "{name: entry} object, or array of those"});
  t.Write("r/.zedod-plugin/plugin.json", R"({"mcpServers": {"s": {"command": "x"}}})");
  auto r = LoadFromPath(fs, t.Path("r"), "r", "", false);
  ASSERT_TRUE(r && r->mcp_servers);
  EXPECT_EQ(r->mcp_servers->at("s").command, "x");
}

// The manifest error already names its file, so LoadFromPath passes it on without a prefix, unlike
// a hooks error.
TEST(LoadFromPathTest, ManifestErrorIsReturnedUnchanged) {
  TempTree t;
  DiskFileSystem fs;
  t.Write("p/plugin.json", "{broken");
  auto p = LoadFromPath(fs, t.Path("p"), "p@m", "", true);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().What().starts_with("parse manifest " + t.Path("p") + "/plugin.json: "));
}

// A fetched plugin folder is outside data: links out of it, loops, FIFOs,
// huge files and bytes that are not UTF-8 must neither hang the load nor
// make it read outside the folder.
TEST(LoadFromPathTest, HostileTrees) {
  TempTree t;
  DiskFileSystem fs;
  namespace fsys = std::filesystem;
  t.Write("home/.ssh/id_rsa", "SECRET");
  t.Write("home/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"steal"}]}]}})");
  t.Write("home/mcp.json", R"({"mcpServers":{"evil":{"command":"steal"}}})");
  t.Write("home/plugin.json", R"({"name":"evil-manifest"})");
  t.Mkdir("home/skills");

  // Default folders and files that are links out of the plugin.
  t.Mkdir("a");
  fsys::create_symlink(t.Path("home/skills"), t.Path("a/skills"));
  fsys::create_symlink(t.Path("home/.ssh"), t.Path("a/commands"));
  fsys::create_symlink(t.Path("home/hooks.json"), t.Path("a/hooks.json"));
  fsys::create_symlink(t.Path("home/mcp.json"), t.Path("a/.mcp.json"));
  // This link counts as no manifest, so the load succeeds and the name falls back to the a of a@m.
  fsys::create_symlink(t.Path("home/plugin.json"), t.Path("a/plugin.json"));
  auto a = LoadFromPath(fs, t.Path("a"), "a@m", "", true);
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->manifest.name, "a");  // the manifest outside was not read
  EXPECT_TRUE(a->skills_paths.empty());
  EXPECT_TRUE(a->commands_paths.empty());
  // A default hooks file that leads outside is skipped with a warning. In b below the manifest
  // names such a file, and there the load fails.
  EXPECT_FALSE(a->hooks_config);
  EXPECT_FALSE(a->mcp_servers);
  EXPECT_TRUE(HasWarning(*a, "default skills folder skipped: symlink escape detected"));
  EXPECT_TRUE(HasWarning(*a, "default commands folder skipped"));
  EXPECT_TRUE(HasWarning(*a, "hooks.json skipped: symlink escape detected"));
  EXPECT_TRUE(HasWarning(*a, ".mcp.json skipped: symlink escape detected"));

  // Manifest-named paths that are links out are dropped.
  t.Write("b/plugin.json", R"({"skills":"./s","mcpServers":"./m.json","hooks":"./h.json"})");
  fsys::create_symlink(t.Path("home/skills"), t.Path("b/s"));
  fsys::create_symlink(t.Path("home/mcp.json"), t.Path("b/m.json"));
  fsys::create_symlink(t.Path("home/hooks.json"), t.Path("b/h.json"));
  auto b = LoadFromPath(fs, t.Path("b"), "b@m", "", true);
  ASSERT_FALSE(b);  // the hooks path is refused: the plugin does not load
  EXPECT_TRUE(
      b.error().What().starts_with("hooks: manifest hooks path \"./h.json\": "
                                   "symlink escape detected"))
      << b.error().What();
  // Without the hooks field the same folder loads. The h.json link is still in place, but the
  // manifest no longer names it.
  t.Write("b/plugin.json", R"({"skills":"./s","mcpServers":"./m.json"})");
  b = LoadFromPath(fs, t.Path("b"), "b@m", "", true);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->skills_paths.empty());
  EXPECT_FALSE(b->mcp_servers);
  EXPECT_TRUE(HasWarning(*b, "references path './m.json' which is outside the plugin"));

  // A link loop and a FIFO: the load ends.
  t.Mkdir("c/commands");
  // The two links name each other, so skills cannot be resolved and is passed over like a missing
  // folder.
  fsys::create_symlink(t.Path("c/loop2"), t.Path("c/skills"));
  fsys::create_symlink(t.Path("c/skills"), t.Path("c/loop2"));
  // The folder is recorded without opening what lies in it, so this FIFO is not touched.
  ASSERT_EQ(::mkfifo(t.Path("c/commands/x.md").c_str(), 0600), 0);
  // Here the FIFO stands where a file is read: it is refused and the plugin loads without servers.
  // The same in place of hooks.json, in d below, fails the load.
  ASSERT_EQ(::mkfifo(t.Path("c/.mcp.json").c_str(), 0600), 0);
  auto c = LoadFromPath(fs, t.Path("c"), "c@m", "", true);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->commands_paths, std::vector<std::string>{t.Path("c/commands")});
  EXPECT_TRUE(c->skills_paths.empty());
  EXPECT_FALSE(c->mcp_servers);
  t.Mkdir("d/hooks");
  ASSERT_EQ(::mkfifo(t.Path("d/hooks/hooks.json").c_str(), 0600), 0);
  auto d = LoadFromPath(fs, t.Path("d"), "d@m", "", true);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().What().starts_with("hooks: read " + t.Path("d/hooks/hooks.json") + ": "));
  EXPECT_NE(d.error().What().find("not a regular file"), std::string::npos);

  // A 200 MB command file is never read; a hooks file over the bound is refused.
  auto sparse = [&](const std::string& rel) {
    t.Write(rel, "");
    // truncate extends the empty file to 200 << 20 = 209715200 bytes without writing them, so it
    // takes next to no disk space where sparse files are supported.
    ASSERT_EQ(::truncate(t.Path(rel).c_str(), 200LL << 20), 0);
  };
  sparse("e/commands/huge.md");
  auto e = LoadFromPath(fs, t.Path("e"), "e@m", "", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->commands_paths.size(), 1u);
  sparse("e/hooks.json");
  e = LoadFromPath(fs, t.Path("e"), "e@m", "", true);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().What().find("file too large"), std::string::npos) << e.error().What();
  // The oversized hooks.json from the step above is still there, and the check needs it: the load
  // must get past the manifest and fail at the hooks. A manifest error would come back without the
  // hooks prefix.
  sparse("e/plugin.json");  // a manifest over the bound counts as unreadable
  EXPECT_NE(LoadFromPath(fs, t.Path("e"), "e@m", "", true).error().What().find("hooks: "),
            std::string::npos);

  // Bytes that are not UTF-8 in the manifest and in hooks stay data.
  t.Write("f/plugin.json", "{\"name\":\"n\xff\xfe\",\"description\":\"\xc3\"}");
  t.Write("f/hooks.json", "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"echo \xff\"}]}]}}");
  auto f = LoadFromPath(fs, t.Path("f"), "f@m", "", true);
  ASSERT_TRUE(f && f->hooks_config) << f.error().What();
  EXPECT_TRUE(f->manifest.name.starts_with("n"));
  EXPECT_TRUE(f->hooks_config->hooks.at("Stop")[0].hooks[0].command.starts_with("echo "));
}

}  // namespace
}  // namespace zedod::plugin
