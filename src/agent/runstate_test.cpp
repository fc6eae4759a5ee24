// Run-state records with a real session log: a turn paused on a permission
// question and resumed by a second agent, two agents competing for one
// session through a coordinator, a lease that is lost, and logs whose records
// are damaged or hostile.
#include "agent/runstate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_test_support.h"
#include "cli/localenv/session_store.h"
#include "permission/engine.h"

namespace zedod::agent {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::kModel;
using testing::Prompt;
using testkit::ScriptedReply;

// A directory of its own under the system's temp path. The process id in the name keeps test
// processes that run side by side apart. The tests declare it first, so it is destroyed last,
// after the stores and agents that use its path.
struct RsScratch {
  std::filesystem::path path;
  explicit RsScratch(std::string_view name)
      : path(std::filesystem::temp_directory_path() /
             (std::string(name) + "_" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left; otherwise new records would
    // be appended to an old log and the record counts would be off.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~RsScratch() { std::filesystem::remove_all(path); }
};

// Counts its runs; answers "ran <input>".
class RsCountingTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override { return {.name = "Count"}; }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view input) override {
    ++runs;
    return tool::ToolResult{
        .content = {message::ToolResultBlock{"", "ran " + std::string(input), false}}};
  }
  // Atomic because calls of one batch may run on parallel threads.
  std::atomic<int> runs{0};
};

// Holds its call until the run is cancelled or the test lets it go.
class RsBlockingTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override { return {.name = "Block"}; }
  // Returns the same "held" result whether it was released, cancelled or timed out, so a test has
  // to tell these apart by other means, such as the recorded outcome of the run.
  base::Result<tool::ToolResult> Execute(const base::Context& ctx, std::string_view) override {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // A bound for a test that fails before it calls Release: the thread running the agent can
    // still be joined, after at most about 30 seconds.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!released && !ctx.Done() && std::chrono::steady_clock::now() < limit) {
      // Waits in short slices because only Release notifies `cv` while a call is held; a cancelled
      // context is noticed when a slice ends and the loop checks Done() again.
      cv.wait_for(lock, 5ms);
    }
    return tool::ToolResult{.content = {message::ToolResultBlock{"", "held", false}}};
  }
  // `started` stays true once set, so a call that began before this wait is not missed. After 30
  // seconds it returns all the same, without telling the caller.
  void WaitStarted() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return started; });
  }
  // `released` is never reset: later calls of the same tool return at once.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, released = false;
};

// Asks for every call; the question pauses the turn.
class RsAskingEngine final : public permission::Decider {
 public:
  // A plain bool, read by Evaluate without a lock: set it before the engine is handed to an agent.
  bool ask = true;
  permission::Decision Evaluate(const base::Context&, const permission::Request&) const override {
    return ask ? permission::Decision{.behavior = "ask", .reason = "default"}
               : permission::Decision{.behavior = "allow", .reason = "rule"};
  }
  // Hands the decision back unchanged, so an "ask" stays an "ask" and no call is approved on the
  // quiet.
  base::Result<permission::Decision> AttemptAutoApprove(const base::Context&,
                                                        const permission::Request&,
                                                        const permission::Decision& d) override {
    return d;
  }
  // Only "allow" yields true. Any other behavior fails with the interrupted error for this
  // request, which is what makes Run return kErrInterrupted in the paused test.
  base::Result<bool> ResolveDecision(const base::Context&, const permission::Request& r,
                                     const permission::Decision& d) const override {
    if (d.behavior == permission::kAllow) return true;
    return base::Fail(permission::NewInterruptedError(r));
  }
  base::Status ApplyPermissionUpdates(const base::Context&,
                                      std::span<const permission::PermissionUpdate>) override {
    return base::Ok();
  }
  bool ShouldAvoidPrompts() const override { return false; }
  void EnterPlanMode() override { ++enters; }
  void ExitPlanMode() override { ++exits; }
  std::atomic<int> enters{0}, exits{0};
};

