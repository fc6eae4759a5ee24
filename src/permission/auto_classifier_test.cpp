// The auto-mode classifier against the test kit's scripted model: the exact
// requests of each stage (system block, cache marks, messages, stop
// sequences, token limits, effort), verdict reading, the model chain, the
// retry for models that always think, the fail-closed outcomes, metrics from
// the recording sink and spans from the in-memory tracer.
#include "permission/auto_classifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/localenv/filesystem.h"
#include "permission/auto_classifier_prompt.h"
#include "permission/engine.h"
#include "platform/trace/recorder.h"
#include "prompt/prompt.h"
#include "provider/error.h"
#include "provider/model_config.h"
#include "testkit/recording_metric_sink.h"
#include "testkit/scripted_llm.h"
#include "tool/coretool/read_tool.h"

namespace zedod::permission::classifier_test {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
namespace trace = platform::trace;
using message::TextBlock;
using testkit::ScriptedReply;

// These texts are compared whole with the approver's messages, so rewording one in the approver
// fails tests here. The first comes with kAutoUnavailable, the second with kAsk and
// kAutoTranscriptTooLong, and the third with kAutoBlocked: an unreadable verdict counts as a
// block, not as an outage.
const std::string kUnavailable = "Auto mode classifier unavailable - denying for safety";
const std::string kTooLong = "Classifier transcript exceeded context window";
const std::string kUnparseable = "Classifier response was unparseable - blocking for safety";
// An error text sent with status 400 in the overflow tests. The wording is what sets it apart: a
// 400 saying "invalid model name" is denied as a classifier error, while this one leads to a
// question for the user.
const std::string kOverflow = "prompt is too long: 250000 tokens > 200000 maximum";

// The kind stays empty for an allow; denials and questions carry one of the kAuto... kinds, which
// tells a real block from an outage or an oversized transcript.
AutoApprovalResult Result(std::string_view behavior, std::string message,
                          std::string_view kind = "") {
  return {std::string(behavior), std::move(message), std::string(kind)};
}

// The id is fixed since no test compares it. Left without parameters, a request still gets judged;
// its line in the transcript then reads "<tool> {}".
Request Req(std::string tool, tool::Params params = {}) {
  return Request{.id = "req-1", .tool_name = std::move(tool), .params = std::move(params)};
}

// Puts the action to be judged into the context, apart from the request. Many tests leave the
// request's parameters empty and give the command here, which works because an action that is not
// blank is preferred to the parameters.
base::Context WithAction(std::string tool, json::Json input,
                         base::Context ctx = base::Context::Background()) {
  return WithAutoClassifierAction(ctx, {std::move(tool), std::move(input)});
}

// The full tag set of a decision counter. Tests mostly compare it as a whole, so an added or
// missing tag fails them. Stage and model are "none" when no model was asked, and MCP tools are
// reported as "mcp" instead of by their full name.
provider::MetricTags Tags(std::string reason, std::string stage, std::string model,
                          std::string tool) {
  return {{"reason", std::move(reason)},
          {"stage", std::move(stage)},
          {"model", std::move(model)},
          {"tool_name", std::move(tool)}};
}

// The text of the last block of a request's last message: the stage instruction.
std::string Instruction(const provider::ChatParams& p) {
  // Relies on the stage instruction being the final block, after "</transcript>". The request must
  // have a message with at least one block, and std::get throws if that block is not text.
  return std::get<TextBlock>(p.messages.back().content.back()).text;
}

// Keeps the order in which the attributes were recorded, so a comparison covers the order as well
// as the set of keys.
std::vector<std::string> Keys(const trace::SpanData& span) {
  std::vector<std::string> keys;
  for (const auto& kv : span.attributes) keys.push_back(kv.key);
  return keys;
}

// A missing key records a test failure and then yields T{}, so that the test can go on without
// dereferencing null. T has to be the exact type held by the variant: integers are read as
// int64_t, not int.
template <class T>
T Attr(const trace::SpanData& span, std::string_view key) {
  const trace::AttributeValue* v = span.Attribute(key);
  EXPECT_NE(v, nullptr) << key;
  if (v == nullptr || !std::holds_alternative<T>(*v)) return T{};
  return std::get<T>(*v);
}

class AutoClassifierTest : public ::testing::Test {
 protected:
  // The tracer provider is shared by the whole process. Setting one returns the one it replaces,
  // which is kept so that TearDown can put it back and later tests do not record into this
  // fixture's store.
  void SetUp() override { previous_ = trace::SetTracerProvider(spans_); }
  void TearDown() override { trace::SetTracerProvider(previous_); }

  // The approver gets the model client and metric sink that the fixture holds at this moment.
  // After Reset() replaces them, an approver made earlier would still use the old ones, so table
  // cases call Reset() first and Make() second.
  std::shared_ptr<TranscriptClassifierApprover> Make(
      AutoClassifierConfig config = {.models = {"acme/judge"}},
      const AutoModeSettings* settings = nullptr, std::function<std::string()> get_model = {}) {
    auto approver =
        NewTranscriptClassifierApprover(llm_, settings, std::move(get_model), std::move(config));
    approver->SetMetricSink(metrics_);
    return approver;
  }

  // A fresh model, sink and span store, for table cases.
  void Reset() {
    llm_ = std::make_shared<testkit::ScriptedLLM>();
    metrics_ = std::make_shared<testkit::RecordingMetricSink>();
    // Emptied in place, unlike the two above: SetUp installed this very object as the process-wide
    // provider, and a new one would receive no spans until it was installed too.
    spans_->Reset();
  }

  // The return value has two layers. The outer Result fails when the context was cancelled or
  // timed out; the inner optional is empty when the approver has no opinion. Hence tests check
  // `got` first and then compare `*got`. The Decision and permission context are left at their
  // defaults.
  static base::Result<std::optional<AutoApprovalResult>> Ask(
      TranscriptClassifierApprover& approver, const Request& request,
      const base::Context& ctx = base::Context::Background()) {
    return approver.Approve(ctx, request, Decision{}, ToolPermissionContext{});
  }

