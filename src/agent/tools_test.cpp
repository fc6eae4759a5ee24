// Tool execution behind the permission gate, paused turns and their resume,
// and large results, with real bash and real stores under a scratch folder.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_test_support.h"
#include "agent/tool_exec_internal.h"
#include "cli/localenv/session_store.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/tool_result_store.h"
#include "permission/engine.h"
#include "permission/rule_parser.h"

namespace zedod::agent {
namespace {

using message::ContentBlock;
using message::Message;
using message::TextBlock;
using message::ToolResultBlock;
using testing::Complete;
using testing::Harness;
using testing::kModel;
using testing::Prompt;
using testing::Step;
using testkit::ScriptedReply;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as written, so the exact comparisons in the tests hold. A file that
// can't be opened reads as an empty string rather than throwing, so a comparison with expected
// text then fails in the normal way.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Declare it before the agents and stores that write below it: locals are destroyed in reverse
// order, so the folder is then removed after they are gone.
struct ScratchDir {
  std::filesystem::path path;
  // The process id in the name keeps two test processes apart. Within one process the name alone
  // tells folders apart, so each test passes its own.
  explicit ScratchDir(std::string_view name)
      : path(std::filesystem::temp_directory_path() /
             (std::string(name) + "_" + std::to_string(::getpid()))) {
    // A folder left by an earlier process with the same id would otherwise bring old marks and
    // logs into this test.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Runs {"command": ...} with real bash; counts the calls running at once.
class ShellTool final : public tool::Tool {
 public:
  // The flag goes out as the last field of Definition and also decides which checks Execute makes:
  // a tool built with false expects to run with no other ShellTool call beside it.
  ShellTool(std::string name, bool parallel) : name_(std::move(name)), parallel_(parallel) {}
  tool::Definition Definition() const override {
    return {name_, "runs a command", {R"({"type":"object"})"}, parallel_};
  }
  base::Result<tool::ToolResult> Execute(const base::Context& ctx,
                                         std::string_view input) override {
    auto params = tool::ParsePermissionParams(input);
    if (!params) return base::Fail(params.error());
    std::string cmd = params->at("command").get<std::string>();
    // The new count is kept in a local, since other threads may change active_ right after the
    // increment. The maximum and the exclusivity check both need the value this call itself
    // produced.
    int now = ++active_;
    int seen = max_active_.load();
    // Raises the maximum without a lock. With now = 2 and seen = 1 the exchange stores 2. If
    // another thread got in first, the failed exchange reloads seen, and the loop ends once the
    // stored value is at least now.
    while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
    }
    // An exclusive call looks twice: here for calls already running when it starts, and after the
    // command for calls that began meanwhile and are still running. Either one clears alone_,
    // which stays false until a test sets it again.
    if (!parallel_ && now != 1) alone_ = false;
    ++runs_;
    // The marks of Rendezvous are awaited for at most 7.5 s, which fits within the 10 s given
    // here. Keep that order if either number changes.
    auto res = shell_.Execute(ctx, cmd, 10s);
    if (!parallel_ && active_.load() != 1) alone_ = false;
    // Comes before the error returns below, so failed and cancelled commands are counted down too.
    // The counter is static: a missed decrement would carry into later tests, where an exclusive
    // call would see company and the canceller would fire before any command had started.
    --active_;
    if (!res) return base::Fail(res.error());
    // A cancelled command comes back from the shell as a result with a reason, not as an error.
    // Turning it into a failure here keeps its partial output from passing as a normal tool
    // result.
    if (res->reason == env::kShellUserCancelled) return base::Fail(base::Error("interrupted"));
    return tool::TextResult(res->stdout_text);
  }
  // Shared by all instances, so a call of "Par" and a call of "Excl" are counted against each
  // other although they are separate tools. Nothing resets these between tests; a test that reads
  // max_active_ or alone_ sets them first.
  static std::atomic<int> active_;
  static std::atomic<int> max_active_;
  static std::atomic<bool> alone_;
  std::atomic<int> runs_{0};

 private:
  std::string name_;
  bool parallel_;
  // Calls that run in parallel on one tool object go through this one shell at the same time.
  cli::localenv::Shell shell_;
};
std::atomic<int> ShellTool::active_{0};
std::atomic<int> ShellTool::max_active_{0};
std::atomic<bool> ShellTool::alone_{true};

// Pauses for a "question" answer; answers from the recorded one.
class QuestionTool final : public tool::Tool, public tool::UserInputTool {
 public:
  tool::Definition Definition() const override { return {"AskUserQuestion", "asks", {}, false}; }
  // The kind is kept with the pending interrupt, where the resume test reads it as "question". An
  // answer must be given through the call for the same kind.
  tool::InterruptKind InputKind() const override { return std::string(tool::kInterruptQuestion); }
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view) override {
    // On the first run the context holds no answer, so the call fails with kErrInterrupted and the
    // turn pauses. After ResolvePendingQuestion and Resume the call runs again, this time finds
    // the recorded answer and returns it behind "answer: ".
    auto answer = tool::UserInputFromContext(ctx);
    if (!answer) return base::Fail(permission::kErrInterrupted);
    return tool::TextResult("answer: " + *answer);
  }
};

// Gives a request without a tool name: "nothing to ask about".
class SilentTool final : public tool::Tool, public tool::PermissionedTool {
 public:
  tool::Definition Definition() const override { return {"Silent", "", {}, false}; }
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view) const override {
    // All fields are left at their defaults, so the tool name is empty. The gate still has the
    // engine judge the call, under the name from the definition and marked as passthrough.
    return tool::PermissionRequest{};
  }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    ++runs;
    return tool::TextResult("ran");
  }
  // Staying at 0 is the proof that a denied call did not reach Execute; the result text alone
  // would not show that.
  std::atomic<int> runs{0};
};

// An engine that answers from a table by tool name and asks a checker for
// "ask"; the checker may answer from another thread.
class ScriptedEngine final : public permission::Decider {
 public:
  std::map<std::string, permission::Decision> table;  // default: allow
  // Consulted for an "ask" when avoid_prompts is false. Left unset, an "ask" ends as a denial.
  std::function<base::Result<bool>(const base::Context&, const permission::Request&)> checker;
  bool avoid_prompts = false;
  // Mutable because Evaluate is const, and not guarded by a lock. The tests read it after Run has
  // returned.
  mutable std::vector<permission::Request> evaluated;

  permission::Decision Evaluate(const base::Context&, const permission::Request& r) const override {
    // Recorded before the table is looked up, so calls that end up denied are in the list as well.
    evaluated.push_back(r);
    auto it = table.find(r.tool_name);
    return it == table.end() ? permission::Decision{.behavior = "allow", .reason = "rule"}
                             : it->second;
  }
  base::Result<permission::Decision> AttemptAutoApprove(const base::Context&,
                                                        const permission::Request&,
                                                        const permission::Decision& d) override {
    // Hands the decision back as it came, so an "ask" stays an "ask" and goes on to
    // ResolveDecision.
    return d;
  }
  // Allow passes and an "ask" goes to the checker. What is left, a "deny" or an "ask" with no
  // checker or with prompts avoided, ends in the same kErrPermissionDenied error. The checker's
  // own error is passed on unchanged, which is how tests inject a pause or an abort.
  base::Result<bool> ResolveDecision(const base::Context& ctx, const permission::Request& r,
                                     const permission::Decision& d) const override {
    if (d.behavior == permission::kAllow) return true;
    if (d.behavior == permission::kAsk && checker && !avoid_prompts) return checker(ctx, r);
    return base::Fail(permission::kErrPermissionDenied);
  }
  base::Status ApplyPermissionUpdates(const base::Context&,
                                      std::span<const permission::PermissionUpdate>) override {
    return base::Ok();
  }
  bool ShouldAvoidPrompts() const override { return avoid_prompts; }
};

// A prompt of last resort answered by a thread of its own: commands that
// contain "yes" are approved, others refused.
class ThreadChecker {
 public:
  ThreadChecker()
      : answerer_([this](std::stop_token stop) {
          // The lock is held for the whole loop and released only inside the wait, so the
          // answering thread sees pending_ and answer_ change together.
          std::unique_lock lock(mu_);
          while (!stop.stop_requested()) {
            // The wait also ends when a stop is requested, even with no request pending. That is
            // why pending_ is tested again on the next line before it is used.
            cv_.wait(lock, stop, [&] { return pending_.has_value(); });
            if (!pending_) continue;
            answer_ =
                pending_->params["command"].get<std::string>().find("yes") != std::string::npos;
            // Clears the request so the next wait sleeps. Left set, the loop would answer the same
            // request again and could leave a stale answer behind.
            pending_.reset();
            // Both sides wait on the same condition variable, so all waiters are woken and each
            // checks its own predicate.
            cv_.notify_all();
          }
        }) {}
  base::Result<bool> Check(const base::Context&, const permission::Request& r) {
    std::unique_lock lock(mu_);
    pending_ = r;
    // The previous answer has to go before waiting. Otherwise the wait below would return at once
    // with the verdict for the call before this one.
    answer_.reset();
    cv_.notify_all();
    // Blocks the thread that asks until the other thread has answered; the wait releases mu_,
    // without which the answerer could not take the request.
    cv_.wait(lock, [&] { return answer_.has_value(); });
    ++asked;
    return *answer_;
  }
  int asked = 0;

