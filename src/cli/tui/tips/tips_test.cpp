// The tips manager's cooldowns with a fixed clock and random source, its
// lock while a provider works, and the stale-team-task provider against a
// loopback team-task backend.
#include "cli/tui/tips/tips.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/time.h"
#include "cli/presence/client.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::tui::tips {
namespace {

using namespace std::chrono_literals;
using fakegateway::Response;

// A provider that counts its calls and offers one tip with a choice.
class CountingProvider final : public Provider {
 public:
  explicit CountingProvider(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  std::optional<Tip> Pick(const base::Context&) override {
    // Counted before `offer` is looked at, so a test can tell a provider that was asked and had
    // nothing from one that was skipped.
    ++calls;
    if (!offer) return std::nullopt;
    // The provider id stays empty on purpose here: the manager has to fill it in from ID() before
    // it returns the tip.
    Tip t{.id = id_ + ":1", .provider_id = "", .question = "q?", .choices = {}};
    if (with_choice) t.choices.push_back({"ok", [] {}});
    return t;
  }
  int calls = 0;
  bool offer = true;
  bool with_choice = true;

 private:
  std::string id_;
};

// A clock that moves only when a test assigns `now`. The function from fn() holds a pointer to
// this object, so the object must stay in place while a manager still calls it.
struct FixedClock {
  base::TimePoint now = base::TimePoint{} + std::chrono::hours(500000);
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(TipsManagerTest, GlobalAndPerProviderCooldownEdges) {
  auto a = std::make_shared<CountingProvider>("a");
  auto b = std::make_shared<CountingProvider>("b");
  Manager m({a, b});
  FixedClock clock;
  m.SetNow(clock.fn());
  // Index 0 takes the first kept tip, which is the one from "a" as long as "a" is outside its
  // cooldown.
  m.SetRNG([](size_t) { return 0; });

  // This pick asks both providers once, so the counts in the table below start from 1 and 1.
  auto first = m.TryPick(base::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->provider_id, "a");  // filled in from the provider
  m.MarkShown(first);

  // The call counts are running totals over the rows. At 299 s both stay at 1; at 300 s and 540 s
  // only "b" is asked and reaches 3; at 600 s both are asked, giving 2 and 4.
  struct Case {
    std::chrono::seconds after;
    int a_calls;  // calls of "a" once asked at that time
    int b_calls;
    bool tip;
  };
  // 4:59 → nothing asked; 5:00 → only "b" (a is inside its 10 min);
  // 9:00 → same; 10:00 → both again.
  const std::vector<Case> cases = {
      {299s, 1, 1, false}, {300s, 1, 2, true}, {540s, 1, 3, true}, {600s, 2, 4, true}};
  // Taken once, before the clock moves. The loop never calls MarkShown, so each offset is measured
  // from the same showing.
  const base::TimePoint shown = clock.now;
  for (const Case& c : cases) {
    clock.now = shown + c.after;
    auto tip = m.TryPick(base::Context::Background());
    EXPECT_EQ(tip.has_value(), c.tip) << c.after.count();
    EXPECT_EQ(a->calls, c.a_calls) << c.after.count();
    EXPECT_EQ(b->calls, c.b_calls) << c.after.count();
  }
  // A picked tip that was never shown sets no cooldown.
  EXPECT_TRUE(m.TryPick(base::Context::Background()));
  m.MarkShown(std::nullopt);
  EXPECT_TRUE(m.TryPick(base::Context::Background()));
}

TEST(TipsManagerTest, TipsWithoutChoicesAreNeverReturnedAndRngPicksAmongKept) {
  auto a = std::make_shared<CountingProvider>("a");
  auto b = std::make_shared<CountingProvider>("b");
  auto c = std::make_shared<CountingProvider>("c");
  b->with_choice = false;
  Manager m({a, b, c});
  size_t asked_n = 0;
  // Returns the last index and records how many tips it chose among. With "b" dropped for its
  // missing choices, n is 2 and index 1 is the tip from "c".
  m.SetRNG([&](size_t n) {
    asked_n = n;
    return n - 1;
  });
  auto tip = m.TryPick(base::Context::Background());
  ASSERT_TRUE(tip);
  EXPECT_EQ(asked_n, 2u);
  EXPECT_EQ(tip->provider_id, "c");
  // Now "a" and "c" offer nothing and "b" still has no choices, so no tip is left. No cooldown
  // interferes, since nothing was marked as shown.
  a->offer = false;
  c->offer = false;
  EXPECT_FALSE(m.TryPick(base::Context::Background()));
  // An ended context asks nobody.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const int calls = a->calls;
  EXPECT_FALSE(m.TryPick(ended));
  EXPECT_EQ(a->calls, calls);
}

// A provider that blocks until released, so MarkShown can be timed against it.
class BlockingProvider final : public Provider {
 public:
  std::string ID() const override { return "slow"; }
  std::optional<Tip> Pick(const base::Context&) override {
    // A promise can be fulfilled only once, so a second Pick on the same object would throw. The
    // test below asks again only under the global cooldown, which stops the manager before it
    // reaches the provider.
    started.set_value();
    std::unique_lock lock(mu);
    // The predicate also covers a Release that comes before the wait begins: `released` is already
    // true and the wait returns at once.
    cv.wait(lock, [this] { return released; });
    return Tip{.id = "slow:1", .provider_id = "slow", .question = "q", .choices = {{"ok", [] {}}}};
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::promise<void> started;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

TEST(TipsManagerTest, MarkShownDoesNotWaitForAWorkingProvider) {
  auto slow = std::make_shared<BlockingProvider>();
  Manager m({slow});
  auto started = slow->started.get_future();
  std::thread picker([&] { (void)m.TryPick(base::Context::Background()); });
  // Makes sure the picker thread is inside Pick. Without this, MarkShown could run before TryPick,
  // and the test would show nothing about the lock.
  started.wait();
  // The provider is still blocked: were the lock held, this would not return.
  m.MarkShown(Tip{.id = "x", .provider_id = "other", .question = "", .choices = {}});
  slow->Release();
  picker.join();
  // The global cooldown from that MarkShown now holds.
  EXPECT_FALSE(m.TryPick(base::Context::Background()));
}

// ---- the stale-team-task provider against a loopback backend ----

constexpr std::string_view kNow = "2026-12-15T12:00:00Z";

// One task as the backend lists it, with the status fixed to in progress. Building it with the
// JSON writer lets descriptions hold quotes and control characters without breaking the document.
std::string TaskJSON(std::string_view id, std::string_view heartbeat, std::string_view desc) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("description");
  w.String(desc);
  w.Key("status");
  w.String("in_progress");
  w.Key("last_heartbeat");
  w.String(heartbeat);
  w.EndObject();
  return *std::move(w).Finish();
}

// Wraps ready-made task objects in the backend's reply envelope, in the given order; the case with
// index 0 relies on that order. No tasks give an empty array.
std::string Listing(const std::vector<std::string>& tasks) {
  std::string data = "[";
  for (size_t i = 0; i < tasks.size(); ++i) data += (i ? "," : "") + tasks[i];
  return R"({"code":0,"message":"ok","data":)" + data + "]}";
}

// Records the ids it is asked to clear but leaves `current` as it is, so a test sets that field
// itself before each pick.
class FakeSession final : public presence::SessionTaskRef {
 public:
  void ClearCurrentTask(std::string_view id) override { cleared.emplace_back(id); }
  std::string CurrentTaskID() const override { return current; }
  std::string current;
  std::vector<std::string> cleared;
};

// Sets the variable for one scope. Null sets nothing, and the destructor removes the variable in
// either case, so a forced case does not leak into the next one.
class ForceStaleEnv {
 public:
  explicit ForceStaleEnv(const char* v) {
    if (v) setenv("ZEDOD_TIPS_FORCE_STALE", v, 1);
  }
  ~ForceStaleEnv() { unsetenv("ZEDOD_TIPS_FORCE_STALE"); }
};

class TeamTaskProviderTest : public ::testing::Test {
 protected:
  // The client takes its address from `backend_`, which therefore has to be declared before it.
  // The 7 is the workspace id that the request bodies below carry.
  TeamTaskProviderTest()
      : client_(
            backend_.BaseUrl(), [] { return base::Result<std::string>("tok"); }, 7) {}

