/*
 * Pins down how plugin and marketplace manifests are found, decoded and reported as errors, and
 * how plugin identifiers and sources are split and written back. The load tests build small folder
 * trees on the real disk and go through a file system object, while the decode tests pass JSON
 * text straight in. Failures come back as values, so a test asserts the result before it reads
 * through it. Component fields such as `commands` are compared as raw JSON text, because decoding
 * leaves them uninterpreted.
 */
#include "plugin/manifest.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "skill/disk_fs_test.h"

namespace zedod::plugin {
namespace {

using testing::DiskFileSystem;
using testing::TempTree;

TEST(LoadManifestTest, FirstReadablePlaceWinsAndABrokenFirstHidesTheRest) {
  TempTree t;
  DiskFileSystem fs;
  t.Write("a/.zedod-plugin/plugin.json", R"({"name":"own"})");
  t.Write("a/.ziruva-plugin/plugin.json", R"({"name":"other"})");
  t.Write("a/plugin.json", R"({"name":"root"})");
  // All three places hold a valid manifest with a different name, so the name alone shows which
  // file was read.
  auto m = LoadManifest(fs, t.Path("a"), "fmt");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->name, "own");

  // The first place exists but does not parse. The load must fail there instead of falling through
  // to the valid second file, and the error must name the broken path; the parser's own wording
  // after the colon is left open.
  t.Write("b/.zedod-plugin/plugin.json", "{not json");
  t.Write("b/.ziruva-plugin/plugin.json", R"({"name":"valid"})");
  auto broken = LoadManifest(fs, t.Path("b"), "fmt");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().What().starts_with("parse manifest " + t.Path("b") +
                                                "/.zedod-plugin/plugin.json: "))
      << broken.error().What();

  // A folder in the first place is skipped like a missing file.
  t.Mkdir("c/.zedod-plugin/plugin.json");
  // This manifest has no name, so the third argument "fmt" fills it in. The version proves that
  // the root file was really read and that the result is not just the default.
  t.Write("c/plugin.json", R"({"version":"1.0"})");
  auto c = LoadManifest(fs, t.Path("c"), "fmt");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "fmt");
  EXPECT_EQ(c->version, "1.0");

  // A plugin without any manifest is no error: the result is an empty manifest that carries the
  // fallback name.
  auto none = LoadManifest(fs, t.Path("missing"), "fmt");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->name, "fmt");
  EXPECT_TRUE(none->commands.empty());
}

