// The stored conversation replayed as blocks: one stored conversation per
// case and the blocks it gives, the wrappers' elements, hostile stored data,
// and the replayed screen as the terminal shows it.
#include "cli/tui/core/history.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/subagent.h"
#include "cli/tui/core/workspace.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "platform/termui/markdown.h"
#include "platform/termui/text.h"
#include "testkit/virtual_terminal.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using message::ContentBlock;
using message::Message;

// Builds stored conversations in memory, replays them and compares the blocks they give as short
// strings. Small builders make the messages and content blocks; HistReplay runs ReplayHistory on
// an empty content state, and HistDescribe turns a block into one string with its kind, text and
// done state. Cases that need the state itself, such as pending tools or drawn text, call
// ReplayHistory directly. Others go through the model, with a host object handing over the
// messages and the plans folder, and the last compares the drawn screen from the compaction note
// on.
Message HistUser(std::vector<ContentBlock> blocks) {
  return Message{.role = std::string(message::kRoleUser), .content = std::move(blocks)};
}
Message HistAssistant(std::vector<ContentBlock> blocks) {
  return Message{.role = std::string(message::kRoleAssistant), .content = std::move(blocks)};
}
// A summary is known by its meta kind alone: role and text are those of a typed message, so a
// replay that ignored the meta would show the text as a user block.
Message HistSummary() {
  Message m = HistUser({message::TextBlock{.text = "summary of what came before"}});
  m.meta = message::MessageMeta{.kind = std::string(message::kKindSummary)};
  return m;
}
// A non-empty source marks the text as a reminder, which the replay drops before it looks at any
// wrapper tag.
message::TextBlock HistText(std::string text, std::string source = {}) {
  return message::TextBlock{.text = std::move(text), .reminder_source = std::move(source)};
}
message::ToolUseBlock HistUse(std::string id, std::string name, std::string input) {
  return message::ToolUseBlock{.id = std::move(id), .name = std::move(name), .input = {input}};
}
// The id has to equal the one given to HistUse, since it is the only link from a result to its
// call.
message::ToolResultBlock HistResult(std::string id, std::string content, bool error = false) {
  return message::ToolResultBlock{
      .tool_use_id = std::move(id), .content = std::move(content), .is_error = error};
}

// The interjection reminder as the agent wraps it into a tool result.
std::string HistInterjection(std::string_view typed) {
  // FirstInterjection matches the head, the blank line with IMPORTANT: and the close byte for
  // byte, and the close must come right after the line that IMPORTANT: starts. A line break inside
  // that sentence would make the replay find no interjection.
  return "<system-reminder>\nThe user sent a new message while you were working:\n" +
         std::string(typed) +
         "\n\nIMPORTANT: After completing your current task, you MUST address the user's "
         "message above. Do not ignore it.\n</system-reminder>";
}

// One block as "kind:text". Tool blocks show whether they are done and the
// first line of their output as the terminal would draw it.
std::string HistDescribe(const conversation::MessagePtr& b) {
  using namespace conversation;
  if (auto u = std::dynamic_pointer_cast<UserInputMessage>(b)) return "user:" + u->Text();
  if (auto a = std::dynamic_pointer_cast<AssistantMessage>(b)) return "assistant:" + a->Text();
  if (auto t = std::dynamic_pointer_cast<ThinkingMessage>(b)) return "thinking:" + t->Text();
  if (auto s = std::dynamic_pointer_cast<SystemMessage>(b)) return "system:" + s->Text();
  if (auto e = std::dynamic_pointer_cast<ErrorMessage>(b)) return "error:" + e->Text();
  if (auto c = std::dynamic_pointer_cast<CommandMessage>(b)) return "command:" + c->Command();
  if (auto sh = std::dynamic_pointer_cast<BashLocalMessage>(b)) {
    // The mark appears only on an unfinished block, so a wanted string without it also asserts
    // that the block is done.
    return "shell:" + sh->Command() + "|" + sh->Output() + (sh->Done() ? "" : " (running)");
  }
  if (auto g = std::dynamic_pointer_cast<SubAgentMessage>(b)) {
    std::string out = "agents:";
    for (const SubAgentEntry& e : g->entries) {
      out += "[" + e.agent_name + "/" + e.description + "/" + e.prompt +
             (e.done ? "" : " running") + "]";
    }
    return out;
  }
  if (auto tool = std::dynamic_pointer_cast<ToolMessage>(b)) {
    std::string out = "tool:" + tool->ToolName() + "#" + tool->ToolCallID() +
                      (tool->IsComplete() ? " done" : " open");
    const std::string drawn = termui::StripAnsi(tool->Render(RenderContext{80, nullptr}));
    // The corner is three bytes in UTF-8 and the space one, hence the 4. With two spaces before
    // the corner and "vet: ok" after it, the corner is at 2 and the newline at 13, so 13 - 2 - 4 =
    // 7 bytes are taken from 6. Without a newline the length reaches past the end and substr stops
    // at the end.
    if (const size_t at = drawn.find("└ "); at != std::string::npos) {
      out += " out=" + drawn.substr(at + 4, drawn.find('\n', at) - at - 4);
    }
    return out;
  }
  return "other";
}