 private:
  std::mutex mu_;  // guards pending_, answer_, asked
  std::condition_variable_any cv_;
  std::optional<permission::Request> pending_;
  std::optional<bool> answer_;
  // Being last also means it is started last, when the mutex, the condition variable and both
  // optionals already exist for the thread to use.
  std::jthread answerer_;  // last: stopped before the rest goes
};

// Builds the input ShellTool expects: Cmd("echo one") gives {"command":"echo one"}. The command is
// quoted through the JSON helper because the commands used here contain quotes and backslashes
// that would break a plain concatenation.
std::string Cmd(std::string_view command) {
  std::string out = R"({"command":)";
  base::json::AppendQuoted(out, command);
  return out + "}";
}

// Keeps the blocks' order and skips other kinds, so an image between two results does not shift
// the indices the tests use. The blocks are copied, so the result outlives a temporary message
// passed in.
std::vector<ToolResultBlock> Results(const Message& m) {
  std::vector<ToolResultBlock> out;
  for (const auto& b : m.content) {
    if (const auto* r = std::get_if<ToolResultBlock>(&b)) out.push_back(*r);
  }
  return out;
}

// A command that leaves its own mark in `dir`, then waits (at most 7.5 s) for
// its partner's: "<name> together" when both ran at once, "<name> alone"
// otherwise; then whether the exclusive call's mark was there.
std::string Rendezvous(const std::filesystem::path& dir, std::string_view name,
                       std::string_view partner) {
  const std::string d = dir.string();
  // The own mark is made before the wait, or two partners running at once would both wait in vain.
  // Run one after the other, the first would find no partner for 150 times 0.05 s and print
  // "alone", while the second would find the old mark and print "together". So both lines must be
  // checked.
  return fmt::format(
      "touch {0}/{1}; for i in $(seq 150); do [ -e {0}/{2} ] && break; sleep 0.05; done; "
      "if [ -e {0}/{2} ]; then printf '{1} together'; else printf '{1} alone'; fi; "
      "if [ -e {0}/x ]; then echo ' after x'; else echo ' before x'; fi",
      d, name, partner);
}

TEST(AgentTools, ParallelCallsRunTogetherAndAnExclusiveCallKeepsItsPlace) {
  // p1 p2 | x1 | p3 p4: the parallel-capable calls on either side of the
  // exclusive one meet their partner (which they could not, one after the
  // other), x1 runs after both of the first pair and before the second.
  Harness h;
  ScratchDir dir("agent_order");
  // Both statics keep the values of earlier tests in this process, so they are set back before
  // anything is measured.
  ShellTool::max_active_ = 0;
  ShellTool::alone_ = true;
  // The exclusive call lists the folder first and then leaves the mark x. The listing shows which
  // calls had started before it, and the mark lets each rendezvous tell which side of it it ran
  // on.
  h.llm->Script(std::string(kModel),
                testing::ToolCalls({{"p1", "Par", Cmd(Rendezvous(dir.path, "a", "b"))},
                       {"p2", "Par", Cmd(Rendezvous(dir.path, "b", "a"))},
                       {"x1", "Excl",
                        Cmd("ls " + dir.path.string() + " | tr '\\n' ' '; touch " +
                            dir.path.string() + "/x")},
                       {"p3", "Par", Cmd(Rendezvous(dir.path, "c", "d"))},
                       {"p4", "Par", Cmd(Rendezvous(dir.path, "d", "c"))}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
  auto config = h.MakeConfig();
  config.tools = {std::make_shared<ShellTool>("Par", true),
                  std::make_shared<ShellTool>("Excl", false)};
  auto agent = New(std::move(config));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  // Two, not four: the exclusive call between the pairs keeps p3 and p4 from starting while p1 and
  // p2 run.
  EXPECT_EQ(ShellTool::max_active_.load(), 2);
  EXPECT_TRUE(ShellTool::alone_.load());
  // Results follow call order; the second model call saw them.
  auto msgs = agent->Messages();
  // The prompt, the reply with its calls, one message holding all the results, and the closing
  // text. The results of a first turn are therefore at index 2, here and in the tests below.
  ASSERT_EQ(msgs.size(), 4u);
  auto results = Results(msgs[2]);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].content, "a together before x\n");
  EXPECT_EQ(results[1].content, "b together before x\n");
  // The exclusive call saw a and b but neither c nor d, and its own mark was not there yet. The
  // line feeds of ls were turned into spaces, hence the one at the end.
  EXPECT_EQ(results[2].content, "a b ");
  EXPECT_EQ(results[3].content, "c together after x\n");
  EXPECT_EQ(results[4].content, "d together after x\n");
  ASSERT_EQ(h.llm->Calls().size(), 2u);
  // The second request held the prompt, the reply and the results; the closing text did not exist
  // yet.
  EXPECT_EQ(h.llm->Calls()[1].messages.size(), 3u);
}

TEST(AgentTools, DependentCallsOfOneReplyRunInItsOrder) {
  // Write, append, then read back, each step depending on the one before,
  // with parallel-capable reads between them: every run gives the same
  // result, whatever the scheduler does.
  ScratchDir dir("agent_dependent");
  const std::string f = (dir.path / "f").string();
  for (int round = 0; round < 20; ++round) {
    Harness h;
    // Without this, a read that ran ahead of the first write would find the file of the round
    // before, not a missing one, and could hide a wrong order.
    std::filesystem::remove(f);
    // The exclusive writes act as fences: r1 must fall between them, while r2 and r3 may overlap
    // each other because both merely read.
    h.llm->Script(std::string(kModel), testing::ToolCalls({{"w1", "Excl", Cmd("echo first > " + f)},
                                              {"r1", "Par", Cmd("cat " + f)},
                                              {"w2", "Excl", Cmd("echo second >> " + f)},
                                              {"r2", "Par", Cmd("cat " + f)},
                                              {"r3", "Par", Cmd("wc -l < " + f)}}));
    h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
    auto config = h.MakeConfig();
    config.tools = {std::make_shared<ShellTool>("Par", true),
                    std::make_shared<ShellTool>("Excl", false)};
    auto agent = New(std::move(config));
    ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
    auto msgs = agent->Messages();
    ASSERT_EQ(msgs.size(), 4u);
    auto results = Results(msgs[2]);
    ASSERT_EQ(results.size(), 5u);
    // Checks the reads alone, since the two writes print nothing. One line after the first write
    // and two after the second fix the position of each read; the round number shows how often it
    // went well before failing.
    EXPECT_EQ(results[1].content, "first\n") << round;
    EXPECT_EQ(results[3].content, "first\nsecond\n") << round;
    EXPECT_EQ(results[4].content, "2\n") << round;
  }
}

TEST(AgentTools, CheckerOnAnotherThreadRefusesTheSecondCallAndStopsTheTurn) {
  Harness h;
  ScratchDir dir("agent_gate");
  std::string file = (dir.path / "log").string();
  ThreadChecker checker;
  auto engine = std::make_shared<ScriptedEngine>();
  // An "ask" sends each call through the checker. The test's thread waits there while the other
  // thread decides, so the gate must not rely on the answer coming from its own thread.
  engine->table["Excl"] = {.behavior = "ask", .reason = "default"};
  engine->checker = [&](const base::Context& c, const permission::Request& r) {
    return checker.Check(c, r);
  };
  // The first command contains "yes" and is approved, the second does not and is refused. The
  // third would be approved if asked, so its missing line shows that the refusal stopped the
  // batch.
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"a", "Excl", Cmd("echo yes1 >> " + file)},
                                            {"b", "Excl", Cmd("echo no >> " + file)},
                                            {"c", "Excl", Cmd("echo yes3 >> " + file)}}));
  auto config = h.MakeConfig();
  config.tools = {std::make_shared<ShellTool>("Excl", false)};
  config.perm_engine = engine;
  auto agent = New(std::move(config));
  // A refusal ends the turn without an error.
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  EXPECT_EQ(checker.asked, 2);  // the third call never reached the user
  EXPECT_EQ(ReadAll(file), "yes1\n");
  auto msgs = agent->Messages();
  // There is no fourth message because the model is not called again after a refusal. All three
  // calls still have a result, so the stored conversation has no call left open.
  ASSERT_EQ(msgs.size(), 3u);
  auto results = Results(msgs[2]);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].is_error);
  EXPECT_EQ(results[1].content, "<tool_use_error>permission denied</tool_use_error>");
  EXPECT_EQ(results[2].content,
            "<tool_use_error>tool execution cancelled by user</tool_use_error>");
  EXPECT_EQ(h.llm->Calls().size(), 1u);
  EXPECT_FALSE(agent->IsRunning());
}