TEST(DecodeManifestTest, EveryFieldAndRawComponents) {
  auto m = DecodeManifest(R"({
    "name": "fmt", "version": "1.2.0", "description": "formats",
    "author": {"name": "Tools Team", "email": "t@example.com", "url": "https://example.com"},
    "dependencies": ["lint@team", "core"],
    "userConfig": {"token": {"type": "string", "title": "Token", "description": "d",
                             "default": [1, 2], "required": true, "sensitive": true}},
    "commands": "./cmds", "agents": ["a", "b"], "skills": {"x": {"source": "s"}},
    "hooks": {"PreToolUse": []}, "mcpServers": "./mcp.json",
    "outputStyles": null, "statusLine": 1, "themes": [], "channels": {},
    "sandbox": false, "requires_dotfiles": [".gitconfig"], "unknown": {"deep": [[[]]]}
  })");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->name, "fmt");
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->description, "formats");
  ASSERT_TRUE(m->author);
  EXPECT_EQ(*m->author, (Author{"Tools Team", "t@example.com", "https://example.com"}));
  EXPECT_EQ(m->dependencies, (std::vector<std::string>{"lint@team", "core"}));
  ASSERT_EQ(m->user_config.size(), 1u);
  const UserConfigField& opt = m->user_config.at("token");
  EXPECT_EQ(opt.type, "string");
  EXPECT_EQ(opt.title, "Token");
  // The space after the comma survives, so the default is the original slice of text and not a
  // value that was parsed and written again.
  EXPECT_EQ(opt.default_value.text, "[1, 2]");
  EXPECT_TRUE(opt.required);
  EXPECT_TRUE(opt.sensitive);
  EXPECT_EQ(m->commands.text, R"("./cmds")");
  EXPECT_EQ(m->agents.text, R"(["a", "b"])");
  EXPECT_EQ(m->hooks.text, R"({"PreToolUse": []})");
  // An explicit null is kept as the text "null", which differs from an absent key, whose raw text
  // is empty. That difference is why `outputStyles` still earns a warning below.
  EXPECT_EQ(m->output_styles.text, "null");
  EXPECT_FALSE(m->SandboxEnabled());
  EXPECT_EQ(m->requires_dotfiles, std::vector<std::string>{".gitconfig"});
  // The values null, 1, [] and {} all count as declared, since presence matters and not content.
  // The whole vector is compared, so both the wording and the order of the warnings are fixed.
  const std::vector<std::string> want{
      "manifest declares 'outputStyles' which Zedod does not implement; the plugin will load but "
      "custom output styles will not apply",
      "manifest declares 'statusLine' which Zedod does not implement; the plugin will load but the "
      "status line will not change",
      "manifest declares 'themes' which Zedod does not implement; the plugin will load but theme "
      "contributions will not apply",
      "manifest declares 'channels' which Zedod does not implement; the plugin will load but "
      "per-channel userConfig overlays will not apply"};
  EXPECT_EQ(m->UnsupportedFieldWarnings(), want);

  // Without a `sandbox` key the sandbox is on; the manifest above had to say false to turn it off.
  auto bare = DecodeManifest(R"({"name":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->SandboxEnabled());
  EXPECT_TRUE(bare->UnsupportedFieldWarnings().empty());
}

TEST(DecodeManifestTest, ValuesThatDecodeOrFail) {
  struct Case {
    const char* json;
    bool ok;
    // Compared only when decoding succeeds and the text is not empty, so the null author row
    // checks success alone.
    const char* author_name;
  };
  const Case cases[] = {
      {R"({"author":"Tools Team"})", true, "Tools Team"},
      {R"({"author":{"name":"A","email":"a@x"}})", true, "A"},
      {R"({"author":null})", true, ""},
      {R"({"author":7})", false, ""},
      {R"({"author":{"name":7}})", false, ""},
      {R"({"dependencies":["a",1]})", false, ""},
      {R"({"dependencies":[1e400]})", false, ""},
      {R"({"dependencies":"a"})", false, ""},
      {R"({"sandbox":"yes"})", false, ""},
      {R"({"userConfig":[]})", false, ""},
      {R"({"userConfig":{"k":{"required":"y"}}})", false, ""},
      {R"([])", false, ""},
      {R"("x")", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto m = DecodeManifest(c.json);
    EXPECT_EQ(m.has_value(), c.ok) << c.json;
    if (m && c.author_name[0] != '\0') {
      ASSERT_TRUE(m->author) << c.json;
      EXPECT_EQ(m->author->name, c.author_name);
    }
  }
  // A NUL after the object is not JSON.
  EXPECT_FALSE(DecodeManifest(std::string_view("{\"name\":\"a\"}\0", 13)));
}

// Both key orders are tried, so a decoder that simply keeps the first or the last match would fail
// one of them.
TEST(DecodeManifestTest, ExactKeyWinsOverOneDifferingInCase) {
  for (const char* json :
       {R"({"NAME":"folded","name":"exact"})", R"({"name":"exact","Name":"folded"})"}) {
    auto m = DecodeManifest(json);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "exact") << json;
  }
  // With no exact key present, the differently cased one is taken, for raw component fields as
  // well as for decoded strings.
  auto folded = DecodeManifest(R"({"Commands":"./c","VERSION":"2"})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->commands.text, R"("./c")");
  EXPECT_EQ(folded->version, "2");
}

TEST(DecodeManifestTest, HostileValuesEndInValues) {
  // 10,000 levels inside a component field stay raw text.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  // The enclosing object is one level and the arrays add 9,999, which gives exactly 10,000.
  auto m = DecodeManifest(R"({"name":"x","commands":)" + deep + "}");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->commands.text.size(), deep.size());
  // One level more than the limit, or deep inside a decoded field, fails.
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(DecodeManifest(R"({"commands":)" + too_deep + "}"));
  // The nesting that passed as raw `commands` text is refused here, because these fields are
  // decoded and need strings where the arrays stand.
  EXPECT_FALSE(DecodeManifest(R"({"dependencies":)" + deep + "}"));
  EXPECT_FALSE(DecodeManifest(R"({"author":{"name":)" + deep + "}}"));
  // Names keep control characters and escapes as data; invalid UTF-8 reads
  // as U+FFFD, as every JSON reader of the system does.
  auto esc = DecodeManifest("{\"name\":\"a\\u001b[31mb\\u0000c\xff\"}");
  ASSERT_TRUE(esc);
  // The expected value is joined from pieces because a string built from a plain literal would end
  // at the NUL. The single byte 0xff turns into the three bytes ef bf bd.
  EXPECT_EQ(esc->name, std::string("a\x1b[31mb") + std::string(1, '\0') + "c\xef\xbf\xbd");
  // A huge number where a string belongs is a type error, not a crash.
  EXPECT_FALSE(DecodeManifest(R"({"version":)" + std::string(5000, '9') + "}"));
}

