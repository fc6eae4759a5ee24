// Run control and prompt submission on the model, with a recording session
// in place of the agent: the blocks a turn sends, how a turn's end shows,
// what Enter does idle and during a turn; and the plain helpers.
#include "cli/tui/model/run_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/test_support.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/commands.h"
#include "provider/error.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using testing::RecordingHost;

// The model is built from app and keeps a pointer to host, so both are declared before it: members
// are built in this order and destroyed in reverse, and the model goes first.
struct Session {
  StaticAppInfo app;
  RecordingHost host;
  Model m{app};
  std::vector<std::string> printed;
  Session() {
    app.model_id = "test-model";
    m.turn_host = &host;
    (void)m.composer.Focus();
    Send(termui::WindowSizeMsg{80, 24});
    // Whatever the focus and the first layout printed is dropped, so a test sees only the output
    // of its own messages.
    printed.clear();
  }
  // Drive takes a command rather than a message, so the message is wrapped in one that returns it.
  void Send(termui::Msg msg) {
    testing::Drive(
        m, [msg] { return msg; }, printed);
  }
  // Replaces the composer's whole content; two calls in a row do not add up.
  void Type(std::string_view text) { m.composer.SetValue(text); }
  void Enter() {
    termui::KeyMsg k;
    k.type = termui::KeyType::kEnter;
    Send(k);
  }
  // The plain blocks, rendered without styling, trailing blanks and the
  // blocks' two-column margin.
  std::vector<std::string> Blocks() {
    std::vector<std::string> out;
    for (const auto& b : m.content.Messages()) {
      if (b->IsAlwaysLive()) continue;
      std::string text;
      bool first = true;
      for (std::string l :
           conversation::testing::PlainLines(b->Render({80, m.md_renderer.get()}))) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        // Exactly one margin is removed, so deeper indentation survives: a line indented by four
        // columns keeps two, which is why nested rows in the expected texts still start with
        // blanks.
        if (l.starts_with("  ")) l.erase(0, 2);
        text += (first ? "" : "\n") + l;
        first = false;
      }
      out.push_back(text);
    }
    return out;
  }
};

// Puts a block's kind and content in one string for comparison. A text block shows its reminder
// source in brackets, so a plain prompt reads "[]fix it"; any other block shows only its type,
// such as "<image>".
std::string TextOf(const message::ContentBlock& b) {
  const auto* t = std::get_if<message::TextBlock>(&b);
  return t == nullptr ? "<" + std::string(message::BlockType(b)) + ">"
                      : "[" + t->reminder_source + "]" + t->text;
}

// Fixes the order of a turn's blocks: one caveat, an input and an output block for each shell
// command, the local commands, the prompt, then the images. Two shell results, one command, one
// prompt and one image make 1 + 4 + 1 + 1 + 1 = 8. Both output tags are written even when empty,
// and the final newline of the output is kept.
TEST(RunControlTest, TurnBlocksCarryShellResultsAndCommandsByteForByte) {
  const std::vector<BashResult> bash = {{"ls", "a\nb\n", ""}, {"false", "", "boom"}};
  const std::vector<PendingCommand> commands = {{"/status", "ok"}};
  const std::vector<PendingImage> images = {{"/tmp/x.png", "image/png", "AAAA", 1}};
  const auto blocks = BuildTurnBlocks(bash, commands, "fix it", images);
  std::vector<std::string> got;
  for (const auto& b : blocks) got.push_back(TextOf(b));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[cli_caveat]<local-command-caveat>Caveat: The messages below were generated "
                     "by the user while running local commands. DO NOT respond to these messages "
                     "or otherwise consider them in your response unless the user explicitly asks "
                     "you to.</local-command-caveat>\n",
                     "[cli_bash]<bash-input>ls</bash-input>\n",
                     "[cli_bash]<bash-stdout>a\nb\n</bash-stdout><bash-stderr></bash-stderr>\n",
                     "[cli_bash]<bash-input>false</bash-input>\n",
                     "[cli_bash]<bash-stdout></bash-stdout><bash-stderr>boom</bash-stderr>\n",
                     "[cli_command]<local-command>\n<command-name>/status</command-name>\n"
                     "<command-output>ok</command-output>\n</local-command>",
                     "[]fix it",
                     "<image>",
                 }));
  // Commands alone bring no caveat.
  EXPECT_EQ(TextOf(BuildTurnBlocks({}, commands, "p", {}).front()).substr(0, 13), "[cli_command]");
}

