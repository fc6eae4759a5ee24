// The gateway searcher against a loopback server speaking the backend's form.
#include "cli/localenv/gateway_web_searcher.h"

#include <gtest/gtest.h>

#include "fakegateway/fake_gateway.h"

namespace zedod::cli::localenv {
namespace {

using fakegateway::FakeGateway;
using fakegateway::Response;

// A distinctive text, so that the failure tests can search an error message for it and show that
// the token was not quoted there.
constexpr std::string_view kSearchToken = "tok-SECRET-123";

// The base URL gets two surplus slashes. Since the first test expects a target of exactly
// "/code/api/v1/web-search?...", the searcher has to drop them before it appends its path. The
// workspace is captured by value, because the provider runs after this function has returned.
GatewayWebSearcher SearcherFor(const FakeGateway& gw, int64_t workspace = 42) {
  return GatewayWebSearcher(
      gw.BaseUrl() + "//", [] { return base::Result<std::string>(std::string(kSearchToken)); },
      [workspace] { return workspace; });
}

TEST(GatewayWebSearcher, AsksTheBackendWithTokenWorkspaceAndEscapedQuery) {
  FakeGateway gw;
  gw.Enqueue(Response::Json("answer text"));
  auto results = SearcherFor(gw).Search(base::Context::Background(), "a b&c", {});
  ASSERT_TRUE(results) << results.error().What();
  ASSERT_EQ(results->size(), 1u);
  // The title carries the query as typed, not its escaped form. The backend's answer is one block
  // of text, so it becomes a single result with an empty URL.
  EXPECT_EQ((*results)[0].title, "Search results for: a b&c");
  EXPECT_EQ((*results)[0].url, "");
  EXPECT_EQ((*results)[0].snippet, "answer text");
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // Form escaping: the space turns into "+" and "&" into "%26". A bare "&" would end the value of
  // q after "a b" and start a second parameter.
  EXPECT_EQ(reqs[0].target, "/code/api/v1/web-search?q=a+b%26c");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + std::string(kSearchToken));
  EXPECT_EQ(reqs[0].Header("X-Workspace-ID"), "42");
}

TEST(GatewayWebSearcher, Statuses) {
  struct Case {
    std::string name;
    Response response;
    std::string error;
  };
  // Even a 201 is a failure, although it lies in the 2xx range. A 402 has a fixed message that
  // ignores the body, while the other rows quote the body: trimmed at both ends for the 500, and
  // cut from 10000 to 4096 bytes for the 503.
  const std::vector<Case> cases = {
      {"201 is no result", Response::Json("made", 201), "web search: gateway returned 201: made"},
      {"402 says credits whatever the body", Response::Error(402, "{\"error\":\"other\"}"),
       "web search: insufficient credits in this workspace, top up to continue"},
      {"500 quotes the trimmed body", Response::Error(500, "  \n upstream down \t\n"),
       "web search: gateway returned 500: upstream down"},
      {"a long error body is cut at 4096 bytes", Response::Error(503, std::string(10000, 'e')),
       "web search: gateway returned 503: " + std::string(4096, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case, so that its queue holds this case's reply and nothing left over
    // from a failed one.
    FakeGateway gw;
    gw.Enqueue(c.response);
    auto results = SearcherFor(gw).Search(base::Context::Background(), "q", {});
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().What(), c.error);
    EXPECT_EQ(results.error().What().find(kSearchToken), std::string::npos);
  }
}

TEST(GatewayWebSearcher, BodyIsCutAtFiveMiBAndCarriedAsItIs) {
  FakeGateway gw;
  // 6 << 20 is 6,291,456 bytes, above the limit of 5 * 1024 * 1024 = 5,242,880. The surplus is
  // dropped and the search still succeeds; an oversized body is not an error.
  gw.Enqueue(Response::Json(std::string(6 << 20, 'x')));
  std::string hostile("a\x00b\xff\xfe\x1b[2J", 9);
  gw.Enqueue(Response::Json(hostile));
  auto big = SearcherFor(gw).Search(base::Context::Background(), "big", {});
  ASSERT_TRUE(big) << big.error().What();
  EXPECT_EQ((*big)[0].snippet.size(), 5'242'880u);
  auto odd = SearcherFor(gw).Search(base::Context::Background(), "odd", {});
  ASSERT_TRUE(odd) << odd.error().What();
  // The bytes 0xff and 0xfe never occur in valid UTF-8 and 0x1b starts a terminal sequence, yet
  // the snippet must equal what was sent. Whoever displays a snippet therefore can't assume that
  // it is printable text.
  EXPECT_EQ((*odd)[0].snippet, hostile);
}

TEST(GatewayWebSearcher, MissingAccountOrWorkspaceSendsNothing) {
  FakeGateway gw;
  const std::string url = gw.BaseUrl();
  struct Case {
    std::string name;
    TokenProvider token;
    WorkspaceIDProvider workspace;
    std::string error;
  };
  auto good = [] { return base::Result<std::string>(std::string("t")); };
  // Each row spoils one provider and keeps the other one good, so the expected message can only
  // come from that fault. A missing provider, 0 and a negative number all count as no workspace
  // selected; an empty token counts as not logged in.
  const std::vector<Case> cases = {
      {"no token provider", nullptr, [] { return int64_t{1}; },
       "web search: no token provider configured"},
      {"token failure",
       [] { return base::Result<std::string>(base::Fail(base::Error("token expired"))); },
       [] { return int64_t{1}; }, "web search: get token: token expired"},
      {"not logged in", [] { return base::Result<std::string>(std::string()); },
       [] { return int64_t{1}; }, "web search: not logged in, run /login"},
      {"no workspace provider", good, nullptr,
       "web search: no workspace selected, pick one with /workspace"},
      {"workspace 0", good, [] { return int64_t{0}; },
       "web search: no workspace selected, pick one with /workspace"},
      {"negative workspace", good, [] { return int64_t{-7}; },
       "web search: no workspace selected, pick one with /workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayWebSearcher s(url, c.token, c.workspace);
    auto results = s.Search(base::Context::Background(), "q", {});
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().What(), c.error);
  }
  // One gateway serves all the cases, so this single check after the loop shows that none of them
  // reached the network.
  EXPECT_TRUE(gw.Requests().empty());
}

TEST(GatewayWebSearcher, CancelledContextEndsASlowReply) {
  FakeGateway gw;
  // The reply is held back for a minute, so a search that ignored the cancellation would end late
  // and without the expected error.
  gw.Enqueue(Response::Sse({{"late", std::chrono::milliseconds(60000)}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, c = cancel] {
    // Cancelling only once the request has arrived makes sure that a running exchange is
    // interrupted, not a search that has yet to start.
    ASSERT_TRUE(gw.WaitForRequests(1, std::chrono::seconds(20)));
    c();
  });
  auto results = SearcherFor(gw).Search(ctx, "q", {});
  ASSERT_FALSE(results);
  // The message gains the "web search: " prefix, but the error must still be recognisable as a
  // cancellation by its kind; callers need not compare texts.
  EXPECT_TRUE(base::Is(results.error(), base::kCanceled)) << results.error().What();
  EXPECT_EQ(results.error().What().rfind("web search: ", 0), 0u);
  EXPECT_EQ(results.error().What().find(kSearchToken), std::string::npos);
}

TEST(GatewayWebSearcher, TokenNeverFollowsARedirectElsewhere) {
  // A second loopback address makes the redirect lead to another host. The 302 has to end as an
  // error, and the second gateway must see no request at all, with or without the token.
  FakeGateway other({.ip = "127.0.0.2"});
  FakeGateway gw;
  gw.Enqueue(Response::Error(302, "").Header("Location", other.BaseUrl() + "/steal"));
  auto results = SearcherFor(gw).Search(base::Context::Background(), "q", {});
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().What().find(kSearchToken), std::string::npos);
  EXPECT_TRUE(other.Requests().empty());
}

TEST(GatewayWebSearcher, UnreachableBackendIsARequestError) {
  std::string url;
  {
    // The gateway lives only in this inner scope. Its address outlasts it, so the search below
    // goes to a port where nobody is listening any more.
    FakeGateway gone;
    url = gone.BaseUrl();
  }
  GatewayWebSearcher s(
      url, [] { return base::Result<std::string>(std::string(kSearchToken)); },
      [] { return int64_t{3}; });
  auto results = s.Search(base::Context::Background(), "q", {});
  ASSERT_FALSE(results);
  // The "request: " part sets a failed exchange apart from an answer with a bad status, which
  // reads "gateway returned ...".
  EXPECT_EQ(results.error().What().rfind("web search: request: ", 0), 0u) << results.error().What();
  EXPECT_EQ(results.error().What().find(kSearchToken), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::localenv
