// The account end to end: `zedod --login` through a browser stand-in, the
// gateway path of `zedod -p` (workspace choice, bearer token, refresh of an
// expired token) and `zedod --logout`, against a loopback identity provider
// (named to the test build's development backend in ZEDOD_DEV_IDENTITY_URL,
// the login's callback on a free port in ZEDOD_LOGIN_CALLBACK_PORT) and a
// loopback account API that also serves the model gateway under /code/api.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/http/http.h"
#include "testkit/loopback.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using ::testing::HasSubstr;

// Returns the raw text between "key=" and the next '&', with no percent-decoding. For
// "/authorize?state=ab&x=1" and "state", the match is at 11, the value starts at 17 and the '&' is
// at 19, giving "ab". When no '&' follows, the subtraction yields a huge count, which substr
// clamps to the end of the string. An absent key gives an empty string.
std::string QueryValue(const std::string& target, const std::string& key) {
  const std::size_t at = target.find(key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

// Loopback identity provider: authorize redirects back with a code, the token
// endpoint answers every grant and counts them.
class IdentityProvider {
 public:
  // The port is captured by value, so the handler doesn't depend on the constructor argument
  // outliving the call.
  explicit IdentityProvider(int callback_port) : gw_(fakegateway::GatewayOptions{}) {
    gw_.SetHandler([this, callback_port](const fakegateway::RecordedRequest& r) {
      if (r.path == "/authorize") {
        // The state goes back exactly as it arrived, still encoded, so the login gets its own
        // value in the callback.
        return Response{.status = 302}.Header(
            "Location", "http://localhost:" + std::to_string(callback_port) +
                            "/?code=c0de&state=" + QueryValue(r.target, "state"));
      }
      if (r.path == "/oauth/token") {
        // The grant's number becomes part of both tokens: the first exchange yields access-1 and
        // refresh-1. A test can thus tell from a token which grant produced it, whether that was a
        // login or a refresh.
        const int n = ++grants_;
        return Response::Json(R"({"access_token":"access-)" + std::to_string(n) +
                              R"(","refresh_token":"refresh-)" + std::to_string(n) +
                              R"(","expires_in":3600,"token_type":"Bearer"})");
      }
      return Response::Error(404, "no");
    });
  }
  int grants() const { return grants_; }
  std::vector<fakegateway::RecordedRequest> Requests() const { return gw_.Requests(); }
  std::string Url() const { return "http://localhost:" + std::to_string(gw_.Port()); }

 private:
  // Declared before gw_, so the counter exists before the gateway whose handler increments it and
  // is destroyed after it.
  std::atomic<int> grants_{0};
  fakegateway::FakeGateway gw_;
};

