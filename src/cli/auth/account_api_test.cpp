/*
 * Runs the account API against a fake gateway, a temporary home folder and a clock that moves only
 * when a test advances it. The fixture builds the token store from these and the AccountAPI from
 * the token store. Answers come from a queue filled with Enqueue or from the ServeWorkspaces
 * handler, whose counter tells a cache hit from a new fetch. The cache tests also read and
 * overwrite the file directly, to pin its exact text and to try damaged content.
 */
#include "cli/auth/account_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/crypto.h"
#include "cli/localenv/test_util.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::auth {
namespace {

using localenv::testing::ModeOf;
using localenv::testing::Slurp;
using localenv::testing::Spit;
using localenv::testing::TempDir;
using ::testing::HasSubstr;

// Builds the JSON by pasting, so names must need no escaping. The pair {5, "Five"} becomes id 5
// with public_id "w5"; doubled braces in the format string stand for literal ones.
std::string WorkspacesAnswer(const std::vector<std::pair<int, std::string>>& list) {
  std::string items;
  for (const auto& [id, name] : list) {
    if (!items.empty()) items += ",";
    items +=
        fmt::format(R"({{"id":{},"public_id":"w{}","name":"{}","role":"owner","plan_type":"pro"}})",
                    id, id, name);
  }
  return R"({"code":0,"data":{"workspaces":[)" + items + "]}}";
}

class AccountAPITest : public ::testing::Test {
 protected:
  // The getenv stub answers every variable name with the gateway's URL plus a slash. The tests
  // expect paths and messages without a double slash, so they also check that the token store
  // drops the trailing one.
  AccountAPITest()
      : tokens_(
            TokenStoreOptions{.home = home_.path(),
                              .getenv = [this](std::string_view) { return api_.BaseUrl() + "/"; },
                              .clock = &clock_}),
        account_(tokens_) {}

  // Answers "workspaces" from `list_`, counting the requests.
  void ServeWorkspaces() {
    // The handler reads list_ at each request, so a test can change the list between calls. Any
    // other path gets a 404 and is not counted.
    api_.SetHandler([this](const fakegateway::RecordedRequest& r) {
      if (r.path != "/code/api/v1/workspaces") return fakegateway::Response::Error(404, "no");
      ++fetches_;
      return fakegateway::Response::Json(WorkspacesAnswer(list_));
    });
  }
  std::vector<int64_t> Ids(const std::vector<Workspace>& ws) {
    std::vector<int64_t> ids;
    for (const auto& w : ws) ids.push_back(w.id);
    return ids;
  }

