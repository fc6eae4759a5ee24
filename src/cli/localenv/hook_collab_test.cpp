/*
 * Checks how prompt, agent and MCP-tool hooks hand an event to a collaborator and how the answer
 * becomes an output. One fake stands in for all three collaborators and records what it was asked
 * and how much time it had, which the tests compare after each run. The executor tests go through
 * Execute, so they cover the choice by handler type as well as the checks made before the call.
 * The answer parser is called directly with texts and events, and with a temporary folder of its
 * own, because overlong context is written to a file there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "cli/localenv/hook_executor.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

// One collaborator of each kind, answering with a fixed text or error and
// remembering what it was asked.
class Collaborator final : public PromptRouter, public MCPCaller, public AgentEvaluator {
 public:
  explicit Collaborator(base::Result<std::string> answer) : answer_(std::move(answer)) {}

  base::Result<std::string> HookPromptCall(const base::Context& ctx, std::string_view prompt,
                                           std::string_view input_json) override {
    return Record(ctx, prompt, input_json);
  }
  base::Result<std::string> HookMCPCall(const base::Context& ctx, std::string_view tool,
                                        std::string_view input_json) override {
    return Record(ctx, tool, input_json);
  }
  // The agent call has no text argument of its own, so the handler's prompt is recorded in its
  // place.
  base::Result<std::string> HookAgentCall(const base::Context& ctx, const hook::Handler& h,
                                          std::string_view input_json) override {
    return Record(ctx, h.prompt, input_json);
  }

  std::string asked_with;
  std::string input_json;
  std::optional<std::chrono::steady_clock::duration> time_left;

 private:
  // The time left is measured at the moment of the call, and stays unset when the context has no
  // deadline. The test can thus tell a missing limit from a wrong one.
  base::Result<std::string> Record(const base::Context& ctx, std::string_view what,
                                   std::string_view input) {
    asked_with = std::string(what);
    input_json = std::string(input);
    if (auto d = ctx.Deadline()) time_left = *d - std::chrono::steady_clock::now();
    return answer_;
  }
  base::Result<std::string> answer_;
};

// The same event name gives the same input, which lets a test build the expected JSON anew instead
// of keeping the original.
hook::Input CollabInput(std::string_view event) {
  hook::Input in;
  in.hook_event_name = std::string(event);
  in.prompt = "hello";
  return in;
}

hook::Handler OfType(std::string type, std::string prompt = "", std::string command = "") {
  hook::Handler h;
  h.type = std::move(type);
  h.prompt = std::move(prompt);
  h.command = std::move(command);
  return h;
}

TEST(HookCollabTest, WithoutCollaboratorsEachKindSaysNoneIsConfigured) {
  HookExecutor exec;
  struct Case {
    hook::Handler handler;
    const char* err;
  };
  const Case cases[] = {
      {OfType("prompt"), "prompt hook requires LLMRouter (none configured)"},
      {OfType("agent"), "agent hook requires AgentEvaluator (none configured)"},
      {OfType("mcp_tool"), "mcp_tool hook requires MCPManager (none configured)"},
  };
  for (const Case& c : cases) {
    auto out = exec.Execute(base::Context::Background(), c.handler, CollabInput("Stop"));
    ASSERT_FALSE(out) << c.handler.type;
    EXPECT_EQ(out.error().What(), c.err);
  }
}

TEST(HookCollabTest, ChecksComeInOrderAndTheEventIsHandedOver) {
  // The blanks around the JSON are deliberate: the decision is found only if the answer is trimmed
  // or the parser tolerates them.
  auto collab = std::make_shared<Collaborator>(std::string(R"(  {"decision":"block"}  )"));
  HookExecutor exec;
  exec.llm_router = collab;
  exec.mcp_manager = collab;
  exec.agent_evaluator = collab;
  auto ctx = base::Context::Background();
  struct Case {
    hook::Handler handler;
    const char* err;  // nullptr: handed over
    std::string asked_with;
    int limit_seconds;
  };
  hook::Handler timed = OfType("prompt", "judge");
  timed.timeout = 5;
  // The first three rows are refused before the collaborator is asked, so their limit is unused.
  // The others show the defaults of 30, 30 and 60 seconds, and a handler's own 5 seconds taking
  // the place of the default.
  const Case cases[] = {
      {OfType("prompt"), "prompt hook missing prompt text", "", 0},
      {OfType("mcp_tool"), "mcp_tool hook missing command (canonical tool name)", "", 0},
      {OfType("mcp_tool", "", "server__tool"),
       "mcp_tool hook command must be in mcp__server__tool form", "", 0},
      {OfType("mcp_tool", "", "mcp__"), nullptr, "mcp__", 30},
      {OfType("prompt", "judge"), nullptr, "judge", 30},
      {timed, nullptr, "judge", 5},
      {OfType("agent"), nullptr, "", 60},
  };
  for (const Case& c : cases) {
    // The recorder is shared by all rows, so it is reset each time. "-" marks "not asked", since
    // an empty text is a valid record: the agent row has an empty prompt.
    collab->asked_with = "-";
    collab->time_left.reset();
    auto out = exec.Execute(ctx, c.handler, CollabInput(hook::kStop));
    if (c.err != nullptr) {
      ASSERT_FALSE(out) << c.err;
      EXPECT_EQ(out.error().What(), c.err);
      EXPECT_EQ(collab->asked_with, "-");
      continue;
    }
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(out->decision, "block");
    EXPECT_EQ(collab->asked_with, c.asked_with);
    EXPECT_EQ(collab->input_json, *base::json::WriteRecord(CollabInput(hook::kStop)));
    ASSERT_TRUE(collab->time_left);
    EXPECT_LE(*collab->time_left, std::chrono::seconds(c.limit_seconds));
    // The clock has run a little by the time of the call, so the check accepts a window of two
    // seconds: for a limit of 5, more than 3 and at most 5.
    EXPECT_GT(*collab->time_left, std::chrono::seconds(c.limit_seconds - 2));
  }

  auto failing = std::make_shared<Collaborator>(base::Fail(base::Error("model down")));
  exec.llm_router = failing;
  auto out = exec.Execute(ctx, OfType("prompt", "judge"), CollabInput(hook::kStop));
  ASSERT_FALSE(out);
  // The collaborator's error comes back unchanged, with no prefix for the kind of hook.
  EXPECT_EQ(out.error().What(), "model down");
}

TEST(HookCollabTest, AnswerParser) {
  testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied before the variable is changed, because setenv may invalidate the text that getenv
  // returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  hook::Handler h;
  struct Case {
    std::string text;
    std::string_view event;
    std::string decision, context;
    bool specific;
  };
  // The same "{}" becomes context for a prompt submission and nothing for a stop, since it sets no
  // field that counts. An empty decision is treated like a missing one, whereas an empty
  // hookSpecificOutput object does count. The 20000 open brackets are not valid JSON and must end
  // up as context rather than break the parser.
  const Case cases[] = {
      {" \n{\"decision\":\"block\",\"reason\":\"r\"}\t", hook::kStop, "block", "", false},
      {"{\"continue\":false}", hook::kStop, "", "", false},
      {"{}", hook::kUserPromptSubmit, "", "{}", true},
      {"{}", hook::kStop, "", "", false},
      {"{\"systemMessage\":\"s\"}", hook::kPreToolUse, "", "{\"systemMessage\":\"s\"}", true},
      {"{\"decision\":\"\"}", hook::kStop, "", "", false},
      {"  plain words \n", hook::kSessionStart, "", "plain words", true},
      {"plain", hook::kStop, "", "", false},
      {"   ", hook::kPreToolUse, "", "", false},
      {"{\"hookSpecificOutput\":{}}", hook::kStop, "", "", true},
      {std::string(20000, '['), hook::kInstructionsLoaded, "", "", true},
  };
  for (const Case& c : cases) {
    hook::Output out = hookexec::ParseHookOutputOrContext(c.text, c.event, h);
    EXPECT_EQ(out.decision, c.decision) << c.text.substr(0, 40);
    EXPECT_EQ(out.hook_specific_output.has_value(), c.specific) << c.text.substr(0, 40);
    // An empty context column means "not compared". The rows with the empty object and with the
    // brackets check only that the specific part exists.
    if (!c.context.empty()) {
      EXPECT_EQ(out.hook_specific_output->additional_context, c.context);
      EXPECT_EQ(out.hook_specific_output->hook_event_name, c.event);
    }
  }
  // The table shows an empty decision for this answer, so the stop it asks for is visible only
  // through ShouldContinue.
  EXPECT_FALSE(
      hookexec::ParseHookOutputOrContext("{\"continue\":false}", "Stop", h).ShouldContinue());

  // Of the 12000 bytes, 1024 stay in the context and 12000 - 1024 = 10976 are reported as cut. The
  // note names a file below TMPDIR, whose own name goes on after the tested prefix.
  hook::Output big = hookexec::ParseHookOutputOrContext(std::string(12000, 'q'), "SessionStart", h);
  const std::string& text = big.hook_specific_output->additional_context;
  EXPECT_TRUE(text.starts_with(
      std::string(1024, 'q') +
      "\n\n[truncated: 10976 bytes; original size 12000]\n[full content: " + tmp.path() +
      "/zedod-hook-spill/SessionStart-user-"))
      << text.substr(1024);
  // A variable that was unset before has to be unset again; setting it to an empty text would be a
  // different state for later tests.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace zedod::cli::localenv
