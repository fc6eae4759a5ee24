/*
 * Checks the JSON form, the refusal of malformed text, the expiry border and the behaviour of
 * TokenFile on real files. The fixture gives each of its tests a fresh home folder and leaves
 * ".zedod" uncreated, so the first Save has to make it. The last test sets two processes against
 * each other on one file and counts the entries that survive.
 */
#include "cli/mcpio/token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zedod::cli::mcpio {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type bits. EXPECT is used because ASSERT can't return from a function
// with a result; after a failed stat the zeroed struct gives mode 0.
int ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 0777);
}

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name together keep tests apart even when several processes run them at
    // once.
    home_ = fs::temp_directory_path() /
            ("zedod-mcp-tokens-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  TokenFile File() const { return TokenFile(TokenFilePath(home_.string()).value()); }
  fs::path home_;
};

TEST(MCPTokenFormat, ByteFormAndRoundTrip) {
  // "zeta" is listed first and has only the two fields that are written even when empty, so the
  // expected text proves both the sorting and the leaving out.
  TokenMap tokens{
      {"zeta", {.server_url = "https://z/mcp", .access_token = "a2"}},
      {"alpha",
       {.server_url = "https://a/mcp",
        .access_token = "a1",
        .refresh_token = "r1",
        .expires_at = 1700003600,
        .client_id = "cid",
        .client_secret = "sec",
        .token_endpoint = "https://a/token"}},
  };
  const std::string want = R"({
  "alpha": {
    "server_url": "https://a/mcp",
    "access_token": "a1",
    "refresh_token": "r1",
    "expires_at": 1700003600,
    "client_id": "cid",
    "client_secret": "sec",
    "token_endpoint": "https://a/token"
  },
  "zeta": {
    "server_url": "https://z/mcp",
    "access_token": "a2"
  }
})";
  EXPECT_EQ(EncodeTokens(tokens), want);
  EXPECT_EQ(DecodeTokens(want).value(), tokens);
}

TEST(MCPTokenFormat, HostileFilesAreErrors) {
  // Nesting this deep must come back as an error, not exhaust the stack.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // The explicit length 11 keeps the NUL after the ten visible characters; without it the string
  // would end before the NUL and be valid JSON. 1e40 is a number, but far beyond int64_t, which
  // ends near 9.2e18.
  const std::vector<std::string> texts = {
      "", "[]", "null", R"({"a": 1})", R"({"a": {"expires_at": "soon"}})",
      R"({"a": {"expires_at": 1e40}})", std::string("{\"a\": {}} \0", 11), deep};
  for (const std::string& text : texts) {
    EXPECT_FALSE(DecodeTokens(text).has_value()) << text.substr(0, 40);
  }
  // Invalid UTF-8 and NUL escapes inside strings are kept readable.
  auto odd = DecodeTokens("{\"s\\u0000\xff\": {\"access_token\": \"x\\u0000y\"}}");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->size(), 1u);
}

TEST(MCPTokenFormat, Expiry) {
  // With the clock at 1000000 the 300 s margin puts the border at 1000300: that value is still
  // good, one second less is expired. 0 stands for no lifetime, not for a moment long past.
  base::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1000000)));
  struct Case {
    int64_t expires_at;
    bool expired;
  } cases[] = {{0, false}, {1000301, false}, {1000300, false}, {1000299, true}, {999000, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(TokenEntry{.expires_at = c.expires_at}.IsExpired(clock), c.expired) << c.expires_at;
  }
}

TEST_F(TokenFileTest, SaveCreatesPrivateFileAndKeepsOthers) {
  const TokenFile f = File();
  EXPECT_EQ(f.Load().value(), std::nullopt);
  EXPECT_TRUE(f.Remove("nobody").has_value());  // no file: nothing happens
  EXPECT_FALSE(fs::exists(f.path()));

  ASSERT_TRUE(f.Save("one", {.server_url = "https://one", .access_token = "t1"}).has_value());
  EXPECT_EQ(ModeOf(home_ / ".zedod"), 0700);
  EXPECT_EQ(ModeOf(f.path()), 0600);
  ASSERT_TRUE(f.Save("two", {.server_url = "https://two", .access_token = "t2"}).has_value());
  // A second save under a known name replaces the entry, so the count below stays at two.
  ASSERT_TRUE(f.Save("one", {.server_url = "https://one", .access_token = "t1b"}).has_value());
  auto got = f.Load().value().value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["one"].access_token, "t1b");
  EXPECT_EQ(got["two"].access_token, "t2");

  // Removing an unknown name still writes the file again; the bytes agree because the same map
  // encodes to the same text.
  const std::string before = ReadAll(f.path());
  ASSERT_TRUE(f.Remove("nobody").has_value());
  EXPECT_EQ(ReadAll(f.path()), before);
  ASSERT_TRUE(f.Remove("one").has_value());
  EXPECT_EQ(f.Load().value().value().count("one"), 0u);
  // Nothing is left beside it but the lock file.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(home_ / ".zedod")) {
    (void)e;
    ++files;
  }
  // The token file and its lock; a temporary file left behind would make three.
  EXPECT_EQ(files, 2u);
}

TEST_F(TokenFileTest, UnreadableFileIsNeverStartedAnew) {
  const TokenFile f = File();
  fs::create_directories(home_ / ".zedod");
  const std::string broken = "{\"keep\": {\"access_token\": \"t\"";  // cut short
  // The unnamed stream is destroyed at the end of the statement, so the text is on disk before
  // Load opens the file.
  std::ofstream(f.path(), std::ios::binary) << broken;
  EXPECT_FALSE(f.Load().has_value());
  auto st = f.Save("new", {.server_url = "https://n", .access_token = "secret-token"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What().find("secret-token"), std::string::npos);
  // Remove reports success, yet the next line shows that the broken text was not replaced.
  EXPECT_TRUE(f.Remove("keep").has_value());
  EXPECT_EQ(ReadAll(f.path()), broken);
}

TEST_F(TokenFileTest, ConcurrentSavesLoseNothing) {
  const TokenFile f = File();
  // Two processes and two threads in each save their own names at once.
  constexpr int kPerWriter = 15;
  // The prefixes keep the names of the four writers distinct, so a missing entry can only come
  // from a lost or failed save. The results are ignored here since the final count shows both.
  auto write = [&](const std::string& prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      (void)f.Save(prefix + std::to_string(i), {.server_url = "u", .access_token = prefix});
    }
  };
  // Forked before this test starts a thread: the child gets only the calling thread, and a mutex
  // held by another one would stay locked in it for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never reaches the checks below or TearDown, which would
  // delete the folder under the parent.
  if (child == 0) {
    std::thread t([&] { write("c1-"); });
    write("c2-");
    t.join();
    ::_exit(0);
  }
  {
    // The loads race with the first saves, and one that finds no file yet still passes, as nullopt
    // is a value and not an error.
    std::thread t([&] { write("p1-"); });
    // A reader without the lock never meets a half-written file.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(f.Load().has_value());
    write("p2-");
    t.join();
  }
  int status = 0;
  // The child must have finished before the entries are counted: 4 writers times 15 names make 60.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(f.Load().value().value().size(), 4u * kPerWriter);
}

}  // namespace
}  // namespace zedod::cli::mcpio