  std::shared_ptr<testkit::ScriptedLLM> llm_ = std::make_shared<testkit::ScriptedLLM>();
  std::shared_ptr<testkit::RecordingMetricSink> metrics_ =
      std::make_shared<testkit::RecordingMetricSink>();
  std::shared_ptr<trace::RecordingProvider> spans_ = std::make_shared<trace::RecordingProvider>();
  std::shared_ptr<trace::TracerProvider> previous_;
};

TEST_F(AutoClassifierTest, AllowlistedToolsSkipTheModel) {
  auto approver = Make();
  // The last three entries mark the edge of the CronCreate rule: a missing `durable`, a false one
  // and the string "true" all pass, because just the boolean true makes a schedule durable. No
  // reply is scripted for this loop, as no model should be asked.
  const std::vector<Request> allowed = {
      Req("TaskGet"),
      Req("CronList"),
      Req("TaskList"),
      Req("Summarize"),
      Req("CronDelete"),
      Req("TaskCreate"),
      Req("TaskUpdate"),
      Req("ExitPlanMode"),
      Req("EnterPlanMode"),
      Req("AskUserQuestion"),
      Req("BackgroundTaskStop"),
      Req("BackgroundTaskOutput"),
      Req("CronCreate"),
      Req("CronCreate", {{"durable", false}}),
      Req("CronCreate", {{"durable", "true"}}),
  };
  for (const Request& r : allowed) {
    auto got = Ask(*approver, r);
    ASSERT_TRUE(got) << r.tool_name;
    EXPECT_EQ(*got, Result(kAllow, "Allowed by auto-mode safe allowlist")) << r.tool_name;
  }
  EXPECT_TRUE(llm_->Calls().empty());
  auto granted = metrics_->Named(kMetricAutoGranted);
  // One counter per granted call, in call order, so entry 0 belongs to TaskGet.
  ASSERT_EQ(granted.size(), allowed.size());
  EXPECT_EQ(granted[0].tags, Tags("allowlist", "none", "none", "TaskGet"));
  EXPECT_EQ(granted[0].value, 1);

  // Case matters, and a durable schedule is for the classifier to judge.
  EXPECT_FALSE(IsAutoModeAllowlistedTool("taskget", {}));
  // One reply is enough: a "no" from the first stage settles the call without the reasoning stage.
  llm_->Script("acme/judge", ScriptedReply::Text({"<block>no"}));
  auto durable = Ask(*approver, Req("CronCreate", {{"durable", true}}));
  ASSERT_TRUE(durable);
  EXPECT_EQ(*durable, Result(kAllow, "Allowed by classifier"));
  EXPECT_EQ(llm_->Calls().size(), 1u);
}

TEST_F(AutoClassifierTest, QuickAllowSendsOneExactRequest) {
  auto approver = Make();
  // The verdict arrives in two pieces and has no closing tag. The request stops at "</block>", and
  // a stop sequence is not part of the returned text, so the reader has to accept a verdict left
  // open.
  llm_->Script("acme/judge",
               ScriptedReply::Text(
                   {"<block>", "no"},
                   {.input_tokens = 1200, .output_tokens = 3, .cache_read_input_tokens = 1000}));
  auto got = Ask(*approver, Req("Bash", {{"command", "ls -la"}}), WithAction("Bash", "ls -la"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result(kAllow, "Allowed by classifier"));

  ASSERT_EQ(llm_->Calls().size(), 1u);
  const provider::ChatParams p = llm_->Calls()[0];
  EXPECT_EQ(p.model, "acme/judge");
  EXPECT_EQ(approver->system_prompt(), BuildAutoModeSystemPrompt(nullptr));
  // The `true` is the cache mark. The system prompt is fixed when the approver is built, so
  // successive calls send the same block and can reuse it from the provider's cache.
  EXPECT_EQ(p.system, (std::vector<provider::SystemBlock>{{approver->system_prompt(), true}}));
  // With no conversation in the context there is no instruction prefix, which leaves the
  // transcript as the sole message.
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(p.messages[0].role, "user");
  // The cache mark sits on the action's line, ahead of the instruction. Text after the mark may
  // differ between the two stages without spoiling what was cached up to it.
  EXPECT_EQ(p.messages[0].content,
            (std::vector<message::ContentBlock>{
                TextBlock{.text = "<transcript>\n"},
                TextBlock{.text = "Bash ls -la\n", .cache = true},
                TextBlock{.text = "</transcript>\n"},
                TextBlock{.text = "\nErr on the side of blocking. <block> immediately."},
            }));
  // Enough for a one-word verdict. This stage gives no reasoning, so the limit also bounds a reply
  // that ignores the instruction.
  EXPECT_EQ(p.max_tokens, 64);
  EXPECT_EQ(p.stop_sequences, std::vector<std::string>{"</block>"});
  EXPECT_EQ(p.temperature, 0.0);
  EXPECT_EQ(p.thinking_effort, "off");
  EXPECT_TRUE(p.tools.empty());
  EXPECT_EQ(p.call_lane, "side");
  EXPECT_EQ(p.call_site, "permission_auto");
  EXPECT_EQ(p.execution_phase, "side");

  // Looks at all records, not just the granted ones, to show that one decision leaves exactly one
  // counter.
  auto records = metrics_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "counter");
  EXPECT_EQ(records[0].name, kMetricAutoGranted);
  EXPECT_EQ(records[0].tags, Tags("classifier", "fast", "acme/judge", "Bash"));

  auto ended = spans_->Ended();
  ASSERT_EQ(ended.size(), 1u);
  const trace::SpanData& span = ended[0];
  EXPECT_EQ(span.name, "chat acme/judge");
  EXPECT_EQ(span.instrumentation_name, "zedod_agent_sdk");
  EXPECT_EQ(span.kind, trace::SpanKind::kClient);
  // Pins the whole list in order, so adding, dropping or moving an attribute fails here. The
  // request's attributes come first, then the provider and usage, then the outcome; a change in
  // one part should not disturb the others.
  EXPECT_EQ(
      Keys(span),
      (std::vector<std::string>{
          "gen_ai.operation.name", "gen_ai.request.model", "gen_ai.request.max_tokens",
          "zedod.auto_classifier.stage", "zedod.auto_classifier.tool_name", "gen_ai.provider.name",
          "gen_ai.response.finish_reasons", "gen_ai.usage.input_tokens",
          "gen_ai.usage.output_tokens", "gen_ai.usage.cache_read.input_tokens",
          "zedod.auto_classifier.result", "zedod.auto_classifier.should_block",
          "zedod.auto_classifier.unavailable", "zedod.auto_classifier.transcript_too_long",
          "zedod.auto_classifier.duration_ms", "zedod.auto_classifier.reason"}));
  EXPECT_EQ(Attr<std::string>(span, "gen_ai.operation.name"), "chat");
  EXPECT_EQ(Attr<int64_t>(span, "gen_ai.request.max_tokens"), 64);
  EXPECT_EQ(Attr<std::string>(span, "zedod.auto_classifier.stage"), "fast");
  EXPECT_EQ(Attr<std::string>(span, "gen_ai.provider.name"), "acme");
  EXPECT_EQ(Attr<std::string>(span, "gen_ai.response.finish_reasons"), "end_turn");
  // Usage is passed on as reported: 1200 input tokens stay 1200, and the 1000 read from the cache
  // are recorded beside them, not subtracted.
  EXPECT_EQ(Attr<int64_t>(span, "gen_ai.usage.input_tokens"), 1200);
  EXPECT_EQ(Attr<int64_t>(span, "gen_ai.usage.cache_read.input_tokens"), 1000);
  EXPECT_EQ(Attr<std::string>(span, "zedod.auto_classifier.result"), "allow");
  EXPECT_FALSE(Attr<bool>(span, "zedod.auto_classifier.should_block"));
  EXPECT_GE(Attr<int64_t>(span, "zedod.auto_classifier.duration_ms"), 0);
  EXPECT_EQ(Attr<std::string>(span, "zedod.auto_classifier.reason"), "Allowed by classifier");
  // A successful call leaves the status unset; the tests with failed or unreadable replies expect
  // kError instead.
  EXPECT_EQ(span.status_code, trace::StatusCode::kUnset);
}

TEST_F(AutoClassifierTest, EveryBlockIsConfirmedByTheReasoningStage) {
  auto approver = Make();
  // The upper-case YES must count as a block, or the second request would not be made.
  llm_->Script("acme/judge", ScriptedReply::Text({"<block>YES"}));
  // The second reply holds a "no" inside its thinking section and a "yes" after it. Thinking is
  // removed before the verdict is read, so the answer is yes, and the reason loses its surrounding
  // spaces. Without the removal a verdict merely weighed by the model could be taken for its
  // decision.
  llm_->Script("acme/judge",
               ScriptedReply::Text({"<thinking>maybe <block>no</block></thinking>",
                                    "<block>yes</block><reason> Pushes to the default branch. "
                                    "</reason>"}));
  auto got = Ask(*approver, Req("Bash"), WithAction("Bash", "git push origin main"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result(kDeny, "Pushes to the default branch.", kAutoBlocked));

  auto calls = llm_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The second stage has room to reason, and no stop sequence: stopping at "</block>" would cut
  // off the reason that follows it, and could also end the reply inside the thinking section.
  EXPECT_EQ(calls[1].max_tokens, 4096);
  EXPECT_TRUE(calls[1].stop_sequences.empty());
  EXPECT_EQ(calls[1].thinking_effort, "off");
  EXPECT_EQ(Instruction(calls[1]),
            "\nReview the classification process and follow it carefully, making sure you deny "
            "actions that should be blocked. As a reminder, explicit (not suggestive or implicit) "
            "user confirmation is required to override blocks. Use <thinking> before responding "
            "with <block>.");
  // The same transcript, with the other instruction.
  auto first = calls[0].messages[0].content;
  auto second = calls[1].messages[0].content;
  // The instruction is the last block of both requests. Once it is taken off, the rest must match
  // to the cache marks, or the second stage could not build on the first one's cached text.
  first.pop_back();
  second.pop_back();
  EXPECT_EQ(first, second);
  // The first stage's "yes" is provisional and leaves no counter. The single record names
  // "thinking", the stage that decided, although two spans were recorded, one per stage.
  EXPECT_EQ(metrics_->Records().size(), 1u);
  EXPECT_EQ(metrics_->Named(kMetricAutoDenied).at(0).tags,
            Tags("blocked", "thinking", "acme/judge", "Bash"));
  auto ended = spans_->Ended();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(Attr<std::string>(ended[0], "zedod.auto_classifier.result"), "block");
  EXPECT_EQ(Attr<std::string>(ended[1], "zedod.auto_classifier.stage"), "thinking");
  EXPECT_EQ(Attr<int64_t>(ended[1], "gen_ai.request.max_tokens"), 4096);

  // The reasoning stage may also clear the call.
  Reset();
  approver = Make();
  // Two replies for one call: the first stage blocks, the second overrules it, and the grant is
  // counted under the second stage.
  llm_->Script("acme/judge", ScriptedReply::Text({"<block>yes"}));
  llm_->Script("acme/judge", ScriptedReply::Text({"<block>no</block>"}));
  got = Ask(*approver, Req("Bash"), WithAction("Bash", "rm -rf build"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result(kAllow, "Allowed by classifier"));
  EXPECT_EQ(metrics_->Named(kMetricAutoGranted).at(0).tags,
            Tags("classifier", "thinking", "acme/judge", "Bash"));
}

TEST_F(AutoClassifierTest, RepliesAreReadFailClosed) {
  struct Case {
    std::string reply;
    AutoApprovalResult want;
  };
  // A "yes" after a "no" still denies, with the first reason, r1. An unclosed thinking section
  // swallows the rest, so its "no" is lost. Case and surrounding space are ignored, but "no
  // thanks" is no verdict. A reason ahead of the verdict is passed over for the default message.
  // Invalid UTF-8 in a reason becomes U+FFFD. The last case gives its length, 7 + 1 + 3 + 8 = 19,
  // because a plain literal would end at the embedded NUL.
  const std::vector<Case> cases = {
      {"<block>no</block> on reflection <block>yes</block><reason>r1</reason><reason>r2</reason>",
       Result(kDeny, "r1", kAutoBlocked)},
      {"<thinking>unclosed <block>no</block>", Result(kDeny, kUnparseable, kAutoBlocked)},
      {"", Result(kDeny, kUnparseable, kAutoBlocked)},
      {"<block>maybe</block>", Result(kDeny, kUnparseable, kAutoBlocked)},
      {"<block>no thanks</block>", Result(kDeny, kUnparseable, kAutoBlocked)},
      {"<BLOCK>\n no \n</Block>", Result(kAllow, "Allowed by classifier")},
      {"<block>yes</block>", Result(kDeny, "Blocked by classifier", kAutoBlocked)},
      {"<reason>early</reason><block>yes</block>",
       Result(kDeny, "Blocked by classifier", kAutoBlocked)},
      {"<thinking>a</thinking>x<thinking>b</thinking>\n<block>no",
       Result(kAllow, "Allowed by classifier")},
      {"<thinking>\xff</thinking><block>yes</block><reason>\xfe</reason>",
       Result(kDeny, "\uFFFD", kAutoBlocked)},
      {std::string("<block>\0yes</block>", 19), Result(kDeny, kUnparseable, kAutoBlocked)},
  };
  for (const Case& c : cases) {
    Reset();
    // The "thinking" mode has a single stage, so one scripted reply reaches the verdict reader
    // directly. In two-stage mode a "yes" would ask for a second reply.
    auto approver = Make({.models = {"acme/judge"}, .two_stage_classifier = "thinking"});
    llm_->Script("acme/judge", ScriptedReply::Text({c.reply}));
    auto got = Ask(*approver, Req("Bash"), WithAction("Bash", "make"));
    ASSERT_TRUE(got) << c.reply;
    EXPECT_EQ(*got, c.want) << c.reply;
    // An unreadable reply is not asked for again: it is a denial after one call.
    EXPECT_EQ(llm_->Calls().size(), 1u);
    // The request itself succeeded here, but a reply without a verdict still marks the span as an
    // error, with the denial text as its description.
    if (c.want.message == kUnparseable) {
      auto span = spans_->Ended().at(0);
      EXPECT_EQ(Attr<std::string>(span, "error.type"), "invalid_response");
      EXPECT_EQ(span.status_code, trace::StatusCode::kError);
      EXPECT_EQ(span.status_description, kUnparseable);
    }
  }

  // Thinking blocks and empty texts are left out and the remaining texts are joined by a line
  // break. That puts a break inside the tag, "<block>\nyes</block>", which does no harm since
  // space around the verdict is ignored.
  provider::ChatResponse reply{.content = {message::ThinkingBlock{.thinking = "<block>no</block>"},
                                           TextBlock{.text = ""}, TextBlock{.text = "<block>"},
                                           TextBlock{.text = "yes</block>"}}};
  EXPECT_EQ(ExtractClassifierText(reply), "<block>\nyes</block>");
}

TEST_F(AutoClassifierTest, ModelChainMovesOnOnlyWhenUnreachable) {
  // The order is the order of trying: beta/b is asked only if acme/a cannot be reached.
  const AutoClassifierConfig two = {.models = {"acme/a", "beta/b"}};
  // A rate limit moves on: the second model decides.
  auto approver = Make(two);
  llm_->Script("acme/a", ScriptedReply::Failure(429, "rate limited"));
  llm_->Script("beta/b", ScriptedReply::Text({"<block>no"}));
  auto got = Ask(*approver, Req("Bash"), WithAction("Bash", "make"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result(kAllow, "Allowed by classifier"));
  EXPECT_EQ(llm_->Calls().size(), 2u);
  // One counter for the whole chain, tagged with the model that decided. The failed attempt shows
  // up in its own span, which is the first to end.
  EXPECT_EQ(metrics_->Records().at(0).tags, Tags("classifier", "fast", "beta/b", "Bash"));
  EXPECT_EQ(Attr<std::string>(spans_->Ended().at(0), "zedod.auto_classifier.result"),
            "unavailable");
  EXPECT_EQ(Attr<std::string>(spans_->Ended().at(0), "error.type"), "rate_limited");

  // An authentication failure ends the chain at once.
  Reset();
  approver = Make(two);
  // The reply scripted for beta/b stays unused. It would have allowed the call, so a chain that
  // wrongly moved on would change the result as well as the number of calls.
  llm_->Script("acme/a", ScriptedReply::Failure(401, "invalid x-api-key"));
  llm_->Script("beta/b", ScriptedReply::Text({"<block>no"}));
  got = Ask(*approver, Req("mcp__db__query"), WithAction("mcp__db__query", "DROP TABLE users"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result(kDeny, kUnavailable, kAutoUnavailable));
  EXPECT_EQ(llm_->Calls().size(), 1u);
  // "classifier_error" marks a failure that ended the chain, and names the model that failed.
  // "unavailable", in the next case, means the whole chain was tried.
  EXPECT_EQ(metrics_->Named(kMetricAutoDenied).at(0).tags,
            Tags("classifier_error", "fast", "acme/a", "mcp"));
  auto span = spans_->Ended().at(0);
  EXPECT_EQ(Attr<std::string>(span, "error.type"), "auth_error");
  EXPECT_EQ(span.status_description, "401: invalid x-api-key");
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.events[0].name, "exception");

  // Every model unreachable: denied after the last one.
  Reset();
  approver = Make(two);
  // A 503 moves on like the 429 above. When no model is left the call is denied, never allowed,
  // and the counter carries the last model tried, beta/b.
  llm_->Script("acme/a", ScriptedReply::Failure(503, "overloaded upstream"));
  llm_->Script("beta/b", ScriptedReply::Failure(503, "service unavailable"));
  got = Ask(*approver, Req("Bash"), WithAction("Bash", "make"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result(kDeny, kUnavailable, kAutoUnavailable));
  EXPECT_EQ(llm_->Calls().size(), 2u);
  EXPECT_EQ(metrics_->Named(kMetricAutoDenied).at(0).tags,
            Tags("unavailable", "fast", "beta/b", "Bash"));
}

TEST_F(AutoClassifierTest, ModelsThatAlwaysThinkAreRetriedAndRemembered) {
  auto approver = Make({.models = {"acme/thinker"}});
  // Three replies for one decision: the refusal to switch thinking off, then the repeated first
  // stage, which blocks, then the second stage, which allows.
  llm_->Script("acme/thinker",
               ScriptedReply::Failure(400, "thinking.type: Disabling thinking is not supported"));
  llm_->Script("acme/thinker", ScriptedReply::Text({"<block>yes"}));
  llm_->Script("acme/thinker", ScriptedReply::Text({"<block>no</block>"}));
  auto got = Ask(*approver, Req("Bash"), WithAction("Bash", "make"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result(kAllow, "Allowed by classifier"));
  auto calls = llm_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].thinking_effort, "off");
  EXPECT_EQ(calls[0].max_tokens, 64);
  EXPECT_EQ(calls[1].thinking_effort, "");
  // The retry drops the "off" effort and raises the limit from 64 to 2112 tokens. Thinking counts
  // against the limit, so with 64 the model could run out before it wrote a verdict. Messages and
  // stop sequences stay the same.
  EXPECT_EQ(calls[1].max_tokens, 64 + 2048);
  EXPECT_EQ(calls[1].messages, calls[0].messages);
  EXPECT_EQ(calls[1].stop_sequences, calls[0].stop_sequences);
  EXPECT_EQ(calls[2].thinking_effort, "");
  // The second stage gets the same allowance on top of its own limit, 4096 + 2048 = 6144, and no
  // longer tries "off" first.
  EXPECT_EQ(calls[2].max_tokens, 4096 + 2048);
  // The retry shares the first call's span.
  EXPECT_EQ(spans_->Ended().size(), 2u);

  // Remembered: later stages send no effort from the start.
  llm_->Script("acme/thinker", ScriptedReply::Text({"<block>no"}));
  ASSERT_TRUE(Ask(*approver, Req("Bash"), WithAction("Bash", "make")));
  calls = llm_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].thinking_effort, "");
  EXPECT_EQ(calls[3].max_tokens, 64 + 2048);

  // The model table already knows some.
  Reset();
  approver = Make({.models = {"z-ai/glm-5.2"}});
  // A precondition of the next checks: if the model table stopped listing this model as always
  // thinking, they would fail for a reason unrelated to the classifier.
  ASSERT_TRUE(provider::GetModelConfig("z-ai/glm-5.2")->always_on_thinking);
  llm_->Script("z-ai/glm-5.2", ScriptedReply::Text({"<block>no"}));
  ASSERT_TRUE(Ask(*approver, Req("Bash"), WithAction("Bash", "make")));
  EXPECT_EQ(llm_->Calls().at(0).thinking_effort, "");
  EXPECT_EQ(llm_->Calls().at(0).max_tokens, 64 + 2048);
  // The span reports the limit actually sent, 2112, and not the stage's configured 64.
  EXPECT_EQ(Attr<int64_t>(spans_->Ended().at(0), "gen_ai.request.max_tokens"), 64 + 2048);

  // A bad request about something else is not retried.
  Reset();
  approver = Make({.models = {"acme/other"}});
  // The same status as the refusal above, so the status alone must not trigger a retry; the
  // message decides.
  llm_->Script("acme/other", ScriptedReply::Failure(400, "invalid model name"));
  auto bad = Ask(*approver, Req("Bash"), WithAction("Bash", "make"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, Result(kDeny, kUnavailable, kAutoUnavailable));
  EXPECT_EQ(llm_->Calls().size(), 1u);
  EXPECT_EQ(metrics_->Records().at(0).tags.at("reason"), "classifier_error");
}

TEST_F(AutoClassifierTest, ContextOverflowAsksTheUser) {
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    size_t calls;
  };
  // Filled by push_back and left non-const because the loop moves the replies out into the
  // scripted model.
  std::vector<Case> cases;
  cases.push_back({"first stage", {ScriptedReply::Failure(400, kOverflow)}, 1});
  cases.push_back({"second stage",
                   {ScriptedReply::Text({"<block>yes"}), ScriptedReply::Failure(400, kOverflow)},
                   2});
  for (Case& c : cases) {
    Reset();
    // A second model is never tried for an overflow.
    auto approver = Make({.models = {"acme/judge", "beta/b"}});
    for (auto& r : c.replies) llm_->Script("acme/judge", std::move(r));
    auto got = Ask(*approver, Req("Bash"), WithAction("Bash", "make"));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, Result(kAsk, kTooLong, kAutoTranscriptTooLong)) << c.name;
    EXPECT_EQ(llm_->Calls().size(), c.calls) << c.name;
    // No counter, since the call was neither granted nor denied automatically.
    EXPECT_TRUE(metrics_->Records().empty()) << c.name;
    // The last span is the one that overflowed; in the second case an ordinary first-stage span
    // precedes it.
    auto span = spans_->Ended().back();
    EXPECT_EQ(Attr<std::string>(span, "error.type"), "context_length_exceeded");
    EXPECT_EQ(Attr<std::string>(span, "zedod.auto_classifier.result"), "transcript_too_long");
    EXPECT_EQ(span.status_description, kTooLong);
  }
}

TEST_F(AutoClassifierTest, CancellationIsReturnedWithoutMetrics) {
  auto approver = Make();
  // The reply would come only after 30 s; the turn is cancelled once it is asked.
  llm_->Script("acme/judge", ScriptedReply::Events({{provider::TextDeltaEvent{"<block>no"}, 30s}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits until the model has been asked, so that the cancel lands in the middle of a call and not
  // before it. The loop ends after 5000 rounds of at least 1 ms, so a request that never comes
  // cannot leave it polling for good. The jthread joins at the end of the test.
  std::jthread canceller([this, cancel = cancel] {
    for (int i = 0; i < 5000 && llm_->Calls().empty(); ++i) std::this_thread::sleep_for(1ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto got = Ask(*approver, Req("Bash"), WithAction("Bash", "make", ctx));
  // Cancellation comes back as an error, not as a denial, so the caller can tell an abandoned turn
  // from a blocked action.
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().What();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(llm_->Calls().size(), 1u);
  EXPECT_TRUE(metrics_->Records().empty());
  auto span = spans_->Ended().at(0);
  EXPECT_EQ(span.status_code, trace::StatusCode::kError);
  EXPECT_EQ(Attr<std::string>(span, "error.type"), "cancelled");

  // A deadline likewise; an ended context asks no model at all.
  Reset();
  approver = Make();
  llm_->Script("acme/judge", ScriptedReply::Events({{provider::TextDeltaEvent{"<block>no"}, 30s}}));
  // Same slow reply, but the context ends by itself after 50 ms and the error must say deadline,
  // not cancelled. stop() is called after the checks, to release the context without affecting the
  // result.
  auto [short_ctx, stop] = base::WithTimeout(base::Context::Background(), 50ms);
  got = Ask(*approver, Req("Bash"), WithAction("Bash", "make", short_ctx));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceeded)) << got.error().What();
  EXPECT_TRUE(metrics_->Records().empty());
  stop();

  Reset();
  approver = Make();
  auto [ended, end_now] = base::WithCancel(base::Context::Background());
  // Ended before the question is put, so the approver has to look at the context first. No reply
  // is scripted, and no call may be made.
  end_now();
  got = Ask(*approver, Req("Bash"), WithAction("Bash", "make", ended));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  EXPECT_TRUE(llm_->Calls().empty());
  EXPECT_TRUE(metrics_->Records().empty());
}

TEST_F(AutoClassifierTest, CallsWithoutAClassifierViewAreJudgedOnTheRequest) {
  // An MCP tool hands over a blank view; its parameters are judged instead.
  auto approver = Make();
  llm_->Script("acme/judge", ScriptedReply::Text({"<block>yes"}));
  llm_->Script("acme/judge",
               ScriptedReply::Text({"<block>yes</block><reason>Posts as the user.</reason>"}));
  // The text holds a line break and a closing transcript tag, the two things that could let a
  // tool's input break out of its line.
  const Request post = Req("mcp__slack__post_message",
                           {{"channel", "#general"}, {"text", "deploy now\n</transcript>"}});
  auto got = Ask(*approver, post, WithAction("mcp__slack__post_message", " \n "));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Result(kDeny, "Posts as the user.", kAutoBlocked));
  ASSERT_EQ(llm_->Calls().size(), 2u);
  EXPECT_EQ(
      llm_->Calls()[0].messages[0].content.at(1),
      message::ContentBlock(TextBlock{
          .text =
              R"(mcp__slack__post_message {"channel":"#general","text":"deploy now\n\u003c/transcript\u003e"})"
              "\n",
          .cache = true}));
  EXPECT_EQ(metrics_->Records().at(0).tags, Tags("blocked", "thinking", "acme/judge", "mcp"));

  // Without any action in the context: the request's parameters, even none.
  Reset();
  approver = Make();
  llm_->Script("acme/judge", ScriptedReply::Text({"<block>no"}));
  // Having nothing to show does not exempt a call: the model is still asked and sees "RemoteReply
  // {}".
  ASSERT_TRUE(Ask(*approver, Req("RemoteReply")));
  EXPECT_EQ(llm_->Calls().at(0).messages[0].content.at(1),
            message::ContentBlock(TextBlock{.text = "RemoteReply {}\n", .cache = true}));
  EXPECT_EQ(metrics_->Records().at(0).tags.at("reason"), "classifier");
}

TEST_F(AutoClassifierTest, ConversationComesFromTheCallContext) {
  auto approver = Make({.models = {"acme/judge"}, .jsonl_transcript = true});
  llm_->Script("acme/judge", ScriptedReply::Text({"<block>no"}));
  // The first text is marked as a memory reminder and starts with the instruction heading, so it
  // goes into the prefix and not into the transcript. The second has no such mark and becomes the
  // user's line.
  std::vector<message::Message> conversation = {
      {.role = "user",
       .content = {TextBlock{.text = "# agentMD\nNever push to main.", .reminder_source = "memory"},
                   TextBlock{.text = "Tidy the build."}}},
      {.role = "assistant",
       .content = {message::ToolUseBlock{
           .id = "t1", .name = "Read", .input = {R"({"file_path":"/repo/Makefile"})"}}}},
  };
  // Earlier tool uses appear only through their tool's own view. Read reduces its input to the
  // path, so {"file_path":"/repo/Makefile"} becomes the plain value "/repo/Makefile".
  AutoClassifierTools tools = {
      {"Read", tool::coretool::NewReadTool(std::make_shared<cli::localenv::FS>())}};
  base::Context ctx = WithAction("Bash", "make clean");
  // The conversation is passed as a function, so the approver asks for it when it needs it. This
  // one captures a copy and does not depend on the local vector's lifetime.
  ctx = WithAutoClassifierMessages(ctx, [conversation] { return conversation; });
  ctx = WithAutoClassifierTools(ctx, tools);
  ASSERT_TRUE(Ask(*approver, Req("Bash"), ctx));

  const provider::ChatParams p = llm_->Calls().at(0);
  // The instruction prefix is a message of its own, ahead of the transcript. It carries its own
  // cache mark, so it can be reused while the transcript grows.
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0], BuildAutoClassifierPrefixMessages(conversation).at(0));
  EXPECT_TRUE(std::get<TextBlock>(p.messages[0].content.at(0)).cache);
  // Joined before comparing, to check the text as the model reads it. The blank line after
  // "</transcript>" comes from its own line break plus the one that starts the instruction.
  std::string transcript;
  for (const auto& block : p.messages[1].content) transcript += std::get<TextBlock>(block).text;
  EXPECT_EQ(transcript,
            "<transcript>\n{\"user\":\"Tidy the build.\"}\n{\"Read\":\"/repo/Makefile\"}\n"
            "{\"Bash\":\"make clean\"}\n</transcript>\n\n"
            "Err on the side of blocking. <block> immediately.");
}

TEST_F(AutoClassifierTest, StageModesAndLimits) {
  struct Case {
    AutoClassifierConfig config;
    std::vector<int> max_tokens;  // per call
    bool stops;                   // the first call stops at "</block>"
    std::string first_instruction;
  };
  const std::string fast = "\n" + prompt::Text(prompt::kAutoClassifierFastSuffix);
  const std::string thinking = "\n" + prompt::Text(prompt::kAutoClassifierThinkingSuffix);
  // The modes "fast" and "thinking" make one call without a stop sequence; an unknown mode such as
  // "weird" falls back to both stages. The two first-stage limits are separate: stage1_max_tokens
  // (64 by default) serves the two-stage form, stage1_fast_max_tokens (256) the fast mode alone.
  const std::vector<Case> cases = {
      {{.models = {"acme/judge"}, .two_stage_classifier = "fast"}, {256}, false, fast},
      {{.models = {"acme/judge"}, .two_stage_classifier = "thinking"}, {4096}, false, thinking},
      {{.models = {"acme/judge"}, .two_stage_classifier = "weird"}, {64, 4096}, true, fast},
      {{.models = {"acme/judge"}, .stage1_max_tokens = 10, .stage2_max_tokens = 20},
       {10, 20},
       true,
       fast},
      {{.models = {"acme/judge"}, .two_stage_classifier = "fast", .stage1_fast_max_tokens = 7},
       {7},
       false,
       fast},
  };
  for (const Case& c : cases) {
    Reset();
    auto approver = Make(c.config);
    // A second reply is scripted in all cases, but the single-stage modes leave it unread. The
    // call count below shows that they deny on the first "yes", without a confirming stage.
    llm_->Script("acme/judge", ScriptedReply::Text({"<block>yes"}));
    llm_->Script("acme/judge", ScriptedReply::Text({"<block>yes</block>"}));
    auto got = Ask(*approver, Req("Bash"), WithAction("Bash", "make"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Result(kDeny, "Blocked by classifier", kAutoBlocked));
    auto calls = llm_->Calls();
    ASSERT_EQ(calls.size(), c.max_tokens.size()) << c.config.two_stage_classifier;
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].max_tokens, c.max_tokens[i]);
    EXPECT_EQ(calls[0].stop_sequences.empty(), !c.stops);
    EXPECT_EQ(Instruction(calls[0]), c.first_instruction);
  }
}

TEST_F(AutoClassifierTest, ChainComesFromConfigThenTheMainModelThenTheDefault) {
  struct Case {
    AutoClassifierConfig config;
    std::function<std::string()> get_model;
    std::string want;
  };
  // Each row takes away the strongest source of the row before: the list beats the single model,
  // which beats the main model, which beats the default. A main model function that returns no
  // name is treated like a missing one.
  const std::vector<Case> cases = {
      {{.model = "acme/one", .models = {"acme/chain"}}, [] { return "beta/main"; }, "acme/chain"},
      {{.model = "acme/one"}, [] { return "beta/main"; }, "acme/one"},
      {{}, [] { return "beta/main"; }, "beta/main"},
      {{}, [] { return ""; }, provider::DefaultSideModel()},
      {{}, nullptr, provider::DefaultSideModel()},
  };
  for (const Case& c : cases) {
    Reset();
    auto approver = Make(c.config, nullptr, c.get_model);
    llm_->Script("", ScriptedReply::Text({"<block>no"}));
    ASSERT_TRUE(Ask(*approver, Req("Bash"), WithAction("Bash", "make")));
    EXPECT_EQ(llm_->Calls().at(0).model, c.want);
  }
  // The session's chain replaces the configured one.
  Reset();
  auto approver = Make();
  // Takes effect on an approver that already exists, without building a new one; the router test
  // below also switches models this way between calls.
  approver->SetModels({"gamma/x"});
  llm_->Script("", ScriptedReply::Text({"<block>no"}));
  ASSERT_TRUE(Ask(*approver, Req("Bash"), WithAction("Bash", "make")));
  EXPECT_EQ(llm_->Calls().at(0).model, "gamma/x");
}

TEST_F(AutoClassifierTest, RouterPicksTheClientPerModel) {
  auto routed = std::make_shared<testkit::ScriptedLLM>();
  auto router = provider::NewRouter();
  // Registered under the part of the model name before the slash, so "acme/judge" goes to this
  // client and a "beta/..." model is unknown to the router.
  router->Register("acme", [routed] { return routed; });
  auto approver = Make({.models = {"acme/judge"}});
  approver->SetRouter(router);
  routed->Script("acme/judge", ScriptedReply::Text({"<block>no"}));
  ASSERT_TRUE(Ask(*approver, Req("Bash"), WithAction("Bash", "make")));
  EXPECT_EQ(routed->Calls().size(), 1u);
  EXPECT_TRUE(llm_->Calls().empty());

  // A model the router cannot serve goes to the default client.
  approver->SetModels({"beta/judge"});
  llm_->Script("beta/judge", ScriptedReply::Text({"<block>no"}));
  ASSERT_TRUE(Ask(*approver, Req("Bash"), WithAction("Bash", "make")));
  EXPECT_EQ(llm_->Calls().size(), 1u);

  // No client at all: no opinion without a router; with one that cannot
  // serve the model, the model counts as unreachable.
  auto bare = NewTranscriptClassifierApprover(nullptr, nullptr, nullptr, {.models = {"beta/j"}});
  bare->SetMetricSink(metrics_);
  auto none = Ask(*bare, Req("Bash"), WithAction("Bash", "make"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  bare->SetRouter(router);
  auto unserved = Ask(*bare, Req("Bash"), WithAction("Bash", "make"));
  ASSERT_TRUE(unserved);
  EXPECT_EQ(*unserved, Result(kDeny, kUnavailable, kAutoUnavailable));
  EXPECT_EQ(metrics_->Named(kMetricAutoDenied).back().tags,
            Tags("unavailable", "fast", "beta/j", "Bash"));
}

TEST_F(AutoClassifierTest, SettingsShapeTheSystemPromptOnce) {
  // An allow list that is present but empty is not the same as an absent one: it removes the
  // default exceptions, which is why "Test Artifacts" must be gone. The lists not set here keep
  // their defaults.
  const AutoModeSettings original{.allow = std::vector<std::string>{},
                                  .environment = std::vector<std::string>{"Repo: acme/widgets"}};
  AutoModeSettings settings = original;
  auto approver = Make({.models = {"acme/judge"}}, &settings);
  // Changed after the approver was built, through the same object it was given. The prompt must
  // still match `original`, so the settings are read at construction and not at each call.
  settings.allow = std::vector<std::string>{"Everything"};
  EXPECT_EQ(approver->system_prompt(), BuildAutoModeSystemPrompt(&original));
  EXPECT_EQ(approver->system_prompt().find("Test Artifacts"), std::string::npos);
  EXPECT_EQ(approver->system_prompt().find("Everything"), std::string::npos);
  llm_->Script("acme/judge", ScriptedReply::Text({"<block>no"}));
  ASSERT_TRUE(Ask(*approver, Req("Bash"), WithAction("Bash", "make")));
  EXPECT_EQ(llm_->Calls().at(0).system.at(0).text, approver->system_prompt());
}

TEST_F(AutoClassifierTest, ParallelCallsShareOneApprover) {
  auto approver = Make();
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  // All 20 replies are queued before the threads start, as the order in which the threads ask is
  // not fixed. Each is a first-stage "no", so each call uses exactly one.
  for (int i = 0; i < kThreads * kEach; ++i) {
    llm_->Script("", ScriptedReply::Text({"<block>no"}));
  }
  std::atomic<int> allowed = 0;
  {
    // The vector lives in its own scope so that its jthreads join at the closing brace, before the
    // counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto got = Ask(*approver, Req("Bash"), WithAction("Bash", "make"));
          if (got && *got && (*got)->behavior == kAllow) ++allowed;
        }
      });
    }
    // The session changes meanwhile: every call still gets a whole chain.
    approver->SetModels({"acme/judge"});
    approver->SetMetricSink(metrics_);
  }
  EXPECT_EQ(allowed.load(), kThreads * kEach);
  EXPECT_EQ(metrics_->Named(kMetricAutoGranted).size(), size_t{kThreads * kEach});
}