std::vector<std::string> HistBlocks(const ContentState& content) {
  std::vector<std::string> out;
  for (const auto& b : content.Messages()) out.push_back(HistDescribe(b));
  return out;
}

std::vector<std::string> HistReplay(const std::vector<Message>& msgs, std::string_view plans = {},
                                    int* images = nullptr) {
  ContentState content;
  int counter = 0;
  ReplayHistory(msgs, plans, content, counter);
  if (images != nullptr) *images = counter;
  return HistBlocks(content);
}

TEST(HistoryTest, StoredConversationsBecomeTheirBlocks) {
  struct Case {
    const char* name;
    std::vector<Message> msgs;
    std::vector<std::string> want;
  };
  std::vector<Message> compacted;
  // Summaries sit at 9 and 40. The replay searches from the end, meets 40 first, counts 40 + 1 =
  // 41 messages and starts at index 41. Stopping at 9 would announce 10 and show the old messages
  // in between.
  for (int i = 0; i < 41; ++i) {
    compacted.push_back(i == 9 || i == 40 ? HistSummary()
                                          : HistUser({HistText("old " + std::to_string(i))}));
  }
  compacted.push_back(HistUser({HistText("after the cut")}));
  compacted.push_back(HistAssistant({HistText("answer")}));

  const std::string status =
      "<local-command>\n<command-name>/status</command-name>\n<command-output></command-output>\n"
      "</local-command>";
  const std::string cost =
      "<local-command>\n<command-name>/cost</command-name>\n<command-output>Total: "
      "$0.12</command-output>\n</local-command>";
  // Some wants follow from how a call is replayed. An Agent call gets no tool block, only an entry
  // in its group, so a successful result for it adds nothing. A failed result with an unknown id
  // has an empty tool name, which gives "error:: boom". An interjection also stays in the tool's
  // output: with no text before it, the first output line is the reminder's opening tag.
  const std::vector<Case> cases = {
      {"compaction cut: the last summary counts",
       compacted,
       {"system:*Context compacted (41 messages summarized)*", "user:after the cut",
        "assistant:answer\n"}},
      {"a local command without output", {HistUser({HistText(status)})}, {"command:/status"}},
      {"a local command written as a reminder", {HistUser({HistText(status, "cli_command")})}, {}},
      {"a local command with output",
       {HistUser({HistText(cost)})},
       {"command:/cost", "system:Total: $0.12"}},
      {"reminders and the caveat stay hidden",
       {HistUser({HistText("<system-reminder>x</system-reminder>", "todo"),
                  HistText("<local-command-caveat>Caveat: ...</local-command-caveat>\n"),
                  HistText("typed")})},
       {"user:typed"}},
      {"a skill invocation",
       {HistUser({HistText("<command>/review the diff</command>\n\nReview it carefully.")})},
       {"command:/review the diff"}},
      {"shell input and its output in one finished block",
       {HistUser(
           {HistText("<bash-input>ls -a</bash-input>\n"),
            HistText("<bash-stdout>a\nb\n</bash-stdout><bash-stderr>oops\n</bash-stderr>\n")})},
       {"shell:ls -a|a\nb\noops\n"}},
      {"shell output with no command before it",
       {HistUser({HistText("hi")}),
        HistUser({HistText("<bash-stdout>lonely</bash-stdout><bash-stderr></bash-stderr>")})},
       {"user:hi", "shell:|lonely"}},
      {"a channel prompt in its display form",
       {HistUser({HistText("<channel source=\"weixin\" user=\"u1\">hello there</channel>")})},
       {"user:[WeChat] hello there"}},
      {"roles other than user and assistant are skipped",
       {Message{.role = "system", .content = {HistText("sys")}}, HistUser({HistText("q")})},
       {"user:q"}},
      {"text and reasoning of the model; empty reasoning shows nothing",
       {HistAssistant({message::ThinkingBlock{.thinking = "hmm"}, message::ThinkingBlock{},
                       HistText("Sure.")})},
       {"thinking:hmm\n", "assistant:Sure.\n"}},
      {"two Agent calls, text, a third: two groups",
       {HistAssistant(
            {HistUse(
                 "a1", "Agent",
                 R"({"subagent_type":"Explore","description":"map the code","prompt":"look\tat\nsrc"})"),
             message::RedactedThinkingBlock{.data = "x"},  // does not close the group
             HistUse("a2", "Agent", R"({"subagent_type":"Plan","description":"plan it"})"),
             HistText("Both started."), HistUse("a3", "Agent", "not json")}),
        HistUser({HistResult("a1", "found it"), HistResult("a2", "planned")})},
       {"agents:[Explore/map the code/look at src][Plan/plan it/]", "assistant:Both started.\n",
        "agents:[//]"}},
      {"empty reasoning and other tool calls close a group too",
       {HistAssistant({HistUse("a1", "Agent", R"({"description":"one"})"), message::ThinkingBlock{},
                       HistUse("a2", "Agent", R"({"description":"two"})"),
                       HistUse("g1", "Glob", R"({"pattern":"*.md"})"),
                       HistUse("a3", "Agent", R"({"description":"three"})")})},
       {"agents:[/one/]", "agents:[/two/]", "tool:Glob#g1 done", "agents:[/three/]"}},
      {"each assistant message starts its own group",
       {HistAssistant({HistUse("a1", "Agent", R"({"description":"one"})")}),
        HistAssistant({HistUse("a2", "Agent", R"({"description":"two"})")})},
       {"agents:[/one/]", "agents:[/two/]"}},
      {"a tool call receives its result",
       {HistAssistant({HistUse("b1", "Bash", R"({"command":"go vet"})")}),
        HistUser({HistResult("b1", "vet: ok")})},
       {"tool:Bash#b1 done out=vet: ok"}},
      {"a failed Read: the block done, the summarised error",
       {HistAssistant({HistUse("r1", "Read", R"({"file_path":"/w/gone.go"})")}),
        HistUser({HistResult("r1",
                             "<tool_use_error>open /w/gone.go: no such file or "
                             "directory</tool_use_error>",
                             true)})},
       {"tool:Read#r1 done", "error:Read: File not found"}},
      {"a failed bookkeeping call shows its block and no error",
       {HistAssistant({HistUse("t1", "TaskUpdate", R"({"taskId":"1","status":"done"})")}),
        HistUser({HistResult("t1", "no such task", true)})},
       {"tool:TaskUpdate#t1 done"}},
      {"a refused plan shows no error",
       {HistAssistant({HistUse("p1", "ExitPlanMode", "{}")}),
        HistUser({HistResult("p1", "The user wants to keep planning", true)})},
       {"tool:ExitPlanMode#p1 done"}},
      {"a failed Agent call: its raw error",
       {HistAssistant({HistUse("a1", "Agent", R"({"description":"d"})")}),
        HistUser({HistResult("a1", "sub-agent crashed", true)})},
       {"agents:[/d/]", "error:Agent: sub-agent crashed"}},
      {"results of calls never replayed",
       {HistUser({HistResult("gone1", "boom", true), HistResult("gone2", "fine")})},
       {"error:: boom"}},
      {"an interjection inside a result follows it",
       {HistAssistant({HistUse("b1", "Bash", R"({"command":"make"})")}),
        HistUser({HistResult("b1", "built\n" + HistInterjection("also run the linter"))})},
       {"tool:Bash#b1 done out=built", "user:also run the linter"}},
      {"an interjection from a channel",
       {HistAssistant({HistUse("b1", "Bash", R"({"command":"make"})")}),
        HistUser(
            {HistResult("b1", HistInterjection("<channel source=\"weixin\">stop</channel>"))})},
       {"tool:Bash#b1 done out=<system-reminder>", "user:[WeChat] stop"}},
      {"blocks of kinds a user message does not show",
       {HistUser({message::CommandBlock{.name = "compact"}, message::ThinkingBlock{.thinking = "t"},
                  HistUse("x", "Read", "{}")})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HistReplay(c.msgs), c.want);
  }
}

TEST(HistoryTest, InterjectionIsTheFirstCompleteReminder) {
  const std::string head =
      "<system-reminder>\nThe user sent a new message while you were working:\n";
  struct Case {
    std::string content;
    std::string want;  // the user block's text; empty: none
  };
  // In the case with two tails, the line of the first one is followed by more text and not by the
  // close, so the search moves on and the first tail becomes part of the typed text. The unclosed
  // case and the one without a tail run out of matches and give nothing.
  const std::vector<Case> cases = {
      {HistInterjection("one\ntwo"), "one\ntwo"},
      {HistInterjection(""), ""},
      // The text ends at the first tail that the close follows.
      {head + "a\n\nIMPORTANT: x\nnot the end\n\nIMPORTANT: y\n</system-reminder>",
       "a\n\nIMPORTANT: x\nnot the end"},
      {HistInterjection("first") + HistInterjection("second"), "first"},
      {head + "never closed\n\nIMPORTANT: y", ""},
      {head + "no tail at all\n</system-reminder>", ""},
      {"<system-reminder>\nsomething else\n</system-reminder>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto blocks = HistReplay(
        {HistAssistant({HistUse("r1", "Read", "{}")}), HistUser({HistResult("r1", c.content)})});
    ASSERT_GE(blocks.size(), 1u);
    // An interjection of no text looks the same as none found: both give an empty view and no user
    // block.
    if (c.want.empty()) {
      EXPECT_EQ(blocks.size(), 1u);
    } else {
      ASSERT_EQ(blocks.size(), 2u);
      EXPECT_EQ(blocks[1], "user:" + c.want);
    }
  }
}

TEST(HistoryTest, ErrorLinesAreCutTo200Columns) {
  const std::string wide(150, 'x');
  const std::string cjk = "错误" + std::string(300, 'y');
  const auto blocks =
      HistReplay({HistAssistant({HistUse("b1", "Bash", "{}"), HistUse("a1", "Agent", "{}")}),
                  HistUser({HistResult("b1", wide + wide, true), HistResult("a1", cjk, true)})});
  ASSERT_EQ(blocks.size(), 4u);
  // 300 columns of x meet a limit of 200: the dots take 3 and leave 197. The tool name in front is
  // added after the cut and does not count.
  EXPECT_EQ(blocks[2], "error:Bash: " + std::string(197, 'x') + "...");
  // The two CJK characters take two columns each, so 4 + 193 + 3 = 200; counting their 6 bytes
  // instead would cut two characters earlier.
  EXPECT_EQ(blocks[3], "error:Agent: 错误" + std::string(193, 'y') + "...");
}

TEST(HistoryTest, ExtractTagContent) {
  struct Case {
    const char* text;
    const char* tag;
    const char* want;
  };
  // The search for the closing tag starts behind the opening one, so an earlier closing tag is
  // skipped. In the nested case the first close ends the text and the inner opening tag stays in
  // it.
  const Case cases[] = {
      {"<a>one</a><a>two</a>", "a", "one"},
      {"<a>open only", "a", ""},
      {"no tags", "a", ""},
      {"</a>before<a>x</a>", "a", "x"},
      {"<a><a>inner</a></a>", "a", "<a>inner"},
      {"<a></a>", "a", ""},
      {"<a x=\"1\">attr</a>", "a", ""},
      {"<A>case</A>", "a", ""},
      {"<bash-stdout>\n out \n</bash-stdout>", "bash-stdout", "\n out \n"},
      {"<a>", "a", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractTagContent(c.text, c.tag), c.want);
  }
  const std::string nul = std::string("<t>a") + '\0' + "b</t>";
  EXPECT_EQ(ExtractTagContent(nul, "t"), std::string("a") + '\0' + "b");
}

// A plans folder with plan-a.md in it, removed at the end.
struct HistPlans {
  HistPlans() {
    char tmpl[] = "/tmp/replay-plans-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template is a writable array, and the new
    // name is copied out before the array goes away.
    dir = mkdtemp(tmpl);
    plan = dir + "/plan-a.md";
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // replay reads it.
    std::ofstream(plan) << "# Ship it\n\n1. build\n2. test\n";
  }
  ~HistPlans() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::string plan;
};

TEST(HistoryTest, APlanConversationEndsWithThePlanFile) {
  HistPlans p;
  // The call's stored content is only dots while the file holds the real plan, so a match proves
  // that the replay read the file. The path is pasted into the JSON unescaped, so it must hold no
  // quote or backslash.
  auto conversation = [&](std::string write_path, std::string last_tool) {
    return std::vector<Message>{
        HistAssistant(
            {HistUse("w1", "Write", R"({"file_path":")" + write_path + R"(","content":"..."})")}),
        HistUser({HistResult("w1", "written")}),
        HistAssistant({HistUse("e1", last_tool, "{}")}),
    };
  };
  const std::string header =
      "assistant:## Plan: " + p.plan + "\n\n# Ship it\n\n1. build\n2. test\n";
  auto last = [](const std::vector<std::string>& v) { return v.empty() ? "" : v.back(); };
  EXPECT_EQ(last(HistReplay(conversation(p.plan, "ExitPlanMode"), p.dir)), header);
  // The plans folder as the host may give it: unclean, with a trailing slash.
  EXPECT_EQ(last(HistReplay(conversation(p.plan, "ExitPlanMode"), p.dir + "/./")), header);
  // Not the last tool; outside the folder; a sibling whose name only begins
  // like it; no plans folder; input that does not parse.
  EXPECT_EQ(last(HistReplay(conversation(p.plan, "Read"), p.dir)), "tool:Read#e1 done");
  EXPECT_EQ(last(HistReplay(conversation("/etc/passwd", "ExitPlanMode"), p.dir)),
            "tool:ExitPlanMode#e1 done");
  // The replay compares against the folder name plus a slash, and the x stands where that slash
  // should be.
  EXPECT_EQ(last(HistReplay(conversation(p.dir + "x/plan-a.md", "ExitPlanMode"), p.dir)),
            "tool:ExitPlanMode#e1 done");
  // An empty folder name has to switch the test off, since every path starts with an empty prefix.
  EXPECT_EQ(last(HistReplay(conversation(p.plan, "ExitPlanMode"), "")),
            "tool:ExitPlanMode#e1 done");
  // The JSON lacks its closing quote and brace, so no path is read from it; the call itself still
  // becomes a tool block.
  EXPECT_EQ(last(HistReplay({HistAssistant({HistUse("w", "Write", "{\"file_path\":\"" + p.plan),
                                            HistUse("x", "ExitPlanMode", "{}")})},
                            p.dir)),
            "tool:ExitPlanMode#x done");
  // Paths through "..": cleaned before the test.
  std::filesystem::create_directory(p.dir + "/sub");
  EXPECT_EQ(last(HistReplay(conversation(p.dir + "/../plan-a.md", "ExitPlanMode"), p.dir)),
            "tool:ExitPlanMode#e1 done");
  // Cleaning serves the comparison only: the path is opened and shown as stored, which is why sub
  // has to exist for the ".." step to resolve.
  EXPECT_EQ(
      last(HistReplay(conversation(p.dir + "/sub/../plan-a.md", "ExitPlanMode"), p.dir)),
      "assistant:## Plan: " + p.dir + "/sub/../plan-a.md\n\n# Ship it\n\n1. build\n2. test\n");
  // A FIFO where the plan was is not waited on; a deleted plan adds nothing.
  std::filesystem::remove(p.plan);
  // The plan is removed first because mkfifo fails on an existing path. Opening a FIFO for reading
  // normally blocks until a writer comes, so a plain read would hang this test.
  ASSERT_EQ(mkfifo(p.plan.c_str(), 0600), 0);
  EXPECT_EQ(last(HistReplay(conversation(p.plan, "ExitPlanMode"), p.dir)),
            "tool:ExitPlanMode#e1 done");
  std::filesystem::remove(p.plan);
  EXPECT_EQ(last(HistReplay(conversation(p.plan, "ExitPlanMode"), p.dir)),
            "tool:ExitPlanMode#e1 done");
}

TEST(HistoryTest, StoredImagesRaiseTheImageCounter) {
  const message::ImageBlock img{.media_type = "image/png", .data = "iVBORw0KGgo="};
  int images = 0;
  // Only user messages count: two images in the first and one in the third make 3. No image leaves
  // a block, so only the two texts remain.
  const auto blocks = HistReplay(
      {HistUser({HistText("look"), img, img}), HistAssistant({HistText("ok"), img}),  // not counted
       HistUser({img})},
      {}, &images);
  EXPECT_EQ(images, 3);
  EXPECT_EQ(blocks, (std::vector<std::string>{"user:look", "assistant:ok\n"}));
}

TEST(HistoryTest, ReplayedToolsKeepTheirOutcomeWhenALaterTurnFails) {
  ContentState content;
  int images = 0;
  // r2 gets no result, yet its block is done because the replay finishes each tool block as soon
  // as it meets the call.
  ReplayHistory({HistAssistant({HistUse("r1", "Bash", R"({"command":"cat a"})"),
                                HistUse("r2", "Bash", R"({"command":"cat b"})")}),
                 HistUser({HistResult("r1", "contents")})},
                {}, content, images);
  const auto before = HistBlocks(content);
  // This is the only open tool when the pending ones are failed; the replayed two are still in the
  // pending map but complete, and must not be turned into failures.
  auto live = content.AddToolMessage("Bash", "live1");
  content.FailPendingTools();
  EXPECT_TRUE(live->IsComplete());
  EXPECT_EQ(content.PendingToolCount(), 0u);
  auto after = HistBlocks(content);
  after.pop_back();
  EXPECT_EQ(after, before);
  const std::string drawn =
      termui::StripAnsi(content.Messages()[0]->Render(conversation::RenderContext{80, nullptr}));
  EXPECT_NE(drawn.find("contents"), std::string::npos) << drawn;
}

TEST(HistoryTest, HostileStoredTextArrivesSanitised) {
  // Holds sequences that set the window title, clear the screen and write the clipboard, then
  // bytes that are not UTF-8, a NUL, a lone 0x9b (the one-byte form of ESC [) and a carriage
  // return. The NUL is added as a char, since a literal would end there. The 0x9b has its own
  // literal because a hex escape would also swallow the 5 that follows.
  const std::string evil =
      std::string("x\x1b]0;owned\a\x1b[2J\x1b]52;c;ZXZpbA==\a\xff\xfe") + '\0' + "\x9b" + "5m\r";
  ContentState content;
  int images = 0;
  ReplayHistory(
      {HistUser({HistText("<local-command>\n<command-name>" + evil +
                          "</command-name>\n<command-output>" + evil +
                          "</command-output>\n</local-command>"),
                 HistText("<bash-input>" + evil + "</bash-input>"),
                 HistText("<bash-stdout>" + evil + "</bash-stdout><bash-stderr>" + evil +
                          "</bash-stderr>"),
                 HistText(evil)}),
       HistAssistant(
           {message::ThinkingBlock{.thinking = evil}, HistText(evil),
            HistUse("r1", "Read", R"({"file_path":")" + std::string("a\\u001b[2J") + R"("})"),
            HistUse("a1", "Agent", R"({"description":"d\u001b]0;t\u0007","prompt":"p"})"),
            HistUse("b1", "Bash", "{}")}),
       HistUser({HistResult("r1", evil), HistResult("b1", evil, true),
                 HistResult("a1", HistInterjection(evil))})},
      {}, content, images);
  // The first user message gives a command, its output, one shell block for input and output, and
  // the plain text: 4. The assistant message gives thinking, text, Read, the agent group and Bash:
  // 5. The results add the Bash error and the interjection: 2. Another count would mean that a
  // wrapper was not recognised or a block was lost.
  ASSERT_EQ(content.Length(), 11u) << ::testing::PrintToString(HistBlocks(content));
  const termui::MarkdownRenderer md(termui::UiMarkdownStyle(), 74);
  for (const auto& b : content.Messages()) {
    const std::string drawn = termui::StripAnsi(b->Render(conversation::RenderContext{80, &md}));
    SCOPED_TRACE(HistDescribe(b));
    EXPECT_EQ(drawn.find('\x1b'), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find('\a'), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find('\0'), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find('\r'), std::string::npos) << drawn;
    // This is U+009B as UTF-8 encodes it. The bare byte 0x9b is not searched for, because it is
    // also a valid continuation byte inside other characters.
    EXPECT_EQ(drawn.find("\xc2\x9b"), std::string::npos) << drawn;
  }
}

TEST(HistoryTest, ALongAndDeepLogReplaysWhole) {
  std::vector<Message> msgs;
  // Each round gives two blocks, the text and the tool; the result goes into the tool block. 2500
  // rounds make 5000.
  for (int i = 0; i < 2500; ++i) {
    const std::string id = "c" + std::to_string(i);
    msgs.push_back(
        HistAssistant({HistText("step " + std::to_string(i)), HistUse(id, "Bash", "{}")}));
    msgs.push_back(HistUser({HistResult(id, "line " + std::to_string(i))}));
  }
  // A tool input nested far deeper than any reader takes, and a huge number.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Neither input yields a path: one nests 100000 arrays, the other's file_path is a number and
  // not a string. So ExitPlanMode, though last, brings up no plan, and these calls add just three
  // blocks.
  msgs.push_back(HistAssistant({HistUse("w", "Write", deep),
                                HistUse("w2", "Edit", R"({"file_path":1e999999})"),
                                HistUse("x", "ExitPlanMode", "{}")}));
  ContentState content;
  int images = 0;
  // A non-empty plans folder is needed here, since without one the replay does not parse the Write
  // and Edit inputs for a path.
  ReplayHistory(msgs, "/plans", content, images);
  ASSERT_EQ(content.Length(), 5003u);
  EXPECT_EQ(HistDescribe(content.Messages()[4999]), "tool:Bash#c2499 done out=line 2499");
  // Replayed calls stay in the pending map although they are done: 2500 + 3.
  EXPECT_EQ(content.PendingToolCount(), 2503u);
}

// The session side of a resume: the stored messages and the plans folder.
class HistHost final : public ServiceHost {
 public:
  std::vector<Message> LoadedMessages() const override { return msgs; }
  std::string PlansDir() const override { return plans; }
  std::vector<Message> msgs;
  std::string plans;
};

// The model at 80 columns, then the resumed session's start, as the program
// drives it; what the model printed lands in `printed`.
void ResumeThroughTheModel(Model& m, std::vector<std::string>& printed) {
  testing::Drive(
      m, [] { return termui::Msg(termui::WindowSizeMsg{80, 24}); }, printed);
  testing::Drive(
      m, [] { return termui::Msg(ResumeStartMsg{}); }, printed);
}

TEST(HistoryTest, AResumeReplaysThroughTheModelAndNumbersLaterImagesAfterIt) {
  const message::ImageBlock img{.media_type = "image/png", .data = "iVBORw0KGgo="};
  HistHost host;
  host.msgs = {HistUser({HistText("three pictures"), img, img, img}),
               HistAssistant({HistText("seen")})};
  StaticAppInfo app;
  Model m{app};
  // The model is given a plain pointer, so the host is declared before the model and outlives it.
  m.services = &host;
  std::vector<std::string> printed;
  ResumeThroughTheModel(m, printed);
  EXPECT_EQ(m.composer.ImageCounter(), 3);
  EXPECT_FALSE(m.running);
  EXPECT_EQ(m.content.CommittedCount(), 2u);
  // The next attached picture is the fourth.
  testing::Drive(
      m,
      [] {
        return termui::Msg(
            ClipboardImageMsg{PendingImage{.media_type = "image/png", .data = "iVBORw0KGgo="}, {}});
      },
      printed);
  ASSERT_EQ(m.composer.PendingImages().size(), 1u);
  EXPECT_EQ(m.composer.PendingImages()[0].index, 4);
}

// The replayed screen at 80 columns: a compaction cut, local commands, a
// shell command with its output, a grouped Agent call and the plan file.
TEST(HistoryTest, GoldenReplayedScreen) {
  HistPlans p;
  HistHost host;
  host.plans = p.dir;
  // The first attempt and the summary are the 2 messages the note counts; neither text may show up
  // on the screen. Both Agent calls are in one message and therefore share a group, and the Write
  // names the real plan file so that the final ExitPlanMode brings it up.
  host.msgs = {
      HistUser({HistText("first attempt")}),
      HistSummary(),
      HistUser({HistText("<local-command>\n<command-name>/model</command-name>\n<command-output>"
                         "Model set to opus</command-output>\n</local-command>"),
                HistText("<bash-input>git status --short</bash-input>"),
                HistText("<bash-stdout> M src/main.cpp\n?? notes.txt\n</bash-stdout><bash-stderr>"
                         "</bash-stderr>"),
                HistText("Plan the release, and check the tests first.")}),
      HistAssistant(
          {message::ThinkingBlock{.thinking = "Two explorers, then the plan."},
           HistUse(
               "a1", "Agent",
               R"({"subagent_type":"Explore","description":"Find the tests","prompt":"List every test"})"),
           HistUse(
               "a2", "Agent",
               R"({"subagent_type":"Explore","description":"Read the changelog","prompt":"x"})")}),
      HistUser({HistResult("a1", "12 tests"), HistResult("a2", "3 entries")}),
      HistAssistant(
          {HistUse("w1", "Write", R"({"file_path":")" + p.plan + R"(","content":"# Ship it"})")}),
      HistUser({HistResult("w1", "File written")}),
      HistAssistant({HistUse("x1", "ExitPlanMode", "{}")}),
  };
  StaticAppInfo app;
  app.version = "1.0.0";
  app.cwd = "/work/project";
  app.home = "/home/me";
  Model m{app};
  m.services = &host;
  std::vector<std::string> printed;
  ResumeThroughTheModel(m, printed);
  ASSERT_FALSE(m.running);
  // The 80 equals the width given to the model, so a line the model has fitted is not wrapped
  // again.
  testkit::VirtualTerminal vt(200, 80);
  for (const std::string& piece : printed) {
    std::string bytes;
    for (char c : piece) {
      // A bare line feed moves down without going back to the first column, so a carriage return
      // goes in front of each.
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    vt.Feed(bytes + "\r\n");
  }
  // From the first replayed line on, the temporary folder's name replaced.
  const auto lines = vt.AllLines();
  // Whatever the model printed before the replay lies above this line and is left out of the
  // comparison.
  auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Context compacted") != std::string::npos;
  });
  ASSERT_NE(first, lines.end()) << vt.ScreenText();
  std::string screen;
  for (auto it = first; it != lines.end(); ++it) screen += *it + "\n";
  while (screen.ends_with("\n")) screen.pop_back();
  // The folder's random suffix differs between runs. The loop ends because the replacement does
  // not contain the name it replaces.
  for (size_t at; (at = screen.find(p.dir)) != std::string::npos;) {
    screen.replace(at, p.dir.size(), "/plans");
  }
  // The agents show Done and not their results, since an Agent call has no tool block that could
  // take them. The two steps under the heading come from the plan file; the stored Write content
  // has only the heading.
  EXPECT_EQ(screen, R"(  Context compacted (2 messages summarized)

  /model

  Model set to opus

  ! git status --short
    └  M src/main.cpp
      ?? notes.txt

  Plan the release, and check the tests first.

  │ Two explorers, then the plan.

  ● 2 agents finished
    ├─ ● Find the tests
    │    └─ Done
    └─ ● Read the changelog
         └─ Done

  ● Write(/plans/plan-a.md)
    └ File written

  ● ExitPlanMode

  ## Plan: /plans/plan-a.md

   Ship it

  1. build
  2. test)");
}

}  // namespace
}  // namespace zedod::cli::tui::core
