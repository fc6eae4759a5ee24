/*
 * Drives the client against a local fake gateway that answers from a handler or a queue and
 * records the requests it receives. The tests compare those records with the exact paths, headers
 * and bodies expected, then check how deadlines, error statuses and malformed answers come back to
 * the caller. One test feeds the decoder directly, without a server.
 */
#include "cli/remotecontrol/wechat/client.h"

#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "cli/remotecontrol/wechat/test_support.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

using fakegateway::FakeGateway;
using fakegateway::Response;
using namespace std::chrono_literals;

// `prefix` stands for a base URL with a path of its own. The 5 s deadlines keep a stuck call from
// holding the test for the client's longer defaults.
Client ClientFor(const FakeGateway& gw, std::string prefix = "/", std::string token = "tok") {
  return Client(ClientOptions{.base_url = gw.BaseUrl() + prefix,
                              .token = std::move(token),
                              .poll_deadline = 5s,
                              .call_deadline = 5s});
}

void ExpectHeaders(const fakegateway::RecordedRequest& r, const std::string& token) {
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + token);
  // Base64 of a decimal unsigned 32-bit number.
  auto uin = base::Base64Decode(r.Header("X-WECHAT-UIN"));
  // Stops this helper before the value is dereferenced; the calling test itself goes on.
  ASSERT_TRUE(uin) << r.Header("X-WECHAT-UIN");
  ASSERT_FALSE(uin->empty());
  // Needed before stoull, which would also accept leading blanks or a sign and stop quietly at the
  // first other character.
  EXPECT_EQ(uin->find_first_not_of("0123456789"), std::string::npos) << *uin;
  // Four bytes can hold at most 4294967295.
  EXPECT_LE(std::stoull(*uin), 0xFFFFFFFFull);
  if (r.method == "POST") {
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST(WechatClient, EveryCallKeepsThePathPrefixAndFreshHeaders) {
  FakeGateway gw;
  // Matches on the end of the path, so the answer does not depend on the prefix; a wrong prefix
  // shows up in the comparisons of the targets below.
  gw.SetHandler([](const fakegateway::RecordedRequest& r) {
    if (r.path.ends_with("getupdates")) return Response::Json(R"({"ret":0,"get_updates_buf":"n"})");
    if (r.path.ends_with("get_bot_qrcode"))
      return Response::Json(R"({"qrcode":"q","qrcode_img_content":"img"})");
    if (r.path.ends_with("get_qrcode_status")) return Response::Json(R"({"status":"scaned"})");
    return Response::Json("{}");
  });
  Client c = ClientFor(gw, "/bot/v1");  // no final slash: one is added
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(c.GetUpdates(ctx, "cur"));
  ASSERT_TRUE(c.SendMessage(ctx, "u1", "hi", "ctx1"));
  auto qr = c.GetQRCode(ctx);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->qrcode_img_content, "img");
  auto status = c.PollQRStatus(ctx, "a b&c");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "scaned");

  auto reqs = gw.Requests();
  // One request per call; the indexes below follow the order of the calls.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/bot/v1/ilink/bot/getupdates");
  EXPECT_EQ(reqs[0].body, R"({"get_updates_buf":"cur","base_info":{"channel_version":"0.1.0"}})");
  EXPECT_EQ(reqs[1].target, "/bot/v1/ilink/bot/sendmessage");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].target, "/bot/v1/ilink/bot/get_bot_qrcode?bot_type=3");
  // The blank became "+" and the "&" became "%26", so the code stays one value.
  EXPECT_EQ(reqs[3].target, "/bot/v1/ilink/bot/get_qrcode_status?qrcode=a+b%26c");
  std::set<std::string> uins;
  for (const auto& r : reqs) {
    ExpectHeaders(r, "tok");
    uins.insert(r.Header("X-WECHAT-UIN"));
  }
  // Four calls give four values unless one repeats, and three distinct ones still pass, so a
  // single chance repeat does not fail the test.
  EXPECT_GE(uins.size(), 3u);  // fresh each time (a repeat is a 1 in 2^32 chance)
}

TEST(WechatClient, SentMessagesHaveEmptySenderAndDistinctClientIds) {
  FakeGateway gw;
  gw.SetHandler([](const fakegateway::RecordedRequest&) { return Response::Json("{}"); });
  // The clock does not move between the two messages, so both ids carry 1700000000123 and only
  // their random endings can differ.
  base::FakeClock clock(std::chrono::system_clock::time_point(1'700'000'000'123ms));
  Client c(ClientOptions{.base_url = gw.BaseUrl(), .token = "tok", .clock = &clock});
  ASSERT_TRUE(c.SendMessage(base::Context::Background(), "u1", "a\"<b>", "ct"));
  ASSERT_TRUE(c.SendMessage(base::Context::Background(), "u1", "x", "ct"));
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& r : reqs) {
    auto v = base::json::Parse(r.body);
    ASSERT_TRUE(v);
    const auto& msg = (*v)["msg"];
    ids.push_back(msg["client_id"].get<std::string>());
    EXPECT_TRUE(msg.contains("from_user_id"));
    EXPECT_EQ(msg["from_user_id"], "");
    EXPECT_EQ(msg["message_type"], 2);
    EXPECT_EQ(msg["message_state"], 2);
    EXPECT_EQ(msg["context_token"], "ct");
    // rfind with position 0 looks only at the start, so this tests for a prefix.
    EXPECT_EQ(ids.back().rfind("zedod-weixin-1700000000123-", 0), 0u) << ids.back();
    // The 8 is the random ending: four bytes as hex digits.
    EXPECT_EQ(ids.back().size(), std::string("zedod-weixin-1700000000123-").size() + 8);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(reqs[0].body,
            std::string(R"({"msg":{"from_user_id":"","to_user_id":"u1","client_id":")") + ids[0] +
                R"(","message_type":2,"message_state":2,"item_list":[{"type":1,"text_item":)"
                R"({"text":"a\"\u003cb\u003e"}}],"context_token":"ct"},)"
                R"("base_info":{"channel_version":"0.1.0"}})");
}