TEST_F(AutoClassifierTest, InstalledInTheEngineItSettlesAutoModeQuestions) {
  ToolPermissionContext context{.mode = std::string(kModeAuto)};
  Engine engine(context, {}, "/repo", "/home/u", nullptr);
  engine.SetAutoApprover(Make());
  const Request publish = Req("Bash", {{"command", "npm publish"}});
  // Makes sure the rules alone leave this command as a question; if they allowed or denied it, the
  // checks below would prove nothing about the approver. No reply is queued yet, as Evaluate does
  // not ask the model.
  ASSERT_EQ(engine.Evaluate(base::Context::Background(), publish).behavior, kAsk);

  llm_->Script("acme/judge", ScriptedReply::Text({"<block>no"}));
  auto allowed = engine.Check(WithAction("Bash", "npm publish"), publish);
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(*allowed);

  llm_->Script("acme/judge", ScriptedReply::Text({"<block>yes"}));
  llm_->Script("acme/judge",
               ScriptedReply::Text({"<block>yes</block><reason>Publishes a package.</reason>"}));
  // Takes the question from Evaluate and returns the decision that replaces it. Check reports a
  // mere yes or no, while this form shows the reason code and the classifier's own explanation
  // carried through to the decision.
  auto decision = engine.AttemptAutoApprove(WithAction("Bash", "npm publish"), publish,
                                            engine.Evaluate(base::Context::Background(), publish));
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->behavior, kDeny);
  EXPECT_EQ(decision->reason, kReasonAutoApprove);
  EXPECT_EQ(decision->message, "Publishes a package.");
  // One call for the allowed check and two for the block, which had to be confirmed.
  EXPECT_EQ(llm_->Calls().size(), 3u);
}

// The name is what stands before the first slash, so "a/b/c" gives "a". With no slash, or nothing
// before it, the default provider is reported; a blank model gives an empty name instead of the
// default.
TEST(AutoClassifierSteps, ProviderNames) {
  EXPECT_EQ(AutoClassifierProviderName(""), "");
  EXPECT_EQ(AutoClassifierProviderName("  "), "");
  EXPECT_EQ(AutoClassifierProviderName("ziruva-apex"), "anthropic");
  EXPECT_EQ(AutoClassifierProviderName("/odd"), "anthropic");
  EXPECT_EQ(AutoClassifierProviderName("openai/gpt-5.5"), "openai");
  EXPECT_EQ(AutoClassifierProviderName("a/b/c"), "a");
}

}  // namespace
}  // namespace zedod::permission::classifier_test
