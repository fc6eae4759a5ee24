// The agent's hook runner against the real hook executor: command hooks in
// real bash, the folder-trust gate over a real trust store, and whole turns
// against a scripted model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/agent_test_support.h"
#include "agent/hooks.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/folder_trust.h"
#include "cli/localenv/hook_executor.h"
#include "cli/localenv/shell.h"
#include "message/utils.h"
#include "permission/engine.h"

namespace zedod::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Scratch directory that belongs to one test. The process id in the name keeps test binaries
// running at the same time apart, and the destructor removes the whole tree, so logs and markers
// must be read while the object is still alive.
struct HkDir {
  fs::path path;
  explicit HkDir(std::string_view name)
      : path(fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()))) {
    // A process that died before its destructor ran can leave a directory behind, and process ids
    // are reused. Starting from an empty tree matters because several tests take the mere
    // existence of a file as proof that a hook ran.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~HkDir() { fs::remove_all(path); }
  std::string Str() const { return path.string(); }
};

// Reads the whole file as bytes. A file that can't be opened gives an empty string, so a log that
// no hook has written compares equal to "".
std::string HkRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

hook::Handler HkCmd(std::string command, int64_t timeout = 0) {
  hook::Handler h;
  h.type = "command";
  h.command = std::move(command);
  h.timeout = timeout;
  return h;
}

// Builds settings with one event, one matcher group and one handler. Tests that need a second
// handler under the same matcher push it onto hooks[event][0].hooks; a second event gets its own
// entry in the map.
hook::Settings OneHook(std::string event, std::string matcher, hook::Handler h) {
  hook::Settings s;
  s.hooks[std::move(event)].emplace_back(std::move(matcher), std::vector<hook::Handler>{std::move(h)});
  return s;
}

// Counts the paths it was asked for.
struct CountingBridge final : env::HookTranscriptBridge {
  // Atomic, so the count stays well defined even if Path is called on another thread than the one
  // that reads it.
  std::atomic<int> calls{0};
  base::Result<std::string> Path(std::string_view) override {
    ++calls;
    return std::string("/tmp/transcript.jsonl");
  }
};

// Harness config with the real file system, shell and hook executor, all pointed at the scratch
// directory. The executor is set even when settings is nullopt, and that alone makes the agent
// build a HookEngine, so a test can start without hooks and hand them over later.
Config HookConfig(Harness& h, const HkDir& dir, std::optional<hook::Settings> settings) {
  Config c = h.MakeConfig();
  c.cwd = dir.Str();
  c.environment = env::NewEnvironment(std::make_shared<cli::localenv::FS>(),
                                      std::make_shared<cli::localenv::Shell>());
  c.hook_settings = std::move(settings);
  auto exec = std::make_shared<cli::localenv::HookExecutor>();
  exec->project_dir = dir.Str();
  c.hook_executor = exec;
  return c;
}

// Blocks of another type give an empty string, so they add nothing when a caller sums sizes or
// searches for text.
std::string TextOf(const message::ContentBlock& b) {
  if (const auto* t = std::get_if<message::TextBlock>(&b)) return t->text;
  return {};
}

// An id is scope, event, matcher, type and then the command or URL, joined with '|'. Empty parts
// keep their separators, which is why the default handler gives "base|Stop||command|". The
// disabled set in later tests is keyed by these exact strings.
TEST(AgentHooks, HookIDsStampsAndTargets) {
  hook::Handler none;
  EXPECT_EQ(HookID("base", "Stop", "", none), "base|Stop||command|");
  EXPECT_EQ(HookID("base", "PreToolUse", "Bash", HkCmd("./check.sh")),
            "base|PreToolUse|Bash|command|./check.sh");
  hook::Handler http;
  http.type = "http";
  http.url = "https://h/x";
  EXPECT_EQ(HookID("skill:a", "Stop", "*", http), "skill:a|Stop|*|http|https://h/x");

  // A null map and an empty map both give a false result, so there is no stamped copy to look into
  // and the result must be tested before it is dereferenced.
  EXPECT_FALSE(StampHookSource(nullptr, "user", ""));
  hook::HookMap empty;
  EXPECT_FALSE(StampHookSource(&empty, "user", ""));
  hook::HookMap m = OneHook("Stop", "x", HkCmd("a")).hooks;
  auto stamped = StampHookSource(&m, "project", "p@m");
  ASSERT_TRUE(stamped);
  EXPECT_EQ((*stamped)["Stop"][0].hooks[0].source, "project");
  EXPECT_EQ((*stamped)["Stop"][0].hooks[0].plugin_id, "p@m");
  EXPECT_TRUE(m["Stop"][0].hooks[0].source.empty());  // the original is untouched

  // Each field holds a different value, so a target taken from the wrong field shows up as a
  // mismatch in the table below.
  hook::Input in;
  in.tool_name = "Bash";
  in.source = "startup";
  in.trigger = "auto";
  in.error = "boom";
  // Tool events match on the tool name, SessionStart on source, PreCompact on trigger and
  // StopFailure on error. The last three rows have no target, and an unknown event name gives an
  // empty one instead of failing.
  struct Row {
    std::string event, target;
  } rows[] = {{"PreToolUse", "Bash"},  {"PermissionDenied", "Bash"}, {"SessionStart", "startup"},
              {"PreCompact", "auto"},  {"StopFailure", "boom"},      {"UserPromptSubmit", ""},
              {"Stop", ""},            {"NoSuchEvent", ""}};
  for (const auto& r : rows) EXPECT_EQ(MatcherTargetFor(r.event, in), r.target) << r.event;
}

