// The rendezvous between agent threads and the UI, with real threads and
// bounded waits: the permission checker's queue (order, each caller's own
// answer, cancellation from any position, stale answers, an answer racing a
// cancellation) and the question and plan handlers' queues.
#include "cli/tui/requests/permission_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/tui/requests/request_handlers.h"

namespace zedod::cli::tui::core {
namespace {

using namespace std::chrono_literals;
namespace termui = platform::termui;

// Records what the checker posts; waits are bounded.
class PostRecorder final : public Messenger {
 public:
  void Send(termui::Msg msg) override {
    std::lock_guard lock(mu_);
    msgs_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // The n-th message (from 0), once it has come.
  std::optional<termui::Msg> WaitFor(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return msgs_.size() > n; })) return std::nullopt;
    return msgs_[n];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return msgs_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<termui::Msg> msgs_;
};

// One Check on a thread of its own, with a context the test may cancel.
struct Caller {
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::optional<base::Result<bool>> result;
  std::atomic<bool> done{false};
  std::jthread thread;

  void Start(TUIChecker& checker, std::string id) {
    thread = std::jthread([this, &checker, id = std::move(id)] {
      permission::Request req;
      req.id = id;
      req.tool_name = "Bash";
      req.params["command"] = "echo " + id;
      result = checker.Check(ctx.first, req);
      done = true;
    });
  }
  bool Join() {
    thread.join();
    return done;
  }
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct CheckerFixture {
  std::shared_ptr<PostRecorder> posts = std::make_shared<PostRecorder>();
  TUIChecker checker;
  CheckerFixture() { checker.SetProgram(posts); }

  // Starts callers one after another, each queued before the next starts.
  void StartInOrder(std::vector<std::unique_ptr<Caller>>& callers, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      callers.push_back(std::make_unique<Caller>());
      callers.back()->Start(checker, "call-" + std::to_string(i));
      ASSERT_TRUE(WaitUntil([&] { return checker.Pending() == i + 1; }));
    }
  }
};

const PermissionRequestMsg* AsRequest(const std::optional<termui::Msg>& m) {
  return m ? m->As<PermissionRequestMsg>() : nullptr;
}

TEST(TUICheckerTest, ConcurrentCallsAreShownOneAtATimeAndEachGetsItsOwnAnswer) {
  for (size_t n : {2u, 10u}) {
    SCOPED_TRACE(n);
    CheckerFixture f;
    std::vector<std::unique_ptr<Caller>> callers;
    f.StartInOrder(callers, n);
    // Only the head was posted.
    const auto* shown = AsRequest(f.posts->WaitFor(0));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->req.id, "call-0");
    EXPECT_EQ(f.posts->Count(), 1u);
    PermissionRequestMsg head = *shown;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(head.req.id, "call-" + std::to_string(i));
      auto next = f.checker.Respond(i % 2 == 0, head.seq);  // even allowed, odd denied
      ASSERT_TRUE(WaitUntil([&] { return callers[i]->done.load(); }));
      ASSERT_TRUE(callers[i]->result->has_value());
      EXPECT_EQ(**callers[i]->result, i % 2 == 0) << i;
      ASSERT_EQ(next.has_value(), i + 1 < n);
      if (next) head = *next;
    }
    for (auto& c : callers) EXPECT_TRUE(c->Join());
    EXPECT_EQ(f.posts->Count(), 1u);  // the UI shows the next ones from Respond
    EXPECT_EQ(f.checker.Pending(), 0u);
  }
}

TEST(TUICheckerTest, CancellingTheHeadPostsTheNextAtOnce) {
  CheckerFixture f;
  std::vector<std::unique_ptr<Caller>> callers;
  f.StartInOrder(callers, 3);
  callers[0]->ctx.second();
  ASSERT_TRUE(callers[0]->Join());
  ASSERT_FALSE(callers[0]->result->has_value());
  EXPECT_TRUE(base::Is(callers[0]->result->error(), base::kCanceled));
  const auto* next = AsRequest(f.posts->WaitFor(1));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->req.id, "call-1");
  // The withdrawn head's answer arrives late: nothing is delivered, the
  // current head comes back to be shown again.
  auto stale = f.checker.Respond(true, next->seq - 1);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->seq, next->seq);
  EXPECT_FALSE(callers[1]->done);
  EXPECT_EQ(f.checker.Pending(), 2u);
  EXPECT_TRUE(f.checker.Respond(true, next->seq).has_value());
  ASSERT_TRUE(callers[1]->Join());
  EXPECT_TRUE(**callers[1]->result);
  callers[2]->ctx.second();
  ASSERT_TRUE(callers[2]->Join());
  // The last one was the head when it went: the prompt is closed.
  const auto m = f.posts->WaitFor(2);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->Is<PermissionCancelMsg>());
  EXPECT_EQ(m->As<PermissionCancelMsg>()->seq, next->seq + 1);
}

