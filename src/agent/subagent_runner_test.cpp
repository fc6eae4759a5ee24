// Sub-agents through a real parent agent: the Agent tool's foreground and
// background runs over real Read, Write and Bash in a temporary project, the
// real task store and launcher, forked skills, side questions and the
// next-action suggestion, each against the scripted model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent_test_support.h"
#include "agent/subagent_runner.h"
#include "checkpoint/tracker.h"
#include "hook/frontmatter.h"
#include "cli/localenv/agent_background_parent.h"
#include "cli/localenv/background_launcher.h"
#include "cli/localenv/checkpoint_store.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "cli/localenv/test_util.h"
#include "permission/engine.h"
#include "prompt/prompt.h"
#include "skill/skill.h"

namespace zedod::agent {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Prompt;
using testkit::ScriptedReply;

// Children run on a model name of their own, so a test can queue replies for them apart from the
// parent's and pick their requests out of the scripted model's log with SaCallsTo.
constexpr std::string_view kChildModel = "anthropic/child-model";

// The background key is left out rather than set to false, because an agent without a task store
// does not offer run_in_background in its schema at all.
std::string SaAgentCall(std::string_view type, std::string_view prompt, bool background = false) {
  nlohmann::json j{{"description", "look around"}, {"prompt", prompt}, {"subagent_type", type}};
  if (background) j["run_in_background"] = true;
  return j.dump();
}

// Copies the result blocks in content order, so a test can index them by the order of the tool
// calls. A message without results gives an empty vector, which is why callers assert the size
// before they index.
std::vector<message::ToolResultBlock> SaResults(const message::Message& m) {
  std::vector<message::ToolResultBlock> out;
  for (const auto& b : m.content) {
    if (const auto* r = std::get_if<message::ToolResultBlock>(&b)) out.push_back(*r);
  }
  return out;
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as "",
// the same as an empty one, so a test that cares about absence has to check existence separately.
std::string SaSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls `done` on the calling thread every 5 ms and gives up after 20 s, so a condition that never
// comes true fails the test instead of hanging it. The condition is tested before the deadline, so
// one that already holds returns at once.
bool SaWaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Keeps the order in which the request listed the tools, so comparing two results also compares
// the order.
std::vector<std::string> SaToolNames(const provider::ChatParams& call) {
  std::vector<std::string> names;
  for (const auto& d : call.tools) names.push_back(d.name);
  return names;
}

// The calls the scripted model received for one model.
std::vector<provider::ChatParams> SaCallsTo(const testkit::ScriptedLLM& llm, std::string_view model) {
  std::vector<provider::ChatParams> out;
  for (auto& c : llm.Calls()) {
    if (c.model == model) out.push_back(std::move(c));
  }
  return out;
}

// Joins the text blocks of the last message and ends each with "|", so "Do the thing.|" stands for
// exactly one block and "a|b|" for two. Other blocks, such as tool results, are skipped. The
// request must hold at least one message.
std::string SaLastUserText(const provider::ChatParams& call) {
  std::string out;
  const auto& msgs = call.messages;
  const message::Message& last = msgs[msgs.size() - 1];
  for (const auto& b : last.content) {
    if (const auto* t = std::get_if<message::TextBlock>(&b)) out += t->text + "|";
  }
  return out;
}

// A minimal definition pinned to kChildModel. It sets no tool lists, hooks or read-only flag;
// tests that need those change the copy they get.
subagent::AgentDefinition SaWorker(std::string name = "worker") {
  return subagent::AgentDefinition{.name = std::move(name),
                                   .description = "does work",
                                   .system_prompt = "You are the worker.",
                                   .model = std::string(kChildModel)};
}

// Joins the scripted harness to a real file system and shell that work in a temporary directory.
// Tests create it before the agent, so the agent is destroyed first and the directory outlives it.
struct SaFixture {
  Harness h;
  cli::localenv::testing::TempDir dir;
  std::shared_ptr<cli::localenv::FS> fs = std::make_shared<cli::localenv::FS>();
  std::shared_ptr<cli::localenv::Shell> shell = std::make_shared<cli::localenv::Shell>();

  std::string P(std::string_view name) const { return dir.path() + "/" + std::string(name); }

  // Starts from the harness's config and swaps in the real environment, with the temporary
  // directory as working directory. The sub-agent config is set even for an empty list of
  // definitions; a test that wants none at all takes the harness's config directly.
  Config MakeConfig(std::vector<subagent::AgentDefinition> defs) {
    Config c = h.MakeConfig();
    c.environment = env::NewEnvironment(fs, shell);
    c.cwd = dir.path();
    auto sub = std::make_shared<SubAgentConfig>();
    sub->definitions = std::move(defs);
    c.sub_agent_config = std::move(sub);
    return c;
  }
};

TEST(SubAgents, ForegroundChildAnswersWithItsOwnPromptToolsAndStampedEvents) {
  SaFixture f;
  subagent::AgentDefinition def = SaWorker();
  def.disallowed_tools = {"WebFetch"};
  // Five names are allowed but two reach the child: WebFetch falls to the disallowed list, and
  // Agent and Summarize are dropped although they are allowed here. The request then lists Bash
  // before Read, so it does not follow the order of this list.
  def.allowed_tools = {"Read", "Bash", "WebFetch", "Agent", "Summarize"};
  auto agent = New(f.MakeConfig({def}));
  // The parent's two replies surround the child's single one: the first makes the Agent call, the
  // child answers on its own model, and the second ends the parent's turn once the result is back.
  f.h.llm->Script(std::string(testing::kModel), testing::ToolCalls({{"c1", "Agent", SaAgentCall("worker", "find it")}}));
  f.h.llm->Script(std::string(kChildModel), ScriptedReply::Text({"earlier "}));
  f.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"thanks"}));
  auto st = agent->Run(base::Context::Background(), Prompt("go"));
  ASSERT_TRUE(st) << st.error().What();

  // Index 0 is the prompt, 1 the assistant's reply with the Agent call, and 2 the message that
  // carries the tool results. The other tests that read Messages()[2] rely on the same layout.
  auto results = SaResults(agent->Messages()[2]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].is_error);
  // The trailing blank survives: a foreground child's answer is handed back untrimmed, unlike the
  // answer to a side question.
  EXPECT_EQ(results[0].content, "earlier ");

  auto child_calls = SaCallsTo(*f.h.llm, kChildModel);
  ASSERT_EQ(child_calls.size(), 1u);
  ASSERT_EQ(child_calls[0].system.size(), 1u);
  EXPECT_EQ(child_calls[0].system[0].text, "You are the worker.");
  EXPECT_TRUE(child_calls[0].system[0].cache);
  // Allowed list first, then the disallowed one; never Agent or Summarize.
  EXPECT_EQ(SaToolNames(child_calls[0]), (std::vector<std::string>{"Bash", "Read"}));
  EXPECT_EQ(child_calls[0].call_lane, "subagent");
  EXPECT_NE(SaLastUserText(child_calls[0]).find("find it"), std::string::npos);

  auto starts = f.h.Of<event::SubAgentStartEvent>();
  auto ends = f.h.Of<event::SubAgentEndEvent>();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  const std::string id = starts[0].agent_id;
  // A foreground id is 18 lowercase hex digits. A background child's id has 19 characters and
  // starts with "a", as Launch below expects.
  EXPECT_EQ(id.size(), 18u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(starts[0].agent_name, "worker");
  EXPECT_EQ(starts[0].description, "look around");
  // The start event belongs to the parent, so its own stamp is empty and the child's id travels in
  // the event's agent_id field. Events from inside the child carry that id in the base instead,
  // which is what the loop below counts.
  EXPECT_TRUE(starts[0].base.agent_id.empty());
  EXPECT_EQ(ends[0].agent_id, id);
  // The child's own events reach the host stamped with its id.
  int stamped = 0;
  for (const auto& e : f.h.events.Events()) {
    if (event::Base(e).agent_id == id) ++stamped;
  }
  EXPECT_GT(stamped, 0);
}