  // Declaration order matters: tokens_ is built from home_ and the clock's address, and account_
  // holds a reference to tokens_, so each must come after what it uses.
  TempDir home_;
  fakegateway::FakeGateway api_;
  // A fixed start makes the cache ages depend on Advance alone.
  base::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
  TokenStore tokens_;
  AccountAPI account_;
  std::vector<std::pair<int, std::string>> list_ = {{3, "Three"}, {5, "Five"}, {7, "Seven"}};
  std::atomic<int> fetches_{0};
};

TEST_F(AccountAPITest, UserInfoKeepsTheIdAsWritten) {
  // Pairs of raw user_id JSON and the id expected. The 30-digit number fits no 64-bit integer and
  // 1.50e3 would lose its spelling as a number, so both show that the raw text is used.
  const std::string cases[][2] = {
      {"12345", "12345"},
      {"\"12345\"", "12345"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.50e3", "1.50e3"},
      {"null", ""},
      {"true", "true"},
  };
  for (const auto& [raw, want] : cases) {
    api_.Enqueue(fakegateway::Response::Json(
        R"({"code":0,"data":{"user":{"user_id":)" + raw +
        R"(,"name":"Ada","email":"ada@example.com","created_at":"2024-05-01T10:00:00Z"}}})"));
    auto user = account_.GetUserInfo("tok");
    ASSERT_TRUE(user) << raw << ": " << user.error().What();
    EXPECT_EQ(user->id, want) << raw;
    EXPECT_EQ(user->email, "ada@example.com");
    EXPECT_EQ(user->created_at, "2024-05-01T10:00:00Z");
  }
  const auto req = api_.Requests()[0];
  EXPECT_EQ(req.path, "/code/api/v1/users/info");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  // An answer without a user still succeeds, with an empty id.
  api_.Enqueue(fakegateway::Response::Json(R"({"code":0,"data":{}})"));
  EXPECT_EQ(account_.GetUserInfo("tok")->id, "");
}

TEST_F(AccountAPITest, FailedAndHostileAnswersFailTheCall) {
  api_.Enqueue(fakegateway::Response::Error(401, R"({"message":"bad token"})"));
  auto refused = account_.GetUserInfo("tok");
  ASSERT_FALSE(refused);
  // The message must carry the URL, the status and the body unchanged.
  EXPECT_EQ(refused.error().What(), "API request " + api_.BaseUrl() +
                                        "/code/api/v1/users/info failed (401): "
                                        "{\"message\":\"bad token\"}");
  // A parser that recursed without a depth limit could run out of stack on this nesting.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // In turn: no JSON at all, deep nesting, a string as id, a number beyond the range of double, a
  // NUL after a complete object, and a body over kMaxAccountBody. The length 12 keeps the NUL, as
  // the object itself has 11 characters.
  const std::string hostile[] = {
      "not json",
      "{\"data\":{\"workspaces\":" + deep + "}}",
      "{\"data\":{\"workspaces\":[{\"id\":\"x\"}]}}",
      "{\"data\":{\"workspaces\":[{\"id\":1e400}]}}",
      std::string("{\"data\":{}}\0", 12),
      "{\"data\":{\"workspaces\":[{\"name\":\"" + std::string(kMaxAccountBody, 'a') + "\"}]}}",
  };
  for (const auto& body : hostile) {
    api_.Enqueue(fakegateway::Response::Json(body));
    // Called through the caching path, since that is the one that would write a file if an answer
    // were accepted.
    EXPECT_FALSE(account_.LoadWorkspacesCached("tok")) << body.substr(0, 40);
  }
  // Nothing was written from them.
  EXPECT_FALSE(std::filesystem::exists(account_.CachePath()));
}

TEST_F(AccountAPITest, WorkspaceCacheLastsADayPerToken) {
  ServeWorkspaces();
  auto first = account_.LoadWorkspacesCached("tok");
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(Ids(first->workspaces), (std::vector<int64_t>{3, 5, 7}));
  EXPECT_EQ(first->workspaces[1].public_id, "w5");
  EXPECT_EQ(first->last_selected_id, 0);
  EXPECT_EQ(fetches_, 1);
  const std::string text = Slurp(account_.CachePath());
  EXPECT_TRUE(
      text.starts_with("{\"token_hash\":\"" + base::Sha256Hex("tok") + "\",\"fetched_at\":"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(ModeOf(account_.CachePath()), 0600u);

  account_.SetLastWorkspaceID("tok", 7);
  EXPECT_EQ(account_.GetLastWorkspaceID("tok"), 7);
  clock_.Advance(std::chrono::hours(23));
  // The selection was written without touching the list or its age, so the 23-hour-old list is
  // served along with it.
  EXPECT_EQ(account_.LoadWorkspacesCached("tok")->last_selected_id, 7);
  EXPECT_EQ(fetches_, 1);

  list_ = {{3, "Three"}, {9, "Nine"}};
  clock_.Advance(std::chrono::hours(2));  // 25 hours
  auto stale = account_.LoadWorkspacesCached("tok");
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(Ids(stale->workspaces), (std::vector<int64_t>{3, 9}));
  // The selection outlives the refetch even though workspace 7 is no longer in the list.
  EXPECT_EQ(stale->last_selected_id, 7);

  // A refreshed token no longer matches: refetched, no last selection.
  auto other = account_.LoadWorkspacesCached("tok-2");
  EXPECT_EQ(fetches_, 3);
  EXPECT_EQ(other->last_selected_id, 0);
  // The file holds a single record, so loading with "tok-2" replaced the one that held the choice
  // of 7.
  EXPECT_EQ(account_.GetLastWorkspaceID("tok"), 0);
}

TEST_F(AccountAPITest, SelectionWithoutCacheAndEmptyListsAreRefetched) {
  ServeWorkspaces();
  account_.SetLastWorkspaceID("tok", 5);
  // Pins the whole record of a selection made before any fetch: the zero instant and a null list.
  EXPECT_EQ(Slurp(account_.CachePath()),
            "{\"token_hash\":\"" + base::Sha256Hex("tok") +
                "\",\"fetched_at\":\"0001-01-01T00:00:00Z\",\"workspaces\":null,"
                "\"last_selected_id\":5}");
  auto loaded = account_.LoadWorkspacesCached("tok");
  EXPECT_EQ(fetches_, 1);
  // The record had no list to serve, but its token matched, so the selection 5 is kept through the
  // fetch.
  EXPECT_EQ(loaded->last_selected_id, 5);

  list_.clear();
  // An empty file does not parse as JSON, so the first load below fetches and stores an empty
  // list. The second finds that fresh record and fetches again, taking the count from 1 to 3.
  Spit(account_.CachePath(), "");
  ASSERT_TRUE(account_.LoadWorkspacesCached("tok"));
  ASSERT_TRUE(account_.LoadWorkspacesCached("tok"));
  EXPECT_EQ(fetches_, 3);  // an empty list is never served from the cache

  // A damaged cache counts as none.
  Spit(account_.CachePath(), "{\"token_hash\":");
  EXPECT_EQ(account_.GetLastWorkspaceID("tok"), 0);
}

TEST_F(AccountAPITest, CreditsBalance) {
  api_.Enqueue(fakegateway::Response::Json(R"({"code":0,"data":{"credits":12.5}})"));
  auto balance = account_.GetCreditsBalance("tok", 42);
  ASSERT_TRUE(balance) << balance.error().What();
  EXPECT_EQ(balance->total, 12.5);
  EXPECT_EQ(balance->status, "normal");
  EXPECT_EQ(api_.Requests()[0].path, "/code/api/v1/workspaces/42/credits");
}

TEST(ReorderWorkspacesTest, MovesTheLastChoiceToTheFront) {
  // The choice is last, in the middle, already first, not in the list, and unset. The last three
  // must leave the order alone.
  struct Case {
    int64_t id;
    std::vector<int64_t> want;
  } cases[] = {{7, {7, 3, 5}}, {5, {5, 3, 7}}, {3, {3, 5, 7}}, {9, {3, 5, 7}}, {0, {3, 5, 7}}};
  for (const auto& c : cases) {
    std::vector<Workspace> ws{{.id = 3}, {.id = 5}, {.id = 7}};
    ReorderWorkspacesByLast(ws, c.id);
    std::vector<int64_t> got;
    for (const auto& w : ws) got.push_back(w.id);
    EXPECT_EQ(got, c.want) << c.id;
  }
}

}  // namespace
}  // namespace zedod::cli::auth