TEST(IdentifierTest, SplitFormatAndSanitize) {
  struct Case {
    const char* id;
    const char* name;
    const char* marketplace;
  };
  // The split is at the first @, so "fmt@team@east" leaves "team@east" as the marketplace. "fmt"
  // and "fmt@" give the same result, so a trailing @ is lost when the identifier is formatted
  // again.
  const Case cases[] = {{"fmt@team@east", "fmt", "team@east"},
                        {"fmt", "fmt", ""},
                        {"@team", "", "team"},
                        {"fmt@", "fmt", ""},
                        {"", "", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseIdentifier(c.id), (Identifier{c.name, c.marketplace})) << c.id;
  }
  EXPECT_EQ(FormatIdentifier("fmt", "team"), "fmt@team");
  EXPECT_EQ(FormatIdentifier("fmt", ""), "fmt");
  // Each @ becomes two dashes and each slash one, so "a/b@c@d" turns into "a-b--c--d".
  EXPECT_EQ(SanitizeID("fmt@team/tools"), "fmt--team-tools");
  EXPECT_EQ(SanitizeID("a/b@c@d"), "a-b--c--d");
}

TEST(PluginSourceTest, Forms) {
  auto absent = ParsePluginSource({});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->relative_path.empty());
  EXPECT_FALSE(absent->typed);

  auto path = ParsePluginSource({R"("./plugins/fmt")"});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->relative_path, "./plugins/fmt");
  EXPECT_FALSE(path->typed);

  // A JSON null reads like an absent source: success, with neither a path nor a typed source.
  auto null = ParsePluginSource({"null"});
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->relative_path.empty());
  EXPECT_FALSE(null->typed);

  auto url =
      ParsePluginSource({R"({"source":"url","url":"https://h/r.git","ref":"v1","sha":"ab"})"});
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->typed);
  // The declared source "url" comes back as the type "git", with the ref and sha carried along.
  // Marketplace sources, tested below, keep "url" as written.
  EXPECT_EQ(*url->typed, (TypedSource{"git", "", "https://h/r.git", "", "v1", "ab"}));

  for (const char* bad : {R"({"source":1})", "1", "[]", "true"}) {
    EXPECT_FALSE(ParsePluginSource({bad})) << bad;
  }
}

