// The agent's events as UI messages: the event table as cases of event
// sequences and the lines of the messages each one posts, the sub-agent
// summaries, hostile input (invalid UTF-8, NUL bytes, a megabyte of
// arguments, ten thousand calls), and the bridge over a real program and
// queue: nothing before Attach, and no freeze when the UI thread emits or
// resets while an agent thread waits on a full queue.
#include "cli/tui/app/event_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cli/tui/app/event_translator.h"
#include "cli/tui/app/ui_queue.h"
#include "cli/tui/app/ui_test_util.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/test_support.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::app {
namespace {

namespace termui = platform::termui;
using namespace std::string_literals;
using testing::Describe;
using testing::DiscardOutput;
using testing::NoTerminal;
using testing::RecordingModel;
using testing::WaitFor;
using testing::Watchdog;
using PostedLines = std::vector<std::string>;

// An empty agent id stands for the main agent. The type field stays empty because the translator
// picks its branch by the variant's alternative and does not read it.
event::BaseEvent From(std::string agent = {}) {
  return event::BaseEvent{.type = {}, .timestamp = 0, .agent_id = std::move(agent)};
}

event::Event ToolStart(std::string id, std::string name, std::string agent = {}) {
  return event::ToolCallStartEvent{From(std::move(agent)), std::move(id), std::move(name)};
}
event::Event ToolArgs(std::string id, std::string delta, std::string agent = {}) {
  return event::ToolCallArgsEvent{From(std::move(agent)), std::move(id), std::move(delta)};
}
event::Event ToolEnd(std::string id, std::string agent = {}) {
  return event::ToolCallEndEvent{From(std::move(agent)), std::move(id)};
}
event::Event ToolOutput(std::string id, std::string delta, std::string agent = {}) {
  return event::ToolCallOutputEvent{From(std::move(agent)), std::move(id), std::move(delta)};
}
// Leaves the metadata empty, so the done lines expected from it have no meta part. A test that
// needs metadata builds the event itself.
event::Event ToolResult(std::string id, std::string content, bool is_error,
                        std::string agent = {}) {
  return event::ToolCallResultEvent{From(std::move(agent)), "m1",     std::move(id),
                                    std::move(content),     is_error, {}};
}
event::Event Text(std::string delta, std::string agent = {}) {
  return event::TextMessageContentEvent{From(std::move(agent)), "m1", std::move(delta)};
}

// One step: an event, then the lines of what it posts.
struct Step {
  event::Event event;
  PostedLines posted;
};

// The steps of one case share one translator, so a later step sees the calls and sub-agents that
// earlier steps opened. pending_window is what the translator gets when it asks for the pending
// summary window; at its default of 0 a compaction posts no extra "compacted" message.
struct Case {
  const char* name;
  std::vector<Step> steps;
  int64_t pending_window = 0;
};

// Runs each case against a fresh translator and a fresh fake clock, and compares the messages step
// by step, including their order within a step. A case must also close whatever it opens, because
// the entry count is checked at its end.
TEST(EventTranslatorTest, EveryRowPostsItsMessagesAndLeavesNothingOpen) {
  // Longer than the error line's 200 columns, so the expected text is 197 characters followed by
  // three dots.
  const std::string long_error(300, 'x');
  const std::string glob_args = R"({"pattern":"**/*.go"})";
  // In the sub-agent case the one finished Grep call gives the tool count 1, and usage of 10 input
  // and 5 output tokens gives 15; the two cache numbers are left out of that sum. The first
  // progress line still shows 0 tokens because the usage event comes later. A failing call of a
  // sub-agent posts no error line, unlike the failing calls of the main agent further down.
  const Case cases[] = {
      {"text and reasoning; empty deltas post nothing",
       {{Text(""), {}},
        {Text("hi"), {"text hi"}},
        {event::TextMessageEndEvent{From(), "m1"}, {"seal text"}},
        {event::ReasoningMessageContentEvent{From(), "r1", ""}, {}},
        {event::ReasoningMessageContentEvent{From(), "r1", "hmm"}, {"thinking hmm"}},
        {event::ReasoningMessageEndEvent{From(), "r1"}, {}},
        {event::ReasoningEndEvent{From(), "r1"}, {"seal thinking"}},
        {event::TextMessageStartEvent{From(), "m1", "assistant"}, {}},
        {event::RunFinishedEvent{From(), "t", "r", "success", {}}, {}},
        {event::ReminderErrorEvent{From(), "todo", "boom"}, {}},
        {event::HandoffStartEvent{From(), 3}, {}}}},
      {"a sub-agent's own events count towards its entry only",
       {{event::SubAgentStartEvent{From(), "a1", "general-purpose", "look around"},
         {"agent start a1 general-purpose look around prompt="}},
        {Text("inner", "a1"), {}},
        {event::TextMessageEndEvent{From("a1"), "m1"}, {}},
        {event::ReasoningMessageContentEvent{From("a1"), "r1", "x"}, {}},
        {event::ReasoningEndEvent{From("a1"), "r1"}, {}},
        {ToolStart("g1", "Grep", "a1"), {}},
        {ToolArgs("g1", R"({"pattern":"foo","path":"/w/src"})", "a1"), {}},
        {ToolEnd("g1", "a1"), {"agent progress a1 1 0", "agent call a1 Search foo in src"}},
        {ToolOutput("g1", "src/a.go:1", "a1"), {}},
        {ToolResult("g1", "oops", true, "a1"), {}},
        {event::UsageUpdateEvent{From("a1"), 10, 5, 1, 1, 0},
         {"agent progress a1 1 15", "usage 10 5 1 1"}},
        {event::SubAgentEndEvent{From(), "a1", "general-purpose"}, {"agent done a1 1 15 2000ms"}}}},
      {"a hidden TaskUpdate that fails shows only its arguments",
       {{ToolStart("t1", "TaskUpdate"), {}},
        {ToolArgs("t1", R"({"taskId":"1"})"), {R"(args t1 {"taskId":"1"})"}},
        {ToolEnd("t1"), {}},
        {ToolOutput("t1", "x"), {}},
        {ToolResult("t1", "no such task", true), {}}}},
      {"a Read that fails: the summarised error line, then the block without output",
       {{ToolStart("r1", "Read"), {"start Read r1"}},
        {ToolArgs("r1", R"({"file_path":"/w/x"})"), {R"(args r1 {"file_path":"/w/x"})"}},
        {ToolEnd("r1"), {}},
        {ToolResult("r1", "<tool_use_error>File does not exist.</tool_use_error>", true),
         {"error Read: File not found", R"(done r1 args={"file_path":"/w/x"} output= error=1)"}}}},
      {"a Bash that streamed and then succeeded keeps its streamed output",
       {{ToolStart("b1", "Bash"), {"start Bash b1"}},
        {ToolArgs("b1", R"({"command":)"), {R"(args b1 {"command":)"}},
        {ToolArgs("b1", R"("ls"})"), {R"(args b1 "ls"})"}},
        {ToolEnd("b1"), {}},
        {ToolOutput("b1", "a\n"), {"output b1 a\n"}},
        {ToolResult("b1", "a\n", false), {R"(done b1 args={"command":"ls"} output= error=0)"}}}},
      {"a Bash that did not stream gets the content as output",
       {{ToolStart("b2", "Bash"), {"start Bash b2"}},
        {ToolEnd("b2"), {}},
        {ToolResult("b2", "done\n", false), {"done b2 args= output=done\n error=0"}}}},
      {"a failed Agent call posts only its raw error, cut to 200 columns",
       {{ToolStart("ag", "Agent"), {}},
        {ToolArgs("ag", R"({"prompt":"p"})"), {}},
        {ToolEnd("ag"), {}},
        {ToolOutput("ag", "x"), {"output ag x"}},
        {ToolResult("ag", long_error, true), {"error Agent: " + std::string(197, 'x') + "..."}}}},
      {"a refused plan is the plan block's output, with no error line",
       {{ToolStart("p1", "ExitPlanMode"), {"start ExitPlanMode p1"}},
        {ToolEnd("p1"), {}},
        {ToolResult("p1", "keep editing: add tests", true),
         {"done p1 args= output=keep editing: add tests error=1"}}}},
      {"events of unknown calls work with the empty name",
       {{ToolArgs("zz", "{}"), {}},
        {ToolEnd("zz"), {}},
        {ToolResult("zz", "r", false), {"done zz args= output=r error=0"}},
        {event::SubAgentEndEvent{From(), "a9", "Explore"}, {"agent done a9 0 0 0ms"}}}},
      {"compaction",
       {{event::SemanticCompactStartEvent{From(), 40, "normal"}, {"system compacting context..."}},
        {event::ContextCompactEvent{From(), 0, 0, 40, 12, "semantic", "normal"},
         {"system context compacted: 40 msgs \u2192 12 msgs"}},
        {event::ContextCompactEvent{From(), 150000, 30000, 40, 12, "semantic", "normal"},
         {"system context compacted: 40 msgs \u2192 12 msgs (150000 tokens \u2192 30000 tokens)"}},
        {event::ContextCompactEvent{From(), 150000, 30000, 40, 12, "engineering", "normal"}, {}}}},
      {"a compaction during a deferred model switch also reports the switch",
       {{event::ContextCompactEvent{From(), 0, 0, 9, 3, "semantic", "emergency"},
         {"system context compacted: 9 msgs \u2192 3 msgs", "compacted"}}},
       200000},
      {"errors and the retry line",
       {{event::APIRetryEvent{From(), 2, 5, 1500, "overloaded"},
         {"retry API error, retrying (2/5) in 2s..."}},
        {event::HookErrorEvent{From(), "PreToolUse", "secret-cmd --token x", "exit 2"},
         {"error PreToolUse hook error: exit 2"}},
        {event::RunErrorEvent{From(), "boom"}, {"error boom"}}}},
      {"Explore-shadow's start and end post nothing",
       {{event::SubAgentStartEvent{From(), "s1", "Explore-shadow", "d"}, {}},
        {event::SubAgentEndEvent{From(), "s1", "Explore-shadow"}, {}}}},
      {"queued inputs, tasks, interjections, plan mode and suggestions",
       {{event::TaskNotificationEvent{.base = From(),
                                      .source = "background",
                                      .task_id = "t9",
                                      .kind = "background_shell",
                                      .action = "consumed",
                                      .summary = "done"},
         {}},
        {event::TaskNotificationEvent{.base = From(),
                                      .source = "background",
                                      .task_id = "t9",
                                      .kind = "background_shell",
                                      .action = "queued",
                                      .summary = "done"},
         {"async t9|background|background_shell|done"}},
        {event::UserInputQueuedEvent{From(), "cron", "check the build"},
         {"async |cron||check the build"}},
        {event::TaskStatusEvent{From(), "3", "todo", "in_progress", "Write", "Writing", {"1", "2"}},
         {"task 3 todo in_progress Write Writing blocked=1,2"}},
        {event::UserInterjectEvent{From(), "i1", "also this", ""}, {"interject i1"}},
        {event::UserInterjectRejectedEvent{From(), "i2", "x", "run_error"},
         {"rejected i2 run_error"}},
        {event::PlanModeChangedEvent{From(), true}, {"plan on"}},
        {event::SuggestionEvent{From(), "s1", 4, "run the tests"},
         {"suggestion run the tests s1 4"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    // Copied into a local so that the lambda can capture the plain number by value.
    const int64_t window = c.pending_window;
    EventTranslator tr(
        {.cwd = "/w", .pending_summary_window = [window] { return window; }, .clock = &clock});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Time moves just before an end event is translated. A sub-agent that was started therefore
      // lasts 2000ms, while one whose start was never seen reports 0ms, since its start is taken
      // to be the moment of its end.
      if (std::holds_alternative<event::SubAgentEndEvent>(c.steps[i].event)) {
        clock.Advance(std::chrono::seconds(2));
      }
      PostedLines got;
      for (const termui::Msg& m : tr.Translate(c.steps[i].event)) got.push_back(Describe(m));
      // Compares the whole list, so an extra message fails the step just as a missing one does. An
      // empty expected list means that the event must post nothing.
      EXPECT_EQ(got, c.steps[i].posted);
    }
    // Shows that results and sub-agent ends released their entries even on the paths that post
    // nothing, such as hidden tools and calls made by sub-agents.
    EXPECT_EQ(tr.OpenEntries(), 0u);
  }
}

TEST(EventTranslatorTest, ToolResultMetadataReachesTheBlock) {
  EventTranslator tr({});
  (void)tr.Translate(ToolStart("b1", "Bash"));
  // Built by hand because the ToolResult helper always passes empty metadata. The number and the
  // boolean must come through as JSON values, not as strings.
  event::ToolCallResultEvent r{From(), "m1", "b1", "ok", false, {}};
  r.metadata["exit_code"] = 0;
  r.metadata["truncated"] = true;
  PostedLines got;
  for (const termui::Msg& m : tr.Translate(r)) got.push_back(Describe(m));
  EXPECT_EQ(
      got, PostedLines{R"(done b1 args= output=ok error=0 meta={"exit_code":0,"truncated":true})"});
}

// Calls the formatter directly, without a translator, so each row depends only on the tool name,
// the raw argument text and the working directory "/w".
TEST(EventTranslatorTest, SubAgentSummaries) {
  // The two sides of the limit: 60 bytes are shown whole, while 61 bytes are cut to 57 plus three
  // dots, which makes 60 again.
  const std::string ascii60(60, 'a');
  const std::string ascii61(61, 'b');
  // Pastes the command into the JSON without escaping it, so the text given here must not contain
  // quotes, backslashes or control characters. The rows that need those spell out their JSON in
  // full.
  auto bash = [](const std::string& cmd) { return R"({"command":")" + cmd + R"("})"; };
  // The multibyte rows move a character across the cut at 57 bytes. After 56 letters a two-byte
  // character fills bytes 56 and 57, so it is dropped and 56 bytes remain. A four-byte character
  // after 54 letters would end at byte 57 and is dropped too, but after 53 letters it ends at byte
  // 56 and stays. Strings with a NUL byte are given an explicit length, as in the 7 bytes of "Ran
  // a", NUL and "b", because the literal would otherwise end there.
  const struct {
    const char* tool;
    std::string args;
    std::string want;
  } cases[] = {
      {"Glob", R"({"pattern":"**/*.go"})", "Glob **/*.go"},
      {"Glob", "{}", "Glob"},
      {"Glob", "not json", "Glob"},
      {"Glob", R"({"Pattern":"x"})", "Glob x"},  // keys match without case, as decoded
      {"Grep", R"({"pattern":"foo","path":"/w/src"})", "Search foo in src"},
      {"Grep", R"({"pattern":"foo","path":"/elsewhere/src"})", "Search foo in /elsewhere/src"},
      {"Grep", R"({"pattern":"foo","path":"rel/p"})", "Search foo in rel/p"},
      {"Grep", R"({"pattern":"foo"})", "Search foo"},
      {"Grep", R"({"pattern":""})", "Search "},
      {"Grep", "[1]", "Search"},
      {"Bash", bash(ascii60), "Ran " + ascii60},
      {"Bash", bash(ascii61), "Ran " + ascii61.substr(0, 57) + "..."},
      // A character across byte 57 is left out whole.
      {"Bash", bash(std::string(56, 'c') + "\u00e9" + std::string(10, 'c')),
       "Ran " + std::string(56, 'c') + "..."},
      {"Bash", bash(std::string(55, 'c') + "\u4e2d" + std::string(10, 'c')),
       "Ran " + std::string(55, 'c') + "..."},
      {"Bash", bash(std::string(55, 'c') + "\U0001F600" + std::string(10, 'c')),
       "Ran " + std::string(55, 'c') + "..."},
      {"Bash", bash(std::string(54, 'c') + "\U0001F600" + std::string(10, 'c')),
       "Ran " + std::string(54, 'c') + "..."},
      {"Bash", bash(std::string(53, 'c') + "\U0001F600" + std::string(10, 'c')),
       "Ran " + std::string(53, 'c') + "\U0001F600..."},
      {"Bash", R"({"command":""})", "Ran command"},
      {"Bash", R"({"command":5})", "Ran command"},
      {"Bash", R"({"command":"a\u0000b"})", std::string("Ran a\0b", 7)},
      {"Bash", std::string("{\"command\":\"a\0b\"}", 17), "Ran command"},  // a raw NUL is no JSON
      {"Bash", "{\"command\":\"\xff\xfe\"}", "Ran \uFFFD\uFFFD"},
      {"Bash", std::string(100000, '[') + std::string(100000, ']'), "Ran command"},
      {"Bash", R"({"command":1e400})", "Ran command"},
      {"Read", R"({"file_path":"/w/a/b.txt"})", "Read a/b.txt"},
      {"Read", R"({"file_path":"/w"})", "Read ."},
      {"Read", "{}", "Read"},
      {"Edit", R"({"file_path":"/w/a"})", "Edit"},
      {"Write", "{}", "Write"},
      {"", "{}", ""},
  };
  for (const auto& c : cases) {
    // The label shows at most 80 bytes of the arguments, since the row of nested brackets is
    // 200000 bytes long.
    EXPECT_EQ(FormatSubAgentToolCall(c.tool, c.args, "/w"), c.want)
        << c.tool << " " << c.args.substr(0, 80);
  }
}