TEST(AgentHooks, ScopesOrderTheDisabledSetAndTheInventory) {
  HkDir dir("hk_scopes");
  const std::string log = (dir.path / "log").string();
  Harness h;
  auto settings = OneHook("Stop", "", HkCmd("echo base >> " + log));
  // Goes into the same matcher group as the first handler, so the two base ids differ only in
  // their command part.
  settings.hooks["Stop"][0].hooks.push_back(HkCmd("echo base2 >> " + log));
  auto agent = New(HookConfig(h, dir, settings));
  HookEngine* engine = agent->Hooks();
  ASSERT_NE(engine, nullptr);
  // Added before the skill scope on purpose: the handlers found below come out with skill:a ahead
  // of subagent:a, so their order does not follow the order of these calls.
  engine->AddScopedHooks("subagent:a", OneHook("Stop", "", HkCmd("echo sub >> " + log)));
  engine->AddScopedHooks("skill:a", OneHook("Stop", "", HkCmd("echo skill >> " + log)));
  engine->AddScopedHooks("skill:empty", hook::Settings{});  // stored as nothing
  // Only ids mapped to true count as disabled. The entry "b" mapped to false does not show up in
  // DisabledHookIDs.
  engine->SetDisabledHookIDs({{"base|Stop||command|echo base2 >> " + log, true}, {"b", false}});
  EXPECT_EQ(engine->DisabledHookIDs(),
            std::vector<std::string>{"base|Stop||command|echo base2 >> " + log});

  // Four handlers are registered and one is disabled, which leaves three: base, then skill, then
  // sub.
  std::vector<hook::Handler> found =
      engine->FindActiveHandlers("Stop", "", /*base=*/true, hook::Input{});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].command, "echo base >> " + log);
  EXPECT_EQ(found[1].command, "echo skill >> " + log);
  EXPECT_EQ(found[2].command, "echo sub >> " + log);

  auto inventory = engine->Inventory();
  ASSERT_EQ(inventory.size(), 4u);  // disabled handlers are listed too
  EXPECT_EQ(inventory[0].scope, "base");
  // Entries 0 and 1 are the two base handlers, the disabled one included, so the first scoped
  // entry is at index 2.
  EXPECT_EQ(inventory[2].scope, "skill:a");

  engine->RemoveScopedHooks("skill:a");
  engine->SetDisabledHookIDs({});
  EXPECT_TRUE(engine->DisabledHookIDs().empty());
  // Three again, but not the same three: the skill handler is gone and base2 is back, beside base
  // and sub.
  EXPECT_EQ(engine->FindActiveHandlers("Stop", "", true, hook::Input{}).size(), 3u);
}

