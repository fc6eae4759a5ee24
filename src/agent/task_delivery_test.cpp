// Input that arrives while a turn runs, end to end through a real agent:
// interjections and queued prompts sent from other threads during a tool
// call, delivery at the end of a reply, background commands run by the real
// launcher and task store, and queues carried over by the run-state record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/agent_test_support.h"
#include "agent/task_delivery.h"
#include "cli/localenv/agent_background_parent.h"
#include "cli/localenv/background_launcher.h"
#include "cli/localenv/session_store.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "cli/localenv/test_util.h"

namespace zedod::agent {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Prompt;
using testkit::ScriptedReply;

// A tool whose call runs `body` on the turn's thread.
class HookTool final : public tool::Tool {
 public:
  explicit HookTool(std::function<void()> body) : body_(std::move(body)) {}
  tool::Definition Definition() const override {
    return {.name = "Hook", .description = "test", .input_schema = {R"({"type":"object"})"}};
  }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    // Calling an empty std::function throws std::bad_function_call, so a tool made without a body
    // goes straight to its text.
    if (body_) body_();
    return tool::TextResult("tool done");
  }

 private:
  std::function<void()> body_;
};

// Flattens a message into one string with a bar after each part, so a single comparison checks the
// order and the borders of the blocks: an image followed by the text "b" gives "[image]|b|", while
// two lines joined in one block show only one bar. Other kinds of block, such as tool calls, add
// nothing.
std::string MessageText(const message::Message& m) {
  std::string out;
  for (const auto& b : m.content) {
    if (const auto* t = std::get_if<message::TextBlock>(&b)) out += t->text + "|";
    if (const auto* r = std::get_if<message::ToolResultBlock>(&b)) out += r->content + "|";
    if (std::holds_alternative<message::ImageBlock>(b)) out += "[image]|";
  }
  return out;
}

// Waits (bounded) until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
  // The steady clock keeps the 20-second bound right when the wall clock is set. The condition is
  // tested before the clock, so a condition that already holds returns at once without a sleep.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The second interjection carries an image and cannot go into the tool result as text. From there
// on the interjections share one message of their own: "a" is found in the tool result, the image
// and "b" in the message after it.
TEST(AgentInput, SentDuringAToolCallReachTheModelAfterTheBatch) {
  Harness h;
  std::unique_ptr<Agent> a;
  // The tool must be in the config before the agent exists, so the body captures the still empty
  // pointer by reference and reads it only once the turn has called the tool.
  auto tool = std::make_shared<HookTool>([&] {
    // The jthread joins when the body returns, so the four inputs are sent from another thread,
    // yet all of them are queued before the tool's result is ready.
    std::jthread host([&] {
      a->SendInterjectMessage("a");
      a->SendInterjectMessageWithBlocks({message::ImageBlock{"image/png", "iVBORw0KGgo="}});
      a->SendInterjectMessage("b");
      a->EnqueueUserInput("cron", "scheduled");
    });
  });
  Config c = h.MakeConfig();
  c.tools = {tool};
  a = New(std::move(c));
  h.llm->Script("", ScriptedReply::ToolCall("t1", "Hook", "{}"));
  h.llm->Script("", ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(a->Run(base::Context::Background(), Prompt("go")).has_value());

  auto msgs = a->Messages();
  // The five are the prompt, the reply with the tool call, the tool results with the first
  // reminders, the combined interjection, and the final "ok".
  ASSERT_EQ(msgs.size(), 5u);
  std::string results = MessageText(msgs[2]);
  EXPECT_NE(results.find("tool done\n<system-reminder>\nThe user sent a new message while you "
                         "were working:\na\n"),
            std::string::npos)
      << results;
  EXPECT_NE(results.find("working:\nscheduled\n"), std::string::npos) << results;
  EXPECT_EQ(MessageText(msgs[3]), std::string(kInterjectCombinedReminder) + "|[image]|b|");
  EXPECT_EQ(a->PendingInterjects(), 0u);
  EXPECT_EQ(a->PendingAsyncInputs(), 0u);

  auto seen = h.Of<event::UserInterjectEvent>();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "a");
  EXPECT_EQ(seen[1].text, "b [1 image]");  // the summary of all combined blocks
  EXPECT_EQ(seen[2].text, "b [1 image]");
  EXPECT_EQ(seen[3].text, "scheduled");
  EXPECT_EQ(seen[3].source, "cron");
  EXPECT_TRUE(seen[3].id.empty());
  // Queued while the turn ran: no USER_INPUT_QUEUED.
  EXPECT_TRUE(h.Of<event::UserInputQueuedEvent>().empty());
}

