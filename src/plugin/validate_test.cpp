/*
 * Runs the three validators on manifests in memory and on plugin folders written to a temporary
 * tree, and compares the findings they return. Tables compare findings as lines of level and
 * message, in order, so an extra or misplaced finding fails as surely as a missing one. The last
 * test feeds control bytes, invalid UTF-8 and deep nesting, and checks that findings keep raw
 * bytes while the terminal sanitiser makes them visible.
 */
#include "plugin/validate.h"

#include <gtest/gtest.h>

#include "platform/termui/text.h"
#include "skill/disk_fs_test.h"

namespace zedod::plugin {
namespace {

using testing::DiskFileSystem;
using testing::TempTree;

constexpr ValidationLevel kE = ValidationLevel::kError;
constexpr ValidationLevel kW = ValidationLevel::kWarning;

// Findings as "level: message" lines, for compact comparison.
std::vector<std::string> Lines(const std::vector<ValidationResult>& findings) {
  // The file is left out of the lines, so tests that care about it compare it separately.
  std::vector<std::string> out;
  for (const ValidationResult& f : findings) {
    out.push_back(std::string(LevelText(f.level)) + ": " + f.message);
  }
  return out;
}

using Want = std::vector<std::string>;
// Members without the surrounding braces. A case puts "{" before them and its own members and "}"
// after, which keeps the recommended-field warnings out of results that are about something else.
const char* const kRecommended = R"("version":"1","description":"d","author":"a")";

TEST(ValidateManifestDataTest, Table) {
  struct Case {
    std::string json;
    Want want;
  };
  const std::string ok = std::string("{") + kRecommended;
  // The rows also fix where checks stop. A numeric name counts as missing, null satisfies a
  // recommended field, "../x" inside a hook handler is not reported, and neither is the source
  // object nested in skills. The row with two bad paths expects them in the validator's key order.
  const Case cases[] = {
      {"[]", {}},  // checked apart below: the decoder's text varies
      {R"({"name":"my_plugin"})",
       {"warning: plugin name should be kebab-case for marketplace compatibility",
        "warning: missing recommended field: version",
        "warning: missing recommended field: description",
        "warning: missing recommended field: author"}},
      {ok + R"(,"name":"MyPlugin"})",
       {"warning: plugin name should be kebab-case for marketplace compatibility"}},
      {ok + R"(,"name":"my plugin"})",
       {"warning: plugin name should be kebab-case for marketplace compatibility"}},
      {ok + R"(,"name":7})", {"error: missing required field: name"}},
      {ok + R"(,"Name":"fmt"})", {"error: missing required field: name"}},
      {R"({"name":"fmt","version":null,"description":null,"author":null})", {}},
      {ok + R"(,"name":"Ziruva-Official"})",
       {"error: plugin name impersonates an official source",
        "warning: plugin name should be kebab-case for marketplace compatibility"}},
      {ok + R"(,"name":"fmt","commands":["./ok","../up"],"hooks":{"a":"x"}})",
       {"error: commands: path traversal detected in ../up"}},
      {ok + R"(,"name":"fmt","hooks":{"PreToolUse":[{"hooks":[{"command":"../x"}]}]}})", {}},
      {ok + R"(,"name":"fmt","agents":"../a","skills":{"s":"../s","t":{"source":"../t"}},)"
            R"("mcpServers":7})",
       {"error: agents: path traversal detected in ../a",
        "error: skills: path traversal detected in ../s"}},
      {ok + R"(,"name":"fmt","userConfig":{"n":{"type":"integer"},"m":{},"k":{"type":"email"}}})",
       {"warning: userConfig.n: unknown type integer"}},
      {ok + R"(,"name":"fmt","category":1,"tags":[],"id":"x","strict":true})",
       {"warning: field category is marketplace-only and will be ignored in plugin.json",
        "warning: field tags is marketplace-only and will be ignored in plugin.json",
        "warning: field id is marketplace-only and will be ignored in plugin.json",
        "warning: field strict is marketplace-only and will be ignored in plugin.json"}},
  };
  for (const Case& c : cases) {
    if (c.json == "[]") continue;
    auto findings = ValidateManifestData(c.json, "/p/plugin.json");
    EXPECT_EQ(Lines(findings), c.want) << c.json;
    for (const ValidationResult& f : findings) EXPECT_EQ(f.file, "/p/plugin.json");
  }
  // An array, a cut-off object, empty input and a bare string all fail the first decode. Exactly
  // one finding proves that no field checks ran afterwards.
  for (const char* bad : {"[]", "{", "", "\"x\""}) {
    auto findings = ValidateManifestData(bad, "/p/plugin.json");
    ASSERT_EQ(findings.size(), 1u) << bad;
    EXPECT_EQ(findings[0].level, kE);
    EXPECT_TRUE(findings[0].message.starts_with("invalid JSON: ")) << findings[0].message;
  }
  auto config = ValidateManifestData(ok + R"(,"name":"fmt","userConfig":{"k":{"type":3}}})", "f");
  // The other members are in order, so the userConfig error must be the only finding.
  ASSERT_EQ(config.size(), 1u);
  EXPECT_TRUE(config[0].message.starts_with("invalid userConfig: ")) << config[0].message;
}

TEST(ValidateMarketplaceDataTest, Table) {
  struct Case {
    std::string json;
    Want want;
  };
  // In the longest row the null source counts as given, since only y, which has no source member,
  // is reported as missing one. The nameless entry gives one error and no source check, and of the
  // two sources that climb upwards only the string is reported.
  const Case cases[] = {
      {R"({"name":"team"})", {"error: missing required field: plugins"}},
      {R"({"plugins":[]})", {"error: missing required field: name"}},
      {R"({"name":"velmora-plugins","plugins":[]})",
       {"error: marketplace name impersonates an official source"}},
      {R"({"name":"team","plugins":[{"name":"fmt","source":"./a"},{"name":"fmt","source":"./b"}]})",
       {"error: duplicate plugin name: fmt"}},
      {R"({"name":"team","plugins":[{"name":"fmt","source":null},{"source":"./x"},{"name":"y"},)"
       R"({"name":"z","source":"../z"},{"name":"w","source":{"path":"../w"}}]})",
       {"error: plugin entry missing name", "error: plugin y missing source",
        "warning: plugin z: source path contains .."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines(ValidateMarketplaceData(c.json, "/m.json")), c.want) << c.json;
  }
  // A plugins element that is not an object fails the whole list, so no entry is checked and one
  // finding remains.
  auto bad = ValidateMarketplaceData(R"({"name":"team","plugins":[1]})", "/m.json");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].message.starts_with("invalid plugins array: ")) << bad[0].message;
  auto not_json = ValidateMarketplaceData("{\"name\":", "/m.json");
  ASSERT_EQ(not_json.size(), 1u);
  EXPECT_TRUE(not_json[0].message.starts_with("invalid JSON: "));
}

TEST(ValidatePluginContentsTest, FolderChecks) {
  TempTree t;
  DiskFileSystem fs;
  // Several files here are decoys that would add findings if they were read: the second
  // plugin.json and hooks.json are not JSON, and notes.txt opens frontmatter but does not match
  // *.md.
  t.Write("p/.ziruva-plugin/plugin.json", R"({"name":"fmt"})");
  t.Write("p/plugin.json", "not checked");
  t.Write("p/commands/open.md", "---\nname: x\nno end");
  // A rule directly under the opening one does not close the frontmatter, so this file is
  // reported. later.md begins the same way but has another line starting with --- further down,
  // which is enough to pass.
  t.Write("p/commands/early.md", "---\n---\nbody without a later rule");
  t.Write("p/commands/later.md", "---\n---\nbody\n--- rule");
  // Leading blank space is trimmed before the opening rule is looked for, so this counts as
  // frontmatter, and it is closed.
  t.Write("p/commands/good.md", "  \n---\ndescription: d\n---\nbody");
  t.Write("p/commands/plain.md", "no frontmatter");
  t.Write("p/agents/notes.txt", "---");
  t.Write("p/hooks/hooks.json", "[1]");
  t.Write("p/hooks.json", "not json, not read");
  t.Write("p/.mcp.json", R"({"mcpServers":{"s":{"command":7}}})");
  auto findings = ValidatePluginContents(t.Path("p"), fs);
  std::vector<std::pair<std::string, std::string>> got;
  // Twenty-five characters keep the fixed start of each message and cut off the decoder's own
  // wording. They also cut the field name, so the three missing-field warnings look alike, and the
  // multiset still counts them.
  for (const ValidationResult& f : findings) got.emplace_back(f.message.substr(0, 25), f.file);
  const std::string manifest = t.Path("p/.ziruva-plugin/plugin.json");
  // Glob order is the file system's; compare as a set where it may vary.
  std::multiset<std::pair<std::string, std::string>> want{
      {"missing recommended field", manifest},
      {"missing recommended field", manifest},
      {"missing recommended field", manifest},
      {"unterminated YAML frontma", t.Path("p/commands/open.md")},
      {"unterminated YAML frontma", t.Path("p/commands/early.md")},
      {"invalid hooks JSON: json:", t.Path("p/hooks/hooks.json")},
      {"invalid .mcp.json: json: ", t.Path("p/.mcp.json")},
  };
  EXPECT_EQ(std::multiset(got.begin(), got.end()), want);
  // Three manifest warnings and two markdown warnings take positions 0 to 4 in some order within
  // their groups, so position 5 is the hooks error and the last is the MCP error.
  ASSERT_EQ(findings.size(), 7u);
  EXPECT_EQ(findings[5].level, kE);
  EXPECT_EQ(findings.back().level, kE);

  // Without a manifest the other checks still run; the MCP file may be valid.
  t.Write("q/hooks.json", "{}");
  t.Write("q/.mcp.json", R"({"mcpServers":{"s":{"command":"run","args":["a"]}}})");
  t.Write("q/skills/s.md", "---\nx");
  auto bare = ValidatePluginContents(t.Path("q"), fs);
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0], (ValidationResult{kW, "no plugin.json manifest found", t.Path("q")}));
  EXPECT_EQ(bare[1].message, "unterminated YAML frontmatter");
}