TEST(SubAgents, LookupErrorsAndRegistration) {
  struct Case {
    std::string requested;
    std::string error;  // "" for success
  };
  // Lookup is case-sensitive, and a miss names the registered types, hidden ones included. The
  // third name is built with an explicit length of 7 because a plain literal would end at the NUL;
  // the error shows that byte escaped as \x00.
  const std::vector<Case> cases{
      {"nope", R"(agent "nope" not found. Available types: worker, hidden)"},
      {"Worker", R"(agent "Worker" not found. Available types: worker, hidden)"},
      {std::string("wor\0ker", 7), "agent \"wor\\x00ker\" not found. Available types: worker, hidden"},
      {"hidden", ""},  // hidden only keeps it out of the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    SaFixture f;
    subagent::AgentDefinition hidden = SaWorker("hidden");
    hidden.hidden = true;
    auto agent = New(f.MakeConfig({SaWorker(), hidden}));
    auto tool_defs = agent->ToolDefinitions();
    auto it = std::find_if(tool_defs.begin(), tool_defs.end(),
                           [](const tool::Definition& d) { return d.name == "Agent"; });
    ASSERT_NE(it, tool_defs.end());
    // The tool's description is what the model reads when it picks an agent, so "worker" must
    // appear there and "hidden" must not, although calling "hidden" by name still works.
    EXPECT_NE(it->description.find("- worker: does work"), std::string::npos);
    EXPECT_EQ(it->description.find("hidden"), std::string::npos);
    // Foreground only without a task store.
    EXPECT_EQ(it->input_schema.text.find("run_in_background"), std::string::npos);

    f.h.llm->Script(std::string(testing::kModel), testing::ToolCalls({{"c1", "Agent", SaAgentCall(c.requested, "x")}}));
    // This reply is queued for the failing names too. It then stays unused, and the check below
    // that the child's model got no call shows that a failed lookup starts no child.
    f.h.llm->Script(std::string(kChildModel), ScriptedReply::Text({"hi"}));
    f.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"ok"}));
    ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
    auto results = SaResults(agent->Messages()[2]);
    ASSERT_EQ(results.size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(results[0].content, "hi");
    } else {
      EXPECT_EQ(results[0].content, "<tool_use_error>" + c.error + "</tool_use_error>");
      EXPECT_TRUE(SaCallsTo(*f.h.llm, kChildModel).empty());
    }
  }
}