// Each kind of queued input costs one more model call: "go" is answered by r0, the interjection by
// r1, and the two prompts, joined into one message, by r2. That makes six messages from three
// replies.
TEST(AgentInput, QueuedInputContinuesTheTurnAtTheEndOfAReply) {
  Harness h;
  auto a = New(h.MakeConfig());
  a->EnqueueUserInput("", "queued one");
  a->EnqueueUserInput("", "queued two");
  a->SendInterjectMessage("typed");
  // No turn is running yet, so each prompt is announced by an event, unlike in the test above. The
  // empty source given to EnqueueUserInput shows up as "user_terminal".
  ASSERT_EQ(h.Of<event::UserInputQueuedEvent>().size(), 2u);
  EXPECT_EQ(h.Of<event::UserInputQueuedEvent>()[0].source, "user_terminal");
  for (int i = 0; i < 3; ++i) h.llm->Script("", ScriptedReply::Text({"r" + std::to_string(i)}));
  ASSERT_TRUE(a->Run(base::Context::Background(), Prompt("go")).has_value());
  auto msgs = a->Messages();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(MessageText(msgs[2]), "typed|");  // interjections first, as plain text
  EXPECT_EQ(MessageText(msgs[4]), "queued one\nqueued two|");
  EXPECT_EQ(h.llm->Calls().size(), 3u);
}

// A host may take queued input itself: it leases an entry, turns it into blocks, and then hands it
// back or acknowledges it. Here the lease is handed back, so the entry counts as pending again.
TEST(AgentInput, HostLeaseProtocolAndRejection) {
  Harness h;
  auto a = New(h.MakeConfig());
  EXPECT_FALSE(a->LeaseNextAsyncInput().has_value());
  a->EnqueueUserInput("", "p");
  auto lease = a->LeaseNextAsyncInput();
  ASSERT_TRUE(lease.has_value());
  auto blocks = a->AsyncInputLeaseToBlocks(*lease);
  ASSERT_TRUE(blocks.has_value());
  a->NackAsyncInputLease(*lease);
  EXPECT_EQ(a->PendingAsyncInputs(), 1u);
  // The queued prompt "p" is pending at this point, but it is not an interjection, so there is
  // nothing to reject and the count is 0.
  EXPECT_EQ(a->RejectPendingInterjects("run_error"), 0);
  a->SendInterjectMessage("lost?");
  EXPECT_EQ(a->RejectPendingInterjects("run_error"), 1);
  auto rejected = h.Of<event::UserInterjectRejectedEvent>();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].text, "lost?");
  EXPECT_EQ(rejected[0].reason, "run_error");
}

// --- Background tasks through the real launcher and store ---

class BackgroundDelivery : public ::testing::Test {
 protected:
  // The store's path comes from dir_, which works because dir_ is declared before store_ and
  // members are initialised in the order of their declaration.
  BackgroundDelivery() : store_(std::make_shared<cli::localenv::TaskStore>(dir_.path() + "/tasks")) {}

  // The agents live as long as the test, the launcher shorter: its run
  // threads, which call into the agent they are bound to, are joined
  // before any agent goes, whether or not the test got to its end.
  Agent* NewAgent(std::vector<std::shared_ptr<tool::Tool>> tools = {}) {
    Config c = h_.MakeConfig();
    c.task_store = store_;
    c.tools = std::move(tools);
    // The vector holds unique_ptrs, so the raw pointer handed out stays valid when a later
    // NewAgent makes the vector grow.
    return agents_.emplace_back(New(std::move(c))).get();
  }

