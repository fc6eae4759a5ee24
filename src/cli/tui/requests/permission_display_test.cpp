// The texts derived from a permission request, as a table: each tool's
// description, the parameter fallbacks, and model values with line feeds,
// escape sequences and bytes that are not UTF-8 kept to one safe line.
#include "cli/tui/requests/permission_display.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/i18n/i18n.h"

namespace zedod::cli::tui::core {
namespace {

// Leaves `sandbox` unset, so a Bash request built here alone takes the ordinary wording; WithPlan
// adds the plan.
permission::Request Req(std::string tool, tool::Params params, std::string description = {}) {
  permission::Request r;
  r.tool_name = std::move(tool);
  r.params = std::move(params);
  r.description = std::move(description);
  return r;
}

// Adds a sandbox plan to a copy of the request. will_run_unsandboxed is true whatever the reason,
// so the three Bash cases with a plan differ only in bypass_reason, and that alone must decide the
// sentence.
permission::Request WithPlan(permission::Request r, std::string bypass) {
  tool::SandboxExecutionPlan plan;
  plan.will_run_unsandboxed = true;
  plan.bypass_reason = std::move(bypass);
  r.sandbox = plan;
  return r;
}

// Runs each request through both functions. In "command lines" the value "rm -rf a\nrm -rf
// b\r\nc\rd" holds an LF, a CR LF and a CR, and each turns into one space: "rm -rf a rm -rf b c
// d". In "bad utf8 and nul" the string is built with an explicit length of 4, because its third
// byte is NUL and a plain literal would end there; the bad byte must come out as U+FFFD and the
// NUL as ^@.
TEST(PermissionDisplayTest, DescriptionsAndNotificationBodies) {
  // The expected texts are English, so the language is fixed before a description is made.
  i18n::Set("en");
  const struct {
    const char* name;
    permission::Request req;
    // What the panel's line must read. "sandbox net no text" expects the generic sentence because
    // a domain of 7 is not text, and "unknown order" expects "q" because query ranks before
    // file_path whatever the order in the request.
    std::string desc;
    // The description with the tool name in front. For unknown tools the name shows twice, as in
    // "Foo: Foo: a.txt", since the fallback sentence already starts with it; with no tool name the
    // body is the description alone.
    std::string body;
  } cases[] = {
      {"read", Req("Read", {{"file_path", "/a"}}), "Read file", "Read: Read file"},
      {"multi edit", Req("MultiEdit", {}), "Edit file", "MultiEdit: Edit file"},
      {"bash", Req("Bash", {{"command", "ls"}}), "Execute shell command",
       "Bash: Execute shell command"},
      {"bash excluded", WithPlan(Req("Bash", {{"command", "ls"}}), "excludedCommand"),
       "Run shell command outside the sandbox", "Bash: Run shell command outside the sandbox"},
      {"bash unsandboxed ask", WithPlan(Req("Bash", {}), "dangerouslyDisableSandbox"),
       "Run shell command outside the sandbox", "Bash: Run shell command outside the sandbox"},
      {"bash fallback", WithPlan(Req("Bash", {}), "sandboxUnavailableFallback"),
       "Execute shell command", "Bash: Execute shell command"},
      {"glob", Req("Glob", {{"pattern", " *.go "}}), "Find files: *.go", "Glob: Find files: *.go"},
      {"glob blank", Req("Glob", {{"pattern", "   "}}), "Find files", "Glob: Find files"},
      {"grep number", Req("Grep", {{"pattern", 42}}), "Search file contents",
       "Grep: Search file contents"},
      {"sandbox net", Req("WebFetch", {{"sandbox_network", true}, {"domain", "x.io"}}),
       "Allow sandboxed command network access to x.io",
       "WebFetch: Allow sandboxed command network access to x.io"},
      {"sandbox net no text", Req("WebFetch", {{"sandbox_network", true}, {"domain", 7}}),
       "Allow sandboxed command network access",
       "WebFetch: Allow sandboxed command network access"},
      {"sandbox net as text", Req("WebFetch", {{"sandbox_network", "true"}, {"url", "https://u"}}),
       "Fetch web content from https://u", "WebFetch: Fetch web content from https://u"},
      {"fetch domain first", Req("WebFetch", {{"domain", "d.io"}, {"url", "https://u"}}),
       "Fetch web content from d.io", "WebFetch: Fetch web content from d.io"},
      {"fetch generic", Req("WebFetch", {}), "Fetch web content", "WebFetch: Fetch web content"},
      {"search", Req("WebSearch", {{"query", "q"}}), "Search the web: q",
       "WebSearch: Search the web: q"},
      {"skill", Req("Skill", {}), "Use skill", "Skill: Use skill"},
      {"agent", Req("Agent", {{"subagent_type", "explore"}}), "Use agent explore",
       "Agent: Use agent explore"},
      {"task stop", Req("BackgroundTaskStop", {}), "Stop task", "BackgroundTaskStop: Stop task"},
      {"case matters", Req("read", {}), "Use read", "read: Use read"},
      {"unknown with path", Req("Foo", {{"path", "  a.txt "}}), "Foo: a.txt", "Foo: Foo: a.txt"},
      {"unknown order", Req("Foo", {{"file_path", "f"}, {"query", "q"}}), "Foo: q", "Foo: Foo: q"},
      {"unknown description", Req("Foo", {}, "  does things "), "does things", "Foo: does things"},
      {"unknown bare", Req("Foo", {}), "Use Foo", "Foo: Use Foo"},
      {"no tool", Req("", {{"path", "p"}}, "d"), "d", "d"},
      {"nothing", Req("", {}), "", ""},
      // Hostile values: one line, no escape sequence, no invalid UTF-8.
      {"command lines", Req("mcp__s__run", {{"command", "rm -rf a\nrm -rf b\r\nc\rd"}}),
       "mcp__s__run: rm -rf a rm -rf b c d", "mcp__s__run: mcp__s__run: rm -rf a rm -rf b c d"},
      {"escapes", Req("Foo", {{"path", "\x1b]0;pwn\x07\x1b[2Jx"}}), "Foo: ^[]0;pwn^G^[[2Jx",
       "Foo: Foo: ^[]0;pwn^G^[[2Jx"},
      {"glob escapes", Req("Glob", {{"pattern", "a\x1b[31m\nb"}}), "Find files: a^[[31m b",
       "Glob: Find files: a^[[31m b"},
      {"bad utf8 and nul", Req("Foo", {{"url", std::string("u\xff\x00v", 4)}}),
       "Foo: u\xEF\xBF\xBD^@v", "Foo: Foo: u\xEF\xBF\xBD^@v"},
      {"tool name escapes", Req("mcp__\x1b[1m", {}), "Use mcp__^[[1m",
       "mcp__^[[1m: Use mcp__^[[1m"},
  };
  for (const auto& c : cases) {
    // All cases share the two checks below, so the name is what tells a failing row from the
    // others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalizedPermissionDescription(c.req), c.desc);
    EXPECT_EQ(PermissionNotificationBody(c.req), c.body);
  }
}

// Guards the split between raw and displayed values: " a\nb " must come back as "a\nb", trimmed at
// the ends with its inner line feed kept, where the description would show a space. No language is
// set because the value is never translated.
TEST(PermissionDisplayTest, PrimaryValueKeepsTheRawTrimmedText) {
  const struct {
    tool::Params params;
    // Empty is expected both when there are no parameters and when the only candidate is an array.
    // With taskId 5 and task_id "t" the number is passed over, though its key ranks first, and "t"
    // is returned.
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"file_path", "f"}, {"command", "  "}, {"domain", "d"}}, "d"},
      {{{"task_id", "t"}, {"taskId", 5}}, "t"},
      {{{"command", " a\nb "}}, "a\nb"},  // the engine's value, not the display's
      {{{"pattern", base::json::Json::array()}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PermissionPrimaryValue(c.params), c.want);
}

// Covers the two sources with wording of their own and one that falls through to the general
// message.
TEST(PermissionDisplayTest, PersistErrorsNameTheirFile) {
  i18n::Set("en");
  // The error's text must appear unchanged after the prefix in all three messages.
  const base::Error err("write settings: read-only file system");
  EXPECT_EQ(PermissionPersistRuleError("localSettings", err),
            "Failed to save project permission rule: write settings: read-only file system");
  EXPECT_EQ(PermissionPersistRuleError("userSettings", err),
            "Failed to save global permission rule: write settings: read-only file system");
  // "projectSettings" is not the source behind the "project" wording, which belongs to
  // "localSettings", so it must get the message without a scope.
  EXPECT_EQ(PermissionPersistRuleError("projectSettings", err),
            "Failed to save permission rule: write settings: read-only file system");
}

}  // namespace
}  // namespace zedod::cli::tui::core