// Pending output is handed over once. If the lists were not emptied on submission, the second
// prompt would carry the same shell result again.
TEST(RunControlTest, PendingOutputsGoWithTheNextPromptOnly) {
  Session s;
  s.m.pending_bash_results = {{"ls", "a", ""}};
  s.m.pending_commands = {{"/status", "ok"}};
  s.Type("first");
  s.Enter();
  ASSERT_EQ(s.host.turns.size(), 1u);
  // The caveat, the shell input, its output, the command and the prompt.
  EXPECT_EQ(s.host.turns[0].size(), 5u);
  s.Type("second");
  s.Enter();
  ASSERT_EQ(s.host.turns.size(), 2u);
  ASSERT_EQ(s.host.turns[1].size(), 1u);
  EXPECT_EQ(TextOf(s.host.turns[1][0]), "[]second");
}

// A status of 402 is enough whatever the text says. In the text, 402 counts only as a number of
// its own, so 4021, 1402, 14020 and port 34029 must not match, while the phrase matches in either
// case.
TEST(RunControlTest, CreditsErrorsByStatusWordOrPhrase) {
  const struct {
    std::optional<base::Error> err;
    bool credits;
  } cases[] = {
      {std::nullopt, false},
      {base::Error("request failed").WithStatus(402), true},
      {base::Error("HTTP 402: insufficient balance"), true},
      {base::Error("Payment Required"), true},
      {base::Error("PAYMENT REQUIRED by gateway"), true},
      {base::Error("read /src/a4021.txt: line 1402 of 4020"), false},
      {base::Error("token count 14020 exceeds"), false},
      {base::Error("dial 127.0.0.1:34029: refused"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCreditsError(c.err), c.credits) << (c.err ? c.err->What() : "none");
  }
}

// The cut has to leave valid UTF-8. The emoji input is 1 + 120 × 4 = 481 bytes and the expected
// text 1 + 99 × 4 = 397; one more emoji would end at byte 401. Unlike the plain text of 150
// letters, this result gets no dots.
TEST(RunControlTest, NotificationTextIsOneLineCutAtCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  std::string many_emoji = "a";
  for (int i = 0; i < 120; ++i) many_emoji += emoji;
  std::string expect_emoji = "a";
  for (int i = 0; i < 99; ++i) expect_emoji += emoji;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string(150, 'x'), std::string(100, 'x') + "..."},
      {"  first line  \nsecond", "first line"},
      {std::string(100, 'y'), std::string(100, 'y')},
      {many_emoji, expect_emoji},  // the byte limit binds inside a character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateForNotification(c.in), c.out) << c.in.size();
  EXPECT_EQ(TurnNotificationBody("", ""), "Done");
  // The blank question is skipped, and only the first line of the next one is used.
  EXPECT_EQ(QuestionNotificationBody("", {" ", "Which file?\nmore"}), "Which file?");
  EXPECT_EQ(QuestionNotificationBody("s", {}), "[s] Waiting for your answer");
  EXPECT_EQ(PlanNotificationBody(""), "Waiting for plan approval");
  // A blank body counts as empty and falls back to the default, which still follows the session
  // title.
  EXPECT_EQ(TurnNotificationBody("my session", "  "), "[my session] Done");
}