// The checker of last resort for the real engine: approves, noting the call
// id the gate put into the context and the prompt reason it was shown.
class NotingChecker final : public permission::Checker {
 public:
  base::Result<bool> Check(const base::Context& ctx, const permission::Request& r) override {
    // The placeholder makes a missing id show up as a wrong value in the comparison, not as an
    // access to an empty optional.
    ids.push_back(tool::ToolCallIDFromContext(ctx).value_or("<none>"));
    reasons.push_back(r.prompt_reason);
    return true;
  }
  std::vector<std::string> ids;
  std::vector<std::string> reasons;
};

// A PermissionRequest hook that refuses the call "d" and keeps what it saw.
struct RefusingPermissionHook final : HookRunner {
  std::vector<HookInput> seen;
  HookOutcome Run(const base::Context&, const HookInput& in) override {
    HookOutcome out;
    // A default outcome carries no verdict, so for other events this hook leaves the call's fate
    // to the engine.
    if (in.event_name != "PermissionRequest") return out;
    seen.push_back(in);
    // Just the call "d" is refused. "b" meets the same ask rule earlier in the test, gets no
    // verdict here and therefore goes on to the checker.
    if (in.tool_use_id == "d") out.permission = HookPermissionVerdict{.behavior = "deny"};
    return out;
  }
};

// One agent and one engine serve three turns, so the message counts and the checker's notes add up
// from turn to turn. Moving or adding a turn shifts the later indices.
TEST(AgentTools, TheGateDrivesThePermissionEngine) {
  Harness h;
  permission::ToolPermissionContext rules;
  rules.deny_rules[std::string(permission::kUserSettings)] = {"Excl"};
  rules.ask_rules[std::string(permission::kUserSettings)] = {"Asked"};
  auto checker = std::make_shared<NotingChecker>();
  auto engine = std::make_shared<permission::Engine>(rules, permission::SourceRoots{}, "/tmp",
                                                     "/tmp", checker);
  auto hook = std::make_shared<RefusingPermissionHook>();
  // Each call takes another way through the engine: "Par" matches no rule, "Asked" matches the ask
  // rule and "Excl" the deny rule.
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"a", "Par", Cmd("echo one")},
                                            {"b", "Asked", Cmd("echo two")},
                                            {"c", "Excl", Cmd("echo three")}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
  auto config = h.MakeConfig();
  config.tools = {std::make_shared<ShellTool>("Par", true),
                  std::make_shared<ShellTool>("Asked", false),
                  std::make_shared<ShellTool>("Excl", false)};
  config.perm_engine = engine;
  config.hooks = hook;
  auto agent = New(std::move(config));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  auto msgs = agent->Messages();
  ASSERT_EQ(msgs.size(), 4u);
  auto results = Results(msgs[2]);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].content, "one\n");  // a passthrough call runs unasked
  EXPECT_EQ(results[1].content, "two\n");  // the ask rule went to the checker
  // A rule's denial informs the model and the turn goes on.
  EXPECT_EQ(results[2].content, "<tool_use_error>Denied by rule: Excl</tool_use_error>");
  // Neither the call without a rule nor the denied one was put to the checker, and the one that
  // was carried its call id in the context.
  EXPECT_EQ(checker->ids, std::vector<std::string>{"b"});
  EXPECT_EQ(checker->reasons, std::vector<std::string>{"Requires confirmation by rule: Asked"});
  EXPECT_EQ(h.llm->Calls().size(), 2u);
  // The hook was offered the rule for the asked call, for three destinations.
  ASSERT_EQ(hook->seen.size(), 1u);
  EXPECT_EQ(hook->seen[0].permission_suggestions,
            (std::vector<permission::PermissionUpdate>{{"session", "allow", "Asked(echo two)"},
                                                       {"local", "allow", "Asked(echo two)"},
                                                       {"user", "allow", "Asked(echo two)"}}));

  // The hook's refusal settles an ask before anyone is asked.
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"d", "Asked", Cmd("echo four")}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("again")));
  msgs = agent->Messages();
  // Each turn that goes on after its results adds four messages: prompt, reply, results and text.
  // The second turn fills 4 to 7, with its results at 6, and the third fills 8 to 11, with its
  // results at 10.
  ASSERT_EQ(msgs.size(), 8u);
  results = Results(msgs[6]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content,
            "<tool_use_error>tool call denied by PermissionRequest hook</tool_use_error>");

  // Headless, the same ask is refused without asking; the model is told why.
  engine->SetShouldAvoidPrompts(true);
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"e", "Asked", Cmd("echo five")}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("once more")));
  msgs = agent->Messages();
  ASSERT_EQ(msgs.size(), 12u);
  results = Results(msgs[10]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content,
            "<tool_use_error>Requires confirmation by rule: Asked</tool_use_error>");
  // Still the one question about "b": the hook settled "d", and "e" was refused because prompts
  // are avoided.
  EXPECT_EQ(checker->ids.size(), 1u);
}

TEST(AgentTools, SoftDenialsReachTheModelAndTheTurnGoesOn) {
  Harness h;
  auto engine = std::make_shared<ScriptedEngine>();
  // The blanks around the message are there to be trimmed: the model gets the text without them,
  // inside the error tags.
  engine->table["Excl"] = {.behavior = "deny",
                           .reason = "rule",
                           .message = "  Bash(rm:*) is denied  ",
                           .rule = permission::Rule{.source = "userSettings",
                                                    .behavior = "deny",
                                                    .value = {"Bash", "rm:*"},
                                                    .raw = "Bash(rm:*)"}};
  engine->table["Par"] = {.behavior = "ask", .reason = "default"};
  engine->avoid_prompts = true;  // headless: an ask is only reported
  auto silent = std::make_shared<SilentTool>();
  // The reason matters more than the behaviour here. A denial by "rule" is told to the model and
  // the turn goes on, while one by "mode" ends the turn, so this call is put in a reply of its
  // own.
  engine->table["Silent"] = {.behavior = "deny", .reason = "mode"};
  // Three soft failures in one reply: denied by a rule, an ask nobody can answer, and a tool that
  // isn't registered. None of them stops the others or the turn, so a second reply is asked for.
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"a", "Excl", Cmd("rm -rf /nonexistent-x")},
                                            {"b", "Par", Cmd("true")},
                                            {"c", "Nope", "{}"}}));
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"d", "Silent", "{}"}}));
  auto config = h.MakeConfig();
  config.tools = {std::make_shared<ShellTool>("Excl", false),
                  std::make_shared<ShellTool>("Par", true), silent};
  config.perm_engine = engine;
  auto agent = New(std::move(config));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  auto msgs = agent->Messages();
  // Prompt, reply, results, second reply, second results. A sixth message would mean that the
  // model was called again after the hard stop.
  ASSERT_EQ(msgs.size(), 5u);
  auto first = Results(msgs[2]);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].content, "<tool_use_error>Bash(rm:*) is denied</tool_use_error>");
  // The "ask" decision carries no message, so the text of the error stands in for it.
  EXPECT_EQ(first[1].content, "<tool_use_error>permission denied</tool_use_error>");
  EXPECT_EQ(first[2].content, "<tool_use_error>tool not found: Nope</tool_use_error>");
  // A tool that gives no request is judged as a passthrough call, not waved
  // through: the engine's "mode" denial stops it (and the turn).
  EXPECT_EQ(silent->runs.load(), 0);
  ASSERT_FALSE(engine->evaluated.empty());
  EXPECT_EQ(engine->evaluated.back().tool_name, "Silent");
  EXPECT_TRUE(engine->evaluated.back().passthrough);
  auto second = Results(msgs[4]);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].is_error);
  EXPECT_EQ(h.llm->Calls().size(), 2u);  // the hard stop ended the turn
}