  // Builds a provider whose listing and updates go through the client to the loopback backend, so
  // requests can be inspected there. The random source returns `pick` whatever the number of
  // candidates.
  TeamTaskProvider Make(size_t pick = 0) {
    TeamTaskProvider::Options o;
    o.list = [this](const base::Context& ctx, const presence::GetTasksFilter& f) {
      return client_.GetTasks(ctx, f);
    };
    o.update = [this](const base::Context& ctx, std::string_view id,
                      presence::UpdateTaskRequest r) {
      return client_.UpdateTask(ctx, id, std::move(r));
    };
    o.session = &session_;
    o.repo_url = "git@example.com:team/app.git";
    o.user_email = "ada@example.com";
    o.now = [] { return *base::ParseRFC3339(kNow); };
    o.rng = [pick](size_t) { return pick; };
    return TeamTaskProvider(std::move(o));
  }

  fakegateway::FakeGateway backend_;
  presence::Client client_;
  FakeSession session_;
};

// With now at 12:00:00 on 15 December and the default of seven days, the stale line is 12:00:00 on
// 8 December. A heartbeat exactly on it is not older and yields no tip; 11:59:59 does.
TEST_F(TeamTaskProviderTest, StaleLineCurrentTaskAndForcedStale) {
  const std::string exactly_7d = "2026-12-08T12:00:00Z";
  const std::string older = "2026-12-08T11:59:59Z";
  struct Case {
    const char* name;
    std::vector<std::string> tasks;
    const char* force;
    std::string current;
    std::string want_id;  // empty: no tip
  };
  const std::vector<Case> cases = {
      {"exactly 7 days is fresh", {TaskJSON("t1", exactly_7d, "a")}, nullptr, "", ""},
      {"one second older is stale", {TaskJSON("t1", older, "a")}, nullptr, "", "teamtask:t1"},
      {"the session's own task never", {TaskJSON("t1", older, "a")}, "1", "t1", ""},
      {"unparsable heartbeat excluded", {TaskJSON("t1", "yesterday", "a")}, nullptr, "", ""},
      {"forced: unparsable offered", {TaskJSON("t1", "yesterday", "a")}, "1", "", "teamtask:t1"},
      {"\"true\" does not force", {TaskJSON("t1", exactly_7d, "a")}, "true", "", ""},
      {"rng 0: first in backend order",
       {TaskJSON("t2", older, "b"), TaskJSON("t1", older, "a")},
       nullptr,
       "",
       "teamtask:t2"},
  };
  for (const Case& c : cases) {
    // Has to be in place before Pick, which reads the variable at each call, and lasts for this
    // iteration only.
    ForceStaleEnv env(c.force);
    session_.current = c.current;
    backend_.Enqueue(Response::Json(Listing(c.tasks)));
    auto tip = Make().Pick(base::Context::Background());
    EXPECT_EQ(tip ? tip->id : "", c.want_id) << c.name;
    if (tip) {
      EXPECT_EQ(tip->provider_id, "teamtask");
      ASSERT_EQ(tip->choices.size(), 2u);
      EXPECT_EQ(tip->choices[0].label, "yes");
      EXPECT_EQ(tip->choices[1].label, "completed");
    }
  }
  const auto reqs = backend_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().target.find("status=in_progress"), std::string::npos);
  EXPECT_NE(reqs.back().target.find("user_email=ada%40example.com"), std::string::npos);
}

TEST_F(TeamTaskProviderTest, QuestionShowsTheDescriptionSafelyAndChoicesReachTheBackend) {
  const std::string older = "2026-12-01T00:00:00Z";
  struct Case {
    std::string desc;
    std::string question;
  };
  // Line breaks turn into spaces before the rest is put in caret form: ESC shows as ^[, BEL as ^G
  // and NUL as ^@. The text with the NUL is built with an explicit length, as a plain literal
  // would end at that byte.
  const std::vector<Case> cases = {
      {"", "Are you still working on \"(no description)\"?"},
      {"fix \x1b[2Jlogin\nnow\r\x07", "Are you still working on \"fix ^[[2Jlogin now ^G\"?"},
      {std::string("a\0b", 3), "Are you still working on \"a^@b\"?"},
  };
  for (const Case& c : cases) {
    backend_.Enqueue(Response::Json(Listing({TaskJSON("t/1", older, c.desc)})));
    auto tip = Make().Pick(base::Context::Background());
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->question, c.question);
  }