// Uses the bare harness config, which has no sub-agent config. The Agent tool is then missing from
// the list, and a forked skill comes back as an error result that names the missing configuration.
TEST(SubAgents, WithoutConfigThereIsNoAgentToolAndTheSkillToolHasNoForkRunner) {
  Harness h;
  auto agent = New(h.MakeConfig());
  auto names = agent->ToolNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Agent"), 0);
  skill::Skill s{.name = "s", .content = "body", .context = "fork"};
  auto res = agent->RunForkedSkill(base::Context::Background(), s, "", {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().What(),
            "sub-agent not configured; forked skills require a SubAgent configuration");
}

TEST(SubAgents, ReadOnlyChildsBashRefusesWritesAndHearsTheReminder) {
  SaFixture f;
  const std::string victim = f.P("keep.txt");
  std::ofstream(victim) << "keep";
  subagent::AgentDefinition def = SaWorker("reader");
  def.read_only = true;
  auto agent = New(f.MakeConfig({def}));
  f.h.llm->Script(std::string(testing::kModel), testing::ToolCalls({{"c1", "Agent", SaAgentCall("reader", "clean up")}}));
  // The deletion and the read go out in one reply, so the test shows that the read-only child has
  // the first refused while the second, which changes nothing, still runs.
  nlohmann::json rm{{"command", "rm -f " + victim}};
  nlohmann::json ls{{"command", "cat " + victim}};
  f.h.llm->Script(std::string(kChildModel), testing::ToolCalls({{"b1", "Bash", rm.dump()}, {"b2", "Bash", ls.dump()}}));
  f.h.llm->Script(std::string(kChildModel), ScriptedReply::Text({"refused"}));
  f.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));

  // The file is checked on disk as well as through the tool result, so an error text alone would
  // not be enough if the deletion had taken place.
  EXPECT_EQ(SaSlurp(victim), "keep");
  auto child_calls = SaCallsTo(*f.h.llm, kChildModel);
  ASSERT_EQ(child_calls.size(), 2u);
  // The child's conversation is not part of the parent's messages, so its tool results are read
  // from its second request, whose last message holds the results of the two Bash calls.
  const message::Message& tool_results = child_calls[1].messages[child_calls[1].messages.size() - 1];
  auto results = SaResults(tool_results);
  ASSERT_EQ(results.size(), 2u);
  // Results keep the order of the calls: 0 is the refused rm, 1 the cat. The file was written
  // without a line end, so the newline after "keep" in the expected text does not come from the
  // file.
  EXPECT_TRUE(results[0].content.starts_with("Error: ")) << results[0].content;
  // The reminder follows the batch's results, in the last one's text.
  EXPECT_EQ(results[1].content, "keep\n" + WrapReminderText(prompt::Text(prompt::kReminderReadOnly),
                                                            "read_only"));
}

// Refuses every question it is asked.
class SaRefusingChecker final : public permission::Checker {
 public:
  // Returns a successful result that holds false: the question was answered, and the answer is no.
  // That differs from an error result, which would mean the check itself failed.
  base::Result<bool> Check(const base::Context&, const permission::Request&) override {
    return false;
  }
};

TEST(SubAgents, AChildStoppedByARefusalFailsAndStopsTheParentsTurn) {
  SaFixture f;
  permission::ToolPermissionContext rules;
  // The ask rule makes a Bash call a question for the checker, and the checker refuses it. Without
  // the rule the test would not be sure to reach the checker.
  rules.ask_rules[std::string(permission::kUserSettings)] = {"Bash"};
  Config c = f.MakeConfig({SaWorker()});
  c.perm_engine = std::make_shared<permission::Engine>(
      rules, permission::SourceRoots{}, f.dir.path(), f.dir.path(),
      std::make_shared<SaRefusingChecker>());
  auto agent = New(std::move(c));
  f.h.llm->Script(std::string(testing::kModel), testing::ToolCalls({{"c1", "Agent", SaAgentCall("worker", "run")}}));
  // One child reply is enough, because the refusal ends the child's run instead of going back to
  // its model for another step.
  f.h.llm->Script(std::string(kChildModel),
                  testing::ToolCalls({{"b1", "Bash", nlohmann::json{{"command", "echo hi"}}.dump()}}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));

  // The refusal passes through two levels: the child's run fails, its Agent call becomes an error
  // result, and the parent's turn ends with the same reason. The run itself still counts as a
  // success, as the assertion on Run above shows.
  EXPECT_EQ(agent->LastTurnEnd(), "permission_denied");
  auto msgs = agent->Messages();
  ASSERT_EQ(msgs.size(), 3u);  // no further parent call after the refusal
  auto results = SaResults(msgs[2]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content,
            "<tool_use_error>sub-agent error: permission denied</tool_use_error>");
  EXPECT_EQ(SaCallsTo(*f.h.llm, testing::kModel).size(), 1u);
}