// A paused batch: the append ran before the question paused the turn; a
// fresh agent (as another process would) resumes from the log and the
// run-state record, replays the append and answers the question.
TEST(AgentTools, SideEffectRunsOnceAcrossAPauseAndAResumeInAnotherAgent) {
  Harness h;
  ScratchDir dir("agent_resume");
  std::string file = (dir.path / "side").string();
  // Both agents share this store object, which writes below the scratch folder, while the first
  // agent's memory is gone by the time the second one starts.
  auto store = std::make_shared<cli::localenv::SessionStore>((dir.path / "sessions").string());
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"w", "Excl", Cmd("echo line >> " + file)},
                                            {"q", "AskUserQuestion", "{}"}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"thanks"}));
  // Each call makes a new agent with new tool objects. Resuming depends on both configurations
  // naming the same session, and the file path below also relies on MakeConfig giving that same id
  // again.
  auto make = [&] {
    auto config = h.MakeConfig();
    config.session_store = store;
    config.owner_id = "runner-1";
    config.tools = {std::make_shared<ShellTool>("Excl", false), std::make_shared<QuestionTool>()};
    return New(std::move(config));
  };
  {
    auto agent = make();
    auto st = agent->Run(base::Context::Background(), Prompt("go"));
    // The pause is reported as an error of Run, so callers must tell kErrInterrupted apart from a
    // real failure before they give up on the turn.
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), permission::kErrInterrupted));
    auto pending = agent->PendingInterrupts();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].tool_call_id, "q");
    EXPECT_EQ(pending[0].kind, "question");
    // Only records the answer. The question tool runs again at Resume, and the agent that takes
    // the answer here is destroyed at the end of this block, so the answer has to reach the second
    // agent through the store.
    agent->ResolvePendingQuestion("q", R"({"answers":{"Which?":"blue"}})");
  }
  EXPECT_EQ(ReadAll(file), "line\n");

  auto agent = make();
  // The finished append is taken from its stored result, and the question runs with the recorded
  // answer. The second scripted reply then closes the turn.
  ASSERT_TRUE(agent->Resume(base::Context::Background()));
  EXPECT_EQ(ReadAll(file), "line\n");  // replayed, not run again
  auto msgs = agent->Messages();
  ASSERT_EQ(msgs.size(), 4u);
  auto results = Results(msgs[2]);
  // Both results stand in one message in call order, although one was produced before the pause
  // and the other after it.
  ASSERT_EQ(results.size(), 2u);
  // The append prints nothing, and an empty result is replaced by this marker. It survived the
  // pause in the same form.
  EXPECT_EQ(results[0].content, "(Excl completed with no output)");
  EXPECT_EQ(results[1].content, R"(answer: {"answers":{"Which?":"blue"}})");
  EXPECT_TRUE(agent->PendingInterrupts().empty());

  // An independent reader: one parent chain over the message rows, and the
  // run records beside them.
  std::string script = (dir.path / "check.py").string();
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before python3 reads it. The script takes rows without a "type" as messages and checks that
  // each names the one before as its parent. The interrupted run must share its id with its start,
  // and sequence numbers must rise strictly. The last paused state must hold the result of "w" and
  // the answer to "q", and the last state of all neither.
  std::ofstream(script) << R"(import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
msgs = [r for r in rows if "type" not in r]
assert [m["role"] for m in msgs] == ["user", "assistant", "user", "assistant"], msgs
assert msgs[0]["parent_uuid"] == ""
for prev, cur in zip(msgs, msgs[1:]):
    assert cur["parent_uuid"] == prev["uuid"], (prev, cur)
assert msgs[2]["content"][0]["tool_use_id"] == "w"
life = [r for r in rows if r.get("type") == "run-lifecycle"]
assert [r["outcome"] for r in life] == ["started", "interrupted", "started", "completed"], life
assert life[1]["errorClass"] == "interrupted" and life[0]["runId"] == life[1]["runId"]
assert all(r["ownerId"] == "runner-1" for r in life)
states = [r for r in rows if r.get("type") == "runtime-state"]
paused = [s for s in states if "pendingToolResults" in s]
assert paused and paused[-1]["pendingResolutions"]["q"]["kind"] == "question"
assert list(paused[-1]["pendingToolResults"]) == ["w"]
assert "pendingToolResults" not in states[-1] and "pendingResolutions" not in states[-1]
seqs = [s["seq"] for s in states]
assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)
)";
  std::string cmd = "python3 " + script + " " + store->SessionPath(h.MakeConfig().session_id);
  // A failed assert makes python3 exit with a nonzero status, so 0 means that all the checks in
  // the script passed. The script needs python3 on the path.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(AgentTools, GatePauseStoresEveryWaitingCallAndResumeRunsTheBatch) {
  Harness h;
  ScratchDir dir("agent_gatepause");
  std::string file = (dir.path / "side").string();
  auto engine = std::make_shared<ScriptedEngine>();
  engine->table["Excl"] = {.behavior = "ask", .reason = "default"};
  engine->checker = [](const base::Context&, const permission::Request& r) -> base::Result<bool> {
    // The error carries the request it was raised for, which is how the test can read the command
    // back from what Run returned.
    return base::Fail(permission::NewInterruptedError(r));
  };
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"a", "Excl", Cmd("echo a >> " + file)},
                                            {"b", "Excl", Cmd("echo b >> " + file)}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
  auto config = h.MakeConfig();
  config.tools = {std::make_shared<ShellTool>("Excl", false)};
  config.perm_engine = engine;
  auto agent = New(std::move(config));
  auto st = agent->Run(base::Context::Background(), Prompt("go"));
  ASSERT_FALSE(st);
  ASSERT_TRUE(base::Is(st.error(), permission::kErrInterrupted));
  // Finds the typed error inside the returned one. The pointer refers into st, so st must stay
  // alive while payload is used.
  const auto* payload = base::As<permission::InterruptedError>(st.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->request.params.at("command"), "echo a >> " + file);
  // The gate judges the whole reply before it runs any of it here, so a pause leaves no half-done
  // batch behind.
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing of the reply ran
  auto pending = agent->PendingInterrupts();
  // Both calls wait, although the returned error speaks of the first. A caller has to answer all
  // the pending entries, not just the one in the error.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].tool_call_id, "a");
  EXPECT_EQ(pending[1].tool_call_id, "b");
  EXPECT_EQ(agent->LastInterrupt()->tool_call_id, "a");

  agent->ResolvePendingPermission("", true);  // ignored
  agent->ResolvePendingQuestion("a", "{}");   // wrong kind: not an approval
  agent->ResolvePendingPermission("a", true);
  agent->ResolvePendingPermission("b", false);
  agent->ResolvePendingPermission("b", true);  // the second answer wins
  // The checker would still pause if it were asked, so a Resume that succeeds shows that the
  // recorded approvals are used in its place.
  ASSERT_TRUE(agent->Resume(base::Context::Background()));
  EXPECT_EQ(ReadAll(file), "a\nb\n");
  EXPECT_TRUE(agent->PendingInterrupts().empty());
  EXPECT_FALSE(agent->LastInterrupt());
}

TEST(AgentTools, LargeOutputIsPersistedIntoTheToolResultsFolder) {
  Harness h;
  ScratchDir dir("agent_persist");
  h.llm->Script(std::string(kModel),
                testing::ToolCalls({
                    {"big", "Excl", Cmd("head -c 61440 /dev/zero | tr '\\0' a")},
                }));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  auto config = h.MakeConfig();
  config.tools = {std::make_shared<ShellTool>("Excl", false)};
  config.tool_result_store =
      std::make_shared<cli::localenv::ToolResultStore>((dir.path / "tool-results").string());
  auto agent = New(std::move(config));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  // Messages() returns a temporary here; that works because Results copies the blocks out of it.
  auto results = Results(agent->Messages()[2]);
  ASSERT_EQ(results.size(), 1u);
  const std::string& text = results[0].content;
  EXPECT_TRUE(
      text.starts_with("<persisted-output>\nOutput too large (60.0KB). Full output "
                       "saved to: "))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("...\n</persisted-output>"));
  // The 10 is the length of "saved to: ", so path_start points at the first character of the path,
  // which runs to the next line feed.
  auto path_start = text.find("saved to: ") + 10;
  std::string path = text.substr(path_start, text.find('\n', path_start) - path_start);
  EXPECT_TRUE(path.starts_with((dir.path / "tool-results").string())) << path;
  // The file holds the whole output, so the model loses nothing but has to read it from there.
  EXPECT_EQ(ReadAll(path), std::string(61440, 'a'));
  // The size in the heading is rounded: 2000 / 1024 is 1.95, shown as 2.0KB.
  EXPECT_NE(text.find("Preview (first 2.0KB):\n" + std::string(2000, 'a') + "\n...\n"),
            std::string::npos);
}

// A reply whose calls never ran (the permission flow ended) is stored; the
// next prompt first gives every such call a result, or every vendor would
// refuse the request.
TEST(AgentTools, UnansweredCallsGetResultsBeforeTheNextPrompt) {
  Harness h;
  auto engine = std::make_shared<ScriptedEngine>();
  engine->table["Excl"] = {.behavior = "ask", .reason = "default"};
  engine->checker = [](const base::Context&, const permission::Request&) -> base::Result<bool> {
    // An abort is neither a refusal nor a pause. Run fails with kErrPermissionAborted and the
    // reply stays in the log without results, which is the state this test needs.
    return base::Fail(permission::NewAbortedError(""));
  };
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"call_1", "Excl", Cmd("true")}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"fine"}));
  auto config = h.MakeConfig();
  config.tools = {std::make_shared<ShellTool>("Excl", false)};
  config.perm_engine = engine;
  auto agent = New(std::move(config));
  auto st = agent->Run(base::Context::Background(), Prompt("run it"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), permission::kErrPermissionAborted));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("never mind")));
  auto log = h.store->Of(agent->SessionID());
  // Prompt, reply, the result made up for the call, the new prompt and "fine". The made-up row
  // comes before the new prompt, so the call is answered directly after the reply that made it.
  ASSERT_EQ(log.size(), 5u);
  // The inserted row must be part of the parent chain as well; a gap would split the log in two.
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].parent_uuid, log[i - 1].uuid);
  // This result is the bare text, without the <tool_use_error> tags that calls cancelled during a
  // turn get, but it is still flagged as an error.
  EXPECT_EQ(log[2].content, (std::vector<ContentBlock>{ToolResultBlock{
                                "call_1", "tool execution cancelled by user", true}}));
  // The second request already holds the made-up result: prompt, reply, result, new prompt.
  ASSERT_EQ(h.llm->Calls()[1].messages.size(), 4u);
}