TEST(TUICheckerTest, CancellingAWaitingEntryPostsNothing) {
  CheckerFixture f;
  std::vector<std::unique_ptr<Caller>> callers;
  f.StartInOrder(callers, 3);
  callers[1]->ctx.second();
  ASSERT_TRUE(callers[1]->Join());
  EXPECT_FALSE(callers[1]->result->has_value());
  EXPECT_EQ(f.checker.Pending(), 2u);
  EXPECT_EQ(f.posts->Count(), 1u);
  const auto* head = AsRequest(f.posts->WaitFor(0));
  auto next = f.checker.Respond(false, head->seq);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->req.id, "call-2");  // the cancelled one is skipped
  EXPECT_FALSE(f.checker.Respond(true, next->seq).has_value());
  for (size_t i : {0u, 2u}) ASSERT_TRUE(callers[i]->Join());
  EXPECT_FALSE(**callers[0]->result);
  EXPECT_TRUE(**callers[2]->result);
}

TEST(TUICheckerTest, TheOnlyRequestCancelledClosesThePrompt) {
  CheckerFixture f;
  std::vector<std::unique_ptr<Caller>> callers;
  f.StartInOrder(callers, 1);
  const auto* head = AsRequest(f.posts->WaitFor(0));
  ASSERT_NE(head, nullptr);
  callers[0]->ctx.second();
  ASSERT_TRUE(callers[0]->Join());
  const auto m = f.posts->WaitFor(1);
  ASSERT_TRUE(m.has_value() && m->Is<PermissionCancelMsg>());
  EXPECT_EQ(m->As<PermissionCancelMsg>()->seq, head->seq);
  EXPECT_FALSE(f.checker.Respond(true, head->seq).has_value());  // empty: nothing
}

TEST(TUICheckerTest, AnAnswerRacingACancellationWakesTheCallerOnce) {
  // Many rounds: the answer and the cancellation come from two threads at
  // once. The caller always returns (no lost wake-up), with either the
  // answer or the cancellation, and the queue ends empty.
  CheckerFixture f;
  int answered = 0;
  for (int round = 0; round < 50; ++round) {
    Caller c;
    c.Start(f.checker, "race");
    ASSERT_TRUE(WaitUntil([&] { return f.checker.Pending() == 1; }));
    const auto head = f.checker.Respond(true, 0);  // stale: gives the head back
    ASSERT_TRUE(head.has_value());
    std::jthread answer([&] { (void)f.checker.Respond(true, head->seq); });
    std::jthread cancel([&] { c.ctx.second(); });
    answer.join();
    cancel.join();
    ASSERT_TRUE(c.Join());
    ASSERT_TRUE(c.result.has_value());
    if (c.result->has_value()) {
      EXPECT_TRUE(**c.result);
      ++answered;
    } else {
      EXPECT_TRUE(base::Is(c.result->error(), base::kCanceled));
    }
    ASSERT_EQ(f.checker.Pending(), 0u);
  }
  SUCCEED() << answered << " of 50 answered before the cancellation";
}

TEST(TUICheckerTest, BypassAllowsWithoutAsking) {
  CheckerFixture f;
  f.checker.SetBypass(true);
  auto r = f.checker.Check(base::Context::Background(), permission::Request{});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(f.posts->Count(), 0u);
  EXPECT_EQ(f.checker.Pending(), 0u);
}

TEST(TUICheckerTest, WithoutAProgramRequestsWaitUnseen) {
  TUIChecker checker;
  Caller c;
  c.Start(checker, "quiet");
  ASSERT_TRUE(WaitUntil([&] { return checker.Pending() == 1; }));
  c.ctx.second();
  ASSERT_TRUE(c.Join());
  EXPECT_FALSE(c.result->has_value());
}

// ---- The question and plan handlers ----