TEST(SubAgents, ARewindUndoesTheFilesAChildWrote) {
  SaFixture f;
  const std::string a = f.P("a.txt"), n = f.P("new.txt");
  std::ofstream(a) << "A0\n";
  Config c = f.MakeConfig({SaWorker()});
  c.checkpoint_store = std::make_shared<cli::localenv::CheckpointStore>(f.P("file-history"));
  auto agent = New(std::move(c));
  f.h.llm->Script(std::string(testing::kModel), testing::ToolCalls({{"c1", "Agent", SaAgentCall("worker", "edit")}}));
  f.h.llm->Script(std::string(kChildModel),
                  testing::ToolCalls({{"r1", "Read", nlohmann::json{{"file_path", a}}.dump()}}));
  f.h.llm->Script(std::string(kChildModel),
                  testing::ToolCalls({{"w1", "Write", nlohmann::json{{"file_path", a}, {"content", "A1\n"}}.dump()},
                         {"w2", "Write", nlohmann::json{{"file_path", n}, {"content", "N"}}.dump()}}));
  f.h.llm->Script(std::string(kChildModel), ScriptedReply::Text({"edited"}));
  f.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("p1")));
  ASSERT_EQ(SaSlurp(a), "A1\n");
  ASSERT_EQ(SaSlurp(n), "N");
  // The parent's single prompt gives a single checkpoint, although the child made two writes in
  // separate calls. Reverting to it must therefore undo both.
  auto cps = agent->Checkpoints();
  ASSERT_EQ(cps.size(), 1u);
  ASSERT_TRUE(agent->Revert(cps[0]));
  EXPECT_EQ(SaSlurp(a), "A0\n");
  // A file that did not exist at the checkpoint has to be removed, not emptied. SaSlurp would
  // return "" in both cases, hence the look at the file system.
  EXPECT_FALSE(std::filesystem::exists(n));
}

// Records the command of every handler it is asked to run.
class SaRecordingExecutor final : public hook::Executor {
 public:
  base::Result<hook::Output> Execute(const base::Context&, const hook::Handler& handler,
                                     const hook::Input&) override {
    std::lock_guard lock(mu_);
    commands_.push_back(handler.command);
    return hook::Output{};
  }
  // Returns a copy made under the lock, so the caller can compare it while further handlers are
  // still being recorded.
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

TEST(SubAgents, AChildRunsOnlyItsDefinitionsHooks) {
  SaFixture f;
  // Both sets of hooks match the same event and tool and differ only in the command, so the
  // recorded command alone tells whose hook ran.
  auto pre_bash = [](std::string command) {
    return base::json::Json::parse(
        R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":")" + command +
        R"("}]}]})");
  };
  Config c = f.MakeConfig({});
  subagent::AgentDefinition def = SaWorker();
  def.hooks = pre_bash("child-hook");
  // Replaces the empty sub-agent config made by MakeConfig, now that the definition carries its
  // hooks.
  c.sub_agent_config = std::make_shared<SubAgentConfig>(SubAgentConfig{.definitions = {def}});
  auto parent_hooks = hook::CompileFrontmatterHooks(pre_bash("parent-hook"));
  ASSERT_TRUE(parent_hooks.has_value());
  c.hook_settings = hook::Settings{*parent_hooks};
  auto exec = std::make_shared<SaRecordingExecutor>();
  c.hook_executor = exec;
  auto agent = New(std::move(c));
  const nlohmann::json echo{{"command", "echo hi"}};
  f.h.llm->Script(std::string(testing::kModel), testing::ToolCalls({{"c1", "Agent", SaAgentCall("worker", "x")}}));
  f.h.llm->Script(std::string(kChildModel), testing::ToolCalls({{"b1", "Bash", echo.dump()}}));
  f.h.llm->Script(std::string(kChildModel), ScriptedReply::Text({"child done"}));
  f.h.llm->Script(std::string(testing::kModel), testing::ToolCalls({{"b2", "Bash", echo.dump()}}));
  f.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  // The child's Bash ran its own hook only; the parent's Bash its own.
  EXPECT_EQ(exec->Commands(), (std::vector<std::string>{"child-hook", "parent-hook"}));
}

// Returns "met" once `n` calls are inside it at the same time; "alone"
// when that did not happen within a bounded wait.
class SaBarrierTool final : public tool::Tool {
 public:
  explicit SaBarrierTool(int n) : n_(n) {}
  tool::Definition Definition() const override {
    return {.name = "Barrier", .description = "test", .input_schema = {R"({"type":"object"})"}};
  }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    // Waiting on the condition variable releases the lock, which lets the next call in to raise
    // the count. The predicate covers a wake-up that comes too early as well as a last caller that
    // finds the count already reached and does not wait at all.
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    // With n = 4 the first three calls block here and the fourth releases them. If calls came one
    // after another, the first would wait out its 20 s and return "alone", so a sequential run
    // fails the test instead of blocking it forever.
    bool met = cv_.wait_for(lock, 20s, [&] { return arrived_ >= n_; });
    return tool::TextResult(met ? "met" : "alone");
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST(SubAgents, FourChildrenOfOneReplyRunAtOnce) {
  SaFixture f;
  Config c = f.MakeConfig({SaWorker()});
  // Works on a copy, so the definitions set by MakeConfig are kept and only the tool is added.
  auto sub = std::make_shared<SubAgentConfig>(*c.sub_agent_config);
  // The children must share this one barrier object, because the count of arrivals lives in it;
  // one barrier per child would never see more than a single arrival.
  sub->tools = {std::make_shared<SaBarrierTool>(4)};
  c.sub_agent_config = sub;
  auto agent = New(std::move(c));
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back("c" + std::to_string(i), "Agent", SaAgentCall("worker", "job"));
  }
  f.h.llm->Script(std::string(testing::kModel), testing::ToolCalls(calls));
  // Every child first waits at the barrier, which only children running at
  // the same time get past; then each answers.
  for (int i = 0; i < 4; ++i) {
    // The four Barrier calls are queued ahead of the four answers. No child gets past the barrier
    // before all four have taken their first reply, so none can draw an answer too early.
    f.h.llm->Script(std::string(kChildModel), testing::ToolCalls({{"b" + std::to_string(i), "Barrier", "{}"}}));
  }
  for (int i = 0; i < 4; ++i) {
    f.h.llm->Script(std::string(kChildModel), ScriptedReply::Text({"answer " + std::to_string(i)}));
  }
  f.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  auto results = SaResults(agent->Messages()[2]);
  ASSERT_EQ(results.size(), 4u);
  // Which child draws which answer depends on timing, so the results are compared as a set and not
  // by position.
  std::set<std::string> got;
  for (const auto& r : results) got.insert(r.content);
  EXPECT_EQ(got, (std::set<std::string>{"answer 0", "answer 1", "answer 2", "answer 3"}));
  // Covers both requests of each child. The first one ends with the prompt and holds no results,
  // so the inner loop does nothing for it; the second ends with the barrier's result.
  for (const auto& call : SaCallsTo(*f.h.llm, kChildModel)) {
    const auto& last = call.messages[call.messages.size() - 1];
    for (const auto& r : SaResults(last)) EXPECT_EQ(r.content, "met");
  }
  std::set<std::string> ids;
  for (const auto& s : f.h.Of<event::SubAgentStartEvent>()) ids.insert(s.agent_id);
  EXPECT_EQ(ids.size(), 4u);
}