TEST(RunControlTest, LastAssistantTextIsItsFirstNonBlankText) {
  using message::Message;
  using message::TextBlock;
  EXPECT_EQ(LastAssistantText({}), "");
  // Blank blocks are passed over, but the text that is found comes back with its own blanks;
  // trimming is left to the notification helpers.
  EXPECT_EQ(LastAssistantText({Message{"assistant", {TextBlock{"  "}, TextBlock{" hi "}}}}),
            " hi ");
  EXPECT_EQ(LastAssistantText({Message{"assistant", {message::ToolUseBlock{}}}}), "");
  EXPECT_EQ(LastAssistantText({Message{"user", {TextBlock{"q"}}}}), "");
}

// Follows one prompt from the keyboard to the notification. A single Enter covers the whole turn,
// because the recording host ends it at once.
TEST(RunControlTest, APromptRunsATurnAndItsEndNotifies) {
  Session s;
  s.host.title = "demo";
  s.host.messages = {message::Message{"assistant", {message::TextBlock{"All done.\nmore"}}}};
  s.Type("  hello  ");
  s.Enter();
  ASSERT_EQ(s.host.turns.size(), 1u);
  // The blanks around the prompt are trimmed before it is sent, and the block on screen shows the
  // same trimmed text.
  EXPECT_EQ(TextOf(s.host.turns[0][0]), "[]hello");
  EXPECT_EQ(s.Blocks().front(), "hello");
  EXPECT_FALSE(s.m.running);  // the recording host's turn ended at once
  // The host records title and body joined by a bar. The body is the session title in brackets and
  // the first line of the last assistant text.
  EXPECT_EQ(s.host.notes, (std::vector<std::string>{"Zedod|[demo] All done."}));
  EXPECT_EQ(s.m.composer.Value(), "");
  EXPECT_EQ(s.m.history.Size(), 1u);
  EXPECT_EQ(s.m.suggestion.last_turn_id, "1");
}

// The host refuses one hook name, so the first notification is swallowed and the second, which has
// another name, gets through.
TEST(RunControlTest, NotificationsThatWaitOnTheUserAskTheHook) {
  Session s;
  s.host.blocked_hook = "permission_prompt";
  s.m.MaybeNotify("permission_prompt", "permission_request", "Permission Required", "Bash");
  s.m.MaybeNotify("plan_approval", "plan_approval", "Plan Review", PlanNotificationBody(""));
  EXPECT_EQ(s.host.notes, (std::vector<std::string>{"Plan Review|Waiting for plan approval"}));
}

TEST(RunControlTest, EnterEdgeCases) {
  {  // a trailing backslash breaks the line
    Session s;
    s.Type("fix this \\");
    s.Enter();
    // The backslash itself is replaced by the newline, while the blank before it stays.
    EXPECT_EQ(s.m.composer.Value(), "fix this \n");
    EXPECT_TRUE(s.host.turns.empty());
  }
  {  // exit quits
    Session s;
    s.Type("exit");
    termui::KeyMsg k;
    k.type = termui::KeyType::kEnter;
    // Update is called directly because the test needs the returned command; running it by hand
    // shows the quit message it yields.
    const termui::Cmd cmd = s.m.Update(k);
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(cmd().Is<termui::QuitMsg>());
  }
  {  // exhausted credits: the notice only, the text stays
    Session s;
    s.host.credits_exhausted = true;
    s.Type("hello");
    s.Enter();
    EXPECT_TRUE(s.host.turns.empty());
    EXPECT_EQ(s.m.composer.Value(), "hello");
    EXPECT_FALSE(s.m.running);
    // One block means that the prompt was not echoed as a user block either, so sending it again
    // later won't show it twice.
    ASSERT_EQ(s.Blocks().size(), 1u);
    EXPECT_NE(s.Blocks()[0].find("Purchase more at:"), std::string::npos);
  }
  {  // empty: nothing
    Session s;
    s.Type("   ");
    s.Enter();
    EXPECT_TRUE(s.host.turns.empty());
    EXPECT_TRUE(s.Blocks().empty());
  }
}