TEST(RequestHandlersTest, QuestionsFromTwoCallersAreAnsweredInTurn) {
  auto posts = std::make_shared<PostRecorder>();
  TUIQuestionHandler handler;
  handler.SetSender(posts);
  auto ask = [&](std::string text,
                 std::optional<base::Result<tool::coretool::AskUserResponse>>& out,
                 const base::Context& ctx) {
    return std::jthread([&handler, &out, ctx, text = std::move(text)] {
      tool::coretool::AskUserQuestion q;
      q.question = text;
      out = handler.Ask(ctx, {q});
    });
  };
  auto [ctx1, cancel1] = base::WithCancel(base::Context::Background());
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  auto [ctx3, cancel3] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<tool::coretool::AskUserResponse>> r1, r2, r3;
  std::jthread t1 = ask("first?", r1, ctx1);
  ASSERT_TRUE(WaitUntil([&] { return handler.Pending() == 1; }));
  std::jthread t2 = ask("second?", r2, ctx2);
  ASSERT_TRUE(WaitUntil([&] { return handler.Pending() == 2; }));
  std::jthread t3 = ask("third?", r3, ctx3);
  ASSERT_TRUE(WaitUntil([&] { return handler.Pending() == 3; }));

  // The newest leaves: only its own entry goes, the others still wait.
  cancel3();
  t3.join();
  ASSERT_FALSE(r3->has_value());
  EXPECT_EQ(handler.Pending(), 2u);

  const auto first = posts->WaitFor(0);
  ASSERT_TRUE(first.has_value() && first->Is<AskUserMsg>());
  const AskUserMsg& m1 = *first->As<AskUserMsg>();
  ASSERT_EQ(m1.questions.at(0).question, "first?");
  tool::coretool::AskUserResponse a1;
  a1.answers["first?"] = "yes";
  a1.notes["first?"] = "n";
  auto next = handler.Respond(m1.seq, a1);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->questions.at(0).question, "second?");
  t1.join();
  ASSERT_TRUE(r1->has_value());
  EXPECT_EQ((*r1)->answers, a1.answers);
  EXPECT_EQ((*r1)->notes, a1.notes);

  // An answer for the first, repeated, does not reach the second.
  EXPECT_TRUE(handler.Respond(m1.seq, a1).has_value());
  EXPECT_EQ(handler.Pending(), 1u);
  tool::coretool::AskUserResponse skip;
  skip.skipped = true;
  EXPECT_FALSE(handler.Respond(next->seq, skip).has_value());
  t2.join();
  ASSERT_TRUE(r2->has_value());
  EXPECT_TRUE((*r2)->skipped);
  EXPECT_EQ(posts->Count(), 1u);
}

TEST(RequestHandlersTest, PlanRequestsPostTheirFileAndEndWithTheirContext) {
  auto posts = std::make_shared<PostRecorder>();
  TUIPlanHandler handler;
  handler.SetSender(posts);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<tool::coretool::PlanApprovalResult>> r;
  std::jthread t([&, ctx = ctx] { r = handler.RequestApproval(ctx, ""); });
  const auto shown = posts->WaitFor(0);
  ASSERT_TRUE(shown.has_value() && shown->Is<PlanApprovalMsg>());
  EXPECT_EQ(shown->As<PlanApprovalMsg>()->plan_file, "");  // posted even without a file
  cancel();
  t.join();
  ASSERT_FALSE(r->has_value());
  const auto closed = posts->WaitFor(1);
  ASSERT_TRUE(closed.has_value() && closed->Is<PlanCancelMsg>());
  // The panel's late answer is dropped without waiting.
  EXPECT_FALSE(handler.RespondApproval(shown->As<PlanApprovalMsg>()->seq, {}).has_value());

  std::jthread t2([&] { r = handler.RequestApproval(base::Context::Background(), "/p/plan.md"); });
  const auto again = posts->WaitFor(2);
  ASSERT_TRUE(again.has_value() && again->Is<PlanApprovalMsg>());
  tool::coretool::PlanApprovalResult want;
  want.choice = tool::coretool::kPlanKeepEditing;
  want.user_notes = "shorter";
  want.user_images.push_back(message::ImageBlock{"image/png", "aGk="});
  (void)handler.RespondApproval(again->As<PlanApprovalMsg>()->seq, want);
  t2.join();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->choice, want.choice);
  EXPECT_EQ((*r)->user_notes, want.user_notes);
  EXPECT_EQ((*r)->user_images.size(), 1u);
}

}  // namespace
}  // namespace zedod::cli::tui::core