// One lease per session; the tokens count up.
class RsCoordinator final : public env::RunCoordinator {
 public:
  // An empty holder means the session is free, also for a session seen for the first time, since
  // the lookup creates the entry. The same owner may acquire again and gets a new token. The TTL
  // is ignored: a lease ends only through Release. Example: runner-a gets "t1", runner-b is
  // refused and uses up no token, and after the release runner-b gets "t2".
  base::Result<env::RunLease> Acquire(const base::Context&, std::string_view session_id,
                                      std::string_view owner_id,
                                      std::chrono::nanoseconds) override {
    std::lock_guard lock(mu_);
    auto& holder = holders_[std::string(session_id)];
    if (!holder.empty() && holder != owner_id) {
      return base::Fail(base::Wrap(env::kErrSessionOwnedByAnotherRunner, "acquire"));
    }
    holder = std::string(owner_id);
    return env::RunLease{std::string(session_id), std::string(owner_id),
                         "t" + std::to_string(++tokens_)};
  }
  // Frees the session only if the lease's owner still holds it, so a late release cannot drop
  // another owner's lease. The token is not compared. `releases` counts every call, including one
  // that freed nothing.
  base::Status Release(const base::Context&, const env::RunLease& lease) override {
    std::lock_guard lock(mu_);
    if (holders_[lease.session_id] == lease.owner_id) holders_[lease.session_id].clear();
    ++releases;
    return base::Ok();
  }
  // Counts before it asks `on_renew`, so failed renewals are counted too. It does not look at the
  // lease or change the holder, even when the answer is that the lease is lost.
  base::Status Renew(const base::Context&, const env::RunLease&,
                     std::chrono::nanoseconds) override {
    ++renewals;
    if (on_renew) return on_renew();
    return base::Ok();
  }
  // Called without the mutex on whichever thread renews; set it before the agent runs. Unset,
  // every renewal succeeds.
  std::function<base::Status()> on_renew;
  std::atomic<int> renewals{0}, releases{0};

 private:
  // Guards `holders_` and `tokens_`; the counters above are atomic and need no lock.
  std::mutex mu_;
  std::map<std::string, std::string> holders_;
  int tokens_ = 0;
};

// One model reply that calls "Count" once per pair, each input sent as a single delta, followed by
// one completion with "tool_use". Two pairs give five steps: start, delta, start, delta, complete.
ScriptedReply RsCalls(std::vector<std::pair<std::string, std::string>> calls) {
  std::vector<testkit::ScriptStep> steps;
  for (auto& [id, input] : calls) {
    steps.push_back(testing::Step(provider::ToolUseStartEvent{id, "Count", ""}));
    steps.push_back(testing::Step(provider::ToolInputDeltaEvent{input}));
  }
  steps.push_back(testing::Step(testing::Complete("tool_use")));
  return ScriptedReply::Events(std::move(steps));
}

// The records of `type` in the log, decoded.
std::vector<base::json::Json> Records(const std::filesystem::path& log, std::string_view type) {
  std::vector<base::json::Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto v = base::json::Parse(line);
    // Lines that do not parse or are not objects are skipped silently, so counts taken from the
    // result cover readable records only. File order is kept, and a log that cannot be opened
    // gives an empty list.
    if (v && v->is_object() && v->value("type", "") == type) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<std::string> Outcomes(const std::filesystem::path& log) {
  std::vector<std::string> out;
  for (const auto& r : Records(log, "run-lifecycle")) out.push_back(r["outcome"]);
  return out;
}

// 30 s / 3 = 10 s lies above the floor; 150 ms / 3 = 50 ms is raised to 100 ms; 300 ms / 3 lands
// exactly on it. A zero TTL also gives 100 ms, so the interval never becomes zero.
TEST(RunStateTest, RenewIntervalIsAThirdWithAFloor) {
  EXPECT_EQ(RenewInterval(30s), 10s);
  EXPECT_EQ(RenewInterval(150ms), 100ms);
  EXPECT_EQ(RenewInterval(300ms), 100ms);
  EXPECT_EQ(RenewInterval(0ms), 100ms);
}

// A turn paused on a permission question in one agent and resumed by a second
// agent built afresh runs each call once and leaves the chain of a turn that
// was never paused.
TEST(RunStateTest, PausedTurnResumedElsewhereMatchesAnUninterruptedRun) {
  RsScratch dir("runstate_resume");
  // The first reply makes both calls, the second ends the turn. In the paused case both agents
  // draw on the same script: the first uses up the calls and leaves "done" for the resumed one.
  auto script = [](Harness& h) {
    h.llm->Script(std::string(kModel), RsCalls({{"c1", R"({"n":1})"}, {"c2", R"({"n":2})"}}));
    h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
  };
  auto make = [&](Harness& h, std::shared_ptr<env::SessionStore> store,
                  std::shared_ptr<RsCountingTool> tool, bool ask) {
    auto engine = std::make_shared<RsAskingEngine>();
    engine->ask = ask;
    auto config = h.MakeConfig();
    config.session_store = std::move(store);
    config.owner_id = "runner-1";
    config.perm_engine = engine;
    config.tools = {std::move(tool)};
    return New(std::move(config));
  };

  // The run never paused.
  Harness straight;
  script(straight);
  auto straight_tool = std::make_shared<RsCountingTool>();
  auto straight_store =
      std::make_shared<cli::localenv::SessionStore>((dir.path / "straight").string());
  auto reference = make(straight, straight_store, straight_tool, false);
  ASSERT_TRUE(reference->Run(base::Context::Background(), Prompt("go")));
  EXPECT_EQ(straight_tool->runs, 2);

  Harness h;
  script(h);
  auto store = std::make_shared<cli::localenv::SessionStore>((dir.path / "paused").string());
  auto first_tool = std::make_shared<RsCountingTool>();
  {
    // The inner scope destroys this agent before the second is built, so the second can only learn
    // of the calls and answers through the store.
    auto agent = make(h, store, first_tool, true);
    auto st = agent->Run(base::Context::Background(), Prompt("go"));
    ASSERT_FALSE(st);
    ASSERT_TRUE(base::Is(st.error(), permission::kErrInterrupted));
    // Both calls are pending: the question about c1 does not keep c2 from being asked as well.
    ASSERT_EQ(agent->PendingInterrupts().size(), 2u);
    agent->ResolvePendingPermission("c1", true);
    agent->ResolvePendingPermission("c2", true);
  }
  EXPECT_EQ(first_tool->runs, 0);

  auto second_tool = std::make_shared<RsCountingTool>();
  // This engine asks too, so the two runs counted below can only come from the answers given to
  // the first agent.
  auto resumed = make(h, store, second_tool, true);
  ASSERT_TRUE(resumed->Resume(base::Context::Background()));
  EXPECT_EQ(second_tool->runs, 2);
  EXPECT_TRUE(resumed->PendingInterrupts().empty());

  auto want = reference->Messages();
  auto got = resumed->Messages();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].role, want[i].role) << i;
    EXPECT_EQ(got[i].content, want[i].content) << i;
  }
  const auto log = store->SessionPath(h.MakeConfig().session_id);
  EXPECT_EQ(Outcomes(log),
            (std::vector<std::string>{"started", "interrupted", "started", "completed"}));
  // The last record holds nothing pending.
  auto states = Records(log, "runtime-state");
  ASSERT_FALSE(states.empty());
  // The key itself must be absent; an empty list would fail here.
  EXPECT_FALSE(states.back().contains("pendingInterrupts"));
  EXPECT_FALSE(states.back().contains("pendingResolutions"));
}