TEST(ValidateHostileTest, EndsInFindingsAndPrintsSafely) {
  // A name with an escape sequence, a NUL and invalid UTF-8 is carried raw.
  const std::string json = "{\"name\":\"Bad\\u001b]0;title\\u0007\\u0000\xff\"}";
  auto findings = ValidateManifestData(json, "/p/\x1b[2Jplugin.json");
  ASSERT_FALSE(findings.empty());
  // The name is refused for its non-ASCII byte, not for its wording, and the capital B brings the
  // warning that follows.
  EXPECT_EQ(findings[0].message, "plugin name impersonates an official source");
  EXPECT_EQ(findings[1].message, "plugin name should be kebab-case for marketplace compatibility");
  // The path is handed in with an escape byte and must come back unchanged; making it printable is
  // left to whoever prints it.
  EXPECT_NE(findings[0].file.find('\x1b'), std::string::npos);
  const std::string printed =
      platform::termui::Sanitize(std::string(LevelText(findings[0].level)) + " " +
                                 findings[0].file + ": " + findings[0].message);
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
  EXPECT_NE(printed.find("^[[2J"), std::string::npos) << printed;

  // Both names decode to the same bytes, escape included, so duplicates are found on decoded text.
  // The message holds the raw escape until Sanitize turns it into ^[.
  auto dup = ValidateMarketplaceData(
      "{\"name\":\"t\",\"plugins\":[{\"name\":\"\\u001b[31m\",\"source\":\"x\"},"
      "{\"name\":\"\\u001b[31m\",\"source\":\"x\"}]}",
      "/m");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].message, "duplicate plugin name: \x1b[31m");
  EXPECT_EQ(platform::termui::Sanitize(dup[0].message), "duplicate plugin name: ^[[31m");

  // Deep nesting: inside a checked path value, in userConfig, as the hooks
  // file and beyond the limit.
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  // The array's one element is itself an array, not a string, so the path check finds nothing and
  // does not descend. The nesting here is 9990 brackets plus the manifest object, which must still
  // decode.
  EXPECT_EQ(
      Lines(ValidateManifestData(
          std::string("{") + kRecommended + R"(,"name":"fmt","commands":)" + deep + "}", "f")),
      Want{});
  auto deep_config =
      ValidateManifestData(std::string("{") + kRecommended +
                               R"(,"name":"fmt","userConfig":{"k":{"default":)" + deep + "}}}",
                           "f");
  EXPECT_EQ(Lines(deep_config), Want{});  // a default value is kept as written
  // Ten thousand and one open braces fail the first decode, so each validator returns just its
  // invalid JSON finding and does not crash.
  const std::string over = std::string(10001, '{');
  EXPECT_EQ(ValidateManifestData(over, "f").size(), 1u);
  EXPECT_EQ(ValidateMarketplaceData(over, "f").size(), 1u);
}

}  // namespace
}  // namespace zedod::plugin