// --- Background children through the real launcher and task store ---

class BackgroundChildren : public ::testing::Test {
 protected:
  BackgroundChildren()
      : store_(std::make_shared<cli::localenv::TaskStore>(f_.dir.path() + "/tasks")),
        launcher_(std::make_shared<cli::localenv::BackgroundLauncher>(f_.shell, store_)) {}
  // Stops the launcher while the store and the fixture it was built on still exist, since members
  // are destroyed only after this body has run.
  ~BackgroundChildren() override { launcher_->Shutdown(); }

  // The agent needs the launcher in its config and the launcher needs the agent as its parent, so
  // the parent is bound after New and before the first turn. The parent is built from a plain
  // pointer and does not own the agent, so a test must keep the agent alive while a child may
  // still report to it; the tests that launch one wait for LiveRuns() to reach zero.
  std::unique_ptr<Agent> NewAgent(std::vector<subagent::AgentDefinition> defs) {
    Config c = f_.MakeConfig(std::move(defs));
    c.task_store = store_;
    c.background_launcher = launcher_;
    auto a = New(std::move(c));
    launcher_->BindParent(std::make_shared<cli::localenv::AgentBackgroundParent>(a.get()));
    return a;
  }

  // Runs one parent turn that launches `type` in the background; the task id.
  std::string Launch(Agent& a, std::string_view type) {
    // Only the parent's two replies are queued here; a caller that wants the child to answer
    // queues its reply before calling. The parent's turn ends without waiting for the child. The
    // agent must be on its first turn, since the result is looked up at index 2.
    f_.h.llm->Script(std::string(testing::kModel),
                     testing::ToolCalls({{"c1", "Agent", SaAgentCall(type, "work hard", true)}}));
    f_.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"launched"}));
    EXPECT_TRUE(a.Run(base::Context::Background(), Prompt("go")));
    auto results = SaResults(a.Messages()[2]);
    EXPECT_EQ(results.size(), 1u);
    // ASSERT macros need a function that returns void, so an empty result list is reported by the
    // expectation above and then left here by hand, before the first element is touched.
    if (results.empty()) return "";
    const std::string& text = results[0].content;
    EXPECT_TRUE(text.starts_with("Async agent launched successfully.\nagentId: a")) << text;
    // "agentId: " is 9 characters long, so the id starts 9 after the match; the 19 characters
    // taken are the leading "a" and the 18 that follow it.
    auto pos = text.find("agentId: ");
    return text.substr(pos + 9, 19);
  }

  // A missing task is reported as a failure and replaced by a default one, so the caller's later
  // checks fail normally instead of reading an empty optional.
  env::Task TaskOf(const std::string& id) {
    auto t = store_->Get(id);
    EXPECT_TRUE(t.has_value());
    return t.value_or(env::Task{});
  }

  // Members are initialised in this order, and the launcher's constructor takes both the fixture's
  // shell and the store, so it has to stay last.
  SaFixture f_;
  std::shared_ptr<cli::localenv::TaskStore> store_;
  std::shared_ptr<cli::localenv::BackgroundLauncher> launcher_;
};

TEST_F(BackgroundChildren, ACompletedChildLeavesItsAnswerAndNotifiesTheParent) {
  auto a = NewAgent({SaWorker()});
  f_.h.llm->Script(std::string(kChildModel), ScriptedReply::Text({"found ", "it"}));
  const std::string id = Launch(*a, "worker");
  ASSERT_EQ(id.size(), 19u);
  // The task's final status and output are read only after the launcher reports no live run,
  // because the parent's turn has ended long before the child must have.
  ASSERT_TRUE(SaWaitUntil([&] { return launcher_->LiveRuns() == 0; }));
  env::Task t = TaskOf(id);
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.kind, "background_agent");
  EXPECT_EQ(env::TaskMetadataString(t.metadata, "last_activity_summary"),
            "Background agent \"worker\" completed.");
  EXPECT_EQ(env::TaskMetadataString(t.metadata, "agent_name"), "worker");
  auto out = store_->ReadOutput(id);
  ASSERT_TRUE(out);
  // The two streamed pieces "found " and "it" are joined, and the task's output ends with a line
  // break that the model did not send.
  EXPECT_EQ(*out, "found it\n");
  // Waited for separately, so the test does not assume that the parent's notification is already
  // queued when the live run count drops to zero.
  EXPECT_TRUE(SaWaitUntil([&] { return a->PendingAsyncInputs() == 1; }));
  // The child's events carry the task id.
  bool stamped = false;
  for (const auto& e : f_.h.events.Events()) stamped |= event::Base(e).agent_id == id;
  EXPECT_TRUE(stamped);
}