TEST(RunStateTest, TwoAgentsOnTwoThreadsCompeteForOneSession) {
  RsScratch dir("runstate_lease");
  Harness h;
  h.llm->Script(std::string(kModel), ScriptedReply::ToolCall("b1", "Block", "{}"));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"first done"}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"second done"}));
  auto store = std::make_shared<cli::localenv::SessionStore>(dir.path.string());
  auto coordinator = std::make_shared<RsCoordinator>();
  auto block = std::make_shared<RsBlockingTool>();
  auto make = [&](std::string owner) {
    auto config = h.MakeConfig();
    config.session_store = store;
    config.run_coordinator = coordinator;
    config.owner_id = std::move(owner);
    config.tools = {block};
    return New(std::move(config));
  };
  auto a = make("runner-a");
  auto b = make("runner-b");
  base::Status a_result = base::Ok();
  std::jthread holder([&] { a_result = a->Run(base::Context::Background(), Prompt("hold")); });
  // By now A is inside its tool call and so holds the lease. Without this wait B might acquire
  // first and A would be the one refused.
  block->WaitStarted();
  base::Status refused = base::Ok();
  std::jthread([&] { refused = b->Run(base::Context::Background(), Prompt("mine")); }).join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrSessionOwned));
  // The exact text shows that the coordinator's own error and its "acquire" prefix are replaced by
  // the agent's error.
  EXPECT_EQ(refused.error().What(), "agent: session is owned by another runner");
  block->Release();
  // Joining makes `a_result` safe to read and ensures A's run, with its release, is over before B
  // tries again.
  holder.join();
  EXPECT_TRUE(a_result);
  // Released at the end of A's run: B may run now.
  EXPECT_TRUE(b->Run(base::Context::Background(), Prompt("mine now")));
  // One for A's run and one for B's second; the refused run had no lease to release.
  EXPECT_EQ(coordinator->releases, 2);
  const auto log = store->SessionPath(h.MakeConfig().session_id);
  auto life = Records(log, "run-lifecycle");
  ASSERT_EQ(life.size(), 4u);  // the refused run wrote nothing
  EXPECT_EQ(life[0]["ownerId"], "runner-a");
  EXPECT_EQ(life[1]["outcome"], "completed");
  EXPECT_EQ(life[2]["ownerId"], "runner-b");
}

