// Hook records: settings, frontmatter, input and output in their JSON forms.
#include "hook/hook.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "hook/frontmatter.h"

namespace zedod::hook {
namespace {

using base::json::Json;

// Serializes a record and turns a failed write into a test failure plus an empty string, so the
// caller's comparison still runs and shows the mismatch.
std::string Write(const auto& record) {
  auto text = base::json::WriteRecord(record);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(HookSettings, ReadsKeysIgnoringCaseAndStampsOrigin) {
  // "Hooks", "MATCHER" and "Command" differ in case from the names written back below. "unknown"
  // and "model" have no field to land in and must be passed over without failing the read, even
  // where the value is nested.
  auto doc = base::json::Parse(R"({"Hooks":{"PreToolUse":[{"MATCHER":"Bash","hooks":[
      {"type":"command","Command":"echo hi","timeout":5,"unknown":[1,{"x":2}],
       "headers":{"A":"b"},"allowedEnvVars":["TOKEN"],"asyncRewake":true},
      {"type":"http","url":"http://h/x","if":"git-only"}]}],
    "Stop":[]}, "model":"ignored"})");
  ASSERT_TRUE(doc.has_value());
  // The origin is not part of the JSON: the caller passes it in, and ParseSettings copies it onto
  // the handlers. It is checked on the second handler, so a stamp on just the first would be
  // caught.
  const Origin origin{.kind = OriginKind::kProject, .folder = "/repo/.zedod"};
  auto s = ParseSettings(*doc, origin);
  ASSERT_TRUE(s.has_value()) << s.error().What();
  // "Stop" has an empty list yet still counts as an entry and is written back as "Stop":[]. The
  // frontmatter form tested further down drops such an event instead.
  ASSERT_EQ(s->hooks.size(), 2u);
  const auto& g = s->hooks.at("PreToolUse").at(0);
  EXPECT_EQ(g.matcher, "Bash");
  ASSERT_EQ(g.hooks.size(), 2u);
  EXPECT_EQ(g.hooks[0].command, "echo hi");
  EXPECT_EQ(g.hooks[0].timeout, 5);
  EXPECT_TRUE(g.hooks[0].async_rewake);
  EXPECT_EQ(g.hooks[0].headers.at("A"), "b");
  EXPECT_EQ(g.hooks[1].if_condition, "git-only");
  EXPECT_EQ(g.hooks[1].origin, origin);
  EXPECT_TRUE(g.hooks[1].origin.NeedsTrust());
  EXPECT_TRUE(s->hooks.at("Stop").empty());

  // Written back: keys in declared order, empty ones left out.
  EXPECT_EQ(Write(*s),
            R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command",)"
            R"("command":"echo hi","timeout":5,"asyncRewake":true,"headers":{"A":"b"},)"
            R"("allowedEnvVars":["TOKEN"]},{"type":"http","url":"http://h/x","if":"git-only"}]}],)"
            R"("Stop":[]}})");
}

TEST(HookSettings, RefusesWrongShapes) {
  // Each text breaks one rule: a timeout that is fractional, quoted or too large, groups or hooks
  // in the wrong container, a matcher or header value that is a number, and a root that is not an
  // object. One wrong value deep inside a handler fails the whole read rather than dropping that
  // handler.
  for (const char* text : {
           R"({"hooks":{"PreToolUse":[{"hooks":[{"timeout":1.5}]}]}})",
           R"({"hooks":{"PreToolUse":[{"hooks":[{"timeout":"5"}]}]}})",
           R"({"hooks":{"PreToolUse":[{"hooks":[{"timeout":1e30}]}]}})",
           R"({"hooks":{"PreToolUse":{"matcher":"x"}}})",
           R"({"hooks":[]})",
           R"({"hooks":{"PreToolUse":[{"matcher":7}]}})",
           R"({"hooks":{"PreToolUse":[{"hooks":[{"headers":{"a":1}}]}]}})",
           R"([1])",
       }) {
    auto doc = base::json::Parse(text);
    // The texts are all valid JSON, so a refusal below must come from ParseSettings and not from
    // the parser.
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_FALSE(ParseSettings(*doc).has_value()) << text;
  }
  // An object without a "hooks" key is valid and gives empty settings, unlike the wrong shapes
  // above.
  auto empty = ParseSettings(Json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->hooks.empty());
}