// Scripted answers of the tool path's hooks, recorded from any thread.
struct ToolHooks final : HookRunner {
  std::mutex mu;
  std::vector<HookInput> seen;  // guarded by mu
  HookOutcome Run(const base::Context&, const HookInput& in) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(in);
    }
    HookOutcome out;
    // Refuses and rewrites at once, so the test can see which input the later failure hook is
    // given for a call that did not run.
    if (in.event_name == kHookPreToolUse && in.tool_use_id == "d") {
      out.permission =
          HookPermissionVerdict{"deny", "", false, R"({"command":"rewritten"})", {}, ""};
    }
    if (in.event_name == kHookPostToolUse && in.tool_use_id == "r") {
      // The new output is JSON, here a string whose escapes decode to "from <hook>". The model is
      // to get the decoded text, not the quoted form.
      out.updated_tool_output = R"("from \u003chook\u003e")";
    }
    return out;
  }
  // Returns copies made under the lock, so the caller can read them while other threads go on
  // recording.
  std::vector<HookInput> Of(std::string_view event) {
    std::lock_guard lock(mu);
    std::vector<HookInput> out;
    for (const auto& in : seen) {
      if (in.event_name == event) out.push_back(in);
    }
    return out;
  }
};

// Returns what it is told: nothing, an image only, or a failure.
class ShapeTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override { return {"Shape", "", {}, false}; }
  // Picks the case by comparing the raw input text, so the scripts must spell it exactly like
  // this, without added spaces. Other input, such as {"mode":"events"}, falls through to the end
  // and yields "x" with a trusted user event.
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view input) override {
    if (input == R"({"mode":"empty"})") return tool::ToolResult{};
    if (input == R"({"mode":"image"})") return tool::ImageResult("image/png", "AAAA");
    // The error has no text on purpose: it shows how the agent handles a failure that has nothing
    // to say.
    if (input == R"({"mode":"fail"})") return base::Fail(base::Error(""));
    if (input == R"({"mode":"parts"})") {
      // The image sits between the two texts to show that texts are joined across it and that it
      // is moved behind the one result block.
      return tool::ToolResult{.content = {message::ToolResultBlock{"", "one", false},
                                          message::ImageBlock{"image/png", "AAAA"},
                                          message::ToolResultBlock{"", "two", false}}};
    }
    // Only the first part is flagged, yet the whole result has to count as failed.
    if (input == R"({"mode":"flagged"})") {
      return tool::ToolResult{.content = {message::ToolResultBlock{"", "said no", true},
                                          message::ToolResultBlock{"", "because", false}}};
    }
    tool::ToolResult r = tool::TextResult("x");
    r.metadata["trustedUserEvents"] = {{"kind", "user_text"}, {"text", "hi"}};
    return r;
  }
};

TEST(AgentTools, HooksRewriteAndShapeResults) {
  Harness h;
  auto hooks = std::make_shared<ToolHooks>();
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"d", "Excl", Cmd("echo never")},
                                            {"r", "Excl", Cmd("echo plain")},
                                            {"e", "Shape", R"({"mode":"empty"})"},
                                            {"i", "Shape", R"({"mode":"image"})"},
                                            {"f", "Shape", R"({"mode":"fail"})"},
                                            {"t", "Shape", R"({"mode":"events"})"}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  auto config = h.MakeConfig();
  config.hooks = hooks;
  config.tools = {std::make_shared<ShellTool>("Excl", false), std::make_shared<ShapeTool>()};
  auto agent = New(std::move(config));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  auto msgs = agent->Messages();
  ASSERT_EQ(msgs.size(), 4u);
  const auto& blocks = msgs[2].content;
  auto results = Results(msgs[2]);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0].content,
            "<tool_use_error>tool call denied by PreToolUse hook</tool_use_error>");
  EXPECT_EQ(results[1].content, "from <hook>");
  EXPECT_EQ(results[2].content, "(Shape completed with no output)");
  EXPECT_EQ(results[3].content, "(Image)");
  EXPECT_EQ(results[4].content, "");  // a failure with no text is not wrapped
  EXPECT_TRUE(results[4].is_error);
  // The image follows its own result block.
  EXPECT_TRUE(std::holds_alternative<message::ImageBlock>(blocks[4]));
  // The denied call's hook saw the rewritten input.
  auto failures = hooks->Of(kHookPostToolUseFailure);
  // The refused call "d" counts as a failure next to "f", the tool that failed by itself.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].tool_input, R"({"command":"rewritten"})");
  EXPECT_EQ(hooks->Of(kHookPostToolBatch).size(), 1u);
  // One batch event for the reply lists all six calls, including the refused one and the failed
  // one.
  EXPECT_EQ(hooks->Of(kHookPostToolBatch)[0].tool_calls.size(), 6u);
  // Trusted user events join the results message, tagged with their call.
  ASSERT_TRUE(msgs[2].meta);
  ASSERT_EQ(msgs[2].meta->trusted_user_events.size(), 1u);
  EXPECT_EQ(msgs[2].meta->trusted_user_events[0].tool_use_id, "t");
  auto events = h.Of<event::ToolCallResultEvent>();
  ASSERT_EQ(events.size(), 6u);
  // Events carry the text without the tags that the model's copy has, so a display need not strip
  // them.
  EXPECT_EQ(events[0].content, "tool call denied by PreToolUse hook");  // bare text
  // Refused and failed calls are counted too, one for each call of the reply.
  EXPECT_EQ(h.metrics->Named("zedod.tool.executed").size(), 6u);
}

// Rewrites and allows the call "w" at one event; keeps what PostToolUse saw.
struct RewritingHook final : HookRunner {
  // A view, so it must point to text that outlives the hook; the tests give it one of the event
  // name constants. It has to be set before the agent runs.
  std::string_view event;
  std::mutex mu;
  std::vector<HookInput> post;  // guarded by mu
  HookOutcome Run(const base::Context&, const HookInput& in) override {
    HookOutcome out;
    if (in.event_name == event && in.tool_use_id == "w") {
      // The verdict allows the call and replaces its input in one step. The call "o" gets no
      // verdict, so it shows that a rewrite stays with its own call.
      out.permission = HookPermissionVerdict{"allow", "", false, Cmd("echo rewritten"), {}, ""};
    }
    if (in.event_name == kHookPostToolUse) {
      std::lock_guard lock(mu);
      post.push_back(in);
    }
    return out;
  }
};

TEST(AgentTools, AHooksRewriteIsWhatRunsAndWhatTheLaterHookSees) {
  struct Case {
    std::string_view event;
    bool engine;  // a permission engine that asks, and an answer that allows
  };
  // The same rewrite is tried at both events that can make one. The permission event has no case
  // without an engine, because it belongs to a call the engine asks about.
  for (const Case& c : {Case{kHookPreToolUse, false}, Case{kHookPreToolUse, true},
                        Case{kHookPermissionRequest, true}}) {
    SCOPED_TRACE(std::string(c.event) + (c.engine ? " with an engine" : ""));
    Harness h;
    auto hook = std::make_shared<RewritingHook>();
    hook->event = c.event;
    h.llm->Script(std::string(kModel), testing::ToolCalls({{"w", "Excl", Cmd("echo original")},
                                                           {"o", "Excl", Cmd("echo original")}}));
    h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
    auto config = h.MakeConfig();
    config.hooks = hook;
    config.tools = {std::make_shared<ShellTool>("Excl", false)};
    if (c.engine) {
      auto engine = std::make_shared<ScriptedEngine>();
      engine->table["Excl"] = {.behavior = "ask", .reason = "default"};
      // Approves whatever it is asked, so the call runs and its output shows which input was used.
      engine->checker = [](const base::Context&, const permission::Request&) { return true; };
      config.perm_engine = engine;
    }
    auto agent = New(std::move(config));
    ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
    auto msgs = agent->Messages();
    ASSERT_EQ(msgs.size(), 4u);
    auto results = Results(msgs[2]);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].content, "rewritten\n");
    EXPECT_EQ(results[1].content, "original\n");
    // The calls are exclusive and so end in call order, which makes the indices of the recorded
    // hook inputs reliable.
    ASSERT_EQ(hook->post.size(), 2u);
    EXPECT_EQ(hook->post[0].tool_input, Cmd("echo rewritten"));
    EXPECT_EQ(hook->post[1].tool_input, Cmd("echo original"));
    // The reply as stored keeps the model's own input.
    EXPECT_EQ(std::get<message::ToolUseBlock>(msgs[1].content[0]).input.text, Cmd("echo original"));
  }
}

