/*
 * Exercises the path a plugin's hooks take from JSON text to usable handlers: parsing, choosing
 * between manifest values and default files, rewriting matchers and filling in variables. Parsing,
 * rewriting and substitution run on strings in memory, while the loading test writes a temporary
 * tree and reads it back through DiskFileSystem. Error and warning texts are compared in full or
 * by their fixed ends, so their wording is part of what is tested.
 */
#include "plugin/plugin_hooks.h"

#include <gtest/gtest.h>

#include "skill/disk_fs_test.h"

namespace zedod::plugin {
namespace {

using testing::DiskFileSystem;
using testing::TempTree;

// The event map may sit under a "hooks" key, matched here even as "HOOKS", or be the whole
// document. {} and an object with only a description are refused, while {"hooks":{}} parses to no
// events.
TEST(ParseHooksJSONTest, ShapesAndHandlerTypes) {
  struct Case {
    std::string json;
    std::string error;                // empty: parses
    std::vector<std::string> events;  // when it parses
  };
  const std::string group = R"([{"matcher":"Bash","hooks":[{"type":"command","command":"x"}]}])";
  // The handler index in an error counts from zero, so the script handler after the http one is
  // handler 1. The 100000 nested brackets must come back as an ordinary schema error instead of
  // exhausting the stack.
  const Case cases[] = {
      {R"({"description":"x","hooks":{"PreToolUse":)" + group + "}}", "", {"PreToolUse"}},
      {R"({"HOOKS":{"Stop":)" + group + "}}", "", {"Stop"}},
      {R"({"hooks":{}})", "", {}},
      {R"({"PostToolUse":)" + group + "}", "", {"PostToolUse"}},
      {"{}", "hooks JSON does not match expected schema", {}},
      {R"({"description":"x"})", "hooks JSON does not match expected schema", {}},
      {"[]", "hooks JSON does not match expected schema", {}},
      {"not json", "hooks JSON does not match expected schema", {}},
      {R"({"hooks":{"Stop":"x"}})", "hooks JSON does not match expected schema", {}},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"http","url":"u"},{"type":"script"}]}]}})",
       "event PreToolUse handler 1: unsupported hook type \"script\"",
       {}},
      {R"({"hooks":{"Stop":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
       "hooks JSON does not match expected schema",
       {}},
      {R"({"hooks":{"Stop":[{"hooks":[{"type":"","command":"a"},{"type":"prompt"},)"
       R"({"type":"agent"},{"type":"mcp_tool"}]}]}})",
       "",
       {"Stop"}},
  };
  for (const Case& c : cases) {
    auto s = ParseHooksJSON(c.json);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().What(), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(s) << c.json << ": " << s.error().What();
    std::vector<std::string> events;
    for (const auto& [event, groups] : s->hooks) events.push_back(event);
    EXPECT_EQ(events, c.events) << c.json;
  }
}

TEST(LoadPluginHooksTest, WhereHooksComeFrom) {
  TempTree t;
  DiskFileSystem fs;
  const std::string dir = t.Path("p");
  const std::string hooks = R"({"hooks":{"Stop":[{"hooks":[{"command":"from-file"}]}]}})";
  t.Write("p/hooks/hooks.json", hooks);
  t.Write("p/hooks.json", R"({"hooks":{"Notification":[]}})");
  t.Write("p/custom.json", R"({"SessionStart":[{"hooks":[{"command":"custom"}]}]})");
  // Shared by all the calls below and checked once at the end, so a warning from any of them fails
  // the test.
  std::vector<std::string> warnings;

  // No manifest value: hooks/hooks.json before hooks.json; the plugin origin.
  auto d = LoadPluginHooks(fs, dir, {}, warnings);
  // The result has two layers: the outer one tells whether loading failed, the inner one whether
  // hooks were found. A folder without hooks is a success with an empty inner value, as the last
  // call checks.
  ASSERT_TRUE(d && *d) << (d ? "" : d.error().What());
  ASSERT_TRUE((*d)->hooks.contains("Stop"));
  const hook::Handler& h = (*d)->hooks.at("Stop")[0].hooks[0];
  EXPECT_EQ(h.command, "from-file");
  EXPECT_EQ(h.origin.kind, hook::OriginKind::kPlugin);
  EXPECT_EQ(h.origin.folder, dir);

  // A manifest path replaces the default files; inline hooks likewise.
  auto path = LoadPluginHooks(fs, dir, {R"("./custom.json")"}, warnings);
  ASSERT_TRUE(path && *path);
  EXPECT_EQ((*path)->hooks.size(), 1u);
  EXPECT_TRUE((*path)->hooks.contains("SessionStart"));
  // An empty inline event map still counts as hooks: the inner value is set, and the Stop event on
  // disk must not show through.
  auto inline_hooks = LoadPluginHooks(fs, dir, {R"({"hooks":{}})"}, warnings);
  ASSERT_TRUE(inline_hooks && *inline_hooks);
  EXPECT_TRUE((*inline_hooks)->hooks.empty());

  // null names the plugin folder itself, which is no file.
  auto null_hooks = LoadPluginHooks(fs, dir, {"null"}, warnings);
  ASSERT_FALSE(null_hooks);
  EXPECT_TRUE(null_hooks.error().What().starts_with("read " + dir)) << null_hooks.error().What();

  auto out = LoadPluginHooks(fs, dir, {R"("../hooks.json")"}, warnings);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(),
            "manifest hooks path \"../hooks.json\": path traversal detected: "
            "\"../hooks.json\" escapes \"" +
                dir + "\"");

  auto none = LoadPluginHooks(fs, t.Path("empty"), {}, warnings);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(warnings.empty());
}