// A reload hands the engine a new settings set: the old handlers stop, the
// new ones run and are listed, the user's switched-off ids still hold, and
// an engine built without settings hooks takes them too.
TEST(AgentHooks, ReplacedSettingsHooksRunInPlaceOfTheOld) {
  HkDir dir("hk_replace");
  const std::string log = (dir.path / "log").string();
  Harness h;
  for (const bool built_with_hooks : {true, false}) {
    SCOPED_TRACE(built_with_hooks);
    // Both rounds share one log path. Without this the second round would also read the lines of
    // the first.
    fs::remove(log);
    std::optional<hook::Settings> start;
    if (built_with_hooks) start = OneHook("PreToolUse", "Bash", HkCmd("echo old >> " + log));
    auto agent = New(HookConfig(h, dir, start));
    HookEngine* engine = agent->Hooks();
    ASSERT_NE(engine, nullptr);
    const std::string off = "echo off >> " + log;
    // The id is switched off before a handler with that id exists. The set holds ids, not
    // handlers, so it has to catch the one that arrives with the new settings below.
    engine->SetDisabledHookIDs({{"base|PreToolUse|Bash|command|" + off, true}});
    // Each handler that runs appends one line, so the log records which handlers ran and in what
    // order.
    auto fire = [&] {
      (void)engine->RunFull(base::Context::Background(), "PreToolUse",
                            hook::Input{.tool_name = "Bash"});
    };
    // Writes "old" in the round built with hooks and nothing in the other, where no handler is
    // registered yet.
    fire();

    hook::Settings next = OneHook("PreToolUse", "Bash", HkCmd("echo new >> " + log));
    next.hooks["PreToolUse"][0].hooks.push_back(HkCmd(off));
    engine->SetSettingsHooks(next);
    fire();
    EXPECT_EQ(HkRead(log), built_with_hooks ? "old\nnew\n" : "new\n");
    // The switched-off handler never writes to the log but is still listed, so two entries are
    // expected, with the new one first.
    ASSERT_EQ(engine->Inventory().size(), 2u);
    EXPECT_EQ(engine->Inventory()[0].handler.command, "echo new >> " + log);

    // An absent settings value and an empty one must both clear the hooks. The settings are
    // installed again before each try, so there is something to clear both times.
    for (std::optional<hook::Settings> none :
         {std::optional<hook::Settings>(), std::optional<hook::Settings>(hook::Settings{})}) {
      engine->SetSettingsHooks(next);
      engine->SetSettingsHooks(none);
      fire();
      EXPECT_TRUE(engine->Inventory().empty());
    }
    // Still the same text as before the loop: neither of the two calls to fire added a line.
    EXPECT_EQ(HkRead(log), built_with_hooks ? "old\nnew\n" : "new\n");
  }
}

TEST(AgentHooks, NoExecutorOrNoMatchRunsNothingAndWritesNoTranscript) {
  HkDir dir("hk_nomatch");
  Harness h;
  auto bridge = std::make_shared<CountingBridge>();
  Config c = HookConfig(h, dir, OneHook("PreToolUse", "Bash", HkCmd("echo hi")));
  c.transcript_bridge = bridge;
  auto agent = New(std::move(c));
  // No handler is registered for Stop. The merged output still names its event and lets the agent
  // continue, so callers need no special case for an event without hooks.
  hook::MergedOutput out = agent->Hooks()->RunFull(base::Context::Background(), "Stop", {});
  EXPECT_TRUE(out.continue_);
  EXPECT_EQ(out.event, "Stop");
  // The event has a handler, but its matcher "Bash" does not fit the tool "Read", so this must not
  // ask for a transcript path either.
  out = agent->Hooks()->RunFull(base::Context::Background(), "PreToolUse",
                                hook::Input{.tool_name = "Read"});
  EXPECT_TRUE(out.additional_context.empty());
  EXPECT_EQ(bridge->calls.load(), 0);  // no handler, no transcript
  out = agent->Hooks()->RunFull(base::Context::Background(), "PreToolUse",
                                hook::Input{.tool_name = "Bash"});
  // The first call that matches a handler is also the first to ask the bridge, and it asks once.
  EXPECT_EQ(bridge->calls.load(), 1);

  // Settings without an executor: the agent runs no hooks at all.
  Config bare = h.MakeConfig();
  // Built from MakeConfig and not from HookConfig, because HookConfig would supply an executor.
  bare.hook_settings = OneHook("Stop", "", HkCmd("echo hi"));
  EXPECT_EQ(New(std::move(bare))->Hooks(), nullptr);
}