// A skill or plugin command is expanded only when its name stands alone. With more words behind
// it, the line goes to the agent as typed, even for the ambiguous /deploy. Alone, the ambiguous
// name starts no turn and lists the qualified choices instead.
TEST(RunControlTest, SkillsAndPluginCommands) {
  Session s;
  s.Type("/review");
  s.Enter();
  ASSERT_EQ(s.host.turns.size(), 1u);
  EXPECT_EQ(TextOf(s.host.turns[0][0]), "[]<command>/review</command>\n\nReview the diff.");
  s.Type("/review this file");
  s.Enter();
  EXPECT_EQ(TextOf(s.host.turns[1][0]), "[]/review this file");
  s.Type("/lint");
  s.Enter();
  EXPECT_EQ(TextOf(s.host.turns[2][0]), "[]<command-name>/lint</command-name>\n\nRun the linter.");
  s.Type("/deploy");
  s.Enter();
  // Still three: the ambiguous command was answered locally.
  EXPECT_EQ(s.host.turns.size(), 3u);
  EXPECT_EQ(s.Blocks().back(),
            "/deploy is ambiguous: /alpha:deploy, /beta:deploy — type the qualified\nform to "
            "choose.");
  s.Type("/deploy now");
  s.Enter();
  EXPECT_EQ(TextOf(s.host.turns[3][0]), "[]/deploy now");
}

TEST(RunControlTest, TextTypedDuringATurnIsAnInterjection) {
  Session s;
  // The turn is opened by hand, since one started with Enter would already be over when the next
  // text is typed.
  ASSERT_TRUE(s.m.StartRunning() != nullptr);
  s.Type("exit");
  s.Enter();
  // The word that quits when idle is ordinary text during a turn.
  EXPECT_EQ(s.host.interjects, (std::vector<std::string>{"exit"}));
  ASSERT_EQ(s.m.content.PendingSteers().size(), 1u);
  EXPECT_EQ(s.m.content.PendingSteers()[0].id, "i1");
  s.Type("second");
  s.Enter();
  // One consumed: a user block; one refused: it leaves the pending list.
  s.Send(InterjectConsumedMsg{"i1"});
  s.Send(InterjectRejectedMsg{"i2", "run_error"});
  // An id that is not pending must change nothing, so the rejected list below still holds one
  // entry.
  s.Send(InterjectRejectedMsg{"nope", "run_error"});
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"exit"}));
  EXPECT_TRUE(s.m.content.PendingSteers().empty());
  EXPECT_EQ(s.m.content.RejectedSteers().size(), 1u);
}

// A line sent during a turn that ended without taking it is not lost: it is
// withdrawn from the agent and runs as the next prompt.
TEST(RunControlTest, AnInterjectionTheTurnNeverTookRunsNext) {
  Session s;
  ASSERT_TRUE(s.m.StartRunning() != nullptr);
  s.Type("question two");
  s.Enter();
  ASSERT_EQ(s.m.content.PendingSteers().size(), 1u);
  // A response without an error is a normal end of the turn, with the typed line still pending.
  s.Send(AgentResponseMsg{});
  EXPECT_EQ(s.host.rejects, (std::vector<std::string>{"run_finished"}));
  EXPECT_TRUE(s.m.content.PendingSteers().empty());
  // No key was pressed for this turn: the end of the first one submitted the waiting line.
  ASSERT_EQ(s.host.turns.size(), 1u);
  EXPECT_EQ(TextOf(s.host.turns[0][0]), "[]question two");
}