TEST(MatcherRewriteTest, RewriteTable) {
  // The word matches counts only when it stands alone, and an underscore is part of a word:
  // rematches_x stays, while "rematches matches" is rewritten for its second word, so a search
  // must not give up at the first hit. The single | of Edit|Write must not be taken for ||, and a
  // prefix already there, even after spaces, is not added twice.
  const std::pair<std::string, std::string> cases[] = {
      {R"(tool_input.command matches "^git ")", R"(expr:tool_input.command matches "^git ")"},
      {R"(tool_name == "Bash")", R"(expr:tool_name == "Bash")"},
      {"a != b", "expr:a != b"},
      {"x && y", "expr:x && y"},
      {"x || y", "expr:x || y"},
      {"tool_output.ok", "expr:tool_output.ok"},
      {"matches", "expr:matches"},
      {"(matches)", "expr:(matches)"},
      {"rematches_x", "rematches_x"},
      {"matches_x rematches", "matches_x rematches"},
      {"rematches matches", "expr:rematches matches"},
      {"Bash", "Bash"},
      {"Edit|Write", "Edit|Write"},
      {"mcp__.*", "mcp__.*"},
      {"", ""},
      {R"(  expr:a == "b")", R"(  expr:a == "b")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RewriteIfZCStyle(in), want) << in;
}

TEST(MatcherRewriteTest, UncompilableExpressionWarnsOnceAndKeepsPrefix) {
  auto s = ParseHooksJSON(
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[]},)"
      R"({"matcher":"tool_input.x == ","hooks":[]},{"matcher":"tool_name == \"Bash\"","hooks":[]}]}})");
  ASSERT_TRUE(s) << s.error().What();
  // A failed compile is reported but not undone: the matcher keeps its prefix and does not fall
  // back to being a plain pattern. The index in the warning counts from zero.
  auto warnings = ApplyMatcherRewrite(&*s);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "event PreToolUse matcher 1: failed to compile expression \"tool_input.x == \": "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(" (matcher will never fire)"));
  const auto& groups = s->hooks.at("PreToolUse");
  EXPECT_EQ(groups[0].matcher, "Bash");
  EXPECT_EQ(groups[1].matcher, "expr:tool_input.x == ");
  EXPECT_EQ(groups[2].matcher, "expr:tool_name == \"Bash\"");
  EXPECT_TRUE(ApplyMatcherRewrite(nullptr).empty());
}

TEST(SubstituteVariablesTest, Table) {
  SubstitutionContext full{.plugin_path = "/p",
                           .data_path = "/d",
                           .session_id = "s1",
                           .skill_dir = "/p/skills",
                           .user_config = {{"region", "eu"}}};
  SubstitutionContext empty;
  // The root is replaced first, giving ${ZEDOD_PLUGIN_DATA}, and the later data step turns that
  // into /d. With the steps swapped the placeholder would remain.
  SubstitutionContext chained{.plugin_path = "${ZEDOD_PLUGIN_DATA}", .data_path = "/d"};
  struct Case {
    std::string text;
    const SubstitutionContext* ctx;
    std::string want;
  };
  // An empty plugin path is filled in as nothing, giving /bin, while an empty session id or skill
  // folder and an unknown user_config key leave their placeholders. The last case passes lengths
  // because a bare literal would end at the NUL: 2 + 21 + 1 = 24 bytes in, 2 + 2 + 1 = 5 out.
  const Case cases[] = {
      {"${ZIRUVA_PLUGIN_ROOT}/bin ${ZEDOD_PLUGIN_ROOT}", &full, "/p/bin /p"},
      {"${ZIRUVA_PLUGIN_DATA}|${ZEDOD_PLUGIN_DATA}", &full, "/d|/d"},
      {"${ZIRUVA_SESSION_ID}-${ZEDOD_SESSION_ID}", &full, "s1-s1"},
      {"${ZIRUVA_SKILL_DIR}:${ZEDOD_SKILL_DIR}", &full, "/p/skills:/p/skills"},
      {"${user_config.region} ${user_config.zone}", &full, "eu ${user_config.zone}"},
      {"${ZIRUVA_SESSION_ID} ${ZIRUVA_SKILL_DIR}", &empty,
       "${ZIRUVA_SESSION_ID} ${ZIRUVA_SKILL_DIR}"},
      {"${ZIRUVA_PLUGIN_ROOT}/bin", &empty, "/bin"},
      {"${ZIRUVA_PLUGIN_ROOT}", &chained, "/d"},  // a later step replaces an earlier value
      {"$ZIRUVA_PLUGIN_ROOT {ZIRUVA_PLUGIN_ROOT}", &full,
       "$ZIRUVA_PLUGIN_ROOT {ZIRUVA_PLUGIN_ROOT}"},
      {std::string("a\0${ZIRUVA_PLUGIN_ROOT}\xff", 24), &full, std::string("a\0/p\xff", 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(SubstituteVariablesCtx(c.text, *c.ctx), c.want) << c.text;
}

}  // namespace
}  // namespace zedod::plugin