// Sends the same bytes as text, as arguments and as a result, and expects them back byte for byte.
// Neither the text nor the argument path may repair or strip anything.
TEST(EventTranslatorTest, HostileDeltasAndArgumentsPassThroughUnchanged) {
  EventTranslator tr({});
  // Eleven bytes: a NUL, a byte that never occurs in UTF-8, a two-byte lead without its
  // continuation, and a terminal escape sequence. The length is passed because the NUL would
  // otherwise end the string after one byte.
  const std::string odd("a\0\xff\xc3(\x1b]0;t\x07", 11);
  PostedLines got;
  for (const termui::Msg& m : tr.Translate(Text(odd))) got.push_back(Describe(m));
  (void)tr.Translate(ToolStart("b1", "Bash"));
  for (const termui::Msg& m : tr.Translate(ToolArgs("b1", odd))) got.push_back(Describe(m));
  (void)tr.Translate(ToolEnd("b1"));
  for (const termui::Msg& m : tr.Translate(ToolResult("b1", odd, false))) {
    got.push_back(Describe(m));
  }
  // Nothing was streamed for this call, so the done message carries the bytes twice: once as the
  // collected arguments and once as the output taken from the result.
  EXPECT_EQ(got, (PostedLines{"text " + odd, "args b1 " + odd,
                              "done b1 args=" + odd + " output=" + odd + " error=0"}));
  EXPECT_EQ(tr.OpenEntries(), 0u);
}

