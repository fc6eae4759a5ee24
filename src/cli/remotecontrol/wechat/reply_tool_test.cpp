/*
 * Checks the cutting of replies on its own, then the whole tool against a fake gateway. The Chunk
 * cases compare exact pieces, many of them with limit 100 so that positions are easy to follow.
 * The fixture keeps an access file with one allowed user in a temporary folder and builds tools on
 * that folder and the gateway's address. The tests of Execute then look at the requests the
 * gateway recorded, not just at the returned result.
 */
#include "cli/remotecontrol/wechat/reply_tool.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/remotecontrol/wechat/state.h"
#include "cli/remotecontrol/wechat/test_support.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

using fakegateway::FakeGateway;
using fakegateway::Response;
using testing::TempDir;

std::vector<std::size_t> Sizes(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(p.size());
  return out;
}

// Overwrites and does not insert, so the length stays n as long as the mark fits: At(100, 60,
// "\n\n") is 60 fill bytes, two line ends and 38 more fill bytes.
std::string At(std::size_t n, std::size_t pos, std::string_view mark, char fill = 'x') {
  std::string s(n, fill);
  s.replace(pos, mark.size(), mark);
  return s;
}

TEST(WechatChunk, CutsAtTheBestBreak) {
  const std::string yen = "\xc2\xa5";  // two bytes
  std::string multi;
  while (multi.size() < 2001) multi += yen;  // 2002 bytes, no breaks
  // With limit 100 the half is 50. A blank line at 60 lies past it: 60 bytes go out, both line
  // ends are dropped and 38 + 4 bytes remain. With the blank line at 40 the space at 80 wins, and
  // 104 - 80 leaves 24 bytes, the space included. Without a space the cut falls at 100, and the
  // early line ends stay inside the first piece.
  struct Case {
    std::string name;
    std::string text;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", 0, {""}},
      {"fits", std::string(2000, 'a'), 2000, {std::string(2000, 'a')}},
      {"one over", std::string(2001, 'a'), 0, {std::string(2000, 'a'), "a"}},
      {"limit above 2000", std::string(2001, 'a'), 5000, {std::string(2000, 'a'), "a"}},
      {"negative limit", std::string(2001, 'a'), -1, {std::string(2000, 'a'), "a"}},
      {"blank line at 60",
       At(100, 60, "\n\n") + "tail",
       100,
       {std::string(60, 'x'), std::string(38, 'x') + "tail"}},
      {"blank line at 40, space at 80",
       At(104, 40, "\n\n").replace(80, 1, " "),
       100,
       {At(80, 40, "\n\n"), " " + std::string(23, 'x')}},
      {"blank line at 40, no space",
       At(130, 40, "\n\n"),
       100,
       {At(100, 40, "\n\n"), std::string(30, 'x')}},
      {"line end past half", At(120, 70, "\n"), 100, {std::string(70, 'x'), std::string(49, 'x')}},
      {"space at 0 only",
       " " + std::string(110, 'x'),
       100,
       {" " + std::string(99, 'x'), std::string(11, 'x')}},
      {"leading line ends dropped",
       std::string(100, 'x') + "\n\n\nrest",
       100,
       {std::string(100, 'x'), "rest"}},
      {"multi-byte kept whole", multi, 2000, {multi.substr(0, 2000), multi.substr(2000)}},
      {"multi-byte odd limit", "a" + yen + yen, 2, {"a", yen, yen}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Chunk(c.text, c.limit), c.want) << c.name;
  }
  // A cut at an odd limit never splits a character.
  std::string odd = "a" + multi;
  // The text is 2003 bytes. The first cut at 999 falls between two characters; after it, byte 999
  // is the second half of a character, so the next cut moves back to 998. The pieces are 999, 998
  // and 6 bytes.
  for (const auto& piece : Chunk(odd, 999)) {
    EXPECT_LE(piece.size(), 999u);
    EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80);
  }
  EXPECT_EQ(Sizes(Chunk(std::string(4500, 'z'), 0)), (std::vector<std::size_t>{2000, 2000, 500}));
}

class ReplyToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Execute refuses users who are not on this list, so the tests that expect a send depend on
    // "friend" being here.
    Access a;
    a.allow_from = {"friend"};
    ASSERT_TRUE(SaveAccess(tmp_.path(), a));
  }
  ReplyTool Tool() {
    return ReplyTool(
        std::make_shared<const Client>(ClientOptions{.base_url = gw_.BaseUrl(), .token = "t"}),
        tmp_.path());
  }
  // Finds each text where EncodeSendMessage puts it. The result covers the requests recorded since
  // the fixture was made, not just those of the last call.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (const auto& r : gw_.Requests()) {
      out.push_back(base::json::Parse(r.body).value()["msg"]["item_list"][0]["text_item"]["text"]);
    }
    return out;
  }
  void SetLimit(int64_t limit) {
    // Loads first so that "friend" stays allowed; saving a fresh Access would drop the list and
    // make Execute refuse.
    Access a = LoadAccess(tmp_.path(), 0);
    a.text_chunk_limit = limit;
    ASSERT_TRUE(SaveAccess(tmp_.path(), a));
  }

  TempDir tmp_;
  FakeGateway gw_;
};

TEST_F(ReplyToolTest, DefinitionAsTheModelSeesIt) {
  const tool::Definition d = Tool().Definition();
  EXPECT_EQ(d.name, "weixin_reply");
  EXPECT_FALSE(d.supports_parallel);
  EXPECT_EQ(d.description.rfind("Reply to a WeChat user. ONLY use this tool when the most recent "
                                "user message is a <channel source=\"weixin\"> message.",
                                0),
            0u);
  auto schema = base::json::Parse(d.input_schema.text);
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], base::json::Json({"user_id", "text", "context_token"}));
  EXPECT_EQ((*schema)["properties"]["context_token"]["description"],
            "context_token from the inbound message. Required for delivery.");
}

TEST_F(ReplyToolTest, SendsPiecesWithinTheConfiguredLimit) {
  gw_.SetHandler([](const fakegateway::RecordedRequest&) { return Response::Json("{}"); });
  const std::string text = std::string(2500, 'a');
  const std::string input = R"({"user_id":"friend","text":")" + text + R"(","context_token":"ct"})";
  struct Case {
    int64_t limit;
    std::vector<std::size_t> sizes;
  } cases[] = {{0, {2000, 500}}, {5000, {2000, 500}}, {1000, {1000, 1000, 500}}};
  // The gateway keeps earlier requests, so a case compares only what lies past this mark: the
  // third starts at index 4, after two cases of two pieces.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SetLimit(c.limit);
    auto r = Tool().Execute(base::Context::Background(), input);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->Output(), "sent " + std::to_string(c.sizes.size()) + " chunk(s)");
    auto sent = SentTexts();
    EXPECT_EQ(Sizes({sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()}), c.sizes)
        << c.limit;
    before = sent.size();
  }
}

TEST_F(ReplyToolTest, RefusalsSendNothing) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {R"({"user_id":"stranger","text":"x","context_token":"ct"})",
       "user stranger is not allowlisted"},
      {R"({"user_id":"friend","text":"x","context_token":""})", "context_token is required"},
      {R"({"user_id":"friend","text":"x"})", "context_token is required"},
      {R"({"user_id":5})", "invalid input: "},
      {"[", "invalid input: "},
  };
  for (const auto& c : cases) {
    auto r = Tool().Execute(base::Context::Background(), c.input);
    ASSERT_FALSE(r) << c.input;
    // Compared as a prefix, because what follows "invalid input: " is the JSON reader's own
    // wording.
    EXPECT_EQ(r.error().What().rfind(c.error, 0), 0u) << r.error().What();
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(ReplyToolTest, TheFirstFailedPieceEndsTheCall) {
  gw_.Enqueue(Response::Json("{}"));
  gw_.Enqueue(Response::Error(500, "full"));
  gw_.Enqueue(Response::Json("{}"));
  // 4500 bytes make three pieces of 2000, 2000 and 500 bytes, one for each queued answer; the
  // second piece meets the error.
  const std::string input =
      R"({"user_id":"friend","text":")" + std::string(4500, 'b') + R"(","context_token":"ct"})";
  auto r = Tool().Execute(base::Context::Background(), input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "send failed: ilink/bot/sendmessage 500: full");
  // One request each for the first and second piece: the failed one is not tried again and the
  // third is not sent.
  EXPECT_EQ(gw_.Requests().size(), 2u);
}

}  // namespace
}  // namespace zedod::cli::remotecontrol::wechat