TEST(RunStateTest, LostLeaseEndsTheRunPreempted) {
  struct Case {
    std::string name;
    bool sentinel;  // the coordinator says the lease is gone
  };
  for (const Case& c : {Case{"renewals keep failing", false}, Case{"lease lost", true}}) {
    RsScratch dir("runstate_lost");
    Harness h;
    h.llm->Script(std::string(kModel), ScriptedReply::ToolCall("b1", "Block", "{}"));
    h.llm->Script(std::string(kModel), ScriptedReply::Text({"after"}));
    auto store = std::make_shared<cli::localenv::SessionStore>(dir.path.string());
    auto coordinator = std::make_shared<RsCoordinator>();
    // Every failed renewal moves the agent's clock on by 100 ms: the second
    // is a whole TTL of 150 ms after the last success.
    coordinator->on_renew = [&h, sentinel = c.sentinel]() -> base::Status {
      // This answer ends the run at the first renewal, with the clock not moved at all.
      if (sentinel) return base::Fail(base::Wrap(env::kErrRunLeaseLost, "renew"));
      h.clock.Advance(100ms);
      return base::Fail(base::Error("coordinator unreachable"));
    };
    auto config = h.MakeConfig();
    config.session_store = store;
    config.run_coordinator = coordinator;
    config.owner_id = "runner-1";
    // RenewInterval gives 100 ms here. After the first failure the clock is 100 ms on, still
    // within the TTL; after the second it is 200 ms on and the lease counts as lost.
    config.run_lease_ttl = 150ms;
    config.tools = {std::make_shared<RsBlockingTool>()};
    auto agent = New(std::move(config));
    auto st = agent->Run(base::Context::Background(), Prompt("go"));
    EXPECT_FALSE(st) << c.name;
    // The tool is never released, so the run has to be cancelled by the lost lease for this to be
    // reached promptly.
    EXPECT_EQ(coordinator->renewals, c.sentinel ? 1 : 2) << c.name;
    EXPECT_EQ(coordinator->releases, 1) << c.name;
    auto life = Records(store->SessionPath(h.MakeConfig().session_id), "run-lifecycle");
    ASSERT_EQ(life.size(), 2u) << c.name;
    EXPECT_EQ(life[1]["outcome"], "preempted") << c.name;
    EXPECT_EQ(life[1]["errorClass"], "preempted") << c.name;
  }
}

// Damaged and hostile records: the state comes from the last record that
// reads, and nothing unknown or outsized stops a run.
TEST(RunStateTest, DamagedRecordsAreRestoredFromTheOneBefore) {
  RsScratch dir("runstate_damaged");
  Harness h;
  auto store = std::make_shared<cli::localenv::SessionStore>(dir.path.string());
  const std::string sid = h.MakeConfig().session_id;
  // The first through the store; the damaged ones straight into the file, as
  // a crash or another program would leave them.
  auto line = [&](std::string_view text) {
    // The temporary stream closes at the end of the statement, so the line is in the file before
    // the agent reads it.
    std::ofstream(store->SessionPath(sid), std::ios::app) << text << "\n";
  };
  ASSERT_TRUE(store->AppendRaw(
      base::Context::Background(), sid,
      R"({"type":"runtime-state","sessionId":"s","seq":1,"ts":1,)"
      R"("pendingResolutions":{"ghost":{"kind":"approval","payload":{"approved":true}}},)"
      R"("asyncQueue":[{"ID":"e1","Source":"x","Kind":"no-such-kind","Summary":"","Body":"b",)"
      R"("Priority":"","ArtifactRefs":{},"CreatedAt":"2024-01-01T00:00:00Z"}],)"
      R"("planState":{"active":true,"lastPlanFile":"/p.md"}})"));
  // The brackets balance, so only the nesting depth of 10000 is out of the ordinary. Were this
  // record accepted, its `planState` would take the place of the first one's.
  line(std::string(R"({"type":"runtime-state","sessionId":"s","planState":)") +
       std::string(10000, '[') + std::string(10000, ']') + "}");
  // Cut off in the middle of a key, but still ended by a newline, so records the agent appends
  // start on a line of their own.
  line(R"({"type":"runtime-state","sessionId":"s","seq":3,"pendingInterrupts":[{"toolCall)");
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"hi"}));
  auto engine = std::make_shared<RsAskingEngine>();
  auto config = h.MakeConfig();
  config.session_store = store;
  config.owner_id = "runner-1";
  config.perm_engine = engine;
  auto agent = New(std::move(config));
  // Plain Run restores the saved state too; Resume is not needed for that.
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  // The first record's plan state came back; the answer for an unknown call
  // stays unused.
  EXPECT_TRUE(agent->PlanMode());
  EXPECT_EQ(agent->LastPlanFile(), "/p.md");
  // The engine enforces the plan mode the record turned on.
  EXPECT_EQ(engine->enters, 1);
  EXPECT_EQ(engine->exits, 0);
  EXPECT_TRUE(agent->PendingInterrupts().empty());
}

}  // namespace
}  // namespace zedod::agent