// Each way of failing must leave a single block, reject pending lines with the matching reason,
// clear the running label and notify once. The over-window error names its own model, whereas the
// provider's length error has none, so the session's "test-model" is expected. The last case holds
// 1402, which must not be taken for a credits error.
TEST(RunControlTest, TurnEndsShowOneBlock) {
  const struct {
    base::Error err;
    std::string block;
    std::string reject;
  } cases[] = {
      {agent::kErrCancelledByUser, "Interrupted.", "run_cancelled"},
      {base::Error("gateway").WithStatus(402), "Your credits have been exhausted.", "run_error"},
      {agent::NewContextOverWindowError({900000, 200000, "big-model"}), "big-model", "run_error"},
      {provider::NewContextLengthExceededError(base::Error("prompt is too long")), "test-model",
       "run_error"},
      {base::Error("boom 1402"), "✗ boom 1402", "run_error"},
  };
  for (const auto& c : cases) {
    Session s;
    (void)s.m.StartRunning();
    s.Send(AgentResponseMsg{c.err});
    ASSERT_EQ(s.Blocks().size(), 1u) << c.err.What();
    EXPECT_NE(s.Blocks()[0].find(c.block), std::string::npos) << s.Blocks()[0];
    // Only the user's cancel has a reason of its own; the other failures share "run_error".
    EXPECT_EQ(s.host.rejects, (std::vector<std::string>{c.reject}));
    EXPECT_FALSE(s.m.running);
    EXPECT_EQ(s.m.content.TaskList()->running_label, "");
    ASSERT_EQ(s.host.notes.size(), 1u);
  }
}

// Blocks are committed in order, so one that never finishes would hold back everything below it.
// The cancel therefore has to finish the open tool call and the sub-agent, for which no done
// message will arrive.
TEST(RunControlTest, CancelDuringAToolCallOrASubAgentLetsTheCommitMoveOn) {
  Session s;
  (void)s.m.StartRunning();
  s.Send(AssistantContentMsg{"Looking."});
  s.Send(ToolCallStartMsg{"Bash", "t1"});
  s.Send(ToolCallArgsDeltaMsg{"t1", R"({"command":"sleep 100"})"});
  s.Send(ToolCallOutputMsg{"t1", "tick\n"});
  s.Send(SubAgentEntryStartMsg{"a1", "Explore", "scan", ""});
  termui::KeyMsg esc;
  esc.type = termui::KeyType::kEsc;
  s.Send(esc);
  // Esc only asks the host to cancel; the turn ends with the response sent next.
  EXPECT_EQ(s.host.cancels, 1);
  s.Send(AgentResponseMsg{agent::kErrCancelledByUser});
  // Everything up to the notice is in the scrollback; only the indicator lives.
  EXPECT_EQ(s.m.content.CommittedCount() + 1, s.m.content.Length());
  EXPECT_EQ(s.m.content.PendingToolCount(), 0u);
  EXPECT_EQ(s.m.current_sub_agent, nullptr);
  // A later turn's blocks still reach the scrollback.
  s.Send(AssistantContentMsg{"next"});
  s.Send(SealAssistantMsg{});
  // Sealing ends the streamed text, after which it can be committed like the blocks before it.
  EXPECT_EQ(s.m.content.CommittedCount() + 1, s.m.content.Length());
}

// Text that has arrived is kept on cancel. It must be sealed before the notice is added, or the
// notice would come first or the text would stay uncommitted.
TEST(RunControlTest, CancelDuringStreamingSealsTheTextAboveTheNotice) {
  Session s;
  (void)s.m.StartRunning();
  s.Send(AssistantContentMsg{"partial ans"});
  termui::KeyMsg ctrl_c;
  ctrl_c.type = termui::KeyType::kCtrlC;
  s.Send(ctrl_c);
  EXPECT_EQ(s.host.cancels, 1);
  EXPECT_FALSE(s.m.ctrl_c_pending);  // a run's Ctrl+C cancels; it opens no exit window
  s.Send(AgentResponseMsg{agent::kErrCancelledByUser});
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"partial ans", "Interrupted."}));
  EXPECT_EQ(s.m.content.CommittedCount(), 2u);
  // The host has no title here, so the body has no bracketed prefix.
  EXPECT_EQ(s.host.notes, (std::vector<std::string>{"Zedod|Interrupted."}));
}