TEST_F(BackgroundChildren, AChildOnAModelWithoutClientFailsItsTask) {
  subagent::AgentDefinition def = SaWorker();
  // No client serves this model. The launch itself still succeeds, as Launch checks, so the
  // problem shows up only in the task: in its status, its error metadata and its output.
  def.model = "nowhere/nothing";
  auto a = NewAgent({def});
  const std::string id = Launch(*a, "worker");
  ASSERT_TRUE(SaWaitUntil([&] { return launcher_->LiveRuns() == 0; }));
  env::Task t = TaskOf(id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_NE(env::TaskMetadataString(t.metadata, "error").find("sub-agent error: "),
            std::string::npos);
  auto out = store_->ReadOutput(id);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with("Background agent task failed: sub-agent error: ")) << *out;
}

TEST_F(BackgroundChildren, StoppedMidwayTheTaskEndsStopped) {
  auto a = NewAgent({SaWorker()});
  // The child's model never answers until the run is cancelled.
  f_.h.llm->Script(std::string(kChildModel),
                   ScriptedReply::Events({testkit::ScriptStep{
                       provider::TextDeltaEvent{"never"}, std::chrono::milliseconds(600000)}}));
  const std::string id = Launch(*a, "worker");
  // Waits for the child's request to reach the model, so the stop hits a run that is really under
  // way and not one that has yet to start.
  ASSERT_TRUE(SaWaitUntil([&] { return SaCallsTo(*f_.h.llm, kChildModel).size() == 1; }));
  EXPECT_EQ(TaskOf(id).status, "in_progress");
  auto tools = a->ToolNames();
  ASSERT_NE(std::find(tools.begin(), tools.end(), "BackgroundTaskStop"), tools.end());

  // The stop is itself a tool call, made in a second parent turn. The child's reply is delayed by
  // 600000 ms, ten minutes, while the wait below lasts 20 s, so only the cancellation can end the
  // run in time.
  f_.h.llm->Script(std::string(testing::kModel),
                   testing::ToolCalls({{"s1", "BackgroundTaskStop", nlohmann::json{{"task_id", id}}.dump()}}));
  f_.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"stopped"}));
  ASSERT_TRUE(a->Run(base::Context::Background(), Prompt("stop it")));
  ASSERT_TRUE(SaWaitUntil([&] { return launcher_->LiveRuns() == 0; }));
  env::Task t = TaskOf(id);
  // A stopped task gets a status of its own, apart from "failed", even though its error metadata
  // is filled in with the reason.
  EXPECT_EQ(t.status, "stopped");
  EXPECT_EQ(env::TaskMetadataString(t.metadata, "error"), "user_cancelled");
}

TEST_F(BackgroundChildren, UnknownAgentCreatesNoTask) {
  auto a = NewAgent({SaWorker()});
  f_.h.llm->Script(std::string(testing::kModel),
                   testing::ToolCalls({{"c1", "Agent", SaAgentCall("ghost", "x", true)}}));
  f_.h.llm->Script(std::string(testing::kModel), ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(a->Run(base::Context::Background(), Prompt("go")));
  auto results = SaResults(a->Messages()[2]);
  ASSERT_EQ(results.size(), 1u);
  // The name is checked before a task is created, so the mistake comes back at once as a tool
  // error and leaves no task behind.
  EXPECT_TRUE(results[0].is_error);
  auto tasks = store_->List();
  ASSERT_TRUE(tasks);
  EXPECT_TRUE(tasks->empty());
}

// --- Forked skills ---

TEST(ForkedSkills, ArgumentsModelAndMissingGeneralPurpose) {
  struct Case {
    std::string args;
    std::string model;
    std::string want_text;
    std::string want_model;
  };
  // Arguments made only of blanks count as none, so no "Arguments:" line is put in front. An empty
  // skill model leaves the definition's model in force, while "apex" replaces it with whatever
  // ResolveSubAgentModel returns.
  const std::vector<Case> cases{
      {"   \t", "", "Do the thing.", std::string(kChildModel)},
      {"README", "", "Arguments: README\n\nDo the thing.", std::string(kChildModel)},
      {"", "apex", "Do the thing.", ResolveSubAgentModel("apex")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + "|" + c.model);
    SaFixture f;
    subagent::AgentDefinition gp = SaWorker("general-purpose");
    // The chain begins with the definition's own model, so the "apex" case also shows that the
    // skill's choice wins over the first entry of a fallback chain.
    gp.model_fallback_chain = {std::string(kChildModel), "anthropic/other"};
    auto agent = New(f.MakeConfig({gp}));
    // The empty model name lets this reply serve whichever model is called, which the "apex" case
    // needs.
    f.h.llm->Script("", ScriptedReply::Text({"forked answer"}));
    skill::Skill s{.name = "tidy", .content = "Do the thing.", .context = "fork", .model = c.model};
    auto res = agent->RunForkedSkill(base::Context::Background(), s, c.args, {});
    ASSERT_TRUE(res) << res.error().What();
    EXPECT_EQ(*res, "forked answer");
    auto calls = f.h.llm->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].model, c.want_model);
    EXPECT_EQ(SaLastUserText(calls[0]), c.want_text + "|");
    auto starts = f.h.Of<event::SubAgentStartEvent>();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].description, "Skill: tidy");
    // A fork runs in a conversation of its own: its prompt and answer leave the caller's history
    // empty.
    EXPECT_TRUE(agent->Messages().empty());
  }

  // Here a definition exists but has another name, so the error is about the missing
  // "general-purpose" and not about a missing configuration.
  SaFixture f;
  auto agent = New(f.MakeConfig({SaWorker()}));
  skill::Skill s{.name = "tidy", .content = "x", .context = "fork"};
  auto res = agent->RunForkedSkill(base::Context::Background(), s, "", {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().What(),
            R"(forked skill "tidy" requires a "general-purpose" sub-agent definition, but none is registered)");
  // "general-purpose" is still missing at this point, yet the error is about the context, so the
  // declaration is checked before the definition is looked up.
  s.context = "";
  EXPECT_EQ(agent->RunForkedSkill(base::Context::Background(), s, "", {}).error().What(),
            R"(skill "tidy" is not declared context: fork)");
  EXPECT_TRUE(f.h.llm->Calls().empty());
}

