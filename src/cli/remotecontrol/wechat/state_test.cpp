/*
 * Runs the state functions against real files in temporary folders, comparing saved bytes and file
 * modes exactly and feeding hand-written files to the loaders. Put plants text that the Save
 * functions would not produce, which is how damaged, incomplete and oddly spelled files reach the
 * loaders. Times are passed in as small fixed numbers, so the name of a set-aside access file can
 * be predicted. The tests share no folder, but the last one changes the HOME variable of the whole
 * process and has to put it back.
 */
#include "cli/remotecontrol/wechat/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/remotecontrol/wechat/test_support.h"

namespace zedod::cli::remotecontrol::wechat {
namespace {

using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;

// Binary mode and the std::string write keep each byte, including a NUL or a final newline. The
// folder gets the default mode here, so the mode checks go through the Save functions instead.
void Put(const std::string& dir, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + name, std::ios::binary) << text;
}

TEST(WechatState, SavedFilesAreIndentedPrivateAndInAPrivateFolder) {
  TempDir tmp;
  const std::string dir = tmp.State();
  ASSERT_TRUE(SaveCredentials(dir, {.token = "t<1>", .base_url = "https://b/", .user_id = "u"}));
  Access access;
  access.allow_from = {"u"};
  access.pending["0a0b0c"] = {
      .sender_id = "s", .created_at = 1, .expires_at = 3600001, .replies = 1};
  ASSERT_TRUE(SaveAccess(dir, access));

  EXPECT_EQ(ReadText(dir + "/credentials.json"),
            "{\n  \"token\": \"t\\u003c1\\u003e\",\n  \"baseUrl\": \"https://b/\",\n"
            "  \"userId\": \"u\"\n}\n");
  // The ack text and the chunk limit are at their empty values, so neither key is written.
  EXPECT_EQ(ReadText(dir + "/access.json"),
            "{\n  \"dmPolicy\": \"pairing\",\n  \"allowFrom\": [\n    \"u\"\n  ],\n"
            "  \"pending\": {\n    \"0a0b0c\": {\n      \"senderId\": \"s\",\n"
            "      \"createdAt\": 1,\n      \"expiresAt\": 3600001,\n      \"replies\": 1\n"
            "    }\n  }\n}\n");
  EXPECT_EQ(ModeOf(dir + "/credentials.json"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/access.json"), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  // State() only names the folder, so saving had to create this parent too, and it must be as
  // private as the leaf.
  EXPECT_EQ(ModeOf(tmp.path() + "/channels"), 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/access.json.tmp"));

  ASSERT_TRUE(SaveCursor(dir, "cur"));
  EXPECT_EQ(ReadText(dir + "/sync_buf.txt"), "cur");
  EXPECT_EQ(ModeOf(dir + "/sync_buf.txt"), 0600u);
}

TEST(WechatState, CredentialsNeedTokenAndBaseUrl) {
  // The row with the NUL passes its length, 27 characters of JSON plus the NUL, because a plain
  // literal would end at the NUL and look valid. It shows that trailing bytes make the file
  // unusable.
  struct Case {
    std::string text;
    bool loaded;
  } cases[] = {
      {R"({"token":"t","baseUrl":"b"})", true},
      {R"({"TOKEN":"t","BASEURL":"b"})", true},  // keys matched ignoring case
      {R"({"token":"t"})", false},
      {R"({"baseUrl":"b"})", false},
      {R"({"token":"","baseUrl":"b"})", false},
      {R"({"token":7,"baseUrl":"b"})", false},
      {std::string("{\"token\":\"t\",\"baseUrl\":\"b\"}\0", 28), false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Put(tmp.path(), "credentials.json", c.text);
    EXPECT_EQ(LoadCredentials(tmp.path()).has_value(), c.loaded) << c.text;
  }
  TempDir none;
  EXPECT_FALSE(LoadCredentials(none.path()));
}

TEST(WechatState, RemoveCredentialsReportsAMissingFile) {
  TempDir tmp;
  ASSERT_TRUE(SaveCredentials(tmp.path(), {.token = "t", .base_url = "b"}));
  EXPECT_TRUE(RemoveCredentials(tmp.path()));
  auto again = RemoveCredentials(tmp.path());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().What().find("no such file"), std::string::npos) << again.error().What();
}

TEST(WechatState, AccessGapsAreFilled) {
  TempDir tmp;
  EXPECT_EQ(LoadAccess(tmp.path(), 5), DefaultAccess());  // no file
  Put(tmp.path(), "access.json", "{}");
  EXPECT_EQ(LoadAccess(tmp.path(), 5), DefaultAccess());
  Put(tmp.path(), "access.json",
      R"({"dmPolicy":"","allowFrom":["a"],"ackText":"ok","textChunkLimit":50,"other":1})");
  Access a = LoadAccess(tmp.path(), 5);
  EXPECT_EQ(a.dm_policy, "pairing");
  EXPECT_EQ(a.allow_from, std::vector<std::string>{"a"});
  EXPECT_EQ(a.ack_text, "ok");  // kept when rewritten
  EXPECT_EQ(a.text_chunk_limit, 50);
  ASSERT_TRUE(SaveAccess(tmp.path(), a));
  EXPECT_NE(ReadText(tmp.path() + "/access.json").find("\"ackText\": \"ok\""), std::string::npos);
}

TEST(WechatState, CorruptAccessIsSetAsideAndTheDefaultsApply) {
  // In order: cut-off JSON, a string where a list belongs, text where a number belongs, a number
  // too large for int64_t, and a top-level array.
  const char* corrupt[] = {"{", R"({"allowFrom":"a"})", R"({"pending":{"c":{"replies":"x"}}})",
                           R"({"textChunkLimit":1e40})", "[1]"};
  for (const char* text : corrupt) {
    TempDir tmp;
    Put(tmp.path(), "access.json", text);
    EXPECT_EQ(LoadAccess(tmp.path(), 1234), DefaultAccess()) << text;
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/access.json")) << text;
    EXPECT_EQ(ReadText(tmp.path() + "/access.json.corrupt-1234"), text);
    // The default is not written back; the next save makes a fresh file.
    ASSERT_TRUE(AddToAllowlist(tmp.path(), "u", 1235));
    EXPECT_EQ(LoadAccess(tmp.path(), 1236).allow_from, std::vector<std::string>{"u"});
  }
}

TEST(WechatState, AllowlistAdditionsAreIdempotentAndSerialised) {
  TempDir tmp;
  ASSERT_TRUE(AddToAllowlist(tmp.path(), "a", 1));
  ASSERT_TRUE(AddToAllowlist(tmp.path(), "a", 1));
  EXPECT_EQ(LoadAccess(tmp.path(), 1).allow_from, std::vector<std::string>{"a"});
  // Sender IDs differ by case, so "A" gains nothing from "a" being listed.
  EXPECT_FALSE(IsAllowed(LoadAccess(tmp.path(), 1), "A"));

  // Eight threads adding at once lose none of the additions.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while threads run. The result is
    // dropped, so a failed addition shows up only in the final count.
    threads.emplace_back([&, i] { (void)AddToAllowlist(tmp.path(), "u" + std::to_string(i), 1); });
  }
  // Destroying a jthread joins it, so every addition has finished before the file is read.
  threads.clear();
  // "a" from above plus "u0" to "u7" makes nine.
  EXPECT_EQ(LoadAccess(tmp.path(), 1).allow_from.size(), 9u);
}

TEST(WechatState, CursorIsTrimmedAndMissingMeansEmpty) {
  TempDir tmp;
  EXPECT_EQ(LoadCursor(tmp.path()), "");
  Put(tmp.path(), "sync_buf.txt", "  abc==\n");
  EXPECT_EQ(LoadCursor(tmp.path()), "abc==");
}

TEST(WechatState, DefaultStateDirFollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned. `saved` is used
  // afterwards only to tell an unset HOME from an empty one.
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(DefaultStateDir(), "/h/.zedod/channels/weixin");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(DefaultStateDir(), "");
  if (saved != nullptr) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace zedod::cli::remotecontrol::wechat