// The task spinner has two reasons to run, the turn and a task in progress. The end of the turn
// clears only the label; the spinner stops when the last open task completes, and the list is
// emptied with it.
TEST(RunControlTest, StoppingKeepsTheSpinnerForAnOpenTask) {
  Session s;
  (void)s.m.StartRunning();
  s.Send(TaskStatusMsg{"1", "", "in_progress", "Build", "Building", {}});
  s.Send(AgentResponseMsg{});
  EXPECT_TRUE(s.m.spinner.Has("tasks"));
  EXPECT_EQ(s.m.content.TaskList()->running_label, "");
  s.Send(TaskStatusMsg{"1", "", "completed", "Build", "Building", {}});
  EXPECT_FALSE(s.m.spinner.Has("tasks"));
  EXPECT_TRUE(s.m.content.TaskList()->tasks.empty());
}

// ---- agent events into blocks ----

TEST(AgentEventsTest, StreamedTextGrowsOneBlockUntilSomethingSealsIt) {
  Session s;
  (void)s.m.StartRunning();
  s.Send(AssistantContentMsg{"Hello "});
  s.Send(AssistantContentMsg{"world"});
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"Hello world"}));
  s.Send(ToolCallStartMsg{"Read", "r1"});
  s.Send(AssistantContentMsg{"after"});
  ASSERT_EQ(s.Blocks().size(), 3u);
  EXPECT_EQ(s.Blocks()[1], "○ Read");
  EXPECT_EQ(s.Blocks()[2], "after");
  // Unknown ids change nothing.
  s.Send(ToolCallArgsDeltaMsg{"zz", "{}"});
  s.Send(ToolCallOutputMsg{"zz", "x"});
  s.Send(ToolCallDoneMsg{"zz", "{}", "x", false, nullptr});
  // The done message for the unknown id must not lower the count; the Read call is still open.
  EXPECT_EQ(s.m.content.PendingToolCount(), 1u);
  s.Send(ThinkingContentMsg{"hmm"});
  s.Send(SealThinkingMsg{});
  EXPECT_EQ(s.Blocks().size(), 4u);
}

// Finishing order and commit order are separate: "b" is done first but waits until "a", which
// stands above it, is done too.
TEST(AgentEventsTest, ParallelToolCallsFinishingOutOfOrderCommitInOrder) {
  Session s;
  (void)s.m.StartRunning();
  s.Send(ToolCallStartMsg{"Read", "a"});
  s.Send(ToolCallStartMsg{"Grep", "b"});
  s.Send(ToolCallArgsDeltaMsg{"b", R"({"pattern":"foo"})"});
  // The arguments are empty here, so the block keeps the pattern streamed before; "a" gets its
  // file path from the done message instead.
  s.Send(ToolCallDoneMsg{"b", "", "x.cpp:1:foo", false, nullptr});
  EXPECT_EQ(s.m.content.CommittedCount(), 0u);  // "a" still runs above it
  s.Send(ToolCallDoneMsg{"a", R"({"file_path":"/f"})", "1\n2", false, nullptr});
  EXPECT_EQ(s.m.content.CommittedCount(), 2u);
  const auto blocks = s.Blocks();
  EXPECT_EQ(blocks[0], "● Read(/f)\n  └ 2 lines");
  EXPECT_EQ(blocks[1], "● Grep(foo)\n  └ x.cpp:1:foo");
}