TEST(EventTranslatorTest, AMegabyteOfArgumentsArrivesWhole) {
  EventTranslator tr({});
  (void)tr.Translate(ToolStart("w1", "Write"));
  // Sixteen pieces of 64 KiB add up to the 1024 * 1024 bytes checked below.
  const std::string piece(64 * 1024, 'z');
  size_t posted = 0;
  for (int i = 0; i < 16; ++i) {
    auto msgs = tr.Translate(ToolArgs("w1", piece));
    // Asserted rather than expected, because the next line reads the first message and must not
    // run on an empty list.
    ASSERT_EQ(msgs.size(), 1u);
    const auto* delta = msgs[0].As<core::ToolCallArgsDeltaMsg>();
    ASSERT_NE(delta, nullptr);
    EXPECT_EQ(delta->delta, piece);  // each piece once, never the text so far
    posted += delta->delta.size();
  }
  EXPECT_EQ(posted, 1024u * 1024u);
  (void)tr.Translate(ToolEnd("w1"));
  auto done = tr.Translate(ToolResult("w1", "ok", false));
  ASSERT_EQ(done.size(), 1u);
  // The deltas carried single pieces, so the full text can only come from the buffer that the
  // translator filled and handed over at the call's end.
  EXPECT_EQ(done[0].As<core::ToolCallDoneMsg>()->args_json.size(), 1024u * 1024u);
  EXPECT_EQ(tr.OpenEntries(), 0u);
}