// Records every event's tool input; listens only for PostToolUse.
struct PostOnlyHook final : HookRunner {
  std::mutex mu;
  std::vector<HookInput> seen;  // guarded by mu
  // Records events it doesn't listen for as well. They still arrive here, but without the tool's
  // input, and that difference is what the test compares.
  HookOutcome Run(const base::Context&, const HookInput& in) override {
    std::lock_guard lock(mu);
    seen.push_back(in);
    return {};
  }
  bool Listens(std::string_view event) const override { return event == kHookPostToolUse; }
};

TEST(AgentTools, AToolsInputReachesOnlyTheHooksThatListen) {
  Harness h;
  auto hook = std::make_shared<PostOnlyHook>();
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"w", "Excl", Cmd("echo original")}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  auto config = h.MakeConfig();
  config.hooks = hook;
  config.tools = {std::make_shared<ShellTool>("Excl", false)};
  auto agent = New(std::move(config));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  std::map<std::string, std::string> inputs;
  for (const auto& in : hook->seen) {
    // The batch event has no input of its own; it keeps one for each call in its list, so it is
    // read from there.
    if (in.event_name == kHookPostToolBatch) {
      ASSERT_EQ(in.tool_calls.size(), 1u);
      inputs[in.event_name] = in.tool_calls[0].tool_input;
    } else if (!in.tool_use_id.empty()) {
      inputs[in.event_name] = in.tool_input;
    }
  }
  // Three events came for the call, and the full input is filled in for the one that Listens
  // accepts. The other two have an empty string in its place.
  EXPECT_EQ(inputs, (std::map<std::string, std::string>{
                        {std::string(kHookPreToolUse), ""},
                        {std::string(kHookPostToolUse), Cmd("echo original")},
                        {std::string(kHookPostToolBatch), ""}}));
}

TEST(AgentTools, EveryTextPartAndTheToolsOwnErrorFlagReachTheModel) {
  Harness h;
  auto hooks = std::make_shared<ToolHooks>();
  h.llm->Script(std::string(kModel), testing::ToolCalls({{"p", "Shape", R"({"mode":"parts"})"},
                                                         {"f", "Shape", R"({"mode":"flagged"})"}}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  auto config = h.MakeConfig();
  config.hooks = hooks;
  config.tools = {std::make_shared<ShapeTool>()};
  auto agent = New(std::move(config));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  auto msgs = agent->Messages();
  ASSERT_EQ(msgs.size(), 4u);
  auto results = Results(msgs[2]);
  ASSERT_EQ(results.size(), 2u);
  // The texts are joined with a line feed into one block, so the call still has a single result.
  EXPECT_EQ(results[0].content, "one\ntwo");
  EXPECT_FALSE(results[0].is_error);
  // The image follows the call's one result block.
  const auto& blocks = msgs[2].content;
  // The result of "p", its image, then the result of "f".
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<message::ImageBlock>(blocks[1]));
  // A result the tool flagged is a failure: wrapped, flagged, reported so.
  EXPECT_EQ(results[1].content, "<tool_use_error>said no\nbecause</tool_use_error>");
  EXPECT_TRUE(results[1].is_error);
  auto failures = hooks->Of(kHookPostToolUseFailure);
  ASSERT_EQ(failures.size(), 1u);
  // The hook gets the joined text of all the parts without the error tags.
  EXPECT_EQ(failures[0].error, "said no\nbecause");
  auto events = h.Of<event::ToolCallResultEvent>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].is_error);
}