TEST(AgentHooks, SharedInputFieldsReachTheHandler) {
  HkDir dir("hk_input");
  const fs::path seen = dir.path / "seen.json";
  Harness h;
  // The handler gets its input as JSON on stdin, and cat saves it unchanged for the checks below.
  Config c = HookConfig(h, dir, OneHook("Stop", "", HkCmd("cat > " + seen.string())));
  c.host_version = "9.9.9";
  auto bridge = std::make_shared<CountingBridge>();
  c.transcript_bridge = bridge;
  auto engine = std::make_shared<permission::Engine>(
      permission::ToolPermissionContext{.mode = "auto"}, permission::SourceRoots{}, dir.Str(),
      dir.Str(), nullptr);
  c.perm_engine = engine;
  auto agent = New(std::move(c));
  // Calls the engine directly with an empty input, so every field checked below was filled in by
  // the engine and not by a turn.
  agent->Hooks()->RunFull(base::Context::Background(), "Stop", {});
  auto v = base::json::Parse(HkRead(seen));
  ASSERT_TRUE(v) << HkRead(seen);
  EXPECT_EQ((*v)["hook_event_name"], "Stop");
  EXPECT_EQ((*v)["session_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ((*v)["cwd"], dir.Str());
  EXPECT_EQ((*v)["workspace"]["project_dir"], dir.Str());
  EXPECT_EQ((*v)["transcript_path"], "/tmp/transcript.jsonl");
  EXPECT_EQ((*v)["host"], "zedod");
  EXPECT_EQ((*v)["host_version"], "9.9.9");
  // The engine's mode is "auto", but this field says "default"; the mode as the permission engine
  // names it travels in zedod_permission_mode.
  EXPECT_EQ((*v)["permission_mode"], "default");
  EXPECT_EQ((*v)["zedod_permission_mode"], "auto");
}

// A whole turn: a SessionStart hook adds context, a UserPromptSubmit hook
// blocks the next prompt.
TEST(AgentHooks, SessionStartContextAndABlockingPrompt) {
  HkDir dir("hk_turn");
  Harness h;
  auto settings = OneHook("SessionStart", "startup", HkCmd("echo from-session-start"));
  // grep searches the input JSON on stdin. On a match the hook writes to stderr and exits with 2,
  // which blocks the prompt. The closing exit 0 is needed because a grep without a match would
  // otherwise end the script with status 1.
  settings.hooks["UserPromptSubmit"].emplace_back(
      "", std::vector<hook::Handler>{
              HkCmd("grep -q forbidden && { echo no way >&2; exit 2; }; exit 0")});
  // One reply is enough for two calls to Run, since the second prompt is stopped before the model
  // is asked.
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  auto agent = New(HookConfig(h, dir, settings));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("hello")));
  auto msgs = agent->Messages();
  ASSERT_FALSE(msgs.empty());
  ASSERT_GE(msgs[0].content.size(), 2u);
  // Hook context is placed ahead of the user's own text in the same message, so the prompt stays
  // the last block.
  EXPECT_NE(TextOf(msgs[0].content[0]).find("from-session-start"), std::string::npos);
  EXPECT_EQ(TextOf(msgs[0].content.back()), "hello");

  auto st = agent->Run(base::Context::Background(), Prompt("something forbidden"));
  ASSERT_FALSE(st);
  // The error is a fixed text and does not carry the "no way" that the hook wrote to stderr.
  EXPECT_EQ(st.error().What(), "prompt blocked by hook");
  EXPECT_EQ(h.llm->Calls().size(), 1u);  // the blocked prompt never reached the model
}

// Compacts every time, keeping the messages.
struct HkCompactor final : Compactor {
  base::Result<CompactResult> Compact(const base::Context&, const CompactInput& in) override {
    // Reporting compacted makes the agent start the session again. Returning the messages as they
    // came leaves the prompt in place, so the test can check what was put in front of it.
    return CompactResult{.messages = in.messages, .compacted = true, .kind = "semantic"};
  }
  int64_t EffectiveWindow() const override { return 0; }
  base::Result<CompactResult> EmergencyCompact(const base::Context&,
                                               const CompactInput& in) override {
    return CompactResult{.messages = in.messages};
  }
  int64_t EstimateTokens(const std::vector<message::Message>&) const override { return 0; }
  int64_t SemanticTrigger() const override { return 0; }
  void SetModelLimits(int64_t, int64_t) override {}
};

TEST(AgentHooks, ACompactionStartsTheSessionAgainInFrontOfTheTurn) {
  HkDir dir("hk_compact");
  Harness h;
  // The matcher is compared with the session's source, so this hook stays silent at an ordinary
  // startup, and finding its text proves that the compaction fired it.
  auto settings = OneHook("SessionStart", "compact", HkCmd("echo after-compaction"));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  Config c = HookConfig(h, dir, settings);
  c.compactor = std::make_shared<HkCompactor>();
  auto agent = New(std::move(c));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("hello")));
  auto msgs = agent->Messages();
  ASSERT_FALSE(msgs.empty());
  ASSERT_GE(msgs[0].content.size(), 2u);
  EXPECT_NE(TextOf(msgs[0].content[0]).find("after-compaction"), std::string::npos);
  EXPECT_EQ(TextOf(msgs[0].content.back()), "hello");
}

