/*
 * Tests the transcript bridge through real files. The fixture holds a chain of messages,
 * Bridge::Path fetches it through the configured function and writes it under a folder of the
 * test's own, and the checks read the result back with a separate JSON parser or as raw text. A
 * test calls SetChain and then Path again to see how an existing transcript is replaced. Process
 * id parsing is checked on plain names, and Sweep on files the tests create themselves with chosen
 * names and ages.
 */
#include "cli/localenv/hooktranscript/hooktranscript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/time.h"

namespace zedod::cli::localenv::hooktranscript {
namespace {

namespace fs = std::filesystem;
using message::Message;

// A file that cannot be opened reads as an empty string, so ReadLines then returns no lines and
// the size checks fail instead of this helper.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each line read by nlohmann's own parser, not by our reader.
std::vector<nlohmann::json> ReadLines(const std::string& path) {
  // One record a line is the rule under test: a raw newline inside a record or a cut last line
  // leaves a piece that parse throws on.
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// mu_ guards chain_ and chain_session_ together: SetChain replaces both and the bridge's function
// copies both under one lock, so a Path call gets a chain with its matching session id.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files. Leftovers under the same name are cleared before use.
    root_ = fs::path(::testing::TempDir()) /
            ("zct-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Neither this folder nor its parent "a" is created here, so the bridge has to make both, and
    // a test can tell whether it did.
    dir_ = (root_ / "a" / "zctranscript-bridge").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The function given to the bridge captures the fixture, so the bridge must not be asked for a
  // path once the test object is gone. A failed construction is recorded as a test failure and
  // gives a null pointer.
  std::shared_ptr<Bridge> Make() {
    auto b = NewBridge({.dir = dir_, .cwd = "/work", .host_version = "1.2.3", .chain_fn = [this] {
                          std::lock_guard lock(mu_);
                          return std::make_pair(chain_, chain_session_);
                        }});
    EXPECT_TRUE(b.has_value());
    return b.value_or(nullptr);
  }
  void SetChain(std::vector<Message> chain, std::string session = "chain-session") {
    std::lock_guard lock(mu_);
    chain_ = std::move(chain);
    chain_session_ = std::move(session);
  }

  fs::path root_;
  std::string dir_;
  std::mutex mu_;
  std::vector<Message> chain_;
  std::string chain_session_;
};

Message User(std::string uuid, std::string text, std::string parent = "") {
  return Message{.role = "user",
                 .content = {message::TextBlock{.text = std::move(text)}},
                 .uuid = std::move(uuid),
                 .parent_uuid = std::move(parent)};
}

// Each config holds one of the two required fields and lacks the other, so each error can only
// come from the missing one.
TEST_F(BridgeTest, ConfigIsChecked) {
  EXPECT_EQ(
      NewBridge({.chain_fn = [] { return std::make_pair(std::vector<Message>{}, std::string()); }})
          .error()
          .What(),
      "zctranscript: BridgeConfig.Dir is required");
  EXPECT_EQ(NewBridge({.dir = "/x"}).error().What(),
            "zctranscript: BridgeConfig.ChainFn is required");
}

// Two ways to have nothing to write, told apart by the folder: an empty chain leaves the disk
// untouched, while a chain whose messages give no records still creates the folder. Both answer an
// empty path and not an error.
TEST_F(BridgeTest, NothingToWrite) {
  auto b = Make();
  auto p = b->Path("s");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "");
  EXPECT_FALSE(fs::exists(dir_));

  // The blank text and the system role each keep a message from becoming a record.
  SetChain(
      {User("u1", ""), Message{.role = "system", .content = {message::TextBlock{.text = "x"}}}});
  p = b->Path("s");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "");
  EXPECT_TRUE(fs::is_directory(dir_));
  // Owner only, 0700, since transcripts hold whole conversations.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

// One chain of five messages covers the block kinds, and each message gives one line, so lines[i]
// belongs to the i-th message.
TEST_F(BridgeTest, WritesEveryKindOfBlock) {
  // The provider decides what happens to a thinking signature: this "openai" message must lose
  // "sig", and the "anthropic" one after it must keep it. The reminder source, the cache flag and
  // the tool call's signature have no place in the transcript and must vanish too.
  Message assistant{
      .role = "assistant",
      .content = {message::ThinkingBlock{.thinking = "hmm", .signature = "sig"},
                  message::RedactedThinkingBlock{.data = "zzz"},
                  message::TextBlock{.text = "a <b> & c", .reminder_source = "r", .cache = true},
                  message::ToolUseBlock{.id = "t1",
                                        .name = "Bash",
                                        .input = {R"({ "command" : "ls" })"},
                                        .signature = "s"},
                  message::ToolUseBlock{.id = "t2", .name = "Noop"}},
      .meta = message::MessageMeta{.provider = "openai"},
      .uuid = "a1",
      .parent_uuid = "u1"};
  Message anthropic{.role = "assistant",
                    .content = {message::ThinkingBlock{.thinking = "deep", .signature = "sig"}},
                    .meta = message::MessageMeta{.provider = "anthropic"},
                    .uuid = "a2"};
  Message results{
      .role = "user",
      .content = {message::ToolResultBlock{.tool_use_id = "t1", .content = "", .is_error = true},
                  message::ToolResultBlock{.tool_use_id = "t2", .content = "ok"},
                  message::ImageBlock{.media_type = "image/png", .data = "AAAA"},
                  message::CommandBlock{.name = "compact"}},
      .uuid = "u2"};
  // A message of kind "summary" becomes a record of another shape: its texts are joined with a
  // newline, the tool result between them is skipped, and its parent becomes leafUuid.
  Message summary{.role = "user",
                  .content = {message::TextBlock{.text = "one"}, message::ToolResultBlock{},
                              message::TextBlock{.text = "two"}},
                  .meta = message::MessageMeta{.kind = "summary"},
                  .uuid = "s1",
                  .parent_uuid = "leaf"};
  SetChain({User("u1", "hello"), assistant, anthropic, results, summary});
  auto b = Make();
  // With an empty argument the chain's own session id names the file and fills sessionId.
  auto p = b->Path("");
  ASSERT_TRUE(p.has_value()) << p.error().What();
  EXPECT_TRUE(fs::path(*p).filename().string().starts_with("chain-session-" +
                                                           std::to_string(::getpid()) + "-"));
  EXPECT_EQ(fs::status(*p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto lines = ReadLines(*p);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["type"], "user");
  EXPECT_EQ(lines[0]["sessionId"], "chain-session");
  EXPECT_EQ(lines[0]["cwd"], "/work");
  EXPECT_EQ(lines[0]["userType"], "external");
  EXPECT_EQ(lines[0]["version"], "1.2.3");
  EXPECT_FALSE(lines[0].contains("isSidechain"));
  EXPECT_FALSE(lines[0].contains("parentUuid"));
  EXPECT_EQ(lines[0]["message"],
            nlohmann::json::parse(R"({"role":"user","content":[{"type":"text","text":"hello"}]})"));
  // Redacted thinking keeps its place as a "[redacted]" block without its data. The input of t1
  // comes back as an object, and t2, which has no input, gets no "input" key at all.
  EXPECT_EQ(lines[1]["message"]["content"],
            nlohmann::json::parse(R"([{"type":"thinking","thinking":"hmm"},
                {"type":"thinking","thinking":"[redacted]"},{"type":"text","text":"a <b> & c"},
                {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},
                {"type":"tool_use","id":"t2","name":"Noop"}])"));
  EXPECT_EQ(lines[2]["message"]["content"][0]["signature"], "sig");
  // The empty result of t1 must still carry "content":"", is_error appears only when true, and the
  // command block turns into the text "/compact".
  EXPECT_EQ(lines[3]["message"]["content"],
            nlohmann::json::parse(
                R"([{"type":"tool_result","tool_use_id":"t1","content":"","is_error":true},
                {"type":"tool_result","tool_use_id":"t2","content":"ok"},
                {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},
                {"type":"text","text":"/compact"}])"));
  EXPECT_EQ(lines[4]["type"], "summary");
  EXPECT_EQ(lines[4]["summary"], "one\ntwo");
  EXPECT_EQ(lines[4]["leafUuid"], "leaf");
  EXPECT_FALSE(lines[4].contains("message"));
  // The timestamp is an RFC 3339 text.
  EXPECT_TRUE(base::ParseRFC3339(lines[0]["timestamp"].get<std::string>()).has_value());

  // Key order and escapes as written.
  const std::string text = ReadFile(*p);
  // Compared as text because nlohmann's default object sorts its keys, so a parsed record could
  // not show the order they were written in. The timestamp varies between runs, hence one check up
  // to it and one after it.
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first.starts_with(
      R"({"type":"user","uuid":"u1","sessionId":"chain-session","cwd":"/work","timestamp":")"));
  EXPECT_TRUE(first.ends_with(
      R"(","userType":"external","version":"1.2.3","message":{"role":"user","content":[{"type":"text","text":"hello"}]}})"));
  // A parser gives "a <b> & c" with or without escapes, so only the raw file can show them.
  EXPECT_NE(text.find(R"("text":"a \u003cb\u003e \u0026 c")"), std::string::npos);
}

// The name ends in random digits, so equal paths from two calls mean that the bridge remembers the
// path of its session and does not make a new name each time.
TEST_F(BridgeTest, OneFilePerSessionRewrittenWhole) {
  auto b = Make();
  SetChain({User("u1", "one"), User("u2", "two", "u1")});
  auto first = b->Path("s/1 x");
  ASSERT_TRUE(first.has_value());
  // The slash and the space both become "_", which keeps the session id from adding a folder
  // level.
  EXPECT_TRUE(fs::path(*first).filename().string().starts_with("s_1_x-"));
  SetChain({User("u1", "only")});
  auto second = b->Path("s/1 x");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  const auto lines = ReadLines(*second);
  // One line and not three: the second call replaces the file and does not append to it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"]["content"][0]["text"], "only");

  auto other = b->Path("other");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
  EXPECT_TRUE(fs::exists(*first));  // left to the sweep

  // With neither an argument nor a chain session id, the name falls back to "session".
  SetChain({User("u1", "x")}, "");
  auto unnamed = b->Path("");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_TRUE(fs::path(*unnamed).filename().string().starts_with("session-"));
  // Replacement goes by character, not by byte: the two-byte and the three-byte UTF-8 characters
  // give one "_" each, and the lone invalid byte gives one more. With the "t" kept and the
  // separator that makes "_t__-"; going by bytes would give seven characters before the separator.
  EXPECT_EQ(fs::path(FileName("\xC3\xA9t\xE2\x82\xAC\xFF")).filename().string().substr(0, 5),
            "_t__-");
}

TEST_F(BridgeTest, FailedWriteKeepsThePreviousTranscript) {
  auto b = Make();
  SetChain({User("u1", "good")});
  auto p = b->Path("s");
  ASSERT_TRUE(p.has_value());
  const std::string before = ReadFile(*p);
  // The first record is valid and the second holds tool input that is not JSON, so encoding fails
  // part way through the chain. Writing straight into the transcript would already have destroyed
  // the old one by then.
  SetChain({User("u1", "good"), Message{.role = "assistant",
                                        .content = {message::ToolUseBlock{
                                            .id = "t", .name = "X", .input = {"{broken"}}},
                                        .uuid = "a1"}});
  auto failed = b->Path("s");
  ASSERT_FALSE(failed.has_value());
  // The error names the same path as the first call, so the failing call was aimed at the existing
  // file.
  EXPECT_TRUE(failed.error().What().starts_with("zctranscript: write " + *p + ": "));
  EXPECT_EQ(ReadFile(*p), before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

// One thread rewrites the transcript while this one reads it without any lock, as a hook process
// would. What protects the reader is the rename alone.
TEST_F(BridgeTest, ReadersNeverSeeACutTranscript) {
  auto b = Make();
  std::vector<Message> chain;
  for (int i = 0; i < 60; ++i)
    chain.push_back(User("u" + std::to_string(i), std::string(500, 'x')));
  SetChain(chain);
  auto p = b->Path("s");
  ASSERT_TRUE(p.has_value());
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    for (int i = 0; i < 30 && !stop; ++i) {
      // Even rounds write 30 messages and odd rounds 60, so a count in between would mean a partly
      // written file. The long texts make each write big enough to be caught half done.
      SetChain(std::vector<Message>(chain.begin(), chain.begin() + 30 + (i % 2) * 30));
      ASSERT_TRUE(b->Path("s").has_value());
    }
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    const auto lines = ReadLines(*p);  // throws on a cut line
    EXPECT_TRUE(lines.size() == 30 || lines.size() == 60) << lines.size();
    ++reads;
  }
  EXPECT_GT(reads, 0);
}

// The id is the second-to-last part between dashes, and at least three parts are needed:
// "123-deadbeef.jsonl" has a number in that place but no session before it. In "s--4-aa.jsonl" the
// parts are "s", "", "4" and "aa", so the answer is 4 and not -4. A number too big for int gives
// nothing instead of wrapping to some other process's id.
TEST(HookTranscript, ParsePID) {
  struct Case {
    std::string name;
    std::optional<int> want;
  };
  for (const auto& c : std::vector<Case>{
           {"abc-123-deadbeef.jsonl", 123},
           {"/x/y/a-b-c-77-00ff00ff.jsonl", 77},
           {"s-+5-aa", 5},
           {"s-0-aa.jsonl", std::nullopt},
           {"s--4-aa.jsonl", 4},
           {"s-x1-aa.jsonl", std::nullopt},
           {"s-99999999999-aa.jsonl", std::nullopt},
           {"123-deadbeef.jsonl", std::nullopt},
           {"plain.jsonl", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(ParsePID(c.name), c.want) << c.name;
  }
}

class SweepTest : public BridgeTest {
 protected:
  // Creates a one-record file and sets its change time back by `age`. The folder must exist
  // already, because ofstream does not create it.
  std::string Touch(const std::string& name, std::chrono::hours age = std::chrono::hours(0)) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "{}\n";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }
};

TEST_F(SweepTest, RemovesEndedAndOldTranscripts) {
  auto missing = Sweep(dir_, std::chrono::hours(24));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0);

  fs::create_directories(dir_);
  // Gives a process id that is known to have ended. The waitpid is needed: until it is reaped, an
  // ended child still exists as a zombie and kill(pid, 0) succeeds for it. The child leaves
  // through _exit so that it does not run the test program's exit handlers or flush its buffers
  // twice.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string me = std::to_string(::getpid());

  const auto ended = Touch("s-" + std::to_string(child) + "-00000000.jsonl");
  const auto live = Touch("s-" + me + "-00000001.jsonl");
  // A running process does not protect a file for ever: past the 24 hours this one goes as well.
  const auto live_old = Touch("s-" + me + "-00000002.jsonl", std::chrono::hours(25));
  const auto plain_old = Touch("plain.jsonl", std::chrono::hours(25));
  const auto plain_new = Touch("plain2.jsonl");
  // Old enough to go, but without the ".jsonl" ending it is not the sweep's to remove.
  const auto other_old = Touch("notes.txt", std::chrono::hours(25));
  // The name looks like a transcript's, yet a folder must be neither removed nor counted.
  fs::create_directories(dir_ + "/folder-1-x.jsonl");

  base::log::LineRecorder rec;
  auto n = Sweep(dir_, std::chrono::hours(24), rec.logger());
  ASSERT_TRUE(n.has_value()) << n.error().What();
  // The three are the ended process's file and the two ".jsonl" files aged 25 hours.
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(live_old));
  EXPECT_FALSE(fs::exists(plain_old));
  EXPECT_TRUE(fs::exists(plain_new));
  EXPECT_TRUE(fs::exists(other_old));
  EXPECT_TRUE(fs::is_directory(dir_ + "/folder-1-x.jsonl"));
  const auto lines = rec.Lines();
  // A sweep logs one line with the total, not one for each file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("zctranscript sweeper removed orphaned transcripts"), std::string::npos);
  EXPECT_NE(lines[0].find("count=3"), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::localenv::hooktranscript
