// The agent's compaction glue with the real summarising compactor: applying
// results, the forced memory extraction, the model-switch summary and the
// context clear a tool asks for.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/agent.h"
#include "agent/agent_test_support.h"
#include "compactor/compactor.h"

namespace zedod::agent {
namespace {

class CmpSummarizer final : public Summarizer {
 public:
  std::atomic<int> calls{0};
  base::Result<Summary> Summarize(const base::Context&, const SummaryRequest&) override {
    ++calls;
    return Summary{"what happened so far", 5};
  }
};

class CmpExtractor final : public MemoryExtractor {
 public:
  // Guards `runs`: the agent calls Run from extraction threads while the test thread reads the
  // list.
  std::mutex mu;
  std::vector<std::pair<std::size_t, bool>> runs;  // messages seen, forced
  std::atomic<int> resets{0};
  base::Status Run(const base::Context&, const message::MessageList& messages,
                   bool forced) override {
    std::lock_guard lock(mu);
    runs.emplace_back(messages.size(), forced);
    return base::Ok();
  }
  base::Status Drain(const base::Context&) override { return base::Ok(); }
  void ResetCursor() override { ++resets; }
  ExtractorSnapshot Snapshot() const override { return {}; }
  void RestoreFromSnapshot(const ExtractorSnapshot&) override {}
  int Forced() {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), [](auto& r) { return r.second; }));
  }
};

class CmpHooks final : public HookRunner {
 public:
  std::mutex mu;
  std::vector<HookInput> seen;
  HookOutcome Run(const base::Context&, const HookInput& in) override {
    std::lock_guard lock(mu);
    seen.push_back(in);
    // The text is returned for a session start caused by compaction and for no other event, so
    // finding it in the messages proves that path ran.
    if (in.event_name == kHookSessionStart && in.source == "compact") {
      return HookOutcome{.additional_context = "context after compaction"};
    }
    return {};
  }
  int Count(std::string_view name) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                          [&](auto& h) { return h.event_name == name; }));
  }
};

// Effective window 20000, summary limit 18000, engineering from 15000.
std::shared_ptr<compactor::SummarizingCompactor> CmpCompactor(std::shared_ptr<Summarizer> s) {
  // Both limits are the effective window less a buffer: 20000 - 2000 = 18000 for the summary and
  // 20000 - 5000 = 15000 for engineering.
  return std::make_shared<compactor::SummarizingCompactor>(
      std::move(s), nullptr,
      compactor::SummarizingConfig{.context_window = 40000,
                                   .semantic_buffer_tokens = 2000,
                                   .engineering_buffer_tokens = 5000,
                                   .system_and_tools_overhead = -1});
}

struct CmpFixture {
  Harness h;
  std::shared_ptr<CmpSummarizer> summarizer = std::make_shared<CmpSummarizer>();
  std::shared_ptr<CmpExtractor> extractor = std::make_shared<CmpExtractor>();
  std::shared_ptr<CmpHooks> hooks = std::make_shared<CmpHooks>();
  std::unique_ptr<Agent> agent;
  explicit CmpFixture(bool with_compactor = true) {
    Config c = h.MakeConfig();
    if (with_compactor) c.compactor = CmpCompactor(summarizer);
    c.memory_extractor = extractor;
    c.hooks = hooks;
    agent = New(std::move(c));
  }
  // Scripts one reply for each prompt, so no reply is left over for the next turn. A failed ASSERT
  // leaves this helper but not the test that called it.
  void Turns(int n) {
    for (int i = 0; i < n; ++i) {
      h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
      ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("turn " + std::to_string(i))));
    }
  }
};

