/*
 * Checks the choice of a workspace at two levels. The matcher is called directly on small lists
 * built in memory, while the resolver runs against a real token store and account API whose
 * requests go to a fake gateway. The fixture owns the gateway, a temporary home and a pipe in
 * place of standard error, so a test can change the server's answer, resolve, and then read
 * exactly what was printed. State carries over between calls within one test, and the order of the
 * calls in the remembering test matters for that reason.
 */
#include "cli/headless/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/localenv/test_util.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::headless {
namespace {

using localenv::testing::TempDir;

// The third name is the same digits as the second id, so the selector "42" fits two entries and
// shows that the id wins.
std::vector<auth::Workspace> Three() {
  return {{.id = 3, .name = "Alpha"}, {.id = 42, .name = "Beta"}, {.id = 7, .name = "42"}};
}

// Goes through matches by id, by name in another case, and by a name made of digits, then checks
// the full text of the error when nothing matches.
TEST(MatchWorkspaceTest, IdThenNameIgnoringCase) {
  struct Case {
    std::string selector;
    // Zero stands for "no match expected". The selector "-0" parses as the number 0, which no
    // workspace here has as its id, and none is named "-0" either, so it must fail on both passes.
    int64_t want;
  } cases[] = {{"42", 42}, {"7", 7}, {"beta", 42}, {"ALPHA", 3}, {"-0", 0}};
  auto with_numeric_name = Three();
  for (const auto& c : cases) {
    auto got = MatchWorkspace(with_numeric_name, c.selector);
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.selector;
      continue;
    }
    // An assertion that ends the test, since the next line reads through the result and must not
    // do so when it holds an error.
    ASSERT_TRUE(got) << c.selector;
    EXPECT_EQ(got->id, c.want) << c.selector;
  }
  // No workspace has id 99, but one is named "99".
  std::vector<auth::Workspace> named{{.id = 1, .name = "99"}};
  EXPECT_EQ(MatchWorkspace(named, "99")->id, 1);
  // The trailing newline is there to check the quoting: the expected message shows it as an
  // escape, with the entries in the order they were given.
  auto missing = MatchWorkspace(Three(), "gamma\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "workspace \"gamma\\n\" not found. Available workspaces:\n  - Alpha (id: 3)\n"
            "  - Beta (id: 42)\n  - 42 (id: 7)");
}

// Holds everything one resolver call needs. Each test gets a fresh home directory, so a remembered
// workspace or cached list cannot leak from one test into the next.
class ResolveWorkspaceTest : public ::testing::Test {
 protected:
  ResolveWorkspaceTest()
      : tokens_(auth::TokenStoreOptions{
            .home = home_.path(), .getenv = [this](std::string_view) { return api_.BaseUrl(); }}),
        account_(tokens_) {
    // The handler reads answer_ when a request arrives, not when it is installed, so a test can
    // assign a new answer at any time before the next request.
    api_.SetHandler([this](const fakegateway::RecordedRequest&) {
      return fakegateway::Response::Json(answer_);
    });
    // The pipe must not block: the fixture keeps the write end open, so a read from the drained
    // pipe would otherwise wait forever for more data.
    EXPECT_EQ(::pipe2(err_, O_NONBLOCK | O_CLOEXEC), 0);
  }
  ~ResolveWorkspaceTest() override {
    ::close(err_[0]);
    ::close(err_[1]);
  }
  // Reads until the pipe is empty, when the read returns -1 and ends the loop. This uses up the
  // text, so each call returns only what was printed since the call before.
  std::string Err() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  // Uses the same token each time, because the remembered workspace is kept per token; another
  // token would not see the earlier choice.
  base::Result<auth::Workspace> Resolve(std::string_view selector) {
    return ResolveWorkspace(
        selector, [] { return base::Result<std::string>("tok"); }, account_, err_[1]);
  }

  // The order of these members matters, as they are built from top to bottom: the token store is
  // given the home path and a callback into the gateway, and the account API is given the token
  // store. They are destroyed in reverse, so nothing outlives what it uses.
  TempDir home_;
  fakegateway::FakeGateway api_;
  auth::TokenStore tokens_;
  auth::AccountAPI account_;
  // Two workspaces by default, enough for the "multiple available" hint to appear when no selector
  // is given.
  std::string answer_ =
      R"({"data":{"workspaces":[{"id":3,"name":"Alpha"},{"id":42,"name":"Beta"}]}})";
  // The descriptors start at -1, so if the pipe could not be made the destructor closes invalid
  // numbers and not some unrelated open file.
  int err_[2] = {-1, -1};
};

// Four steps on one account: nothing is remembered, so the first listed workspace is taken; it is
// then stored; a selector picks the other; and a call without a selector now returns that other
// one.
TEST_F(ResolveWorkspaceTest, LastChoiceFirstAndRemembered) {
  auto first = Resolve("");
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->id, 3);
  EXPECT_EQ(
      Err(),
      "Using workspace \"Alpha\" (id: 3) \u2014 multiple available, use --workspace to pin\n");
  EXPECT_EQ(account_.GetLastWorkspaceID("tok"), 3);

  // Giving a selector turns the hint off, which the shorter line expected next confirms even
  // though two workspaces exist.
  EXPECT_EQ(Resolve("beta")->id, 42);
  EXPECT_EQ(Err(), "Using workspace \"Beta\" (id: 42)\n");
  // The pinned choice is remembered and comes first next time.
  EXPECT_EQ(Resolve("")->id, 42);
  EXPECT_EQ(api_.Requests().size(), 1u);  // the day's cache served the rest
}

// Takes the resolver's failures in the order it can meet them: no token, an empty list, then an
// answer that cannot be parsed.
TEST_F(ResolveWorkspaceTest, Failures) {
  auto no_token = ResolveWorkspace(
      "", [] { return base::Result<std::string>(base::Fail(base::Error("expired"))); }, account_,
      err_[1]);
  EXPECT_EQ(no_token.error().What(), "get auth token: expired");
  // Set after the token case and replaced again below. For the last case to see its own error, the
  // empty list from this step must not be served again from the cache.
  answer_ = R"({"data":{"workspaces":[]}})";
  EXPECT_EQ(Resolve("").error().What(), "no workspaces available");
  // An array that is opened but not closed is invalid JSON. Only the prefix of the error is
  // checked, so the test does not depend on the parser's wording.
  answer_ = "[";
  EXPECT_THAT(Resolve("").error().What(), ::testing::StartsWith("get workspaces: "));
  // Read once after all the failures: the notice is printed only when a workspace has been chosen,
  // so the pipe must still be empty.
  EXPECT_EQ(Err(), "");
}

}  // namespace
}  // namespace zedod::cli::headless