// Pieces cut anywhere (inside a key, a multibyte character, an escape)
// reach the block each once and in order, and the block ends up with the
// whole text: it shows what the whole text shows, running and finished.
TEST(EventTranslatorTest, ArgumentPiecesReachTheBlockWhole) {
  // The s suffix keeps the raw NUL inside the string. The content also holds invalid bytes, a
  // three-byte and a four-byte character, and an escaped quote followed by a brace, which must not
  // pass for the end of the string or of the object. The path comes last, so the block can show it
  // only if it got past all of this.
  const std::string input =
      "{\"content\": \"\0\xff\xc3 \xe6\xbc\xa2\xf0\x9f\x99\x82 \\\" }\", \"file_path\": "
      "\"/repo/\xf0\x9f\x99\x82.txt\"}"s;
  // With pieces of one byte, every multibyte character and every escape is split. Sizes 3 and 7
  // put the cuts at other places, and the last piece may be shorter.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}}) {
    EventTranslator tr({});
    (void)tr.Translate(ToolStart("w1", "Write"));
    // Fed only with the posted deltas until the call is done, so its first rendered line shows
    // what a running block can know from the pieces alone.
    auto block = conversation::NewToolMessage("Write", "w1");
    std::string posted;
    for (size_t at = 0; at < input.size(); at += piece) {
      const std::string delta = input.substr(at, piece);
      auto msgs = tr.Translate(ToolArgs("w1", delta));
      // One piece must give exactly one message even when it ends in the middle of a character;
      // holding bytes back until the character is complete would fail here.
      ASSERT_EQ(msgs.size(), 1u);
      const auto* d = msgs[0].As<core::ToolCallArgsDeltaMsg>();
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(d->delta, delta);
      block->AppendArgs(d->delta);
      posted += d->delta;
    }
    EXPECT_EQ(posted, input);
    // Checked before the result arrives: the hollow circle marks the running call, and the path is
    // already complete.
    EXPECT_EQ(conversation::testing::PlainLines(block->Render({80, nullptr}))[0],
              "  ○ Write(/repo/\xf0\x9f\x99\x82.txt)");
    (void)tr.Translate(ToolEnd("w1"));
    auto done = tr.Translate(ToolResult("w1", "ok", false));
    ASSERT_EQ(done.size(), 1u);
    const auto* d = done[0].As<core::ToolCallDoneMsg>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->args_json, input);
    // Hands the block the full argument text from the done message. The line must keep the same
    // path, and only its mark changes to the filled circle.
    block->SetDone(d->args_json, "", false, nullptr);
    EXPECT_EQ(conversation::testing::PlainLines(block->Render({80, nullptr}))[0],
              "  ● Write(/repo/\xf0\x9f\x99\x82.txt)");
  }
}