// Runs once with exclusive and once with parallel calls. In the first round one sleep is cut short
// and the other has not started; both must end up with the same cancelled result.
TEST(AgentTools, CancelStopsRunningBashAndEndsTheTurn) {
  for (bool parallel : {false, true}) {
    Harness h;
    if (parallel) {
      h.llm->Script(std::string(kModel),
                    testing::ToolCalls({{"a", "Par", Cmd("sleep 30")}, {"b", "Par", Cmd("sleep 30")}}));
    } else {
      h.llm->Script(std::string(kModel),
                    testing::ToolCalls({{"a", "Excl", Cmd("sleep 30")}, {"b", "Excl", Cmd("sleep 30")}}));
    }
    auto config = h.MakeConfig();
    config.tools = {std::make_shared<ShellTool>("Excl", false),
                    std::make_shared<ShellTool>("Par", true)};
    auto agent = New(std::move(config));
    std::jthread canceller([&] {
      // Both sleeps (or the first) have started once the shell is busy.
      while (ShellTool::active_.load() == 0) std::this_thread::sleep_for(5ms);
      // Gives the second parallel call time to start too, so the cancel has to stop two running
      // commands.
      std::this_thread::sleep_for(100ms);
      agent->Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto st = agent->Run(base::Context::Background(), Prompt("go"));
    // Joined before the results are read, so the canceller is done with the agent by then.
    canceller.join();
    // Less than the 30 s of a single sleep, so Run can't have waited for a command to finish by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kErrCancelledByUser)) << st.error().What();
    auto msgs = agent->Messages();
    // No fourth message: the model isn't called after a cancel, but both calls still get a result.
    ASSERT_EQ(msgs.size(), 3u) << parallel;
    for (const auto& r : Results(msgs[2])) {
      EXPECT_EQ(r.content, "<tool_use_error>tool execution cancelled by user</tool_use_error>");
    }
    EXPECT_EQ(Results(msgs[2]).size(), 2u);
  }
}

// --- Output shaping, budgets and the gate's tables ---

TEST(AgentToolOutput, TruncationAndEmptyMarkers) {
  // The byte limit is inclusive: 50,000 bytes pass unchanged, and one more is cut back to 50,000
  // with a note added after a blank line.
  EXPECT_EQ(TruncateToolOutput(std::string(50'000, 'x'), {}).size(), 50'000u);
  EXPECT_EQ(TruncateToolOutput(std::string(50'001, 'x'), {}),
            std::string(50'000, 'x') + "\n\n[Output truncated: exceeded 50KB limit]");
  EXPECT_EQ(TruncateToolOutput(std::string(50'001, 'x'), {{"truncated", true}}).size(), 50'001u);
  std::string lines2000;
  for (int i = 0; i < 2000; ++i) lines2000 += "l\n";
  // Without its last line feed the text has 2000 lines, the last one open. That is the largest
  // number kept whole.
  lines2000.pop_back();
  EXPECT_EQ(TruncateToolOutput(lines2000, {}), lines2000);
  std::string lines2001 = lines2000 + "\nlast";
  EXPECT_EQ(TruncateToolOutput(lines2001, {}),
            lines2000 + "\n" + "\n[Output truncated: showing 2000 of 2001 lines]");
  // A final line feed ends the last line; it does not start another.
  EXPECT_EQ(TruncateToolOutput(lines2000 + "\n", {}), lines2000 + "\n");
  EXPECT_EQ(TruncateToolOutput(lines2001 + "\n", {}),
            lines2000 + "\n" + "\n[Output truncated: showing 2000 of 2001 lines]");
  // The 5000 numbers take 23,893 bytes, well under the byte limit, so the line limit alone is what
  // cuts here.
  std::string seq;
  for (int i = 1; i <= 5000; ++i) seq += std::to_string(i) + "\n";
  EXPECT_THAT(TruncateToolOutput(seq, {}),
              ::testing::EndsWith("\n2000\n\n[Output truncated: showing 2000 of 5000 lines]"));
  // A tool that cut its own output keeps its own note, whatever the size.
  EXPECT_EQ(TruncateToolOutput(seq, {{"truncated", true}}), seq);
  // The error's class is derived from its text alone, so rewording one of these messages can
  // change the class. Text that matches nothing known, like "exit 1", becomes "execution_error".
  for (auto [text, cls] : std::vector<std::pair<std::string, std::string>>{
           {"tool not found: X", "tool_not_found"},
           {"tool execution cancelled by user", "cancelled"},
           {"context deadline exceeded", "timeout"},
           {"permission denied", "permission_denied"},
           {"exit 1", "execution_error"}}) {
    EXPECT_EQ(ClassifyToolError(text), cls) << text;
  }
  EXPECT_EQ(ToJSONResponse(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(ToJSONResponse("a<b\x01"), R"("a\u003cb\u0001")");
}

class CountingStore final : public env::ToolResultStore {
 public:
  // Writes nothing: it notes the id and returns a made-up path, so the budget test can see which
  // results were moved and in what order.
  base::Result<std::string> Persist(std::string_view, std::string_view id,
                                    std::string_view) override {
    saved.push_back(std::string(id));
    return "/r/" + std::string(id);
  }
  std::vector<std::string> saved;
};

TEST(AgentResultBudget, LargestResultsMoveUntilTheMessageFitsAndDecisionsFreeze) {
  EXPECT_EQ(HumanBytes(1023), "1023B");
  EXPECT_EQ(HumanBytes(1024), "1.0KB");
  // 50,000 / 1024 is 48.83, shown with one decimal. Below 1024 the count is printed as whole
  // bytes.
  EXPECT_EQ(HumanBytes(50'000), "48.8KB");
  EXPECT_EQ(HumanBytes(1'048'576), "1.0MB");
  std::string content(100'000, 'z');
  content[1500] = '\n';
  // The preview ends after the line feed at index 1500, so 1501 bytes are kept rather than a
  // broken line up to 2000.
  EXPECT_EQ(PreviewForPersist(content).size(), 1501u);
  EXPECT_EQ(PreviewForPersist(std::string(100'000, 'z')).size(), 2000u);
  // Ending at the line feed at index 0 would leave almost nothing, so the cut is made at 2000
  // bytes after all.
  EXPECT_EQ(PreviewForPersist("\n" + std::string(3000, 'z')).size(), 2000u);
  EXPECT_FALSE(ShouldPersistToolResult("Bash", std::string(49'999, 'a'), false, 50'000));
  // The threshold itself already counts as too large, unlike the budget below, where a message
  // exactly at the limit is left alone.
  EXPECT_TRUE(ShouldPersistToolResult("Bash", std::string(50'000, 'a'), false, 50'000));
  // Results of "Read" are not moved even far above the threshold, and neither is a result passed
  // with the flag set to true.
  EXPECT_FALSE(ShouldPersistToolResult("Read", std::string(90'000, 'a'), false, 50'000));
  EXPECT_FALSE(ShouldPersistToolResult("Bash", std::string(90'000, 'a'), true, 50'000));

  auto msg = [](std::vector<std::pair<std::string, std::size_t>> sizes) {
    Message m{.role = "user"};
    for (auto& [id, n] : sizes) m.content.push_back(ToolResultBlock{id, std::string(n, 'r')});
    return m;
  };
  CountingStore store;
  // Carries the decisions from one pass to the next, so the same object is used for all the passes
  // below. A new one would judge the old results afresh.
  ContentReplacementState state;
  // The first message holds 240,000 bytes. Moving the largest, a, leaves b and c with 120,000 plus
  // a short notice, which is under the 200,000 that d alone fills exactly.
  std::vector<Message> conv{msg({{"a", 120'000}, {"b", 90'000}, {"c", 30'000}}),
                            msg({{"d", 200'000}})};
  auto [out, changed] = EnforceToolResultBudget(conv, state, &store, "s");
  EXPECT_TRUE(changed);
  EXPECT_EQ(store.saved, std::vector<std::string>{"a"});
  EXPECT_TRUE(std::get<ToolResultBlock>(out[0].content[0]).content.starts_with("<persisted"));
  EXPECT_EQ(std::get<ToolResultBlock>(out[0].content[1]).content.size(), 90'000u);
  EXPECT_EQ(out[1], conv[1]);  // exactly at the budget: left alone
  // Later passes keep the decisions, even when the message grows.
  out[0].content.push_back(ToolResultBlock{"e", std::string(150'000, 'r')});
  auto [again, changed2] = EnforceToolResultBudget(out, state, &store, "s");
  EXPECT_TRUE(changed2);
  EXPECT_EQ(store.saved, (std::vector<std::string>{"a", "e"}));
  // Without a store nothing can be moved. The result is empty and not a copy of the input, so
  // callers must look at the flag before they use the list.
  auto [none, changed3] = EnforceToolResultBudget(again, state, nullptr, "s");
  EXPECT_FALSE(changed3);
  EXPECT_TRUE(none.empty());
  // A pass with nothing left to replace hands back nothing (no copy), and a
  // replacement after untouched messages keeps them, in order, before it.
  auto [same, changed4] = EnforceToolResultBudget(again, state, &store, "s");
  EXPECT_FALSE(changed4);
  EXPECT_TRUE(same.empty());
  std::vector<Message> longer = again;
  longer.push_back(Message{.role = "assistant", .content = {message::TextBlock{"t"}}});
  longer.push_back(msg({{"f", 250'000}}));
  auto [grown, changed5] = EnforceToolResultBudget(longer, state, &store, "s");
  EXPECT_TRUE(changed5);
  ASSERT_EQ(grown.size(), longer.size());
  // Stops before the last message, the one that was replaced; all the earlier ones must come
  // through unchanged.
  for (std::size_t i = 0; i + 1 < longer.size(); ++i) EXPECT_EQ(grown[i], longer[i]) << i;
  EXPECT_TRUE(std::get<ToolResultBlock>(grown.back().content[0]).content.starts_with("<persisted"));
  EXPECT_EQ(store.saved, (std::vector<std::string>{"a", "e", "f"}));
}

TEST(AgentGate, HardStopsFusionAndHookUpdates) {
  struct Row {
    permission::Decision d;
    bool allowed;
    std::optional<base::Error> err;
    bool avoid;
    bool hook_interrupt;
    bool hard;
  };
  permission::Decision ask{.behavior = "ask", .reason = "default"};
  permission::Decision rule{.behavior = "deny", .reason = "rule", .message = "m"};
  permission::Decision mode{.behavior = "deny", .reason = "mode"};
  // Hard means the turn ends. A hook that asks for an interrupt makes even a rule's denial hard
  // (row 0), while without it the same denial is soft (row 5). A refused ask is hard with or
  // without the denial error (rows 1 and 3), but soft when prompts are avoided (row 4). Another
  // error is not treated as a denial at all (row 2), and a denial by mode is hard (row 6).
  for (const auto& [i, row] : std::vector<std::pair<int, Row>>{
           {0, {rule, false, permission::kErrPermissionDenied, false, true, true}},
           {1, {ask, false, std::nullopt, false, false, true}},
           {2, {ask, false, base::Error("boom"), false, false, false}},
           {3, {ask, false, permission::kErrPermissionDenied, false, false, true}},
           {4, {ask, false, permission::kErrPermissionDenied, true, false, false}},
           {5, {rule, false, permission::kErrPermissionDenied, false, false, false}},
           {6, {mode, false, permission::kErrPermissionDenied, false, false, true}}}) {
    EXPECT_EQ(
        ShouldPropagatePermissionDeny(row.d, row.allowed, row.err, row.avoid, row.hook_interrupt),
        row.hard)
        << "row " << i;
  }
  HookPermissionVerdict allow{"allow", "", false, "", {}, ""};
  // The message is just blanks, which counts as none, so the standard text is used in its place.
  HookPermissionVerdict deny{"deny", "  ", false, "", {}, ""};
  // A hook's approval can't lift a rule's denial: the decision keeps both its behaviour and its
  // reason.
  EXPECT_EQ(FusePreToolUseDecision(rule, allow).behavior, "deny");
  EXPECT_EQ(FusePreToolUseDecision(rule, allow).reason, "rule");
  EXPECT_EQ(FusePreToolUseDecision(ask, allow).message, "tool call allowed by PreToolUse hook");
  EXPECT_EQ(FusePreToolUseDecision(ask, deny).message, "tool call denied by PreToolUse hook");
  // Without a verdict from the hook the engine's decision stays as it was.
  EXPECT_EQ(FusePreToolUseDecision(ask, std::nullopt).reason, "default");
  EXPECT_EQ(PermissionDeniedContent(rule, "permission denied"), "m");
  EXPECT_EQ(PermissionDeniedContent(mode, "permission denied"), "permission denied");

  // The last field names where the verdict came from. With "plugin" there, an update meant for
  // "user" is turned into one for the session, so it does not become permanent.
  HookPermissionVerdict plugin{"allow", "", false, "", {{"user", "allow", "Bash(ls)"}}, "plugin"};
  auto updates = PermissionUpdatesFromHook(plugin);
  ASSERT_TRUE(updates);
  EXPECT_EQ((*updates)[0].destination, "session");
  // An unknown destination is an error, even though a known one from the same source would have
  // been changed to "session".
  plugin.updated_permissions[0].destination = "team";
  EXPECT_EQ(PermissionUpdatesFromHook(plugin).error().What(),
            R"(unsupported permission update destination "team")");
  // Sets a valid destination again, so the error can come from the behaviour alone.
  plugin.updated_permissions[0] = {"user", "maybe", "x"};
  EXPECT_EQ(PermissionUpdatesFromHook(plugin).error().What(),
            R"(unsupported permission update behavior "maybe")");

  permission::Request req{.tool_name = "Write", .params = {{"file_path", "/etc/a(b)"}}};
  // An absolute path gets a second slash in front, and the parentheses in it are escaped so they
  // can't be taken for the ones that enclose the rule's content.
  EXPECT_EQ(permission::FormatRuleFromRequest(req), R"(Write(//etc/a\(b\)))");
  auto suggestions = PermissionHookSuggestions(req);
  ASSERT_EQ(suggestions.size(), 3u);
  EXPECT_EQ(suggestions[2].destination, "user");
}

}  // namespace
}  // namespace zedod::agent

namespace zedod::agent {
namespace {

// Records what the gate attached to the call context of each evaluation.
class ContextRecordingEngine final : public permission::Decider {
 public:
  // The optional fields keep "not attached" apart from "attached but empty", which matters for the
  // plans folder outside plan mode.
  struct Seen {
    std::optional<std::string> id;
    std::vector<Message> messages;
    std::vector<std::string> tools;
    std::optional<std::string> plan_dir;
    std::optional<permission::AutoClassifierAction> action;
  };
  bool plan_mode = false;
  // Mutable because Evaluate is const. The entries are in the order of evaluation and are read
  // after Run has returned.
  mutable std::vector<Seen> seen;

  permission::Decision Evaluate(const base::Context& ctx,
                                const permission::Request&) const override {
    Seen s;
    s.id = tool::ToolCallIDFromContext(ctx);
    // The context may hold no messages at all; the list then stays empty and the size checks in
    // the test catch it.
    if (auto m = permission::AutoClassifierMessagesFromContext(ctx)) s.messages = std::move(*m);
    if (const auto* t = permission::AutoClassifierToolsFromContext(ctx)) {
      for (const auto& [name, tool] : *t) s.tools.push_back(name);
    }
    s.plan_dir = permission::PlanModeDirFromContext(ctx);
    // Reading the action is what makes the agent build the tool's view of the call.
    // ClassifierViewIsBuiltOnlyWhenRead depends on this line.
    s.action = permission::AutoClassifierActionFromContext(ctx);
    seen.push_back(std::move(s));
    return permission::Decision{.behavior = "allow", .reason = "rule"};
  }
  base::Result<permission::Decision> AttemptAutoApprove(const base::Context&,
                                                        const permission::Request&,
                                                        const permission::Decision& d) override {
    return d;
  }
  base::Result<bool> ResolveDecision(const base::Context&, const permission::Request&,
                                     const permission::Decision& d) const override {
    return d.behavior == permission::kAllow;
  }
  base::Status ApplyPermissionUpdates(const base::Context&,
                                      std::span<const permission::PermissionUpdate>) override {
    return base::Ok();
  }
  bool ShouldAvoidPrompts() const override { return false; }
  // Decides whether the gate attaches the plans folder, which the test configures in both rounds.
  bool IsInPlanMode() const override { return plan_mode; }
};

// The classifier reviews the conversation up to the call, the session's
// tools, the action itself and, in plan mode, the plans folder; not the bare
// call id.
TEST(AgentGate, ClassifierContextIsAttached) {
  for (bool plan : {false, true}) {
    Harness h;
    auto engine = std::make_shared<ContextRecordingEngine>();
    engine->plan_mode = plan;
    h.llm->Script(std::string(kModel),
                  testing::ToolCalls({{"a", "Par", Cmd("echo one")}, {"b", "Solo", Cmd("echo two")}}));
    h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
    auto config = h.MakeConfig();
    config.tools = {std::make_shared<ShellTool>("Par", true),
                    std::make_shared<ShellTool>("Solo", false)};
    config.perm_engine = engine;
    config.plans_dir = "/home/u/.zedod/plans";
    auto agent = New(std::move(config));
    ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
    // One evaluation for each call, in the order of the reply, although the two tools differ in
    // whether they may run in parallel.
    ASSERT_EQ(engine->seen.size(), 2u);
    const auto& a = engine->seen[0];
    const auto& b = engine->seen[1];
    EXPECT_EQ(a.id, std::optional<std::string>("a"));
    EXPECT_EQ(b.id, std::optional<std::string>("b"));
    // "a" is reviewed against the prompt alone; "b" also sees the call that
    // came before it in the same reply, never itself.
    ASSERT_EQ(a.messages.size(), 1u);
    EXPECT_EQ(a.messages[0].role, "user");
    // The prompt and a shortened reply that ends just before "b", so its content is the single
    // call "a".
    ASSERT_EQ(b.messages.size(), 2u);
    ASSERT_EQ(b.messages[1].content.size(), 1u);
    EXPECT_EQ(std::get<message::ToolUseBlock>(b.messages[1].content[0]).id, "a");
    EXPECT_NE(std::find(a.tools.begin(), a.tools.end(), "Par"), a.tools.end());
    EXPECT_NE(std::find(a.tools.begin(), a.tools.end(), "Solo"), a.tools.end());
    ASSERT_TRUE(b.action);
    EXPECT_EQ(b.action->tool_name, "Solo");
    // The folder is configured either way, so the missing value outside plan mode comes from the
    // mode and not from the configuration.
    EXPECT_EQ(b.plan_dir, plan ? std::optional<std::string>("/home/u/.zedod/plans")
                               : std::optional<std::string>());
  }
}

TEST(AgentGate, ClassifierHistoryAndInput) {
  auto user = Message{.role = "user", .content = {message::TextBlock{.text = "hi"}}};
  auto reply = Message{.role = "assistant",
                       .content = {message::TextBlock{.text = "let me"},
                                   message::ToolUseBlock{.id = "x", .name = "Bash"},
                                   message::ToolUseBlock{.id = "y", .name = "Bash"}}};
  // The reply is cut in front of the named call. For "x" the text is left, for "y" the text and
  // "x"; the number of messages stays 2 because something of the reply remains.
  EXPECT_EQ(ClassifierHistoryForToolCall({user, reply}, "x").size(), 2u);
  EXPECT_EQ(ClassifierHistoryForToolCall({user, reply}, "x")[1].content.size(), 1u);
  EXPECT_EQ(ClassifierHistoryForToolCall({user, reply}, "y")[1].content.size(), 2u);
  // Unknown id, or a last message that is not the assistant's: unchanged.
  EXPECT_EQ(ClassifierHistoryForToolCall({user, reply}, "z")[1].content.size(), 3u);
  EXPECT_EQ(ClassifierHistoryForToolCall({reply, user}, "x").size(), 2u);
  auto first_only = Message{.role = "assistant", .content = {message::ToolUseBlock{.id = "x"}}};
  // The call is the first thing in its reply, so nothing would be left of it and the whole message
  // is dropped instead of being kept empty.
  EXPECT_EQ(ClassifierHistoryForToolCall({user, first_only}, "x").size(), 1u);
  EXPECT_TRUE(ClassifierHistoryForToolCall({}, "x").empty());

  ShellTool plain("Plain", false);
  // ShellTool offers no classifier view of its own, and the answer for such a tool is an empty
  // JSON string, not its raw input.
  EXPECT_EQ(AutoClassifierInputForTool(plain, R"({"command":"ls"})"), base::json::Json(""));
}

// A tool whose classifier view counts how often it is built.
class ViewCountingTool final : public tool::Tool, public tool::AutoClassifierInputProvider {
 public:
  tool::Definition Definition() const override { return {"Viewed", "", {}, false}; }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    return tool::TextResult("ran");
  }
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override {
    // Counted in a const method, hence the mutable counter. It is atomic, so it can be raised from
    // whichever thread builds the view.
    ++views;
    // Wraps the input under a key of its own, so the test can tell this view from the raw input
    // passed along unchanged.
    return base::json::Json{{"seen", std::string(input)}};
  }
  mutable std::atomic<int> views{0};
};

// The classifier's view of a call is built only when an engine reads it: a
// Write's view decodes its whole content, and most calls never reach a
// classifier.
TEST(AgentGate, ClassifierViewIsBuiltOnlyWhenRead) {
  for (bool read : {false, true}) {
    SCOPED_TRACE(read ? "an engine that reads the view" : "an engine that does not");
    Harness h;
    h.llm->Script(std::string(kModel), testing::ToolCalls({{"a", "Viewed", R"({"n":1})"}}));
    h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
    auto config = h.MakeConfig();
    auto tool = std::make_shared<ViewCountingTool>();
    config.tools = {tool};
    auto recording = std::make_shared<ContextRecordingEngine>();
    if (read) {
      config.perm_engine = recording;
    } else {
      // ScriptedEngine ignores the context it is given, so with it the view must not be built: the
      // counter stays 0 although the call is judged and runs.
      config.perm_engine = std::make_shared<ScriptedEngine>();
    }
    auto agent = New(std::move(config));
    ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
    // Exactly one when read: the view is not built a second time for the same call.
    EXPECT_EQ(tool->views.load(), read ? 1 : 0);
    if (read) {
      ASSERT_EQ(recording->seen.size(), 1u);
      ASSERT_TRUE(recording->seen[0].action);
      EXPECT_EQ(recording->seen[0].action->tool_name, "Viewed");
      EXPECT_EQ(recording->seen[0].action->input, (base::json::Json{{"seen", R"({"n":1})"}}));
    }
  }
}

}  // namespace
}  // namespace zedod::agent