  // Binding again replaces the launcher, which destroys the one before it. The agent is passed on
  // as a plain pointer and must therefore outlive the launcher.
  void Bind(Agent& a, cli::localenv::BackgroundLauncherOptions options = {}) {
    launcher_ = std::make_unique<cli::localenv::BackgroundLauncher>(
        std::make_shared<cli::localenv::Shell>(), store_, options);
    launcher_->BindParent(std::make_shared<cli::localenv::AgentBackgroundParent>(&a));
  }

  // Creates the task's record first, because the launcher is given only its id and the shell
  // command, then starts the command. The metadata's "toolu_bg" is what the tests later find as
  // the tool-use id of the notification.
  std::string Launch(const std::string& command) {
    auto task = store_->Create({.kind = "background_shell", .subject = command,
                                .status = "in_progress",
                                .metadata = {{"tool_use_id", "toolu_bg"}, {"command", command}}});
    EXPECT_TRUE(task.has_value());
    // The 60-second timeout is longer than the 20 seconds of WaitUntil and than the longest sleep
    // used here, 30 seconds, so no command in these tests ends by timing out.
    env::BackgroundSpec spec{.task_id = task->id, .kind = "background_shell",
                             .shell = env::BackgroundShellSpec{.command = command, .timeout = 60s}};
    EXPECT_TRUE(launcher_->Launch(base::Context::Background(), spec).has_value());
    return task->id;
  }

  // The task's record as its file holds it, read with a plain JSON parser.
  nlohmann::json Record(const std::string& id) {
    std::ifstream in(dir_.path() + "/tasks/" + id + ".json");
    // With exceptions switched off, a missing or malformed file gives a discarded value, for which
    // is_object() is false, so a test fails on a check and not on a throw.
    return nlohmann::json::parse(in, nullptr, false);
  }

  // Members are destroyed from the last to the first: the launcher goes before the agents its
  // threads call into, then the agents, the store and the harness, and the directory with the task
  // files goes last.
  cli::localenv::testing::TempDir dir_;
  Harness h_;
  std::shared_ptr<cli::localenv::TaskStore> store_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::unique_ptr<cli::localenv::BackgroundLauncher> launcher_;
};