// Each test gets a harness whose gateway plays both the account API and the model endpoint, plus
// its own identity provider. Tests either log in for real or plant a token with StoreToken, then
// run the binary and check its output, the requests the gateway recorded and the number of grants.
class AccountE2E : public ::testing::Test {
 protected:
  AccountE2E() {
    h_.gateway().SetHandler([](const fakegateway::RecordedRequest& r) {
      if (r.path == "/code/api/v1/users/info") {
        return Response::Json(
            R"({"code":0,"data":{"user":{"user_id":12345,"name":"Ada","email":"ada@example.com"}}})");
      }
      if (r.path == "/code/api/v1/workspaces") {
        return Response::Json(
            R"({"code":0,"data":{"workspaces":[{"id":3,"name":"Alpha"},{"id":42,"name":"Beta"}]}})");
      }
      // The first prefix is the account's gateway path, the second the direct Anthropic path. Both
      // get the same reply, so a test tells the routes apart by the recorded path.
      if (r.path.starts_with("/code/api/v1/messages") || r.path.starts_with("/v1/messages")) {
        return Response::Sse(TextStream(), 0);
      }
      return Response::Error(404, "no");
    });
  }
  std::string TokenPath() const { return h_.home() + "/.zedod/auth-dev.json"; }
  // Stands in for an earlier login. The refresh token is numbered 0 because the provider's own
  // grants start at 1. The temporary stream closes at the end of its statement, so the file is
  // complete before a run starts.
  void StoreToken(std::string_view access, std::string_view expires_at) {
    std::filesystem::create_directories(h_.home() + "/.zedod");
    std::ofstream(TokenPath()) << R"({"access_token":")" << access
                               << R"(","refresh_token":"refresh-0","expires_at":")" << expires_at
                               << "\"}";
  }
  // The identity provider and the login's callback port of this test.
  std::vector<std::pair<std::string, std::string>> LoginEnv(
      std::vector<std::pair<std::string, std::string>> env) const {
    env.emplace_back("ZEDOD_DEV_IDENTITY_URL", idp_.Url());
    env.emplace_back("ZEDOD_LOGIN_CALLBACK_PORT", std::to_string(callback_port_));
    return env;
  }
  // Runs against the account gateway instead of the harness's Anthropic setup. The base URL ends
  // in a slash here but not in the login tests; the handler matches paths with a single slash, so
  // the client must join the two without doubling it.
  RunResult Run(std::vector<std::string> args) {
    return h_.Run({.args = std::move(args),
                   .env = LoginEnv({{"ZEDOD_API_BASE_URL", h_.gateway().BaseUrl() + "/"}}),
                   .anthropic = false});
  }
  // Leaves out the account and workspace lookups. The gateway's record grows over the whole test,
  // so after a second run the list holds the model requests of both.
  std::vector<fakegateway::RecordedRequest> ModelRequests() {
    std::vector<fakegateway::RecordedRequest> out;
    for (auto& r : h_.gateway().Requests()) {
      if (r.path.starts_with("/code/api/v1/messages")) out.push_back(r);
    }
    return out;
  }

  Harness h_;
  // Must stay above idp_, whose initializer reads it: members are initialized in declaration
  // order.
  const int callback_port_ = testkit::FreeLoopbackPort();
  IdentityProvider idp_{callback_port_};
};