// Checks that the translator's state does not grow with the length of a session: each call's
// entries have to go with its result, whichever path that result takes.
TEST(EventTranslatorTest, TenThousandCallsLeaveNoEntries) {
  EventTranslator tr({});
  (void)tr.Translate(event::SubAgentStartEvent{From(), "a1", "Explore", "d"});
  // Agent, tool and outcome repeat every 2, 3 and 5 calls. These periods share no factor, so all
  // 30 combinations come up, each more than 300 times. The sub-agent "a1" is open during the whole
  // loop, so the odd calls also go through the code that updates a running entry.
  for (int i = 0; i < 10000; ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string agent = i % 2 == 0 ? "" : "a1";
    const char* tool = i % 3 == 0 ? "TaskCreate" : i % 3 == 1 ? "Bash" : "Agent";
    (void)tr.Translate(ToolStart(id, tool, agent));
    (void)tr.Translate(ToolArgs(id, R"({"command":"ls"})", agent));
    (void)tr.Translate(ToolEnd(id, agent));
    (void)tr.Translate(ToolOutput(id, "x", agent));
    (void)tr.Translate(ToolResult(id, "r", i % 5 == 0, agent));
  }
  // A call whose arguments never ended goes with its result too.
  (void)tr.Translate(ToolStart("cut", "Bash"));
  (void)tr.Translate(ToolResult("cut", "cancelled", true));
  (void)tr.Translate(event::SubAgentEndEvent{From(), "a1", "Explore"});
  // Also covers the call that was cut off: its argument buffer was never moved by an end event, so
  // the result has to remove it.
  EXPECT_EQ(tr.OpenEntries(), 0u);
}