TEST(WechatClient, ALongPollThatRunsIntoItsDeadlineIsNoError) {
  FakeGateway gw;
  gw.SetHandler([](const fakegateway::RecordedRequest&) { return Response::Json("{}").Hang(); });
  // Only the poll deadline is shortened, as both calls below are long polls; 100 ms ends each
  // hanging answer quickly.
  Client c(ClientOptions{.base_url = gw.BaseUrl(), .poll_deadline = 100ms});
  auto updates = c.GetUpdates(base::Context::Background(), "kept");
  ASSERT_TRUE(updates) << updates.error().What();
  // The caller's own cursor comes back, so the next poll starts where this one did.
  EXPECT_EQ(updates->get_updates_buf, "kept");
  EXPECT_TRUE(updates->msgs.empty());
  auto status = c.PollQRStatus(base::Context::Background(), "q");
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(status->status, "wait");

  // The caller's context ending counts the same way.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the context GetUpdates derives from it has ended from the start.
  // The new cursor "c2" shows that the result belongs to this call.
  cancel();
  auto ended = c.GetUpdates(ctx, "c2");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->get_updates_buf, "c2");
}

TEST(WechatClient, FailuresCarryTheirTexts) {
  FakeGateway gw;
  Client c = ClientFor(gw);
  const auto ctx = base::Context::Background();
  gw.Enqueue(Response::Error(500, "boom"));
  auto post = c.GetUpdates(ctx, "");
  ASSERT_FALSE(post);
  // A failed POST is named by its relative path, while a failed GET (below) shows the method and
  // the full URL.
  EXPECT_EQ(post.error().What(), "ilink/bot/getupdates 500: boom");
  gw.Enqueue(Response::Error(403, "no"));
  auto get = c.GetQRCode(ctx);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().What(),
            "GET " + gw.BaseUrl() + "/ilink/bot/get_bot_qrcode?bot_type=3 403: no");

  // Answers with status 200 that must fail in decoding: cut-off JSON, an object where a list
  // belongs, a number too large for 64 bits, and a string where a number belongs.
  struct Case {
    const char* body;
    const char* prefix;
  } cases[] = {
      {"{", "decode getupdates: "},
      {R"({"msgs":{}})", "decode getupdates: "},
      {R"({"ret":99999999999999999999})", "decode getupdates: "},
      {R"({"msgs":[{"item_list":[{"type":"1"}]}]})", "decode getupdates: "},
  };
  for (const auto& k : cases) {
    gw.Enqueue(Response::Json(k.body));
    auto r = c.GetUpdates(ctx, "");
    ASSERT_FALSE(r) << k.body;
    // Only the start is compared; the rest is the decoder's own wording.
    EXPECT_EQ(r.error().What().rfind(k.prefix, 0), 0u) << r.error().What();
  }
  // Valid JSON, but a list instead of an object, so parsing succeeds and the decoder must refuse
  // it.
  gw.Enqueue(Response::Json("[]"));
  auto qr = c.GetQRCode(ctx);
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error().What().rfind("decode qrcode: ", 0), 0u);
  gw.Enqueue(Response::Json("nope"));
  auto st = c.PollQRStatus(ctx, "q");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("decode qr status: ", 0), 0u);
}

TEST(WechatClient, UpdatesDecodeFieldByField) {
  auto r = DecodeUpdates(R"({"ret":0,"errmsg":"","get_updates_buf":"n","msgs":[
    {"message_type":1,"from_user_id":"u","context_token":"c","create_time_ms":5,
     "item_list":[{"type":1,"text_item":{"text":"hi"}},{"type":3,"voice_item":{}},
                  {"type":4,"file_item":{"file_name":"a.pdf"}},{"type":9,"x":[]}]}, null]})");
  ASSERT_TRUE(r) << r.error().What();
  // The null entry counts as a message of its own instead of failing the whole answer or being
  // dropped.
  ASSERT_EQ(r->msgs.size(), 2u);
  const auto& m = r->msgs[0];
  EXPECT_EQ(m.from_user_id, "u");
  EXPECT_EQ(m.create_time_ms, 5);
  ASSERT_EQ(m.item_list.size(), 4u);
  EXPECT_EQ(m.item_list[0].text, "hi");
  EXPECT_TRUE(m.item_list[1].has_voice_item);
  // A voice item without a transcript is marked as present while its text stays unset, so the two
  // cases can be told apart.
  EXPECT_FALSE(m.item_list[1].voice_text);
  EXPECT_EQ(m.item_list[2].file_name, "a.pdf");
  // An item of an unfamiliar type keeps its number and its place in the list, and its extra field
  // "x" does no harm.
  EXPECT_EQ(m.item_list[3].type, 9);
}

}  // namespace
}  // namespace zedod::cli::remotecontrol::wechat