TEST_F(AccountE2E, LoginThroughTheBrowserStoresThePrivateToken) {
  // The browser stand-in: the URL opener on PATH hands the URL to the test,
  // which follows the redirect back to the callback as a browser would.
  const std::string bin = h_.home() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string url_file = h_.home() + "/opened-url";
  {
    std::ofstream opener(bin + "/xdg-open");
    // The script writes to a .tmp name and then renames it, so the polling below can't see the
    // file before the whole URL is in it.
    opener << "#!/bin/sh\nprintf '%s' \"$1\" > '" << url_file << ".tmp' && mv '" << url_file
           << ".tmp' '" << url_file << "'\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  int callback_status = 0;
  auto r = h_.Run({.args = {"--login"},
                   .env = LoginEnv({{"ZEDOD_API_BASE_URL", h_.gateway().BaseUrl()},
                                    {"PATH", bin + ":" + std::string(std::getenv("PATH"))}}),
                   .anthropic = false,
                   .while_running = [&](int) {
                     // Up to 6000 waits of 10 ms, about a minute, for the opener to be called.
                     for (int i = 0; i < 6000 && !std::filesystem::exists(url_file); ++i) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     }
                     platform::http::Client browser;
                     platform::http::Request req;
                     req.url = Slurp(url_file);
                     auto resp = browser.Do(base::Context::Background(), req);
                     // On a failed request the status stays 0, which the check for 200 below then
                     // catches.
                     if (resp) callback_status = resp->status_code;
                   }});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(callback_status, 200);
  EXPECT_THAT(r.out, HasSubstr("Opening browser for login...\n"));
  EXPECT_THAT(r.out, HasSubstr("Login successful!\n"));
  EXPECT_THAT(Slurp(url_file), ::testing::StartsWith(idp_.Url() + "/authorize?"));
  EXPECT_THAT(Slurp(url_file), HasSubstr("&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                                         std::to_string(callback_port_) + "&"));
  struct stat st {};
  ASSERT_EQ(::stat(TokenPath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Slurp(TokenPath()), HasSubstr("\"access_token\": \"access-1\""));
  EXPECT_EQ(idp_.grants(), 1);

  // Logout works on the file that the login above wrote, so this part must come after it.
  auto out = Run({"--logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out successfully.\n");
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
}

TEST_F(AccountE2E, InterruptEndsTheWaitForTheBrowser) {
  const std::string bin = h_.home() + "/bin";
  std::filesystem::create_directories(bin);
  // This opener succeeds without fetching anything, so no callback ever arrives and the login is
  // left waiting.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 0\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  auto r = h_.Run({.args = {"--login"},
                   .env = LoginEnv({{"ZEDOD_API_BASE_URL", h_.gateway().BaseUrl()},
                                    {"PATH", bin + ":" + std::string(std::getenv("PATH"))}}),
                   .anthropic = false,
                   .while_running = [](int pid) {
                     // The signal may go out only once the process handles it. By default SIGINT
                     // kills a process outright, and there would be neither exit status 1 nor the
                     // message checked below.
                     WaitSigintHandled(pid);
                     ::kill(pid, SIGINT);
                   }});
  EXPECT_EQ(r.status, 1);
  // Compared whole, so any other output on standard error fails the test too.
  EXPECT_EQ(r.err, "Login error: context canceled\n");
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
  EXPECT_EQ(idp_.grants(), 0);
}

TEST_F(AccountE2E, HeadlessRunRefreshesPicksTheWorkspaceAndSendsTheToken) {
  // The expiry lies in the past, so the stored access token can't be used as it is and the run has
  // to trade refresh-0 for a new one.
  StoreToken("stale-token", "2020-01-01T00:00:00Z");
  auto r = Run({"-p", "hi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(idp_.grants(), 1);  // refreshed once, first
  EXPECT_THAT(r.err, HasSubstr("Using workspace \"Alpha\" (id: 3) \u2014 multiple available, "
                               "use --workspace to pin\n"));
  EXPECT_THAT(r.out, HasSubstr("Hello there!"));
  auto model = ModelRequests();
  ASSERT_EQ(model.size(), 1u);
  // The model request must carry the token from the refresh, not "stale-token".
  EXPECT_EQ(model[0].Header("Authorization"), "Bearer access-1");
  // With no workspace pinned, the first one listed is taken: Alpha, id 3.
  EXPECT_EQ(model[0].Header("X-Workspace-ID"), "3");
  // Neither the access token nor any refresh token may show up on standard error.
  EXPECT_EQ(r.err.find("access-1"), std::string::npos);
  EXPECT_EQ(r.err.find("refresh-"), std::string::npos);

  // A pinned workspace is used and remembered.
  auto pinned = Run({"-p", "hi", "--workspace", "beta"});
  // "beta" finds the workspace named "Beta", so the match ignores case.
  ASSERT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_THAT(pinned.err, HasSubstr("Using workspace \"Beta\" (id: 42)\n"));
  // back() picks the second run's request, since the first run's is still in the list.
  EXPECT_EQ(ModelRequests().back().Header("X-Workspace-ID"), "42");
  // The second run is a new process, so a count still at 1 also shows that the first run saved the
  // refreshed token.
  EXPECT_EQ(idp_.grants(), 1);  // the refreshed token is still fresh
}

TEST_F(AccountE2E, AnthropicDirectLooksUpNoAccountOrWorkspace) {
  // A valid token is in place, so the missing lookups can't be put down to being logged out.
  StoreToken("good-token", "2099-01-01T00:00:00Z");
  // Calls the harness directly because Run switches its Anthropic setup off.
  auto r = h_.Run({.args = {"-p", "hi"}, .env = {{"ZEDOD_API_BASE_URL", h_.gateway().BaseUrl()}}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto requests = h_.gateway().Requests();
  // Exactly one request in total rules out the user and workspace lookups, which go to this same
  // gateway.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_FALSE(requests[0].HasHeader("X-Workspace-ID"));
  EXPECT_EQ(r.err.find("Using workspace"), std::string::npos);
}

TEST_F(AccountE2E, UnknownWorkspaceListsTheChoices) {
  StoreToken("good-token", "2099-01-01T00:00:00Z");
  auto r = Run({"-p", "hi", "--workspace", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("workspace \"nope\" not found. Available workspaces:\n"
                               "  - Alpha (id: 3)\n  - Beta (id: 42)\n"));
  // The run must stop at the workspace choice, before anything is sent to a model.
  EXPECT_TRUE(ModelRequests().empty());
  EXPECT_EQ(idp_.grants(), 0);
}

// The gateway's other model protocols: each vendor's client sends its request
// with the account's token and workspace, streams the recorded answer to the
// printed reply, and reports a refused request as an error (written to an
// error dump by the clients that keep one).
TEST_F(AccountE2E, GatewayModelClientsStreamAndReportRefusals) {
  struct Case {
    std::string model;
    std::string path;
    std::string accept;
    // Name of the recorded stream that WireBody loads as the answer.
    std::string wire;
    std::string reply;
    // A fragment the request body must contain, enough to recognize the protocol's shape.
    std::string body_has;
    std::string refusal;  // the error text of a 403 "no access"
    // Whether a refused request must leave something in the error-dumps directory.
    bool dumps;
  };
  const Case cases[] = {
      {"deepseek/deepseek-v4-pro", "/code/api/v1/chat/completions",
       "application/json, text/event-stream", "chat-completions/text_stop_usage_done.sse",
       "I'm unable to provide real-time weather updates.",
       R"({"model":"deepseek/deepseek-v4-pro",)", "403: chat completions stream: no access", false},
      {"openai/gpt-5.5", "/code/api/v1/responses", "text/event-stream",
       "openai-responses/text_ok.chunks.txt", "OK", R"("model":"openai/gpt-5.5")",
       "403: openai responses: 403 Forbidden: no access", true},
      {"google/gemini-3.5-flash", "/code/api/v1beta/models/gemini-3.5-flash:streamGenerateContent",
       "text/event-stream", "gemini/streaming-success-basic-reply-short.txt",
       "The capital of Wyoming is **Cheyenne**.", R"({"contents":[{"role":"user",)",
       "403: gemini stream: 403 Forbidden: no access", true},
  };
  StoreToken("good-token", "2099-01-01T00:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The handler refers to this flag and to the current case, so each pass installs its own
    // handler before its first run. A run added after the loop would need a new one as well.
    std::atomic<bool> refuse{false};
    h_.gateway().SetHandler([&](const fakegateway::RecordedRequest& r) {
      if (r.path == "/code/api/v1/users/info") {
        return Response::Json(R"({"code":0,"data":{"user":{"user_id":12345,"name":"Ada"}}})");
      }
      if (r.path == "/code/api/v1/workspaces") {
        return Response::Json(R"({"code":0,"data":{"workspaces":[{"id":3,"name":"Alpha"}]}})");
      }
      // A client that picks another protocol's path gets a 404, which fails the first run.
      if (r.path != c.path) return Response::Error(404, "no");
      if (refuse) return Response::Error(403, "no access");
      return Response::Sse(fakegateway::WireBody(c.wire), 29);
    });
    // Requests from earlier cases stay in the gateway's record, so only those from this index on
    // belong to the run below.
    const std::size_t before = h_.gateway().Requests().size();
    auto r = Run({"-p", "hi", "--model", c.model});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.reply));
    std::vector<fakegateway::RecordedRequest> sent;
    for (std::size_t i = before; i < h_.gateway().Requests().size(); ++i) {
      if (h_.gateway().Requests()[i].path == c.path) sent.push_back(h_.gateway().Requests()[i]);
    }
    // Stops here if nothing reached the expected path, since the checks below index sent[0].
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].Header("Authorization"), "Bearer good-token");
    EXPECT_EQ(sent[0].Header("X-Workspace-ID"), "3");
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].Header("Accept"), c.accept);
    EXPECT_FALSE(sent[0].HasHeader("User-Agent"));
    EXPECT_NE(sent[0].body.find(c.body_has), std::string::npos) << sent[0].body.substr(0, 200);

    const std::string dumps = h_.home() + "/.zedod/error-dumps";
    // Clears what an earlier case's refusal left behind; otherwise the dumps of the openai case
    // would satisfy the check for the gemini one.
    std::filesystem::remove_all(dumps);
    // Flipped only after the successful run, so the same model and path now meet a 403.
    refuse = true;
    auto refused = Run({"-p", "hi", "--model", c.model});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr(c.refusal));
    // A missing directory and an empty one both count as no dump. The existence test comes first
    // because is_empty throws on a path that doesn't exist.
    EXPECT_EQ(std::filesystem::exists(dumps) && !std::filesystem::is_empty(dumps), c.dumps);
  }
}

}  // namespace
}  // namespace zedod::e2e