TEST(MarketplaceSourceTest, ReadAndWrite) {
  auto url = ParseMarketplaceSource(R"({"source":"url","url":"https://h/r.git"})");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->source, "url");

  auto bare = ParseMarketplaceSource(R"("team/tools")");
  ASSERT_TRUE(bare);
  // A bare string is shorthand for a GitHub repository: the whole text becomes the repo field.
  EXPECT_EQ(*bare, (MarketplaceSource{"github", "team/tools", "", "", ""}));
  // Empty fields are left out when writing, except `source`, which the next check shows is written
  // even when empty.
  EXPECT_EQ(*base::json::WriteRecord(*bare), R"({"source":"github","repo":"team/tools"})");
  EXPECT_EQ(*base::json::WriteRecord(MarketplaceSource{}), R"({"source":""})");
  EXPECT_FALSE(ParseMarketplaceSource("3"));
  EXPECT_FALSE(ParseMarketplaceSource(R"({"repo":3})"));
}

TEST(MarketplaceManifestTest, LoadDecodeAndFail) {
  TempTree t;
  DiskFileSystem fs;
  t.Write("m/.ziruva-plugin/marketplace.json", R"({
    "name": "team", "owner": "Ops",
    "plugins": [{"name": "fmt", "source": {"source": "github", "repo": "t/fmt"},
                 "version": "1", "category": "tools", "tags": ["a"], "extra": 1},
                {"name": "lint", "source": "./lint"}, null],
    "allowCrossMarketplaceDependenciesOn": ["other"]})");
  auto m = LoadMarketplaceManifest(fs, t.Path("m"));
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->name, "team");
  EXPECT_EQ(m->owner->name, "Ops");
  // The null entry is kept as an empty plugin and not dropped, so the count is 3 and later entries
  // would keep their positions.
  ASSERT_EQ(m->plugins.size(), 3u);
  EXPECT_EQ(m->plugins[0].category, "tools");
  EXPECT_EQ(m->plugins[1].source.text, R"("./lint")");
  EXPECT_TRUE(m->plugins[2].name.empty());
  EXPECT_EQ(m->allow_cross_marketplace_dependencies_on, std::vector<std::string>{"other"});

  // Unlike a plugin manifest, a missing marketplace manifest is an error, since there is no
  // fallback for it.
  auto none = LoadMarketplaceManifest(fs, t.Path("empty"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no marketplace.json found in " + t.Path("empty"));

  // The file now sits in the folder's root, so this also shows that the root is searched. The
  // failure comes from `plugins` being an object where a list is needed.
  t.Write("bad/marketplace.json", R"({"plugins":{}})");
  auto bad = LoadMarketplaceManifest(fs, t.Path("bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("parse marketplace manifest " + t.Path("bad") +
                                             "/marketplace.json: "));
}

TEST(MarketplaceManifestTest, HundredThousandEntries) {
  std::string text;
  // An entry takes about 550 bytes: 500 of padding and some 50 of keys, number and punctuation.
  // 100,000 of them make roughly 55 million bytes, which fits the 56 MiB reserved here, so the
  // text is never moved while it grows.
  text.reserve(56u << 20);
  text += R"({"name":"big","plugins":[)";
  const std::string pad(500, 'x');
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) text += ',';
    text +=
        R"({"name":"p)" + std::to_string(i) + R"(","source":"./p","description":")" + pad + R"("})";
  }
  text += "]}";
  // Guards the test's own input: 50 MiB is 52,428,800 bytes, so shortening the padding by 30 bytes
  // would already fail here instead of quietly testing a smaller file.
  ASSERT_GT(text.size(), 50u << 20);
  auto m = DecodeMarketplaceManifest(text);
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->plugins.size(), 100000u);
  // The last name shows that the list was read to its end and in order.
  EXPECT_EQ(m->plugins.back().name, "p99999");
}

// Adding a built-in plugin makes this fail, so the expectation has to change along with the list.
TEST(BuiltinPluginsTest, NoneDefined) { EXPECT_TRUE(GetBuiltinPlugins().empty()); }

}  // namespace
}  // namespace zedod::plugin