  backend_.Enqueue(Response::Json(Listing({TaskJSON("t9", older, "x")})));
  auto tip = Make().Pick(base::Context::Background());
  ASSERT_TRUE(tip);
  // The listings above were recorded too, so the requests made by the two choices start at this
  // index.
  const size_t before = backend_.Requests().size();
  backend_.Enqueue(Response::Json(R"({"code":0,"message":"ok","data":null})"));
  tip->choices[0].action();  // yes: a heartbeat
  backend_.Enqueue(Response::Json(R"({"code":0,"message":"ok","data":null})"));
  tip->choices[1].action();  // completed
  const auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(reqs[before].method, "PATCH");
  // The first choice sends no status field, which leaves the task in progress; only the second one
  // names a new status.
  EXPECT_EQ(reqs[before].body, R"({"workspace_id":7})");
  EXPECT_EQ(reqs[before + 1].body, R"({"workspace_id":7,"status":"completed"})");
  // Exactly one entry: answering "yes" must not clear the session's task.
  EXPECT_EQ(session_.cleared, std::vector<std::string>{"t9"});

  // A failing listing, or a provider without its repository, yields nothing.
  backend_.Enqueue(Response::Error(500, "down"));
  EXPECT_FALSE(Make().Pick(base::Context::Background()));
  // Default options have no lister, so Pick returns before it makes a request.
  TeamTaskProvider::Options none;
  EXPECT_FALSE(TeamTaskProvider(none).Pick(base::Context::Background()));
}

}  // namespace
}  // namespace zedod::cli::tui::tips