// The tool does not return until the command's notification is queued, so the end of this batch is
// the first chance to deliver it and the test does not depend on how fast the command runs.
TEST_F(BackgroundDelivery, CommandEndingDuringATurnIsSeenAtTheNextBatchExactlyOnce) {
  Agent* a = nullptr;
  std::string id;
  auto tool = std::make_shared<HookTool>([&] {
    id = Launch("echo built; echo '<done> & \"ok\"'");
    // A failed ASSERT returns from this lambda only. The turn would go on, and the checks after
    // Run would fail as well.
    ASSERT_TRUE(WaitUntil([&] { return a->PendingAsyncInputs() == 1; }));
  });
  a = NewAgent({tool});
  Bind(*a);
  h_.llm->Script("", ScriptedReply::ToolCall("t1", "Hook", "{}"));
  h_.llm->Script("", ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(a->Run(base::Context::Background(), Prompt("go")).has_value());

  std::string results = MessageText(a->Messages()[2]);
  EXPECT_NE(results.find("tool done\n<task-notification>\n<task-id>" + id + "</task-id>\n"
                         "<tool-use-id>toolu_bg</tool-use-id>\n"),
            std::string::npos)
      << results;
  EXPECT_NE(results.find("<status>completed</status>"), std::string::npos);
  EXPECT_EQ(results.find("<reason>"), std::string::npos);  // a normal end has none
  auto record = Record(id);
  ASSERT_TRUE(record.is_object());
  // NotificationFromTerminalTask gives nothing for a task with this flag. As the flag is in the
  // task's file, it also holds for another agent on the same store, which the end of this test
  // checks.
  EXPECT_EQ(record["metadata"]["notified"], true);
  EXPECT_TRUE(record["metadata"]["notified_at"].is_number_integer());
  EXPECT_TRUE(record["metadata"]["notification_queued_at"].is_number_integer());
  EXPECT_EQ(record["status"], "completed");

  auto consumed = h_.Of<event::TaskNotificationEvent>();
  ASSERT_EQ(consumed.size(), 2u);
  EXPECT_EQ(consumed[0].action, "queued");
  EXPECT_EQ(consumed[1].action, "consumed");
  EXPECT_EQ(consumed[1].exit_code, 0);

  // Neither a later scan nor a new agent on the same store reports it again.
  a->ScanTerminalBackgroundTasks();
  EXPECT_EQ(a->PendingAsyncInputs(), 0u);
  auto b = NewAgent();
  b->ScanTerminalBackgroundTasks();
  EXPECT_EQ(b->PendingAsyncInputs(), 0u);
}

// The first agent has the notification in its queue but never leases it, so the record is not
// marked and the second agent's scan must find the failed task again.
TEST_F(BackgroundDelivery, ScanReportsUndeliveredTasksOnceUntilAcknowledged) {
  auto first = NewAgent();
  Bind(*first);
  std::string failed = Launch("echo oops >&2; exit 3");
  ASSERT_TRUE(WaitUntil([&] { return first->PendingAsyncInputs() == 1; }));
  launcher_->Shutdown();

  // A new process: the notification was queued but never consumed.
  auto a = NewAgent();
  a->ScanTerminalBackgroundTasks();
  a->ScanTerminalBackgroundTasks();  // the queue drops the duplicate
  EXPECT_EQ(a->PendingAsyncInputs(), 1u);
  EXPECT_EQ(h_.Of<event::TaskStatusEvent>().size(), 3u);  // the launcher's, then one per scan
  auto lease = a->LeaseNextAsyncInput();
  ASSERT_TRUE(lease.has_value());
  auto blocks = a->AsyncInputLeaseToBlocks(*lease);
  ASSERT_TRUE(blocks.has_value());
  const auto& text = std::get<message::TextBlock>(blocks->front());
  EXPECT_EQ(text.reminder_source, "task_notification");
  EXPECT_NE(text.text.find("<status>failed</status>"), std::string::npos) << text.text;
  EXPECT_NE(text.text.find("<reason>non_zero_exit</reason>"), std::string::npos);
  a->AckAsyncInputLease(*lease);
  EXPECT_EQ(Record(failed)["metadata"]["notified"], true);

  // The task built here has no metadata, so NotificationFromTerminalTask does return a value to
  // dereference. The agent has to drop it because the stored record of that id is already marked.
  a->SendTaskNotification(*NotificationFromTerminalTask(
      env::Task{.id = failed, .kind = "background_shell", .status = "failed"}, "", "", 1));
  a->ScanTerminalBackgroundTasks();
  EXPECT_EQ(a->PendingAsyncInputs(), 0u);
}

// The tool's result has told the model about the stop, so a notification would repeat it. The mark
// is set while the task still runs and has to survive the record's last update.
TEST_F(BackgroundDelivery, TaskStoppedAfterAToolReportedItIsNeverNotified) {
  auto a = NewAgent();
  Bind(*a);
  std::string id = Launch("sleep 30");
  // BackgroundTaskStop's result names the task it stops.
  a->MarkBackgroundTaskNotifiedFromToolMeta(
      tool::Metadata{{std::string(tool::kMetaBackgroundTaskNotifiedTaskID), id}});
  ASSERT_TRUE(launcher_->Cancel(base::Context::Background(), id).has_value());
  // Cancel may return before the run is over. With no live runs left, the final status is in the
  // record and can be read.
  ASSERT_TRUE(WaitUntil([&] { return launcher_->LiveRuns() == 0; }));
  auto record = Record(id);
  EXPECT_EQ(record["status"], "stopped");
  EXPECT_EQ(record["metadata"]["notified"], true);  // kept by the launcher's final update
  EXPECT_EQ(a->PendingAsyncInputs(), 0u);
  a->ScanTerminalBackgroundTasks();
  EXPECT_EQ(a->PendingAsyncInputs(), 0u);
}

// The command prints a question without a line feed and then sleeps, so its output stays quiet far
// longer than the 50 ms the watchdog is given here, and the stall is reported well within
// WaitUntil's bound.
TEST_F(BackgroundDelivery, CommandWaitingAtAPromptGetsTheStallAdvice) {
  auto a = NewAgent();
  Bind(*a, {.watchdog = {.tick = 20ms, .quiet = 50ms}});
  std::string id = Launch("printf 'Overwrite? [y/N] '; sleep 30");
  ASSERT_TRUE(WaitUntil([&] { return a->PendingAsyncInputs() == 1; }));
  auto lease = a->LeaseNextAsyncInput();
  ASSERT_TRUE(lease.has_value());
  ASSERT_EQ(lease->envelopes.size(), 1u);
  EXPECT_EQ(lease->envelopes[0].kind, "task_stalled");
  const std::string& body = lease->envelopes[0].body;
  EXPECT_EQ(body.find("<status>"), std::string::npos);
  EXPECT_NE(body.find("Call BackgroundTaskStop with task_id=\"" + id + "\""), std::string::npos)
      << body;
  a->AckAsyncInputLease(*lease);
  // A missing key reads as null, which also differs from true, so the check passes whether the
  // flag is absent or false. The task still has to be reported when it really ends.
  EXPECT_NE(Record(id)["metadata"]["notified"], true);  // a stall marks nothing
  launcher_->Shutdown();
}

// --- Carried over by the run-state record ---

TEST(AgentInputRunState, QueuedInputOfAPausedTurnIsDeliveredOnceByANewAgent) {
  cli::localenv::testing::TempDir dir;
  auto sessions = std::make_shared<cli::localenv::SessionStore>(dir.path());
  Harness h;
  // Every agent gets the same session store and owner id, which is how a later agent finds what an
  // earlier one left behind.
  auto config = [&] {
    Config c = h.MakeConfig();
    c.session_store = sessions;
    c.owner_id = "owner-1";
    return c;
  };
  {
    // This agent never runs a turn and is destroyed at the end of the block, so its queues can
    // reach the second agent only through the session store.
    auto first = New(config());
    first->SendInterjectMessage("interjected");
    first->SendInterjectMessageWithBlocks({message::TextBlock{"with"},
                                           message::ImageBlock{"image/png", "iVBORw0KGgo="}});
    first->EnqueueUserInput("cron", "scheduled");
  }
  auto second = New(config());
  for (int i = 0; i < 3; ++i) h.llm->Script("", ScriptedReply::Text({"r"}));
  ASSERT_TRUE(second->Run(base::Context::Background(), Prompt("go")).has_value());
  auto msgs = second->Messages();
  // The seven are the prompt and its reply, two interjection messages and their reply, then the
  // scheduled prompt and its reply. The text-only interjection keeps its own message, while the
  // one with an image gets the combined reminder.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(MessageText(msgs[2]), "interjected|");
  EXPECT_EQ(MessageText(msgs[3]), std::string(kInterjectCombinedReminder) + "|with|[image]|");
  EXPECT_EQ(MessageText(msgs[5]), "scheduled|");

  auto third = New(config());
  h.llm->Script("", ScriptedReply::Text({"r"}));
  ASSERT_TRUE(third->Run(base::Context::Background(), Prompt("again")).has_value());
  // Seven messages come from the session, and "again" and its reply make nine. Input delivered
  // twice would add more.
  EXPECT_EQ(third->Messages().size(), 9u);  // nothing delivered a second time
  EXPECT_EQ(third->PendingAsyncInputs(), 0u);
}

}  // namespace
}  // namespace zedod::agent