TEST(HookSettings, OriginsThatNeedTrust) {
  struct Case {
    Origin origin;
    bool want;
  };
  // Project and local settings need trust by kind alone. A skill needs it just when in_project is
  // set, hence its two rows, and a default Origin does not need it.
  for (const auto& c : std::vector<Case>{
           {{.kind = OriginKind::kUser}, false},
           {{.kind = OriginKind::kProject}, true},
           {{.kind = OriginKind::kLocal}, true},
           {{.kind = OriginKind::kPlugin}, false},
           {{.kind = OriginKind::kSkill}, false},
           {{.kind = OriginKind::kSkill, .in_project = true}, true},
           {{.kind = OriginKind::kAgent, .in_project = true}, true},
           {{}, false},
       }) {
    EXPECT_EQ(c.origin.NeedsTrust(), c.want) << static_cast<int>(c.origin.kind);
  }
}

TEST(HookSettings, WarnsOncePerConditionalHandler) {
  base::log::LineRecorder rec;
  const auto previous = base::log::SetDefault(rec.logger());
  // Handler a carries "once" and c carries "if", so these two are warned about; b has neither
  // condition and must stay silent, which gives two lines from three handlers.
  auto doc = base::json::Parse(R"({"hooks":{"Stop":[{"hooks":[{"command":"a","once":true},
      {"command":"b"},{"command":"c","if":"x"}]}]}})");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(ParseSettings(*doc).has_value());
  // The default logger is put back before the lines are checked, so the size assertion below
  // cannot return with the recorder still installed.
  base::log::SetDefault(previous);
  const auto lines = rec.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("command=a"), std::string::npos);
  EXPECT_NE(lines[1].find("command=c"), std::string::npos);
}

TEST(HookInput, JsonForm) {
  // A false stop_hook_active is written because it was set, while the empty Input below leaves the
  // key out. hook_event_name is the exception that is written even when empty.
  Input stop{.session_id = "s", .hook_event_name = "Stop", .stop_hook_active = false};
  EXPECT_EQ(Write(stop), R"({"session_id":"s","hook_event_name":"Stop","stop_hook_active":false})");
  EXPECT_EQ(Write(Input{}), R"({"hook_event_name":""})");

  Input tool{
      .cwd = "/w",
      .permission_mode = "default",
      .hook_event_name = "PostToolUse",
      .workspace = WorkspaceInfo{.cwd = "/w", .project_dir = "/w"},
      .cost = CostInfo{.input_tokens = 3},
      .host = "zedod",
      .zedod_permission_mode = "auto",
      .tool_name = "Bash",
      .tool_input = {R"({ "command" : "a<b && c>d" })"},
      .tool_response = {R"("out")"},
      .permission_suggestions = {{.destination = "session", .behavior = "allow", .rule = "Read"}},
      .tool_calls = {{.tool_name = "Read", .tool_use_id = "t1"}}};
  EXPECT_EQ(
      Write(tool),
      R"({"cwd":"/w","permission_mode":"default","hook_event_name":"PostToolUse",)"
      R"("workspace":{"cwd":"/w","project_dir":"/w"},"cost":{"input_tokens":3},)"
      R"("host":"zedod","zedod_permission_mode":"auto","tool_name":"Bash",)"
      R"("tool_input":{"command":"a\u003cb \u0026\u0026 c\u003ed"},"tool_response":"out",)"
      R"("permission_suggestions":[{"destination":"session","behavior":"allow","rule":"Read"}],)"
      R"("tool_calls":[{"tool_name":"Read","tool_use_id":"t1"}]})");

  Input mode{.hook_event_name = "Stop"};
  // "auto" goes out under zedod_permission_mode, while permission_mode reads "default".
  ApplyPermissionMode(mode, "auto");
  EXPECT_EQ(
      Write(mode),
      R"({"permission_mode":"default","hook_event_name":"Stop","zedod_permission_mode":"auto"})");
  Input kept{.permission_mode = "custom"};
  // "dontAsk" leaves the mode that is already set alone, whereas "plan" below replaces it.
  ApplyPermissionMode(kept, "dontAsk");
  EXPECT_EQ(kept.permission_mode, "custom");
  ApplyPermissionMode(kept, "plan");
  EXPECT_EQ(kept.permission_mode, "plan");

  // Tool input that is not JSON cannot be written.
  Input bad{.tool_input = {"{not json"}};
  // WriteRecord is called directly because the Write helper would count the expected failure as a
  // test failure.
  EXPECT_FALSE(base::json::WriteRecord(bad).has_value());
}