// Collects the tool results of one message in order. A message without results gives an empty
// list.
std::vector<message::ToolResultBlock> HkResults(const message::Message& m) {
  std::vector<message::ToolResultBlock> out;
  for (const auto& b : m.content) {
    if (const auto* r = std::get_if<message::ToolResultBlock>(&b)) out.push_back(*r);
  }
  return out;
}

// Scripts one model reply that calls Bash: the start event with the call's id, the whole input in
// one delta, and a completion whose stop reason is tool_use. AppendQuoted escapes the command, so
// ls becomes {"command":"ls"} and quotes in a command can't break the JSON.
ScriptedReply BashCall(std::string id, std::string command) {
  std::string input = R"({"command":)";
  base::json::AppendQuoted(input, command);
  input += "}";
  return ScriptedReply::Events({Step(provider::ToolUseStartEvent{std::move(id), "Bash", ""}),
                                Step(provider::ToolInputDeltaEvent{std::move(input)}),
                                Step(Complete("tool_use"))});
}

TEST(AgentHooks, PreToolUseDenyKeepsTheCommandFromRunning) {
  HkDir dir("hk_deny");
  const fs::path marker = dir.path / "touched";
  Harness h;
  auto settings = OneHook(
      "PreToolUse", "Bash",
      HkCmd(
          R"(echo '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"bash is off"}}')"));
  h.llm->Script(std::string(kModel), BashCall("t1", "touch " + marker.string()));
  // A denied call does not end the turn. The model gets the error result and is asked again, so a
  // second reply must be scripted.
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
  auto agent = New(HookConfig(h, dir, settings));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  EXPECT_FALSE(fs::exists(marker));
  auto msgs = agent->Messages();
  ASSERT_GE(msgs.size(), 3u);
  // Message 0 is the prompt, 1 the model's tool call and 2 the result sent back to it.
  auto results = HkResults(msgs[2]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].is_error);
  EXPECT_NE(results[0].content.find("bash is off"), std::string::npos) << results[0].content;
  EXPECT_TRUE(h.Of<event::HookErrorEvent>().empty());  // a deny with a reason is no error
}

TEST(AgentHooks, AHookPastItsLimitIsReportedAndTheTurnGoesOn) {
  HkDir dir("hk_slow");
  Harness h;
  // Cut at its limit, the hook answers with what it wrote to stderr.
  auto settings = OneHook("UserPromptSubmit", "", HkCmd("echo slow >&2; sleep 30", /*timeout=*/1));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  // The sleep of 30 is far beyond the limit of 1, so the hook can end in time only by being cut
  // off.
  auto agent = New(HookConfig(h, dir, settings));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("hi")));
  auto errors = h.Of<event::HookErrorEvent>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].hook_event, "UserPromptSubmit");
  EXPECT_EQ(errors[0].command, "echo slow >&2; sleep 30");
  // The text is what the hook wrote before it was cut, with the newline that echo added.
  EXPECT_EQ(errors[0].message, "slow\n");
  EXPECT_EQ(h.metrics->Named("zedod.hook.executed").size(), 1u);
  // The model was still called once, so a hook that is cut off does not block the prompt.
  EXPECT_EQ(h.llm->Calls().size(), 1u);
}

TEST(AgentHooks, AFailingHandlerIsCountedAndTheOthersStillCount) {
  HkDir dir("hk_fail");
  Harness h;
  hook::Handler bogus;
  // A type the executor does not know makes this handler fail without starting a process. It comes
  // first, to show that the handler after it still gets its say.
  bogus.type = "bogus";
  auto settings = OneHook("Stop", "", bogus);
  settings.hooks["Stop"][0].hooks.push_back(
      HkCmd(R"(echo '{"decision":"block","reason":"keep going"}')"));
  auto agent = New(HookConfig(h, dir, settings));
  hook::MergedOutput out = agent->Hooks()->RunFull(base::Context::Background(), "Stop", {});
  EXPECT_EQ(out.decision, "block");
  EXPECT_EQ(out.reason, "keep going");
  auto errors = h.Of<event::HookErrorEvent>();
  ASSERT_EQ(errors.size(), 1u);  // a blocking reason is no error
  // This handler has no command, so the event carries its type in that field.
  EXPECT_EQ(errors[0].command, "bogus");
  EXPECT_NE(errors[0].message.find("not supported"), std::string::npos) << errors[0].message;
  EXPECT_EQ(h.metrics->Named("zedod.hook.error").size(), 1u);
  EXPECT_EQ(h.metrics->Named("zedod.hook.executed").size(), 1u);
}