// --- Side questions ---

// A tool whose call runs `body` on the turn's thread.
class SaSideHookTool final : public tool::Tool {
 public:
  explicit SaSideHookTool(std::function<void()> body) : body_(std::move(body)) {}
  tool::Definition Definition() const override {
    return {.name = "Hook", .description = "test", .input_schema = {R"({"type":"object"})"}};
  }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    body_();
    return tool::TextResult("tool done");
  }

 private:
  std::function<void()> body_;
};

TEST(SideQuestions, AskedMidTurnSeesTheTurnSoFarAndChangesNothing) {
  Harness h;
  // Declared before the config because the tool's body captures it by reference. It is still null
  // when the lambda is made and is set by the time a turn runs the tool.
  std::unique_ptr<Agent> agent;
  base::Result<std::string> answer = std::string();
  Config c = h.MakeConfig();
  c.tools = {std::make_shared<SaSideHookTool>([&] {
    answer = agent->AskSideQuestion(base::Context::Background(), "what is up?");
  })};
  agent = New(std::move(c));
  // The three replies share one queue and must stand in this order: the turn's tool call, then the
  // side question asked from inside that tool, then the end of the turn.
  h.llm->Script("", testing::ToolCalls({{"t1", "Hook", "{}"}}));
  h.llm->Script("", ScriptedReply::Text({"  the answer \n"}));
  h.llm->Script("", ScriptedReply::Text({"done"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_EQ(*answer, "the answer");

  auto calls = h.llm->Calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto& side = calls[1];
  EXPECT_EQ(side.call_site, "btw");
  ASSERT_EQ(side.messages.size(), 3u);  // prompt, the reply with the tool call, the question
  EXPECT_EQ(side.messages[1].role, "assistant");
  // SaLastUserText skips the tool result in the same message, so the question must be its only
  // text block.
  EXPECT_EQ(SaLastUserText(side), prompt::RenderSideQuestion("what is up?") + "|");
  // The running call is answered first, as every vendor requires.
  ASSERT_FALSE(side.messages[2].content.empty());
  // The Hook call has no real result yet, because it is still waiting for this very answer. A
  // placeholder with its id "t1" stands in and comes before the question's text.
  EXPECT_EQ(side.messages[2].content[0],
            message::ContentBlock(message::ToolResultBlock{"t1", std::string(kRunningToolCallText)}));
  EXPECT_EQ(SaToolNames(side), SaToolNames(calls[0]));
  // The main conversation never saw it.
  for (const auto& m : agent->Messages()) {
    for (const auto& b : m.content) {
      if (const auto* t = std::get_if<message::TextBlock>(&b)) {
        EXPECT_EQ(t->text.find("what is up?"), std::string::npos);
      }
    }
  }
}

TEST(SideQuestions, ToolOnlyRepliesStreamErrorsAndNoClient) {
  {
    Harness h;
    auto agent = New(h.MakeConfig());
    // A reply that holds a tool call and no text is a success with an empty answer, not an error.
    h.llm->Script("", testing::ToolCalls({{"t1", "Read", "{}"}}));
    auto res = agent->AskSideQuestion(base::Context::Background(), "q");
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, "");
  }
  {
    Harness h;
    auto agent = New(h.MakeConfig());
    // The text that arrived before the error is dropped: the caller gets the stream's error and
    // not "partial".
    h.llm->Script("", ScriptedReply::Events({testing::Step(provider::TextDeltaEvent{"partial"}),
                                              testing::Step(provider::ErrorEvent{
                                                  base::Error("stream broke")})}));
    auto res = agent->AskSideQuestion(base::Context::Background(), "q");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().What(), "stream broke");
  }
  {
    Harness h;
    Config c = h.MakeConfig();
    c.llm_router = nullptr;
    auto agent = New(std::move(c));
    auto res = agent->AskSideQuestion(base::Context::Background(), "q");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().What(), "side question: no LLM available");
  }
}