TEST(HookOutput, ReadsAndWritesAnswers) {
  auto out = ParseOutput(R"({"continue":false,"stopReason":"enough","Decision":"block",
      "hookSpecificOutput":{"permissionDecision":"ask","updatedInput":{"a":[1,2]},
        "decision":{"behavior":"allow","updatedPermissions":[{"destination":"user","rule":"Read"}]},
        "watchPaths":["/a"],"deferredToolUse":{"tool_name":"X"}},"extra":{"deep":[[[]]]}})");
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_FALSE(out->ShouldContinue());
  EXPECT_EQ(out->decision, "block");
  ASSERT_TRUE(out->hook_specific_output.has_value());
  // updated_input keeps its JSON as text, so its inner shape is not checked or decoded here.
  EXPECT_EQ(out->hook_specific_output->updated_input.text, R"({"a":[1,2]})");
  ASSERT_TRUE(out->hook_specific_output->decision.has_value());
  EXPECT_EQ(out->hook_specific_output->decision->updated_permissions.at(0).destination, "user");
  // "Decision" comes back under its declared spelling and "extra" is gone, while deferredToolUse
  // keeps its content.
  EXPECT_EQ(
      Write(*out),
      R"({"continue":false,"stopReason":"enough","decision":"block","hookSpecificOutput":)"
      R"({"permissionDecision":"ask","updatedInput":{"a":[1,2]},"decision":{"behavior":"allow",)"
      R"("updatedPermissions":[{"destination":"user","rule":"Read"}]},"watchPaths":["/a"],)"
      R"("deferredToolUse":{"tool_name":"X"}}})");

  // A JSON null reads as an answer with nothing set, and an unset "continue" means go on.
  auto null = ParseOutput("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->ShouldContinue());
  // An explicit true is still written, so set and unset stay distinct although both mean go on.
  EXPECT_EQ(Write(Output{.continue_ = true}), R"({"continue":true})");

  // The brackets balance, so what is tested is that 20000 levels are refused without exhausting
  // the stack.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // The text with a NUL is given its length, 16: 14 bytes of valid JSON, the NUL and an x. A
  // reader that stopped at the NUL would wrongly accept it.
  for (const std::string& text :
       {std::string("plain text"), std::string(R"("a string")"),
        std::string(R"({"continue":"no"})"), std::string(R"({"reason":1})"),
        std::string("{\"reason\":\"a\"}\0x", 16),
        R"({"hookSpecificOutput":{"decision":[]}})" + std::string(), deep}) {
    // The message is cut to 60 bytes so that the deep text does not flood the output.
    EXPECT_FALSE(ParseOutput(text).has_value()) << text.substr(0, 60);
  }
  // Invalid UTF-8 is read as U+FFFD, never refused.
  auto bad_utf8 = ParseOutput("{\"reason\":\"a\xff\"}");
  ASSERT_TRUE(bad_utf8.has_value());
  // EF BF BD is U+FFFD in UTF-8, one replacement for the single bad byte.
  EXPECT_EQ(bad_utf8->reason, "a\xEF\xBF\xBD");
}

TEST(HookFrontmatter, DecodesTheHooksSection) {
  auto hooks = DecodeFrontmatterHooks(R"(name: x
hooks:
  PreToolUse:
    - matcher: Bash
      hooks:
        - type: command
          command: ./check.sh
          timeout: 30
          async: true
          statusMessage: checking
          if: Bash(rm *)
          headers: {X-A: b}
  Stop: []
)");
  ASSERT_TRUE(hooks.has_value());
  ASSERT_EQ(hooks->size(), 1u);  // Stop has no groups
  const auto& h = hooks->at("PreToolUse").at(0).hooks.at(0);
  EXPECT_EQ(h.command, "./check.sh");
  EXPECT_EQ(h.timeout, 30);
  EXPECT_EQ(h.if_condition, "Bash(rm *)");
  EXPECT_EQ(h.headers.at("X-A"), "b");
  EXPECT_FALSE(h.async);  // not read in this form
  EXPECT_TRUE(h.status_message.empty());

  // Besides broken YAML and wrong types, a section with no groups at all and a text without
  // "hooks" give no value. ParseSettings, by contrast, accepts an empty object.
  for (const char* text : {
           "hooks: [unclosed",
           "hooks:\n  Stop: []\n",
           "hooks:\n  Stop:\n    - hooks:\n        - timeout: soon\n",
           "hooks:\n  Stop:\n    - hooks:\n        - timeout: 1.5\n",
           "hooks:\n  Stop:\n    - hooks: {a: b}\n",
           "name: only",
       }) {
    EXPECT_FALSE(DecodeFrontmatterHooks(text).has_value()) << text;
  }
  EXPECT_FALSE(CompileFrontmatterHooks(Json::object()).has_value());
}

}  // namespace
}  // namespace zedod::hook