// ---- the bridge over a real program and queue ----

TEST(EventBridgeTest, EventsBeforeAttachAreDroppedWithoutState) {
  Watchdog dog("attach");
  DiscardOutput out;
  RecordingModel model;
  // Quits at the first text message, which is what lets Run return below.
  model.on = [](const termui::Msg& m) -> termui::Cmd {
    return m.Is<core::AssistantContentMsg>() ? termui::Quit() : nullptr;
  };
  termui::Program program(model, NoTerminal(&out));
  // A null function gives an empty callback, which the translator treats as no pending window.
  EventBridge bridge("/w", nullptr);
  bridge.HandleEvent(ToolStart("b1", "Bash"));
  bridge.HandleEvent(event::SubAgentStartEvent{From(), "a1", "Explore", "d"});
  // Had the two events been translated, three entries would be open here: the call's name, its
  // argument buffer and the sub-agent.
  EXPECT_EQ(bridge.OpenEntries(), 0u);
  std::shared_ptr<UISender> sender = UISender::Start(program);
  bridge.Attach(sender);
  // Sent before Run starts, so it has to wait until the program takes it.
  bridge.HandleEvent(Text("after"));
  ASSERT_TRUE(program.Run().has_value());
  sender->Stop();
  // The earlier events are lost for good; Attach does not replay them.
  EXPECT_EQ(model.seen, PostedLines{"text after"});
}