// At most one retry notice is shown, and it goes away as soon as text or an error follows.
TEST(AgentEventsTest, RetryNoticeIsReplacedThenRemovedByText) {
  Session s;
  (void)s.m.StartRunning();
  s.Send(UpdateRetryMsg{"retry 1"});
  s.Send(UpdateRetryMsg{"retry 2"});
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"retry 2"}));
  s.Send(AssistantContentMsg{"answer"});
  EXPECT_EQ(s.Blocks(), (std::vector<std::string>{"answer"}));
  EXPECT_EQ(s.m.retry_msg, nullptr);
  s.Send(UpdateRetryMsg{"retry 3"});
  s.Send(AddErrorMsg{"failed"});
  EXPECT_EQ(s.Blocks().back(), "✗ failed");
  // The answer and the error; the third retry notice is gone as well.
  EXPECT_EQ(s.Blocks().size(), 2u);
}

TEST(AgentEventsTest, SubAgentsShareABlockUntilItIsComplete) {
  Session s;
  (void)s.m.StartRunning();
  s.Send(SubAgentEntryStartMsg{"a1", "Explore", "one", ""});
  s.Send(SubAgentEntryStartMsg{"a2", "Explore", "two", ""});
  s.Send(SubAgentToolCallMsg{"a2", "Grep(foo)"});
  s.Send(SubAgentEntryProgressMsg{"a2", 1, 1500});
  // 2500 ms is shown as "2s", so the duration is cut and not rounded; 900 tokens are written out,
  // while 1500 become "1.5k".
  s.Send(SubAgentEntryDoneMsg{"a1", 3, 900, std::chrono::milliseconds(2500)});
  ASSERT_EQ(s.Blocks().size(), 1u);
  EXPECT_EQ(s.Blocks()[0],
            "○ 2 agents (1 running)\n  ├─ ● one · 3 tool uses · 900 tokens · 2s\n  │    └─ "
            "Done\n  └─ ○ two · 1 tool use · 1.5k tokens\n       └─ Grep(foo)");
  // With the last entry done, the block is complete and no longer current, so the next agent opens
  // a new one.
  s.Send(SubAgentEntryDoneMsg{"a2", 1, 1500, std::chrono::milliseconds(10)});
  EXPECT_EQ(s.m.current_sub_agent, nullptr);
  s.Send(SubAgentEntryStartMsg{"a3", "Plan", "", "make a plan"});
  ASSERT_EQ(s.Blocks().size(), 2u);
  // With no description, the row falls back to the agent type and its prompt.
  EXPECT_EQ(s.Blocks()[1],
            "○ 1 agent (1 running)\n  └─ ○ Plan (make a plan)\n       └─ Running...");
  // Only the first block is complete; the second still has a running agent.
  EXPECT_EQ(s.m.content.CommittedCount(), 1u);
}

TEST(AgentEventsTest, TasksUsageAndPlanMode) {
  Session s;
  // Deleting a task that was never listed must not create an empty list, and the background shell
  // below doesn't belong in the list either.
  s.Send(TaskStatusMsg{"9", "", "deleted", "", "", {}});
  EXPECT_EQ(s.m.content.TaskList(), nullptr);
  s.Send(TaskStatusMsg{"9", "background_shell", "in_progress", "bg", "", {}});
  EXPECT_EQ(s.m.content.TaskList(), nullptr);
  s.Send(UsageUpdateMsg{10, 5, 3, 2});
  s.Send(UsageUpdateMsg{1, 1, 0, 0});
  // Each update is added to both the session's and the turn's totals: input 10 + 1 = 11, output 5
  // + 1 = 6.
  EXPECT_EQ(s.m.total_usage.input, 11);
  EXPECT_EQ(s.m.turn_usage.output, 6);
  EXPECT_EQ(s.m.total_usage.cache_creation, 2);
  (void)s.m.StartRunning();
  s.m.input_mode = InputMode::kPlan;
  s.Send(PlanModeChangedMsg{true});
  EXPECT_EQ(s.m.content.TaskList()->running_label, "planning");
}

}  // namespace
}  // namespace zedod::cli::tui::core