// The model settings are read from other threads while the turn's fallback
// moves to the next model of its chain.
TEST(SideQuestions, SettingsSnapshotWhileTheFallbackSwitchesModels) {
  Harness h;
  Config c = h.MakeConfig();
  c.model_fallback_chain = {"anthropic/first", "anthropic/second"};
  c.model = "anthropic/first";
  auto agent = New(std::move(c));
  // The first model has nothing but failures to give, so the turn can succeed only by moving on to
  // the second.
  for (int i = 0; i < 3; ++i) h.llm->Script("anthropic/first", ScriptedReply::Failure(500, "down"));
  h.llm->Script("anthropic/second", ScriptedReply::Text({"ok"}));
  std::atomic<bool> stop{false};
  // A plain set without a lock: only the reader writes to it, and the main thread looks at it
  // after the join.
  std::set<std::string> seen;
  std::jthread reader([&] {
    while (!stop.load()) {
      Agent::ModelSettings s = agent->ModelSettingsSnapshot();
      seen.insert(s.model);
      (void)agent->ToolDefinitions();
    }
  });
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  stop.store(true);
  reader.join();
  EXPECT_EQ(agent->ModelSettingsSnapshot().model, "anthropic/second");
  // A snapshot taken in the middle of the switch must show one whole name or the other. How many
  // of the two were seen depends on timing, so the size of the set is not checked.
  for (const auto& m : seen) EXPECT_TRUE(m == "anthropic/first" || m == "anthropic/second") << m;
}

// --- Suggestions ---

TEST(Suggestions, ASuccessfulTurnSuggestsOnceAndBlankOrFailedTurnsDoNot) {
  Harness h;
  Config c = h.MakeConfig();
  c.enable_suggestion = true;
  auto agent = New(std::move(c));
  h.llm->Script("", ScriptedReply::Text({"hello"}));
  h.llm->Script("", ScriptedReply::Text({"  run the tests \n"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  // The suggestion is produced after the turn, so Run may return before its event exists.
  ASSERT_TRUE(SaWaitUntil([&] { return !h.Of<event::SuggestionEvent>().empty(); }));
  auto s = h.Of<event::SuggestionEvent>();
  ASSERT_EQ(s.size(), 1u);
  // Surrounding blanks and the line end are trimmed off, so "  run the tests \n" becomes "run the
  // tests"; a text of blanks alone, used further down, has nothing left to suggest.
  EXPECT_EQ(s[0].suggestion, "run the tests");
  EXPECT_EQ(s[0].turn_id, 1);
  EXPECT_EQ(s[0].session_id, agent->SessionID());
  auto calls = h.llm->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].call_site, "suggestion");
  EXPECT_EQ(SaLastUserText(calls[1]), prompt::Text(prompt::kSuggestionInstruction) + "|");

  // Blank suggestion: no event.
  h.llm->Script("", ScriptedReply::Text({"again"}));
  h.llm->Script("", ScriptedReply::Text({" \n\t"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  // Each of the two turns so far made one call for itself and one for its suggestion, which gives
  // 4. Waiting for the producers and then draining makes sure the blank suggestion is finished, so
  // a missing event is not just a late one.
  ASSERT_TRUE(SaWaitUntil([&] { return h.llm->Calls().size() == 4u; }));
  ASSERT_TRUE(h.llm->WaitProducersDone(20s));
  ASSERT_TRUE(agent->DrainSuggestion(base::Context::Background()));
  // A failed turn starts none.
  h.llm->Script("", ScriptedReply::Failure(400, "bad request"));
  EXPECT_FALSE(agent->Run(base::Context::Background(), Prompt("go")));
  ASSERT_TRUE(agent->DrainSuggestion(base::Context::Background()));
  // The failed turn adds its own call and no suggestion: 4 + 1 = 5. The event count stays at the
  // single one from the first turn.
  EXPECT_EQ(h.llm->Calls().size(), 5u);
  EXPECT_EQ(h.Of<event::SuggestionEvent>().size(), 1u);
}

TEST(Suggestions, SwitchingOffCancelsARunningSuggestion) {
  Harness h;
  Config c = h.MakeConfig();
  c.enable_suggestion = true;
  auto agent = New(std::move(c));
  h.llm->Script("", ScriptedReply::Text({"hello"}));
  // A suggestion that would take ten minutes.
  h.llm->Script("", ScriptedReply::Events({testkit::ScriptStep{provider::TextDeltaEvent{"late"},
                                                               std::chrono::milliseconds(600000)}}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  // Waits for the second call, the suggestion's, so that switching off meets a suggestion already
  // in progress.
  ASSERT_TRUE(SaWaitUntil([&] { return h.llm->Calls().size() == 2u; }));
  agent->SetEnableSuggestion(false);
  // The drain has to come back soon because the suggestion was cancelled; after it, an empty event
  // list is final and not merely early.
  ASSERT_TRUE(agent->DrainSuggestion(base::Context::Background()));
  EXPECT_TRUE(h.Of<event::SuggestionEvent>().empty());
  // Off: a turn starts none.
  h.llm->Script("", ScriptedReply::Text({"again"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  // Two calls came from the first turn and its suggestion, and the third is this turn alone.
  EXPECT_EQ(h.llm->Calls().size(), 3u);
}

}  // namespace
}  // namespace zedod::agent