// An agent thread fills the queue while the UI thread is busy; the UI
// thread then resets the bridge and emits an event of its own. Neither may
// wait: the agent thread holds the posting lock while it waits for the UI
// thread to make room.
TEST(EventBridgeTest, TheUIThreadNeverWaitsOnAnAgentThreadBlockedOnAFullQueue) {
  Watchdog dog("UI thread against a full queue");
  DiscardOutput out;
  RecordingModel model;
  termui::Program program(model, NoTerminal(&out));
  std::shared_ptr<UISender> sender = UISender::Start(program);
  EventBridge bridge("/w", nullptr);
  bridge.Attach(sender);
  // Must be large enough to fill the queue while the UI thread is held at the first text. If
  // UISender::kCapacity grows, this number may have to grow with it, or saw_full stays false.
  constexpr int kEvents = 300;
  bool saw_full = false;
  bool plan_seen = false;
  bool last_seen = false;
  model.on = [&](const termui::Msg& m) -> termui::Cmd {
    if (const auto* t = m.As<core::AssistantContentMsg>()) {
      // The first text is used to hold the UI thread inside its update, where it takes no further
      // messages, so the agent thread runs into the full queue.
      if (t->delta == "0") {
        saw_full = WaitFor([&] { return sender->Waiting() == UISender::kCapacity; });
        // The agent thread may now be waiting inside Send with the posting lock held. Reset
        // returns at once, because it only raises the generation.
        bridge.Reset();
        // Taking the posting lock for this event would deadlock, since the UI thread cannot make
        // room while it stands here. Translating it is also what applies the reset and clears the
        // call "old".
        bridge.HandleEvent(event::PlanModeChangedEvent{From(), true});
      }
      last_seen = last_seen || t->delta == std::to_string(kEvents - 1);
    }
    plan_seen = plan_seen || m.Is<core::PlanModeChangedMsg>();
    // Waits for both, because the plan message takes a different way than the texts and may arrive
    // before or after the last of them.
    return plan_seen && last_seen ? termui::Quit() : nullptr;
  };
  // Emits everything from a single thread, so the order of the texts is fixed. The call "old" is
  // opened first to give the reset something to forget.
  std::jthread agent([&] {
    bridge.HandleEvent(ToolStart("old", "Bash"));
    for (int i = 0; i < kEvents; ++i) bridge.HandleEvent(Text(std::to_string(i)));
    // Posted after the reset: the call opened before it is forgotten.
    bridge.HandleEvent(ToolArgs("old", "{}"));
  });
  ASSERT_TRUE(program.Run().has_value());
  // Joined before the entries are counted, so that the late arguments for "old" have been handled
  // by then.
  agent.join();
  sender->Stop();
  EXPECT_TRUE(saw_full);
  EXPECT_TRUE(plan_seen);
  // Without the reset, "old" would still hold its name and its argument buffer. The late arguments
  // find no buffer, so they neither post a message nor open a new entry.
  EXPECT_EQ(bridge.OpenEntries(), 0u);
  PostedLines texts;
  // Leaves out the lines of the tool start and the plan switch. The place of the plan line depends
  // on timing, while the texts must arrive complete and in order.
  for (const std::string& line : model.seen) {
    if (line.starts_with("text ")) texts.push_back(line);
  }
  PostedLines want;
  for (int i = 0; i < kEvents; ++i) want.push_back("text " + std::to_string(i));
  EXPECT_EQ(texts, want);
}

}  // namespace
}  // namespace zedod::cli::tui::app