TEST(AgentCompaction, CompactNowWithoutACompactorDoesNothing) {
  CmpFixture f(/*with_compactor=*/false);
  auto r = f.agent->CompactNow(base::Context::Background(), 1000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The missing compactor is noticed before the hook would run, so hooks hear nothing of a
  // compaction that cannot happen.
  EXPECT_EQ(f.hooks->Count(kHookPreCompact), 0);
  EXPECT_EQ(f.agent->SemanticTrigger(), 0);
}

TEST(AgentCompaction, CompactNowSummarisesForTheNewModel) {
  CmpFixture f;
  // Three turns bring the turn counter past 2; below that PreCompactionCopy gives an empty list
  // and no forced extraction would start.
  f.Turns(3);
  // The last reply reported a conversation at the summary limit.
  f.h.llm->Script(std::string(kModel), ScriptedReply::Text({"big"}, {.input_tokens = 18000}));
  ASSERT_TRUE(f.agent->Run(base::Context::Background(), Prompt("turn 3")));
  const auto before = f.agent->Messages().size();
  // Set to a value other than zero so that the check for 0 below shows the summary cleared it.
  f.agent->SetPendingSummaryWindow(30000);
  auto r = f.agent->CompactNow(base::Context::Background(), 30000);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(*r);
  EXPECT_EQ(f.summarizer->calls.load(), 1);
  EXPECT_EQ(f.agent->PendingSummaryWindow(), 0);
  auto msgs = f.agent->Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().meta->kind, "summary");
  // Extraction runs on its own thread, so it has to be drained before its runs are counted.
  ASSERT_TRUE(f.agent->DrainMemoryExtractor(base::Context::Background()));
  EXPECT_EQ(f.extractor->Forced(), 1);  // over the list the summary replaced
  {
    std::lock_guard lock(f.extractor->mu);
    // Ordinary runs may be recorded too, so the flag and the size must match in the same entry. A
    // size equal to `before` shows that the extractor got the list as it was before the summary.
    EXPECT_TRUE(std::any_of(f.extractor->runs.begin(), f.extractor->runs.end(),
                            [&](auto& run) { return run.second && run.first == before; }));
  }
  EXPECT_GE(f.extractor->resets.load(), 1);
  EXPECT_EQ(f.hooks->Count(kHookPostCompact), 1);
  // The session-start context waits for the next prompt.
  f.h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  ASSERT_TRUE(f.agent->Run(base::Context::Background(), Prompt("next")));
  bool found = false;
  for (const auto& m : f.agent->Messages()) {
    for (const auto& b : m.content) {
      if (const auto* t = std::get_if<TextBlock>(&b)) {
        found = found || t->text.find("context after compaction") != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(found);
}

// Unlike CompactNow, nothing here asks for a compaction: the reported 20500 tokens exceed the
// effective window of 20000. The tool call keeps the turn going, so a second model call follows
// within it.
TEST(AgentCompaction, EmergencySummaryInsideATurnFitsAndStartsExtraction) {
  CmpFixture f;
  f.Turns(3);
  // The first reply of the fourth turn reports a conversation above the
  // whole window; the next call must compact before it is made, and the
  // window check after it must see the summary, not the old report.
  f.h.llm->Script(std::string(kModel),
                  ScriptedReply::ToolCall("t1", "NoSuchTool", "{}", {.input_tokens = 20500}));
  f.h.llm->Script(std::string(kModel), ScriptedReply::Text({"done"}));
  auto st = f.agent->Run(base::Context::Background(), Prompt("turn 4"));
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(f.summarizer->calls.load(), 1);
  ASSERT_TRUE(f.agent->DrainMemoryExtractor(base::Context::Background()));
  EXPECT_GE(f.extractor->Forced(), 1);
  EXPECT_GE(f.extractor->resets.load(), 1);
  bool summary = false;
  // Messages without meta are expected in the list, so the pointer is tested before the kind is
  // read.
  for (const auto& m : f.agent->Messages()) summary = summary || (m.meta && m.meta->kind == "summary");
  EXPECT_TRUE(summary);
}

class CmpClearTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override { return {.name = "Restart"}; }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    tool::ToolResult r;
    r.content.emplace_back(message::ToolResultBlock{"", "restarting", false});
    // The first key asks the agent for the clear, the second carries the text that becomes the
    // first user message of the new session.
    r.metadata[std::string(tool::kMetaClearContext)] = true;
    r.metadata[std::string(tool::kMetaNewUserMessage)] = "start over with the plan";
    return r;
  }
};

TEST(AgentCompaction, AToolsClearStartsANewSession) {
  Harness h;
  auto extractor = std::make_shared<CmpExtractor>();
  std::string told;
  Config c = h.MakeConfig();
  c.memory_extractor = extractor;
  c.on_session_id_changed = [&](const std::string& id) { told = id; };
  auto agent = New(std::move(c));
  agent->RegisterTool(std::make_shared<CmpClearTool>());
  const std::string old_id = agent->SessionID();
  // One Run uses both replies: the first calls the tool in the old session, the second answers the
  // message that opens the new one.
  h.llm->Script(std::string(kModel), ScriptedReply::ToolCall("t1", "Restart", "{}"));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"fresh"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  const std::string new_id = agent->SessionID();
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(told, new_id);
  // With no compactor configured, the single reset comes from the clear itself.
  EXPECT_EQ(extractor->resets.load(), 1);
  auto log = h.store->Of(new_id);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].role, "user");
  EXPECT_TRUE(log[0].parent_uuid.empty());
  EXPECT_EQ(log[0].content, (std::vector<ContentBlock>{TextBlock{"start over with the plan"}}));
  // The old session ends with the results of the batch that asked for it.
  auto old_log = h.store->Of(old_id);
  ASSERT_FALSE(old_log.empty());
  EXPECT_TRUE(std::holds_alternative<message::ToolResultBlock>(old_log.back().content.at(0)));
  // The agent's list must start with the same message as the new log, with nothing of the old
  // session before it.
  EXPECT_EQ(agent->Messages().front().content, log[0].content);
}

}  // namespace
}  // namespace zedod::agent