TEST(AgentHooks, HostileAnswersAreCappedOrIgnored) {
  HkDir dir("hk_big");
  Harness h;
  // A megabyte of context as JSON, and a megabyte of nested brackets.
  const std::string big =
      "python3 -c \"import json; print(json.dumps({'hookSpecificOutput': "
      "{'hookEventName': 'SessionStart', 'additionalContext': 'x' * 1048576}}))\"";
  const std::string deep = "python3 -c \"print('[' * 524288 + ']' * 524288)\"";
  auto settings = OneHook("SessionStart", "", HkCmd(big));
  settings.hooks["SessionStart"][0].hooks.push_back(HkCmd(deep));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  auto agent = New(HookConfig(h, dir, settings));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("hi")));
  auto msgs = agent->Messages();
  ASSERT_FALSE(msgs.empty());
  // Adds up the text of the whole first message, since hook context and prompt are separate blocks
  // there.
  size_t total = 0;
  for (const auto& b : msgs[0].content) total += TextOf(b).size();
  // The 4096 bytes leave room for the prompt and the text around the context. Uncapped, either
  // answer alone would come to 1048576 characters.
  EXPECT_LT(total, hook::kContextCapBytes + 4096);
}

TEST(AgentHooks, ProjectHooksRunOnlyInATrustedFolder) {
  HkDir dir("hk_trust");
  const fs::path home = dir.path / "home";
  const fs::path ran = dir.path / "ran";
  // The trust gate gets a home directory of its own. It is empty, so no trust is recorded for the
  // project folder, and the real home of whoever runs the test plays no part.
  fs::create_directories(home);
  Harness h;
  hook::Handler handler = HkCmd("touch " + ran.string());
  // The origin marks the handler as coming from this project folder, and this is what puts it
  // under the trust gate.
  handler.origin = hook::Origin{.kind = hook::OriginKind::kProject, .folder = dir.Str()};
  Config c = HookConfig(h, dir, OneHook("Stop", "", handler));
  c.hook_trust = std::make_shared<cli::localenv::FolderTrustGate>(home.string());
  auto agent = New(std::move(c));
  agent->Hooks()->RunFull(base::Context::Background(), "Stop", {});
  EXPECT_FALSE(fs::exists(ran));
}

// A PermissionRequest hook that denies with interrupt stops the turn; Run
// reports success, and the agent says how the turn ended.
TEST(AgentHooks, AHardStopIsRecordedAsTheTurnsEnd) {
  HkDir dir("hk_stop");
  const fs::path marker = dir.path / "touched";
  Harness h;
  auto settings = OneHook(
      "PermissionRequest", "",
      HkCmd(
          R"(echo '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"stopped by policy","interrupt":true}}}')"));
  // Only the tool call is scripted. The interrupt ends the turn at the denial, so the model is not
  // asked for a second reply.
  h.llm->Script(std::string(kModel), BashCall("t1", "touch " + marker.string()));
  Config c = HookConfig(h, dir, settings);
  c.perm_engine = std::make_shared<permission::Engine>(
      permission::ToolPermissionContext{.should_avoid_prompts = true}, permission::SourceRoots{},
      dir.Str(), dir.Str(), nullptr);
  auto agent = New(std::move(c));
  // Before any turn has ended, the value is empty.
  EXPECT_EQ(agent->LastTurnEnd(), "");
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(agent->LastTurnEnd(), "permission_denied");
  EXPECT_NE(agent->LastTurnEndText().find("stopped by policy"), std::string::npos)
      << agent->LastTurnEndText();

  // A following turn without tool calls must replace both values; the reason for the stop must not
  // stay behind once a turn has completed.
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"fine"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("just talk")));
  EXPECT_EQ(agent->LastTurnEnd(), "completed");
  EXPECT_EQ(agent->LastTurnEndText(), "");
}

}  // namespace
}  // namespace zedod::agent
