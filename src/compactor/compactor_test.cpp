/*
 * Drives the compactor through normal and emergency passes and checks what it returns, emits and
 * measures. Fixture wires it to a scripted summarizer, an event list and a recording metric sink,
 * so a test can see whether a summary was requested and how the pass was labelled. Most tests set
 * the load through the usage reported on the last assistant message, which stands for the size of
 * the whole list. Where the load has to survive an engineering pass, they use very long texts
 * instead, because that pass clears the reported usage. The helper functions are tested directly
 * at the end.
 */
#include "compactor/compactor.h"

#include <gtest/gtest.h>

#include "message/utils.h"
#include "provider/error.h"
#include "testkit/recording_metric_sink.h"

namespace zedod::compactor {
namespace {

using message::Message;

// Answers with a fixed text, or fails with the errors given, in order.
class ScriptedSummarizer final : public agent::Summarizer {
 public:
  std::vector<base::Result<agent::Summary>> answers;
  std::vector<agent::SummaryRequest> requests;
  base::Result<agent::Summary> Summarize(const base::Context&,
                                         const agent::SummaryRequest& request) override {
    // Recorded before the answer is chosen, so failed calls count too and an empty list proves
    // that no summary was asked for.
    requests.push_back(request);
    // The token count 7 comes back in the summary metrics, where a test looks for it.
    if (answers.empty()) return agent::Summary{"the summary", 7};
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

Message UserInput(std::string text) {
  Message m = message::NewUserMessage(std::move(text));
  m.meta.emplace().kind = std::string(message::kKindUserInput);
  return m;
}

// With `reported` at 0 the message carries no usage at all, so the list has to be estimated from
// its content.
Message Assistant(std::string text, int64_t reported = 0) {
  Message m{.role = std::string(message::kRoleAssistant), .content = {message::TextBlock{std::move(text)}}};
  if (reported > 0) m.usage = message::TokenUsage{.input_tokens = reported};
  return m;
}

// The id must equal that of the matching ReadResult, which ties the result to this call.
Message ReadCall(std::string id) {
  return Message{.role = std::string(message::kRoleAssistant),
                 .content = {message::ToolUseBlock{id, "Read", base::json::RawJson{R"({"file_path":"f"})"}, ""}}};
}

Message ReadResult(std::string id, std::size_t bytes) {
  return Message{.role = std::string(message::kRoleUser),
                 .content = {message::ToolResultBlock{std::move(id), std::string(bytes, 'r'), false}}};
}

// window 100000, reserve 20000: effective 80000, semantic 67000, engineering 40000;
// no allowance for system and tools, so the full estimate is the message sum.
SummarizingConfig TestConfig() {
  // The overhead has to be negative: a zero would be replaced by the default of 20000 and shift
  // every threshold the tests rely on.
  return SummarizingConfig{.context_window = 100000, .system_and_tools_overhead = -1};
}

// A conversation whose plain estimate is `reported` (the last message's usage).
std::vector<Message> Conversation(int64_t reported) {
  // The 3000-byte Read result gives the engineering pass something to shorten. The real text is
  // small, so once the usage is cleared the list counts as far less than `reported`.
  return {UserInput("first"), ReadCall("t1"), ReadResult("t1", 3000), UserInput("second"),
          Assistant("answer", reported)};
}

// The event callback captures `this`, so a fixture must stay where it was built. The compactor is
// declared last and therefore destroyed first, while the event list it writes to still exists.
struct Fixture {
  std::shared_ptr<ScriptedSummarizer> summarizer = std::make_shared<ScriptedSummarizer>();
  std::vector<event::Event> events;
  std::shared_ptr<testkit::RecordingMetricSink> sink = std::make_shared<testkit::RecordingMetricSink>();
  std::unique_ptr<SummarizingCompactor> c;
  explicit Fixture(SummarizingConfig cfg = TestConfig(), bool with_summarizer = true) {
    c = std::make_unique<SummarizingCompactor>(
        with_summarizer ? summarizer : nullptr,
        [this](const event::Event& e) { events.push_back(e); }, std::move(cfg));
    c->SetMetricSink(sink);
  }
  // Unwraps the result directly, since even a failed summary is expected to end in a fallback and
  // not in an error.
  agent::CompactResult Run(std::vector<Message> msgs, int64_t turn = 1) {
    return c->Compact(base::Context::Background(),
                      agent::CompactInput{.messages = std::move(msgs), .turn = turn})
        .value();
  }
  agent::CompactResult Emergency(std::vector<Message> msgs) {
    return c->EmergencyCompact(base::Context::Background(),
                               agent::CompactInput{.messages = std::move(msgs)})
        .value();
  }
};

// Usage left behind on the last message would make the next estimate repeat the size from before
// the compaction.
bool AnyUsage(const std::vector<Message>& msgs) {
  for (const auto& m : msgs) {
    if (m.usage) return true;
  }
  return false;
}

TEST(SummarizingCompactor, ThresholdsFollowWindowAndOutputLimit) {
  // The reserve is the output limit, but at most 20000 and exactly that when no limit is given.
  // With 200000 and 8000 the effective window is 192000 and the semantic trigger 192000 - 13000 =
  // 179000; with 32000 the reserve stops at 20000, giving 180000 and 167000. A window of zero or
  // less gives 0 for both.
  struct Case {
    int64_t window, max_output, effective, semantic;
  } cases[] = {
      {200000, 32000, 180000, 167000}, {200000, 8000, 192000, 179000},
      {200000, 0, 180000, 167000},     {200000, 20000, 180000, 167000},
      {0, 8000, 0, 0},                 {-5, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SummarizingCompactor comp(nullptr, nullptr,
                              {.context_window = c.window, .max_output_tokens = c.max_output});
    EXPECT_EQ(comp.EffectiveWindow(), c.effective) << c.window << "/" << c.max_output;
    EXPECT_EQ(comp.SemanticTrigger(), c.semantic) << c.window << "/" << c.max_output;
  }
  SummarizingCompactor comp(nullptr, nullptr, {.context_window = 200000});
  // New limits apply to an existing compactor: 100000 - 4000 = 96000.
  comp.SetModelLimits(100000, 4000);
  EXPECT_EQ(comp.EffectiveWindow(), 96000);
}

TEST(SummarizingCompactor, NothingToDoLeavesTheListAlone) {
  for (auto cfg : {SummarizingConfig{.context_window = 0}, TestConfig()}) {
    Fixture f(cfg);
    // 39999 is one token below the engineering trigger of 40000. The other config has no window,
    // so there even a large list would be left alone.
    for (auto msgs : {std::vector<Message>{}, Conversation(39999)}) {
      auto r = f.Run(msgs);
      EXPECT_FALSE(r.compacted);
      EXPECT_TRUE(r.kind.empty());
      EXPECT_EQ(r.messages, msgs);
      auto e = f.Emergency(msgs);
      EXPECT_FALSE(e.compacted);
      EXPECT_EQ(e.messages, msgs);
    }
    EXPECT_TRUE(f.events.empty());
  }
}

TEST(SummarizingCompactor, EngineeringBandCompactsAndClearsUsage) {
  Fixture f;
  auto r = f.Run(Conversation(40000));  // exactly at the engineering trigger
  EXPECT_TRUE(r.compacted);
  EXPECT_EQ(r.kind, "engineering");
  EXPECT_FALSE(AnyUsage(r.messages));
  ASSERT_TRUE(r.pending_token_stats);
  EXPECT_EQ(r.pending_token_stats->original_tokens, 40000);
  // The caller supplies the new token count through resolve; 10000 / 40000 gives the ratio 0.25.
  r.pending_token_stats->resolve(10000);
  ASSERT_EQ(f.sink->Named("zedod.compact.ratio").size(), 1u);
  EXPECT_DOUBLE_EQ(f.sink->Named("zedod.compact.ratio")[0].value, 0.25);
  ASSERT_EQ(f.events.size(), 1u);
  const auto& ev = std::get<event::ContextCompactEvent>(f.events[0]);
  EXPECT_EQ(ev.original_tokens, 40000);
  EXPECT_EQ(ev.method, "engineering");
  EXPECT_EQ(ev.trigger, "normal");
  EXPECT_TRUE(f.summarizer->requests.empty());
  // Nothing for the rules to change: still compacted, usage still cleared.
  auto plain = f.Run({UserInput("a"), Assistant("b", 45000)});
  EXPECT_TRUE(plain.compacted);
  EXPECT_EQ(plain.kind, "engineering");
  EXPECT_FALSE(AnyUsage(plain.messages));
}

TEST(SummarizingCompactor, AtTheSemanticLimitASummaryReplacesTheHistory) {
  Fixture f;
  // Big enough that engineering alone stays above the limit.
  std::vector<Message> msgs = {UserInput("first"), Assistant(std::string(300000, 'a')),
                               UserInput("second"), Assistant("x", 67000)};
  // The reported 67000 is exactly the semantic trigger, so the limit itself already counts as
  // reached.
  auto r = f.Run(msgs);
  EXPECT_TRUE(r.compacted);
  EXPECT_EQ(r.kind, "semantic");
  // Both user inputs stay, oldest first, with the summary after them; the assistant messages are
  // gone.
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].content, msgs[0].content);
  EXPECT_EQ(r.messages[1].content, msgs[2].content);
  EXPECT_EQ(r.messages[2].meta->kind, "summary");
  EXPECT_NE(std::get<message::TextBlock>(r.messages[2].content[0]).text.find("the summary"),
            std::string::npos);
  // The start event comes before the one that reports the finished compaction.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(std::get<event::SemanticCompactStartEvent>(f.events[0]).trigger, "normal");
  EXPECT_EQ(std::get<event::ContextCompactEvent>(f.events[1]).method, "semantic");
  EXPECT_EQ(f.sink->Named("zedod.compact.summary.tokens").at(0).value, 7);
}

TEST(SummarizingCompactor, TwoEngineeringPassesEscalateToASummary) {
  Fixture f;
  // 50000 is inside the engineering band, so each of these two runs adds one pass towards the
  // default escalation count of 2.
  EXPECT_EQ(f.Run(Conversation(50000)).kind, "engineering");
  EXPECT_EQ(f.Run(Conversation(50000)).kind, "engineering");
  // Engineering alone could bring this small list under the limit, as the fourth run shows. The
  // summary here comes from the two passes counted before it.
  auto r = f.Run(Conversation(70000));
  EXPECT_EQ(r.kind, "semantic");
  EXPECT_EQ(f.sink->Named("zedod.compact.semantic.start").at(0).tags.at("compact_trigger"),
            "escalated");
  // The count starts over: the next one at the limit compresses first.
  EXPECT_EQ(f.Run(Conversation(70000)).kind, "engineering");
}

TEST(SummarizingCompactor, AFailedSummaryFallsBackAndNamesTheErrorType) {
  // One error for each tag. 429 is also a 4xx status but has a tag of its own, so it must be told
  // apart before the general 4xx case.
  struct Case {
    base::Error err;
    std::string type;
  } cases[] = {
      {provider::NewAPIError(429, base::Error("slow down")), "rate_limit"},
      {provider::NewAPIError(400, base::Error("bad")), "api_4xx"},
      {provider::NewAPIError(503, base::Error("down")), "api_5xx"},
      {base::Wrap(base::kCanceled, "summarizer"), "cancelled"},
      {base::Error("summarizer: no text in LLM response"), "other"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Only one failure is scripted, and a second request would get the default summary. The
    // engineering result below therefore also shows that the failed call was not repeated.
    f.summarizer->answers = {base::Fail(c.err)};
    // The 300000-byte answer keeps the list above the limit after engineering, which is what makes
    // the compactor ask for a summary.
    std::vector<Message> msgs = {UserInput("first"), Assistant(std::string(300000, 'a')),
                                 UserInput("second"), Assistant("x", 70000)};
    auto r = f.Run(msgs);
    // The failure is not passed to the caller: the engineering result stands in and still counts
    // as compacted.
    EXPECT_EQ(r.kind, "engineering") << c.type;
    EXPECT_TRUE(r.compacted);
    auto errs = f.sink->Named("zedod.compact.semantic.error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].tags.at("error_type"), c.type);
    EXPECT_EQ(errs[0].tags.at("compact_trigger"), "normal");
  }
}

TEST(SummarizingCompactor, AForcedSummaryUsesItsLabel) {
  Fixture f;
  // At 70000 with no earlier passes this conversation would normally get an engineering pass only;
  // the force flag takes it to a summary, and the label replaces "normal" in the event.
  auto r = f.c->Compact(base::Context::Background(),
                        agent::CompactInput{.messages = Conversation(70000),
                                            .force_semantic = true,
                                            .trigger_label = "model_switch"});
  EXPECT_EQ(r->kind, "semantic");
  EXPECT_EQ(std::get<event::ContextCompactEvent>(f.events.back()).trigger, "model_switch");
}

TEST(SummarizingCompactor, WithoutASummarizerEngineeringGoesOn) {
  Fixture f(TestConfig(), /*with_summarizer=*/false);
  // Four runs go past the escalation count of 2, and 90000 is above even the effective window of
  // 80000, yet without a summarizer there is nothing to escalate to.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.Run(Conversation(90000)).kind, "engineering");
}

TEST(SummarizingCompactor, EmergencySummaryClearsTheOldUsage) {
  Fixture f;
  // Both the history and the current turn carry a usage, so clearing only the summarised part
  // would leave 70001 standing.
  std::vector<Message> msgs = {UserInput("first"), Assistant(std::string(150000, 'a'), 70000),
                               UserInput("now"), Assistant("working", 70001)};
  auto r = f.Emergency(msgs);
  EXPECT_TRUE(r.compacted);
  EXPECT_EQ(r.kind, "semantic");
  EXPECT_FALSE(AnyUsage(r.messages));
  // So the window check now sees the small list, not the old report.
  EXPECT_LT(f.c->EstimateTokens(r.messages), f.c->EffectiveWindow());
  // The history shrinks to "first" and the summary; the current turn, "now" and "working", follows
  // it. The summary thus sits before the current turn, not at the end as after a normal pass.
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[1].meta->kind, "summary");
  EXPECT_EQ(r.messages[2].content, msgs[2].content);
}

TEST(SummarizingCompactor, EmergencyWithoutHistoryOrAfterASummaryAsksForNone) {
  Fixture f;
  // The only input is the first message: the whole list is the current turn.
  std::vector<Message> lone = {UserInput("only"), ReadCall("t1"), ReadResult("t1", 3000),
                               Assistant("x", 70000)};
  auto r = f.Emergency(lone);
  EXPECT_EQ(r.kind, "engineering");
  EXPECT_TRUE(f.summarizer->requests.empty());
  // The tool result belongs to the current turn and is still shortened, so engineering works on
  // the whole list when there is no history to summarise.
  EXPECT_NE(std::get<message::ToolResultBlock>(r.messages[2].content[0]).content.size(), 3000u);
  // History already ending with a summary.
  std::vector<Message> summarised = {UserInput("a"), BuildSummaryMessage("s", ""),
                                     UserInput("now"), Assistant(std::string(300000, 'z'), 70000)};
  // The 300000-byte answer is in the current turn, which a summary of the history could not
  // shrink. The history is already an input plus a summary, so asking again would gain nothing.
  EXPECT_EQ(f.Emergency(summarised).kind, "engineering");
  EXPECT_TRUE(f.summarizer->requests.empty());
}

TEST(SummarizingCompactor, OneMessageLargerThanTheWindowDoesNotBreakIt) {
  Fixture f;
  // 600000 bytes in a single message exceed the window of 100000 tokens, and no older message can
  // be dropped to make room.
  std::vector<Message> msgs = {UserInput(std::string(600000, 'u'))};
  auto r = f.Run(msgs);
  EXPECT_TRUE(r.compacted);
  auto e = f.Emergency(msgs);
  EXPECT_TRUE(e.compacted);
  // The only message must survive, because an empty list would leave the model without the user's
  // input.
  EXPECT_EQ(e.messages.size(), 1u);
}

TEST(CompactorHelpers, CapKeepsTheNewestAndNeverStartsWithResults) {
  std::vector<Message> msgs = {UserInput(std::string(300, 'a')), ReadCall("t"), ReadResult("t", 300),
                               Assistant(std::string(300, 'b'))};
  auto [whole, cut0] = CapMessagesForSummary(msgs, 1000000);
  EXPECT_FALSE(cut0);
  EXPECT_EQ(whole.size(), 4u);
  // A budget of 1 fits no message here, but the newest is kept regardless.
  auto [one, cut1] = CapMessagesForSummary(msgs, 1);
  EXPECT_TRUE(cut1);
  EXPECT_EQ(one.size(), 1u);
  // Room for the results and the answer: the results are dropped from the front.
  auto [two, cut2] = CapMessagesForSummary(msgs, 200);
  EXPECT_TRUE(cut2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].role, "assistant");
  // The flag tells whether messages were dropped, not whether the result fits: a lone message over
  // the budget is returned with false.
  auto [single, cut3] = CapMessagesForSummary({UserInput(std::string(3000, 'x'))}, 10);
  EXPECT_FALSE(cut3);
  EXPECT_EQ(single.size(), 1u);
}

TEST(CompactorHelpers, PureUserInput) {
  Message reminders_only = message::NewUserMessageWithBlocks({message::NewReminderBlock("r", "todo")});
  Message reminder_input = reminders_only;
  // The same blocks as before with only the kind added, so the pair shows that an explicit
  // user-input kind outweighs content made of reminders.
  reminder_input.meta.emplace().kind = std::string(message::kKindUserInput);
  // The text alone would pass as typed input; the turn-boundary kind is what rules it out.
  Message boundary = message::NewUserMessage("x");
  boundary.meta.emplace().kind = std::string(message::kKindTurnBoundary);
  struct Case {
    Message m;
    bool want;
  } cases[] = {
      {message::NewUserMessage("typed"), true},
      {reminder_input, true},
      {reminders_only, false},
      {BuildSummaryMessage("s", ""), false},
      {boundary, false},
      {ReadResult("t", 5), false},
      {Assistant("a"), false},
      {Message{.role = "user"}, true},
  };
  // The last case has no content and no kind, and a bare user message like that still counts as
  // input.
  for (const auto& c : cases) EXPECT_EQ(IsPureUserInput(c.m), c.want);
}

TEST(CompactorHelpers, ExtractUserInputsKeepsTheNewestWithinBudget) {
  // The sizes assume three bytes a token: "new" takes 1 and the middle text 4095, which together
  // fill the budget of 4096 exactly. "old" would make it 4097.
  std::vector<Message> msgs = {UserInput("old"), UserInput(std::string(4095 * 3, 'm')),
                               UserInput("new")};
  auto kept = ExtractUserInputs(msgs, 0, 4096);
  ASSERT_EQ(kept.size(), 2u);  // "old" would pass the budget
  EXPECT_EQ(std::get<message::TextBlock>(kept[1].content[0]).text, "new");
  // A single input far over the budget is still kept, because the newest is exempt from it.
  auto huge = ExtractUserInputs({UserInput(std::string(50000, 'h'))}, 0, 4096);
  EXPECT_EQ(huge.size(), 1u);
  // Zero switches a limit off: here only the count applies, and in the next line neither does.
  EXPECT_EQ(ExtractUserInputs(msgs, 1, 0).size(), 1u);
  EXPECT_EQ(ExtractUserInputs(msgs, 0, 0).size(), 3u);
}

TEST(CompactorHelpers, SummaryMessageShape) {
  Message m = BuildSummaryMessage("body", "");
  EXPECT_EQ(m.role, "user");
  ASSERT_EQ(m.content.size(), 1u);
  const auto& t = std::get<message::TextBlock>(m.content[0]);
  // Ending on the body proves that an empty path adds no transcript hint; with a path, the hint is
  // the last thing in the text.
  EXPECT_TRUE(t.text.ends_with("Here is the summary:\n\nbody")) << t.text;
  EXPECT_TRUE(t.reminder_source.empty());
  EXPECT_EQ(m.meta->kind, "summary");
  EXPECT_FALSE(m.usage);
  EXPECT_TRUE(m.uuid.empty());
  Message hinted = BuildSummaryMessage("body", "/s/x.jsonl");
  EXPECT_TRUE(std::get<message::TextBlock>(hinted.content[0]).text.ends_with(
      "read the full transcript at: /s/x.jsonl"));
}

TEST(CompactorHelpers, PendingStatsNeedAReportedUsage) {
  Fixture f;
  // No message reports a usage, so the pass is triggered by the estimate of 400000 bytes of text.
  // Without a reported count there is no baseline for a ratio, and no pending statistics are
  // returned.
  std::vector<Message> msgs = {UserInput("first"), Assistant(std::string(200000, 'a')),
                               UserInput("second"), Assistant(std::string(200000, 'b'))};
  auto r = f.Run(msgs);
  EXPECT_TRUE(r.compacted);
  EXPECT_FALSE(r.pending_token_stats);
}

}  // namespace
}  // namespace zedod::compactor
