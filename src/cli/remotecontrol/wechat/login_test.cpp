/*
 * Drives the QR login against a fake gateway with fake time, so minutes of polling need no real
 * waiting. StatusService scripts the status answers and notes when each poll came, which lets the
 * tests check the schedule as well as the result. The state directory is temporary and is read
 * back to see which files a login leaves. Failures are provoked through the script, the handler or
 * an unusable directory.
 */
#include "cli/remotecontrol/wechat/login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "cli/remotecontrol/wechat/test_support.h"
#include "fakegateway/fake_gateway.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

using fakegateway::FakeGateway;
using fakegateway::Response;
using testing::FakeTime;
using testing::ModeOf;
using testing::TempDir;
using namespace std::chrono_literals;

// Points the login at the gateway under an extra path, so the request targets show that base_url
// was used. The 5 s deadlines belong to the client's calls, not to the login's own limit.
LoginOptions OptionsFor(const FakeGateway& gw, FakeTime& t) {
  LoginOptions o;
  o.base_url = gw.BaseUrl() + "/default/";
  o.timing = t.timing();
  o.client.poll_deadline = 5s;
  o.client.call_deadline = 5s;
  return o;
}

TEST(WechatLogin, QRCodeComesFromTheDefaultServiceWithoutToken) {
  FakeGateway gw;
  FakeTime t;
  // The answer's two fields land in separate members: the token for polling and the content to
  // draw.
  gw.Enqueue(Response::Json(R"({"qrcode":"q1","qrcode_img_content":"https://qr/1"})"));
  auto code = LoginQR(base::Context::Background(), OptionsFor(gw, t));
  ASSERT_TRUE(code) << code.error().What();
  EXPECT_EQ(code->qrcode, "q1");
  EXPECT_EQ(code->image_content, "https://qr/1");
  EXPECT_EQ(gw.Requests()[0].target, "/default/ilink/bot/get_bot_qrcode?bot_type=3");
  // "Bearer " and no token; a reader trims the blank that ends a field value.
  EXPECT_EQ(gw.Requests()[0].Header("Authorization"), "Bearer");

  // A well-formed answer with an empty token must still fail, since there would be nothing to poll
  // for.
  gw.Enqueue(Response::Json(R"({"qrcode":""})"));
  auto empty = LoginQR(base::Context::Background(), OptionsFor(gw, t));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "empty QR code token in response");
  gw.Enqueue(Response::Error(502, "down"));
  auto failed = LoginQR(base::Context::Background(), OptionsFor(gw, t));
  ASSERT_FALSE(failed);
  // Only the start is compared: the prefix added by LoginQR and the method. The rest of the text
  // comes from the client.
  EXPECT_EQ(failed.error().What().rfind("get QR code: GET ", 0), 0u) << failed.error().What();
}

// Polls answered in turn; records the fake time of each poll.
class StatusService {
 public:
  // The handler keeps a pointer to this object, so the object must stay in place while the gateway
  // may still call it.
  StatusService(FakeGateway& gw, FakeTime& t, std::vector<std::string> bodies)
      : t_(t), bodies_(bodies.begin(), bodies.end()) {
    gw.SetHandler([this](const fakegateway::RecordedRequest&) {
      std::lock_guard lock(mu_);
      times_.push_back(t_.clock().SteadyNow().time_since_epoch());
      std::string body = bodies_.front();
      // The last body is never removed, so it answers all later polls and front() always has an
      // element, provided the script was not empty.
      if (bodies_.size() > 1) bodies_.pop_front();
      return Response::Json(body);
    });
  }
  std::vector<std::chrono::steady_clock::duration> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  // Held by reference: the times recorded are those of the same clock that the login sleeps on.
  FakeTime& t_;
  std::mutex mu_;  // guards bodies_ and times_
  std::deque<std::string> bodies_;
  std::vector<std::chrono::steady_clock::duration> times_;
};

TEST(WechatLogin, ConfirmedSavesCredentialsAndAllowlistsTheOwner) {
  FakeGateway gw;
  FakeTime t;
  TempDir tmp;
  StatusService svc(gw, t,
                    {R"({"status":"wait"})", R"({"status":"scaned"})",
                     R"({"status":"confirmed","bot_token":"bt","baseurl":"https://bot/",
                         "ilink_bot_id":"bot1","ilink_user_id":"owner"})"});
  // Collects each status handed to on_status, which must include the final "confirmed" as well as
  // the waiting ones.
  std::vector<std::string> seen;
  auto creds = LoginPoll(
      base::Context::Background(), "q", tmp.State(),
      [&](std::string_view s) { seen.emplace_back(s); }, OptionsFor(gw, t));
  ASSERT_TRUE(creds) << creds.error().What();
  EXPECT_EQ(
      *creds,
      (Credentials{
          .token = "bt", .base_url = "https://bot/", .user_id = "owner", .account_id = "bot1"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"wait", "scaned", "confirmed"}));
  // Reads the file back, so the returned credentials and the saved ones are shown to agree.
  EXPECT_EQ(LoadCredentials(tmp.State()), creds.value());
  // Only the owner may read or write the file, because it holds the bot token.
  EXPECT_EQ(ModeOf(tmp.State() + "/credentials.json"), 0600u);
  EXPECT_EQ(LoadAccess(tmp.State(), 0).allow_from, std::vector<std::string>{"owner"});
  // Polls at 3, 6 and 9 seconds, never before the first 3.
  EXPECT_EQ(svc.Times(), (std::vector<std::chrono::steady_clock::duration>{3s, 6s, 9s}));
  EXPECT_EQ(gw.Requests()[0].target, "/default/ilink/bot/get_qrcode_status?qrcode=q");
}

TEST(WechatLogin, ConfirmedWithoutUserOrBaseUrl) {
  FakeGateway gw;
  FakeTime t;
  TempDir tmp;
  // Leaves out baseurl and both ids. The missing address falls back to the one the login used, and
  // the missing user id means nobody is allowlisted.
  StatusService svc(gw, t, {R"({"status":"confirmed","bot_token":"bt"})"});
  // An empty on_status is allowed: LoginPoll tests it before each call.
  auto creds = LoginPoll(base::Context::Background(), "q", tmp.State(), nullptr, OptionsFor(gw, t));
  ASSERT_TRUE(creds) << creds.error().What();
  EXPECT_EQ(creds->base_url, gw.BaseUrl() + "/default/");
  EXPECT_EQ(creds->user_id, "");
  EXPECT_TRUE(LoadCredentials(tmp.State()));
  EXPECT_TRUE(LoadAccess(tmp.State(), 0).allow_from.empty());
}

TEST(WechatLogin, ExpiredTimeoutAndCancel) {
  {
    FakeGateway gw;
    FakeTime t;
    TempDir tmp;
    // The first answer makes the loop go round once, so "expired" is met on a later poll.
    StatusService svc(gw, t, {R"({"status":"wait"})", R"({"status":"expired"})"});
    auto r = LoginPoll(base::Context::Background(), "q", tmp.State(), nullptr, OptionsFor(gw, t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "QR code expired");
  }
  {
    // Each poll is held open by the service for 35 s: the limit counts from
    // the start, not from the last poll.
    FakeGateway gw;
    FakeTime t;
    TempDir tmp;
    std::atomic<int> polls{0};
    // Polls start at 3, 38, 73 and so on up to 283 s, which is still below the 300 s limit. The
    // ninth ends at 318 s and the deadline test stops the loop.
    gw.SetHandler([&](const fakegateway::RecordedRequest&) {
      ++polls;
      t.clock().Advance(35s);
      return Response::Json(R"({"status":"wait"})");
    });
    auto r = LoginPoll(base::Context::Background(), "q", tmp.State(), nullptr, OptionsFor(gw, t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "login timeout (5 minutes)");
    EXPECT_EQ(t.clock().SteadyNow().time_since_epoch(), 3s + 9 * 35s);  // 318 s: no tenth poll
    EXPECT_EQ(polls.load(), 9);
    // A login that timed out must not leave credentials behind.
    EXPECT_FALSE(LoadCredentials(tmp.State()));
  }
  {
    FakeGateway gw;
    FakeTime t;
    TempDir tmp;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancels before answering with an error, so the failed poll finds the context done. Without
    // that test in LoginPoll the error would count as an ordinary one to retry. The handler holds
    // its own copy of the cancel function.
    gw.SetHandler([&, cancel = cancel](const fakegateway::RecordedRequest&) {
      cancel();
      return Response::Error(500, "x");
    });
    auto r = LoginPoll(ctx, "q", tmp.State(), nullptr, OptionsFor(gw, t));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().What();
  }
}

TEST(WechatLogin, ASaveFailureIsReported) {
  FakeGateway gw;
  FakeTime t;
  TempDir tmp;
  StatusService svc(gw, t, {R"({"status":"confirmed","bot_token":"bt"})"});
  // A regular file stands where a parent directory is needed, so no state directory can be made
  // below it and the save must fail.
  const std::string blocker = tmp.path() + "/file";
  ASSERT_TRUE(platform::os::WriteFileAtomically(blocker, "x", 0600));
  auto r =
      LoginPoll(base::Context::Background(), "q", blocker + "/weixin", nullptr, OptionsFor(gw, t));
  ASSERT_FALSE(r);
  // The prefix tells this failure from one of the polling itself; the rest depends on the system.
  EXPECT_EQ(r.error().What().rfind("save credentials: ", 0), 0u) << r.error().What();
}

}  // namespace
}  // namespace zedod::cli::remotecontrol::wechat
