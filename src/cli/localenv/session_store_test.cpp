/*
 * Exercises a session store that keeps each conversation as a JSON-lines log, one file per session
 * id. Tests build a log through the store's appends or by writing raw text with the fixture, then
 * read it back through the loading, listing, copying, stripping and cutting calls and compare
 * uuids, bytes or file modes. Messages link to a parent by uuid, and a load follows those links
 * back from the newest message, with checkpoint rows standing in for what they compacted. Later
 * tests bring in other processes, file-size limits, file locks and a killed writer to check that a
 * log stays readable when writes fail or race.
 */
#include "cli/localenv/session_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "cli/localenv/session_rows.h"
#include "cli/localenv/test_util.h"
#include "message/utils.h"
#include "platform/os/file_lock.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {
namespace {

using testing::kCtx;

using message::Message;
using message::TextBlock;
using message::ThinkingBlock;
using message::ToolUseBlock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ModeOf;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

// Builds a message with exactly one text block. An empty parent makes it the start of a chain,
// unless a checkpoint row before it in the log supplies the link.
Message Text(std::string role, std::string text, std::string uuid, std::string parent = "") {
  Message m{.role = std::move(role), .uuid = std::move(uuid), .parent_uuid = std::move(parent)};
  m.content.push_back(TextBlock{.text = std::move(text)});
  return m;
}

// Gives the bytes a message takes up in a log, line feed included, so tests can join several into
// a log or compare a whole file with the expected text.
std::string Line(const Message& m) { return message::MarshalJSON(m).value() + "\n"; }

// Reduces messages to their ids in load order, so one matcher checks both which messages survived
// and how they are ordered.
std::vector<std::string> Uuids(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.uuid);
  return out;
}

// Encodes a checkpoint row directly, bypassing the store. That lets a test leave the uuid or the
// logical parent empty, or put a checkpoint at any place in a handwritten log.
std::string CheckpointLine(const std::vector<Message>& messages, std::string parent,
                           std::string uuid, std::string kind = "semantic") {
  CheckpointRow row{.checkpoint = true,
                    .messages = messages,
                    .logical_parent_uuid = std::move(parent),
                    .uuid = std::move(uuid),
                    .compaction_kind = std::move(kind)};
  return EncodeCheckpointRow(row).value() + "\n";
}

// Every line of the log, classified.
std::vector<Row> Rows(const std::string& path) {
  // Unlike a load, this follows no parent links: abandoned branches, typed rows and unreadable
  // lines each give a row, in file order. Tests use it when they care about what is on disk, not
  // about the conversation.
  auto fd = platform::os::OpenFile(path, O_RDONLY).value();
  // The reader is handed the bare descriptor, so fd has to be declared before it: locals are
  // destroyed in reverse order, and the file then stays open for as long as the reader exists.
  LogLineReader reader(fd.get(), path);
  std::vector<Row> out;
  while (auto line = reader.Next().value()) out.push_back(ClassifyRow(*line));
  return out;
}

// Gives each test its own temporary folder with two stores on the same path that differ in their
// line limit. A log written through one can be read through the other, which lets a test show that
// a failure comes from the limit and not from the log.
class SessionStoreTest : public ::testing::Test {
 protected:
  std::string Log(std::string_view id = "s") { return store_.SessionPath(id); }
  // Puts the text into the log exactly as given, replacing what was there, with no check on its
  // content. Torn, oversized and invalid lines get in this way. It needs the folder to be made
  // first, because a test may call it before any append has created one.
  void WriteLog(std::string_view text, std::string_view id = "s") {
    ASSERT_TRUE(platform::os::MkdirAll(store_.dir(), 0700));
    Spit(Log(id), text);
  }

  // Declared before the stores because their initialisers use its path, and members are
  // initialised in declaration order.
  TempDir dir_;
  SessionStore store_{dir_ / "projects/key/sessions"};
  // The same folder under a 1 MiB line limit, for the tests at the limit.
  SessionStore small_{dir_ / "projects/key/sessions", 1024 * 1024};
};

TEST_F(SessionStoreTest, AppendsPrivateLinesAndLoadsTheChain) {
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "hi", "u1")));
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("assistant", "hello", "a1", "u1")));
  // A typed row between two messages: it takes a line in the log but has no part in the parent
  // chain, so u2 still links to a1.
  ASSERT_TRUE(store_.AppendRaw(kCtx, "s", R"({"type":"runtime-state","x":1})"));
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "more", "u2", "a1")));

  EXPECT_EQ(ModeOf(Log()), 0600u);
  EXPECT_EQ(ModeOf(store_.dir()), 0700u);
  // The folders created on the way to the session folder must be private as well, not just the
  // last one.
  EXPECT_EQ(ModeOf(dir_ / "projects"), 0700u);
  const std::string text = Slurp(Log());
  // Three messages and one typed row, each ended by its own line feed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

  auto loaded = store_.Load(kCtx, "s");
  ASSERT_TRUE(loaded) << loaded.error().What();
  EXPECT_THAT(Uuids(*loaded), ElementsAre("u1", "a1", "u2"));
  // Compares the whole message, so role, text, uuid and parent all have to survive the trip
  // through JSON.
  EXPECT_EQ((*loaded)[1], Text("assistant", "hello", "a1", "u1"));
}

// For the reading calls a log that does not exist is an empty result and not an error. Callers
// that must tell the two apart use CheckExists.
TEST_F(SessionStoreTest, MissingLogLoadsEmpty) {
  EXPECT_THAT(store_.Load(kCtx, "none").value(), IsEmpty());
  EXPECT_THAT(store_.LoadFull(kCtx, "none").value(), IsEmpty());
  EXPECT_THAT(store_.LoadRaw(kCtx, "none", "session-title").value(), IsEmpty());
  EXPECT_THAT(store_.ListSessions().value(), IsEmpty());
  EXPECT_EQ(store_.LatestSessionID().value(), "");
}

TEST_F(SessionStoreTest, ALogNeverWrittenIsNotFound) {
  auto missing = store_.CheckExists("none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "session not found");
  // A single typed row is enough for the session to exist, even though it holds no message.
  ASSERT_TRUE(store_.AppendRaw(kCtx, "s", R"({"type":"session-title","title":"t"})"));
  EXPECT_TRUE(store_.CheckExists("s"));
}

// The id becomes part of a file name, so anything that could name another path is refused by reads
// and writes alike. The last id is built with an explicit length of 3; without it the string would
// end at the zero byte and be the valid name "a".
TEST_F(SessionStoreTest, RefusesSessionIdsThatAreNotPlainNames) {
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(store_.CheckExists(id)) << id;
    EXPECT_FALSE(store_.Append(kCtx, id, Text("user", "x", "u"))) << id;
    EXPECT_FALSE(store_.Load(kCtx, id)) << id;
    EXPECT_FALSE(store_.CopySession("ok", id)) << id;
  }
  // Neither effect of a bad id may show on disk: the temporary folder is still there, and
  // "../escape", taken relative to the sessions folder, has not become a file one level up.
  EXPECT_NE(::access(dir_.path().c_str(), F_OK), -1);
  EXPECT_NE(::access((dir_ / "projects/key/escape.jsonl").c_str(), F_OK), 0);
}

TEST_F(SessionStoreTest, CheckpointReplacesWhatCameBefore) {
  const Message summary = Text("user", "summary", "sum1");
  // The snapshot row between the checkpoint and u2 is deliberate: it is not a message, so it must
  // not use up the link that the checkpoint holds ready for the next message.
  std::string log = Line(Text("user", "old", "u1")) + Line(Text("assistant", "a", "a1", "u1")) +
                    CheckpointLine({summary}, "a1", "cp1") +
                    R"({"type":"file-history-snapshot","messageId":"x"})"
                    "\n" +
                    Line(Text("user", "next", "u2", "a1"));
  WriteLog(log);

  auto loaded = store_.Load(kCtx, "s").value();
  // The checkpoint's own list takes the place of u1 and a1, and u2 follows it.
  ASSERT_THAT(Uuids(loaded), ElementsAre("sum1", "u2"));
  EXPECT_EQ(loaded[1].parent_uuid, "cp1");  // the pending link wins over the row's own parent

  // The full history keeps what was compacted: u1, a1, a node for the checkpoint, then u2, which
  // makes four. The checkpoint node has no role, and carries the summary in compacted_messages and
  // not as a message of its own.
  auto full = store_.LoadFull(kCtx, "s").value();
  ASSERT_EQ(full.size(), 4u);
  EXPECT_FALSE(full[1].IsCheckpoint());
  EXPECT_TRUE(full[2].IsCheckpoint());
  EXPECT_EQ(full[2].uuid, "cp1");
  EXPECT_EQ(full[2].parent_uuid, "a1");
  EXPECT_TRUE(full[2].role.empty());
  EXPECT_THAT(*full[2].compacted_messages, ElementsAre(summary));
  EXPECT_EQ(full[2].compaction_kind, "semantic");
}

TEST_F(SessionStoreTest, CheckpointRowVariants) {
  // Without "uuid" the placeholder is "cp-" and the logical parent.
  WriteLog(Line(Text("user", "a", "u1")) + CheckpointLine({}, "u1", "") +
           Line(Text("user", "b", "u2")));
  auto full = store_.LoadFull(kCtx, "s").value();
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[1].uuid, "cp-u1");
  EXPECT_TRUE(full[1].IsCheckpoint());  // an empty list is still a list
  // The empty list still replaces u1, so u2 is all that is left. Note that u2 was written without
  // a parent and gets its place in the chain from the checkpoint.
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("u2"));

  // Without a logical parent the row is ignored and the next message keeps its parent.
  WriteLog(Line(Text("user", "a", "u1")) + CheckpointLine({Text("user", "x", "x")}, "", "cp") +
           Line(Text("user", "b", "u2", "u1")));
  // Had the checkpoint counted, its message x would have replaced u1 here.
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("u1", "u2"));

  // A null "messages" is no checkpoint node.
  WriteLog(Line(Text("user", "a", "u1")) +
           R"({"checkpoint":true,"messages":null,"logical_parent_uuid":"u1","uuid":"c"})"
           "\n");
  full = store_.LoadFull(kCtx, "s").value();
  // The row still gives a node in the history, so there are two, but that node does not report
  // itself as a checkpoint.
  ASSERT_EQ(full.size(), 2u);
  EXPECT_FALSE(full[1].IsCheckpoint());
}

TEST_F(SessionStoreTest, OnlyTheLastCheckpointOnTheActiveChainCounts) {
  // With the links that checkpoints hand on, u2 hangs from c1 and u3 from c2, although both are
  // written without a parent. x1 names u3 as its parent, and c3 compacts up to x1.
  const std::string shared =
      Line(Text("user", "a", "u1")) + CheckpointLine({Text("user", "s1", "s1")}, "u1", "c1") +
      Line(Text("user", "b", "u2")) + CheckpointLine({Text("user", "s2", "s2")}, "u2", "c2") +
      Line(Text("user", "c", "u3")) + Line(Text("assistant", "x", "x1", "u3")) +
      CheckpointLine({Text("user", "s3", "s3")}, "x1", "c3");
  // The message after c3 hangs from it, so c3 is on the chain and wins.
  WriteLog(shared + Line(Text("user", "d", "u4", "u3")));
  // u4 names u3 as its parent, but c3 comes directly before it and takes over that link. Walking
  // back from u4 therefore meets c3 first, and its s3 replaces everything earlier.
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("s3", "u4"));

  // An unreadable row breaks that link: u4 keeps its own parent, the branch
  // through x1 and c3 is abandoned, and c2 is the last checkpoint on the chain.
  WriteLog(shared + "not json\n" + Line(Text("user", "d", "u4", "u3")));
  // The walk now goes from u4 to u3 to c2 and stops needing anything older there. So s2 comes
  // first, followed by the two messages after c2.
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("s2", "u3", "u4"));
  std::vector<std::string> checkpoints;
  const auto full = store_.LoadFull(kCtx, "s").value();
  for (const auto& node : full) {
    if (node.IsCheckpoint()) checkpoints.push_back(node.uuid);
  }
  // The full history follows the same active chain, which is why c3 is missing from it although
  // its row is still in the log.
  EXPECT_THAT(checkpoints, ElementsAre("c1", "c2"));
}

// Checks a checkpoint written by the store in two ways: that a load applies it, and that its raw
// bytes have the expected keys in the expected order, with the reason passed in stored as
// compaction_kind.
TEST_F(SessionStoreTest, CheckpointAppendedThroughTheStoreRoundTrips) {
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "a", "u1")));
  ASSERT_TRUE(store_.Checkpoint(kCtx, "s", {Text("user", "sum", "s1")}, "u1", "c1", "budget"));
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "b", "u2", "u1")));
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("s1", "u2"));
  EXPECT_THAT(Slurp(Log()),
              ::testing::HasSubstr(R"({"checkpoint":true,"messages":[{"role":"user")"));
  EXPECT_THAT(Slurp(Log()),
              ::testing::HasSubstr(
                  R"("logical_parent_uuid":"u1","uuid":"c1","compaction_kind":"budget"})"));
}

TEST_F(SessionStoreTest, ReadsUnevenLinesAndSkipsUnreadableOnes) {
  std::string deep(60000, '[');
  // In order: an empty line, plain garbage, a zero byte inside an object, 60000 nested arrays, an
  // unknown block type, an array as the row, and two rows behind a byte-order mark. None of these
  // may stop the load. The length 17 is needed because the literal contains a zero byte, at which
  // the string would otherwise end.
  WriteLog(std::string("\n") + "garbage\n" + std::string("{\"role\":\0\"user\"}\n", 17) + deep +
           "\n" +
           R"({"role":"user","content":[{"type":"mystery"}],"uuid":"bad"})"
           "\n" +
           "[1,2]\n" +
           "\xEF\xBB\xBF{\"role\":\"user\",\"content\":[],\"uuid\":\"bom\"}\n" +
           "\xEF\xBB\xBF{\"type\":\"session-title\",\"title\":\"bom\"}\n" +
           R"({"type":7,"role":"user","content":[],"uuid":"typed-not-string","parent_uuid":"bom"})"
           "\n" +
           "{\"role\":\"user\",\"content\":[],\"uuid\":\"crlf\",\"parent_uuid\":\"typed-not-"
           "string\"}\r\n" +
           "{\"role\":\"user\",\"content\":[],\"uuid\":\"last\",\"parent_uuid\":\"crlf\"}");
  auto loaded = store_.Load(kCtx, "s");
  ASSERT_TRUE(loaded) << loaded.error().What();
  // A "type" that is not a string does not make a typed row, so that line loads as a message. Its
  // parent "bom" could not be read, so the chain starts there. A carriage return before the line
  // feed is tolerated, and so is a last line with no line feed.
  EXPECT_THAT(Uuids(*loaded), ElementsAre("typed-not-string", "crlf", "last"));
  // A row behind a byte-order mark is unreadable to every reader of the log.
  EXPECT_EQ(store_.LoadSessionTitle("s"), "");
  EXPECT_THAT(store_.LoadRaw(kCtx, "s", "session-title").value(), ::testing::IsEmpty());
}

// Each message names the other as its parent. Walking back from u2 reaches u1 and then u2 again;
// the load has to end there and give each message once, instead of looping.
TEST_F(SessionStoreTest, CyclicParentsStillLoad) {
  WriteLog(Line(Text("user", "a", "u1", "u2")) + Line(Text("user", "b", "u2", "u1")));
  auto loaded = store_.Load(kCtx, "s");
  ASSERT_TRUE(loaded);
  EXPECT_THAT(Uuids(*loaded), ElementsAre("u1", "u2"));
}

TEST_F(SessionStoreTest, LineLimitCountsItsLineFeed) {
  static_assert(LogLineReader::kMaxLine == 256 * 1024 * 1024);
  // The writers' limit is one byte below the readers' limit, which leaves room for the line feed.
  // Changing one constant without the other would let the store write rows it cannot read.
  static_assert(kMaxRecordBytes == LogLineReader::kMaxLine - 1);
  EXPECT_EQ(store_.max_line(), LogLineReader::kMaxLine);
  // A typed row of exactly `length` bytes.
  auto row_of = [](size_t length) {
    // The head is 21 bytes and the closing quote and brace are 2, so the padding is length minus
    // 23.
    const std::string head = R"({"type":"big","pad":")";
    return head + std::string(length - head.size() - 2, 'a') + "\"}";
  };
  const size_t limit = small_.max_line();
  // With small_ the limit is 1048576, so this row has 1048575 bytes and its line feed brings it to
  // exactly the limit. The returned text is measured without that line feed.
  WriteLog(row_of(limit - 1) + "\n" + Line(Text("user", "a", "u1")));
  EXPECT_EQ(small_.LoadRaw(kCtx, "s", "big").value().at(0).text.size(), limit - 1);
  EXPECT_THAT(Uuids(small_.Load(kCtx, "s").value()), ElementsAre("u1"));

  // One byte more puts the line at 1048577 with its line feed. An overlong line fails the whole
  // load, unlike an unreadable one, which is skipped: the message after it is not returned either.
  WriteLog(row_of(limit) + "\n" + Line(Text("user", "a", "u1")));
  auto too_long = small_.Load(kCtx, "s");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(base::Is(too_long.error(), kErrLineTooLong));
  EXPECT_FALSE(small_.LoadRaw(kCtx, "s", "big"));
  // Listing does not fail because of one such log; it leaves the session out.
  EXPECT_THAT(small_.ListSessions().value(), IsEmpty());
  // The full-size store reads the same line.
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("u1"));
}

// A compaction over a conversation with a few large images writes a
// checkpoint row well past 10 MiB; the session must still load.
TEST_F(SessionStoreTest, CheckpointWithThreeLargeImagesLoads) {
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "hi", "u1")));
  std::vector<Message> compacted;
  for (int i = 0; i < 3; ++i) {
    Message m = Text("user", "look", "i" + std::to_string(i));
    // Three images of 4 MiB each make one checkpoint row of more than 12 MiB. Each is filled with
    // a different letter, so the content check below would notice one image standing in for
    // another.
    m.content.push_back(message::ImageBlock{"image/png", std::string(4 * 1024 * 1024, 'A' + i)});
    compacted.push_back(std::move(m));
  }
  ASSERT_TRUE(store_.Checkpoint(kCtx, "s", compacted, "u1", "c1", "semantic"));
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("assistant", "after", "a1", "c1")));
  auto loaded = store_.Load(kCtx, "s");
  ASSERT_TRUE(loaded) << loaded.error().What();
  // The three compacted messages and the one after them; u1 has been replaced.
  ASSERT_EQ(loaded->size(), 4u);
  EXPECT_EQ((*loaded)[2].content, compacted[2].content);
  EXPECT_EQ(loaded->back().uuid, "a1");
}

// Whatever the store writes reads back: a record that fills a line to the
// readers' limit is written and loaded; one byte more is refused, nothing
// of it is written, and the log stays readable.
TEST_F(SessionStoreTest, WritesOnlyRecordsItsReadersCanRead) {
  // A message whose one-line form is exactly `length` bytes.
  auto message_of = [](size_t length, std::string uuid) {
    Message m = Text("assistant", "a", std::move(uuid), "u1");
    // The message starts with a one-letter text, so its size minus one is the size of everything
    // around the text. Each 'a' adds exactly one byte because it needs no escaping, and length
    // minus bare letters therefore hits the target.
    const size_t bare = message::MarshalJSON(m).value().size() - 1;
    std::get<TextBlock>(m.content[0]).text.assign(length - bare, 'a');
    return m;
  };
  // 1048575 bytes for the 1 MiB store: the limit less the line feed.
  const size_t max_record = small_.max_line() - 1;
  ASSERT_TRUE(small_.Append(kCtx, "s", Text("user", "hi", "u1")));
  const Message fits = message_of(max_record, "a1");
  // Checks the helper itself, since the cases below prove nothing if it is off by a byte.
  ASSERT_EQ(message::MarshalJSON(fits).value().size(), max_record);
  ASSERT_TRUE(small_.Append(kCtx, "s", fits));
  // Taken after the largest allowed record went in; each refused write must leave exactly these
  // bytes.
  const std::string before = Slurp(Log());

  struct Case {
    std::string name;
    std::function<base::Status()> write;
  } cases[] = {
      {"message", [&] { return small_.Append(kCtx, "s", message_of(max_record + 1, "a2")); }},
      {"raw",
       [&] {
         // The text around the padding is 23 bytes, so with max_record - 22 letters the record is
         // max_record + 1 bytes long, the smallest size that must be refused.
         return small_.AppendRaw(
             kCtx, "s",
             R"({"type":"big","pad":")" + std::string(max_record - 23 + 1, 'b') + "\"}");
       }},
      {"checkpoint",
       [&] {
         // The message inside has an allowed size on its own. It is the checkpoint row around it
         // that goes over, so the limit has to apply to the encoded row and not to the messages in
         // it.
         return small_.Checkpoint(kCtx, "s", {message_of(max_record, "c0")}, "a1", "c1",
                                  "semantic");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.write();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kErrRecordTooLarge));
    EXPECT_THAT(st.error().What(), ::testing::HasSubstr("append to session s: record of "));
    EXPECT_THAT(st.error().What(),
                ::testing::HasSubstr("exceeds the 1048575-byte limit of a session log line"));
    EXPECT_EQ(Slurp(Log()), before);
  }
  auto loaded = small_.Load(kCtx, "s");
  ASSERT_TRUE(loaded) << loaded.error().What();
  EXPECT_THAT(Uuids(*loaded), ElementsAre("u1", "a1"));
  EXPECT_EQ((*loaded)[1], fits);
  EXPECT_EQ(small_.LatestSessionID().value(), "s");
}

// The newest session is the one to continue even when it cannot be read:
// its load then says why, instead of an older session being taken up.
TEST_F(SessionStoreTest, LatestSessionIsTheNewestEvenWhenItCannotBeRead) {
  ASSERT_TRUE(small_.Append(kCtx, "old", Text("user", "first", "u1")));
  // A readable message followed by a line that reaches the limit even before its line feed is
  // counted, which makes small_ fail on the log as a whole.
  WriteLog(Line(Text("user", "x", "u1")) + std::string(small_.max_line(), 'x') + "\n", "broken");
  ASSERT_TRUE(small_.AppendRaw(kCtx, "typed-only", R"({"type":"runtime-state"})"));
  // Modification times are set by hand because logs written in quick succession could otherwise be
  // too close to order. They rise from old at 1000 to broken at 2000 and typed-only at 3000.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Log("old").c_str(), times, 0), 0);
  times[0].tv_sec = times[1].tv_sec = 2000;
  ASSERT_EQ(::utimensat(AT_FDCWD, Log("broken").c_str(), times, 0), 0);
  times[0].tv_sec = times[1].tv_sec = 3000;
  ASSERT_EQ(::utimensat(AT_FDCWD, Log("typed-only").c_str(), times, 0), 0);

  // typed-only is newer still but holds no message, so there is no conversation to continue and it
  // is passed over.
  EXPECT_EQ(small_.LatestSessionID().value(), "broken");
  auto load = small_.Load(kCtx, "broken");
  ASSERT_FALSE(load);
  EXPECT_TRUE(base::Is(load.error(), kErrLineTooLong));
  // The picker still shows only what it can read.
  auto listed = small_.ListSessions().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "old");
}

TEST_F(SessionStoreTest, LoadRawFindsRowsByTheirParsedType) {
  Message tricky = Text("assistant", "", "a1");
  tricky.content.clear();
  // A tool input may hold the very bytes of a title row's type.
  tricky.content.push_back(ToolUseBlock{
      .id = "t1", .name = "Write", .input = {R"({"type":"session-title","title":"evil"})"}});
  // Makes sure the trap is set: the input goes into the line as raw JSON, unescaped, so a plain
  // search for the bytes of the type would hit this message.
  ASSERT_THAT(Line(tricky), ::testing::HasSubstr(R"("type":"session-title")"));
  // The rows vary what a text search would get wrong: key order, spaces after the colon, a longer
  // type that starts the same, a type inside a nested object, and the key in capitals.
  WriteLog(std::string(R"({"title":"A","type":"session-title"})"
                       "\n") +
           R"({"type": "session-title", "title": "B"})"
           "\n" +
           R"({"type":"session-title-x","title":"C"})"
           "\n" +
           R"({"nested":{"type":"session-title"}})"
           "\n" +
           R"({"TYPE":"session-title","title":"D"})"
           "\n" +
           Line(tricky));
  auto rows = store_.LoadRaw(kCtx, "s", "session-title").value();
  // The first two rows and the one with the capital key match, since key names are compared
  // without regard to case. The longer type and the nested one do not.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text, R"({"title":"A","type":"session-title"})");
  EXPECT_EQ(rows[1].text, R"({"type": "session-title", "title": "B"})");
  EXPECT_EQ(rows[2].text, R"({"TYPE":"session-title","title":"D"})");
  EXPECT_EQ(store_.LoadSessionTitle("s"), "D");
  // The tool call is still a message, never a title.
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("a1"));
}

// After LoadSession, asking the same store for rows by type must give what a newly made store
// reads from the file. The test compares the two for each type, then changes the log behind the
// store's back by another writer, by a replaced file and by removal.
TEST_F(SessionStoreTest, RecordsReadWithTheLogAreTheRecordsOfTheLogAsItIsNow) {
  Message tricky = Text("assistant", "", "a1", "u1");
  tricky.content.clear();
  tricky.content.push_back(ToolUseBlock{
      .id = "t1", .name = "Write", .input = {R"({"type":"runtime-state","title":"evil"})"}});
  // Besides ordinary rows the log has a tool input that looks like a typed row, invalid UTF-8 in a
  // string, a row with two "type" keys, a nested type, and a row with text after its closing
  // brace.
  WriteLog(Line(Text("user", "a", "u1")) + R"({"type":"runtime-state","n":1})" + "\n" +
           Line(tricky) + R"({"TYPE":"session-title","title":"D"})" + "\n" +
           "{\"type\":\"runtime-state\",\"note\":\"\xff\xfe\"}\n" +
           R"({"type":"runtime-state","type":"other"})" + "\n" +
           R"({"nested":{"type":"runtime-state"}})" + "\n" + R"({"type":"runtime-state"} x)" +
           "\n");
  const std::vector<std::string> types = {"runtime-state", "session-title", "other", "none"};
  // What a store that never read the log whole finds, row by row.
  const auto fresh = [&](const std::string& type) {
    // A new store for each call, so nothing from an earlier read can affect the answer.
    SessionStore other(store_.dir());
    std::vector<std::string> texts;
    const auto rows = other.LoadRaw(kCtx, "s", type).value();
    for (const auto& r : rows) texts.push_back(r.text);
    return texts;
  };
  const auto kept = [&](const std::string& type) {
    std::vector<std::string> texts;
    const auto rows = store_.LoadRaw(kCtx, "s", type).value();
    for (const auto& r : rows) texts.push_back(r.text);
    return texts;
  };
  ASSERT_TRUE(store_.LoadSession(kCtx, "s"));
  for (const auto& type : types) EXPECT_EQ(kept(type), fresh(type)) << type;
  // The row with n and the row with invalid UTF-8. The row with two types does not count under its
  // first one.
  EXPECT_EQ(kept("runtime-state").size(), 2u);

  // Another writer's row, and the log replaced by one of the same size.
  ASSERT_TRUE(small_.AppendRaw(kCtx, "s", R"({"type":"runtime-state","n":2})"));
  // The row was added through small_, so store_ was not told of it and has to notice the change
  // from the log.
  EXPECT_EQ(kept("runtime-state").size(), 3u);
  ASSERT_TRUE(store_.LoadSession(kCtx, "s"));
  const std::string text = Slurp(Log());
  std::string swapped = text;
  // Five bytes are swapped for five others, so the log keeps its length and a comparison of sizes
  // alone would miss the change.
  swapped.replace(swapped.find(R"("n":2)"), 5, R"("m":2)");
  Spit(Log() + ".new", swapped);
  // The rename puts a different file at the same path, as opposed to a change made within the old
  // one.
  ASSERT_EQ(std::rename((Log() + ".new").c_str(), Log().c_str()), 0);
  EXPECT_THAT(kept("runtime-state"), ::testing::Contains(R"({"type":"runtime-state","m":2})"));
  for (const auto& type : types) EXPECT_EQ(kept(type), fresh(type)) << type;

  // A log gone since it was read has no rows.
  ASSERT_TRUE(store_.LoadSession(kCtx, "s"));
  ASSERT_EQ(std::remove(Log().c_str()), 0);
  EXPECT_THAT(kept("runtime-state"), IsEmpty());
}

TEST_F(SessionStoreTest, RowsThatOnlyGoGrammarAcceptsAreStillRead) {
  // Invalid UTF-8 and lone surrogate escapes inside strings are valid rows.
  const std::string checkpoint =
      R"({"checkpoint":true,"messages":[{"role":"assistant","content":[{"type":"tool_use",)"
      R"("id":"t","name":"Write","input":{"s":"\ud83d"}}],"uuid":"sum"}],)"
      R"("logical_parent_uuid":"u1","uuid":"c1"})";
  // These strings hold bytes that are not valid UTF-8 or escapes for half of a surrogate pair. A
  // strict parser would drop the rows; dropping the checkpoint would bring u1 back into the
  // conversation.
  WriteLog(
      "{\"type\":\"runtime-state\",\"note\":\"\xff\xfe\"}\n"
      R"({"type":"runtime-state","note":"\udc00"})"
      "\n" +
      Line(Text("user", "a", "u1")) + checkpoint + "\n" + Line(Text("user", "b", "u2")) +
      "{\"title\":\"T\xff\",\"type\":\"session-title\"}\n");
  EXPECT_EQ(store_.LoadRaw(kCtx, "s", "runtime-state").value().size(), 2u);
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("sum", "u2"));
  // The invalid byte comes back as U+FFFD, whose UTF-8 form is these three bytes.
  EXPECT_EQ(store_.LoadSessionTitle("s"), "T\xEF\xBF\xBD");
  // Counts u1 and u2; the message held inside the checkpoint is not counted.
  EXPECT_EQ(store_.ListSessions().value().at(0).msg_count, 2);
}

TEST_F(SessionStoreTest, AppendRaw) {
  auto bad = store_.AppendRaw(kCtx, "s", R"({"type":"x")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid JSON record");
  // The record, which lacks its closing brace, is checked before the log is opened for writing, so
  // a refusal does not leave an empty log behind.
  EXPECT_NE(::access(Log().c_str(), F_OK), 0);

  // The line break between the two members would split the record over two lines, so the store
  // drops it. The \n inside the string is an escape of two characters and has to stay as it is.
  ASSERT_TRUE(store_.AppendRaw(kCtx, "s", "{\"type\":\"run-lifecycle\",\r\n \"a\":\"x\\ny\"}"));
  EXPECT_EQ(Slurp(Log()), "{\"type\":\"run-lifecycle\", \"a\":\"x\\ny\"}\n");
  EXPECT_EQ(store_.LoadRaw(kCtx, "s", "run-lifecycle").value().size(), 1u);
}

TEST_F(SessionStoreTest, Titles) {
  EXPECT_EQ(store_.LoadSessionTitle("s"), "");
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "hi", "u1")));
  ASSERT_TRUE(store_.SaveSessionTitle("s", "First <&>"));
  // Saving a title adds a row, and the last row decides. The earlier one stays in the log.
  ASSERT_TRUE(store_.SaveSessionTitle("s", "Second"));
  EXPECT_THAT(Slurp(Log()), ::testing::HasSubstr(R"({"title":"Second","type":"session-title"})"));
  EXPECT_EQ(store_.LoadSessionTitle("s"), "Second");
  EXPECT_EQ(store_.ListSessions().value().at(0).title, "Second");

  ASSERT_TRUE(store_.SaveSessionTitle("s", ""));
  EXPECT_EQ(store_.LoadSessionTitle("s"), "");
  // The two readers differ on an empty title: LoadSessionTitle takes the last row as it is, while
  // the listing keeps the last title that is not empty.
  EXPECT_EQ(store_.ListSessions().value().at(0).title, "Second");
}

TEST_F(SessionStoreTest, ListSessionsSummarisesAndSortsByModTime) {
  // The first block is what the user typed, with spaces and a line feed around it. The two others
  // are reminders, one known by its tag and one by its reminder_source, and neither may show up as
  // the user's text.
  Message reminded = Text("user", "  plain request \n", "u2", "a1");
  reminded.content.push_back(TextBlock{.text = "<system-reminder>x</system-reminder>"});
  reminded.content.push_back(TextBlock{.text = "from a hook", .reminder_source = "hook"});
  ASSERT_TRUE(store_.Append(kCtx, "old", Text("user", "first", "u1")));
  ASSERT_TRUE(store_.Append(kCtx, "old", Text("assistant", "reply", "a1", "u1")));
  ASSERT_TRUE(store_.Append(kCtx, "old", reminded));
  // A blank user message is counted but does not replace the last user text.
  ASSERT_TRUE(store_.Append(kCtx, "old", Text("user", "   ", "u3", "u2")));
  ASSERT_TRUE(store_.Checkpoint(kCtx, "old", {Text("user", "sum", "s")}, "u3", "c", "budget"));
  ASSERT_TRUE(store_.Append(kCtx, "new", Text("user", "latest", "n1")));
  // From here on come entries the listing must leave out: a log without messages, an empty log, a
  // folder whose name ends like a log's, and a file with a message in it but another extension.
  ASSERT_TRUE(store_.AppendRaw(kCtx, "typed-only", R"({"type":"runtime-state"})"));
  WriteLog("", "empty");
  ASSERT_EQ(::mkdir((store_.dir() + "/folder.jsonl").c_str(), 0700), 0);
  Spit(store_.dir() + "/notes.txt", Line(Text("user", "x", "x")));

  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Log("old").c_str(), times, 0), 0);
  times[0].tv_sec = times[1].tv_sec = 2000;
  ASSERT_EQ(::utimensat(AT_FDCWD, Log("new").c_str(), times, 0), 0);

  auto sessions = store_.ListSessions().value();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].id, "new");
  EXPECT_EQ(sessions[0].last_user, "latest");
  EXPECT_EQ(sessions[1].id, "old");
  // u1, a1, u2 and the blank u3; the checkpoint adds nothing to the count.
  EXPECT_EQ(sessions[1].msg_count, 4);
  EXPECT_EQ(sessions[1].last_user, "plain request");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(sessions[1].mod_time), 1000);
  EXPECT_EQ(store_.LatestSessionID().value(), "new");
}

TEST_F(SessionStoreTest, CopySession) {
  ASSERT_TRUE(store_.Append(kCtx, "src", Text("user", "a", "u1")));
  ASSERT_TRUE(store_.Append(kCtx, "dst", Text("user", "to be replaced", "x")));
  // The destination already has a message, which must be gone afterwards: a copy replaces and does
  // not append.
  ASSERT_TRUE(store_.CopySession("src", "dst"));
  EXPECT_EQ(Slurp(Log("dst")), Slurp(Log("src")));

  auto same = store_.CopySession("src", "src");
  ASSERT_FALSE(same);
  // Copying a session onto itself is refused and its log remains intact.
  EXPECT_THAT(Uuids(store_.Load(kCtx, "src").value()), ElementsAre("u1"));

  auto missing = store_.CopySession("nope", "fork");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().What(), ::testing::StartsWith("read source session: stat "));
  // The source is looked up before the destination is created, so a failed copy does not leave an
  // empty fork.
  EXPECT_NE(::access(Log("fork").c_str(), F_OK), 0);
}

TEST_F(SessionStoreTest, StripProviderReasoningRewritesThroughATemporaryFile) {
  // Makes a message of two blocks, thinking and then text, tagged with its provider. A size of 1
  // after stripping means the thinking went, and 2 means it was kept.
  auto with_thinking = [](std::string uuid, std::string provider) {
    Message m = Text("assistant", "answer", std::move(uuid));
    m.content.insert(m.content.begin(), ThinkingBlock{.thinking = "hmm", .signature = "sig"});
    m.meta = message::MessageMeta{.provider = std::move(provider)};
    return m;
  };
  const std::string typed = R"({"type":"runtime-state", "spaced": true})";
  // The typed row has uneven spacing on purpose, and one line is not JSON. Both have to come
  // through the rewrite byte for byte, which would not happen if rows were parsed and encoded
  // again.
  WriteLog(Line(with_thinking("o1", "openai")) + typed + "\n" +
           Line(with_thinking("g1", "google")) + "unreadable line\n" +
           CheckpointLine({with_thinking("c-o", "openai")}, "g1", "cp"));
  ASSERT_TRUE(store_.StripProviderReasoning("s", "openai"));

  const std::string text = Slurp(Log());
  EXPECT_THAT(text, ::testing::HasSubstr("\n" + typed + "\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nunreadable line\n"));
  EXPECT_EQ(ModeOf(Log()), 0600u);

  // Each row on its own: the openai message lost its thinking, google kept it.
  auto rows = Rows(Log());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].message.content.size(), 1u);
  EXPECT_EQ(rows[2].message.content.size(), 2u);
  EXPECT_EQ(rows[4].kind, Row::Kind::kCheckpoint);
  // Messages held inside a checkpoint are stripped as well, since a load would bring them back
  // into the conversation.
  EXPECT_EQ(rows[4].checkpoint.messages->at(0).content.size(), 1u);

  // Nothing but the log is left in the folder.
  auto listing = std::filesystem::directory_iterator(store_.dir());
  EXPECT_EQ(std::distance(listing, std::filesystem::directory_iterator()), 1);
  // An empty provider succeeds, having nothing to strip, while a log that does not exist is an
  // error here, unlike in the loading calls.
  EXPECT_TRUE(store_.StripProviderReasoning("s", ""));
  EXPECT_TRUE(platform::os::IsNotExist(store_.StripProviderReasoning("missing", "openai").error()));
}

// The first line can be read and the second is too long, so the failure comes after the rewrite
// has already passed a good row. Neither a shortened log nor a temporary file may remain.
TEST_F(SessionStoreTest, StripProviderReasoningLeavesALogItCannotReadUnchanged) {
  const std::string log = Line(Text("user", "a", "u1")) + std::string(small_.max_line(), 'x');
  WriteLog(log);
  EXPECT_FALSE(small_.StripProviderReasoning("s", "openai"));
  EXPECT_EQ(Slurp(Log()), log);
  auto listing = std::filesystem::directory_iterator(store_.dir());
  EXPECT_EQ(std::distance(listing, std::filesystem::directory_iterator()), 1);
}

TEST_F(SessionStoreTest, CopyWithoutReasoningWritesTheStrippedForkAndLeavesTheSource) {
  Message m = Text("assistant", "answer", "o1");
  m.content.insert(m.content.begin(), ThinkingBlock{.thinking = "hmm", .signature = "sig"});
  m.meta = message::MessageMeta{.provider = "openai"};
  const std::string source = Line(Text("user", "q", "u1")) + Line(m) + "unreadable line\n";
  WriteLog(source);
  // Gives the fork a log of its own first, to show that it is replaced and not added to.
  ASSERT_TRUE(store_.Append(kCtx, "fork", Text("user", "to be replaced", "x")));

  ASSERT_TRUE(store_.CopySessionWithoutReasoning("s", "fork", "openai"));
  EXPECT_EQ(Slurp(Log()), source);
  auto rows = Rows(Log("fork"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].message.content.size(), 1u);  // the thinking is gone
  EXPECT_THAT(Slurp(Log("fork")), ::testing::EndsWith("\nunreadable line\n"));
  EXPECT_EQ(ModeOf(Log("fork")), 0600u);
  // No provider: a plain copy.
  ASSERT_TRUE(store_.CopySessionWithoutReasoning("s", "copy", ""));
  EXPECT_EQ(Slurp(Log("copy")), source);

  // Failures leave no destination and touch the source nowhere.
  EXPECT_FALSE(store_.CopySessionWithoutReasoning("s", "s", "openai"));
  EXPECT_FALSE(store_.CopySessionWithoutReasoning("missing", "other", "openai"));
  EXPECT_FALSE(store_.CopySessionWithoutReasoning("s", "../escape", "openai"));
  EXPECT_NE(::access(Log("other").c_str(), F_OK), 0);
  EXPECT_EQ(Slurp(Log()), source);
  auto listing = std::filesystem::directory_iterator(store_.dir());
  // The source, the fork and the plain copy. The three refused calls added nothing, not even a
  // temporary file.
  EXPECT_EQ(std::distance(listing, std::filesystem::directory_iterator()), 3);
}

// The torn half has no line feed, so a plain append would join u3 to it and lose both. The next
// append has to end that line first; the half then is one unreadable row and u3 stands on its own.
TEST_F(SessionStoreTest, TornLastLineIsEndedByTheNextAppend) {
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "a", "u1")));
  const std::string whole = Line(Text("user", "b", "u2", "u1"));
  {
    // The inner scope closes the stream, so that the half line is in the file before the load
    // reads it.
    std::ofstream out(Log(), std::ios::app | std::ios::binary);
    out << whole.substr(0, whole.size() / 2);  // a writer died here
  }
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("u1"));
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "c", "u3", "u1")));
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("u1", "u3"));
}

// A disk that takes part of a row and then no more (here a file-size limit
// set just past the log's end): the append fails naming the cause and the
// log is byte for byte what it was, a torn last row of an earlier writer
// included, so the next append starts on a clean line.
TEST_F(SessionStoreTest, AFailedAppendLeavesTheLogAsItWas) {
  const std::string first = Line(Text("user", "a", "u1"));
  const std::string torn = Line(Text("user", "b", "u2", "u1")).substr(0, 20);
  // The first log ends in a line feed and the second in a torn row. For the second, a failing
  // append must also take back the line feed with which it ended the torn row.
  for (const std::string& log : {first, first + torn}) {
    SCOPED_TRACE(log.size());
    WriteLog(log);
    // The size limit is set in a child process, so it goes away with the child and does not touch
    // later writes of this one.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // Leaves 10 bytes for a row of more than 4096, so the write begins and then cannot finish.
      // With SIGXFSZ ignored, the system reports an error instead of killing the child.
      const rlim_t room = log.size() + 10;
      const struct rlimit limit = {room, room};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto st = store_.Append(kCtx, "s", Text("user", std::string(4096, 'x'), "u3", "u1"));
      ::_exit(!st && st.error().What().find("file too large") != std::string::npos ? 3 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The child exits with 3 when the append failed and named the cause, and with 1 otherwise. The
    // odd value keeps success apart from an ordinary exit.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(Slurp(Log()), log);
    ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "c", "u4", "u1")));
    EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("u1", "u4"));
  }
}

// Appends ZEDOD_COUNT messages (or without end when it is 0) to session
// ZEDOD_SESSION in ZEDOD_DIR, each tagged ZEDOD_TAG, ZEDOD_SIZE bytes of text.
TEST(SessionStoreHelper, DISABLED_Append) {
  // The test is a program body for the child processes started below. Without this check, a run
  // that includes disabled tests would reach getenv calls that return null.
  if (!testing::IsHelper()) GTEST_SKIP();
  SessionStore store(std::getenv("ZEDOD_DIR"));
  const int count = std::atoi(std::getenv("ZEDOD_COUNT"));
  const std::string tag = std::getenv("ZEDOD_TAG");
  const std::string text(static_cast<size_t>(std::atoi(std::getenv("ZEDOD_SIZE"))), 'x');
  // Only the presence of the variable counts, not its value.
  const bool raw = std::getenv("ZEDOD_RAW") != nullptr;  // typed rows instead of messages
  for (int i = 0; count == 0 || i < count; ++i) {
    if (raw) {
      ASSERT_TRUE(store.AppendRaw(
          kCtx, std::getenv("ZEDOD_SESSION"),
          R"({"type":"note","id":")" + tag + std::to_string(i) + R"(","text":")" + text + "\"}"));
      continue;
    }
    // The messages have no parent, so a load would see just the last one as its chain. Tests that
    // use this helper count rows instead.
    ASSERT_TRUE(store.Append(kCtx, std::getenv("ZEDOD_SESSION"),
                             Text("user", text, tag + std::to_string(i))));
  }
}

// Both children append to the same log with rows of about 5000 bytes. If two writes could mix,
// some row would no longer parse as a message, or the counts would come out below 200.
TEST_F(SessionStoreTest, TwoProcessesAppendWholeLines) {
  std::vector<ChildProcess> helpers;
  for (const char* tag : {"a", "b"}) {
    helpers.push_back(
        testing::StartHelper("SessionStoreHelper.DISABLED_Append",
                             {"ZEDOD_DIR=" + store_.dir(), "ZEDOD_SESSION=s", "ZEDOD_COUNT=200",
                              std::string("ZEDOD_TAG=") + tag, "ZEDOD_SIZE=5000"}));
  }
  for (auto& h : helpers) EXPECT_EQ(testing::WaitHelper(h), 0);
  int a = 0, b = 0;
  for (const Row& row : Rows(Log())) {
    ASSERT_EQ(row.kind, Row::Kind::kMessage);
    (row.message.uuid[0] == 'a' ? a : b)++;
  }
  EXPECT_EQ(a, 200);
  EXPECT_EQ(b, 200);
  // The count is of message rows in the log, not of the chain, which is why 400 unlinked messages
  // all show.
  EXPECT_EQ(store_.ListSessions().value().at(0).msg_count, 400);
}

TEST_F(SessionStoreTest, KilledWriterLosesAtMostItsLastLine) {
  auto helper = testing::StartHelper("SessionStoreHelper.DISABLED_Append",
                                     {"ZEDOD_DIR=" + store_.dir(), "ZEDOD_SESSION=s",
                                      "ZEDOD_COUNT=0", "ZEDOD_TAG=k", "ZEDOD_SIZE=300000"});
  // Bounded: a writer that stalls or dies early fails this test instead of
  // hanging the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st {};
  bool grown = false;
  // The assignment takes in both conditions, the log existing and its size. It is evaluated before
  // the clock, so a log that has grown enough by the deadline still counts.
  while (!(grown = ::stat(Log().c_str(), &st) == 0 && st.st_size >= 3'000'000) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(helper.pid, SIGKILL);
  // The child is collected before the assertion below, so a failing test does not leave it
  // running. Its exit status is ignored because it was killed.
  testing::WaitHelper(helper);
  ASSERT_TRUE(grown) << "the writer did not reach 3 MB within 60 s";

  auto rows = Rows(Log());
  // Each row is a little over 300000 bytes, so nine whole rows come to about 2.7 MB. A log of 3 MB
  // must have at least begun a tenth, and a torn row counts here too.
  ASSERT_GE(rows.size(), 10u);
  // The last row is left out because the kill may have torn it. Those before it must be whole.
  for (size_t i = 0; i + 1 < rows.size(); ++i) ASSERT_EQ(rows[i].kind, Row::Kind::kMessage) << i;
  ASSERT_TRUE(store_.Load(kCtx, "s"));

  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "after", "after")));
  auto loaded = store_.Load(kCtx, "s").value();
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back().uuid, "after");
  auto again = Rows(Log());
  EXPECT_EQ(again.back().kind, Row::Kind::kMessage);
  size_t messages = 0;
  for (const Row& row : again) messages += row.kind == Row::Kind::kMessage;
  // After the next append the torn row, if there is one, is the single row that may not be a
  // message.
  EXPECT_GE(messages, again.size() - 1);
}

// A rewind recorded in the log: every later load sees the cut conversation;
// rows that are not conversation stay.
TEST_F(SessionStoreTest, CutAfterLeavesTheChainEndingAtTheHead) {
  // The cut goes by position in the log: conversation rows written after the head are dropped,
  // checkpoints included, and those before it stay even when they belong to an abandoned branch.
  const Message summary = Text("user", "summary", "sum1");
  const std::string title = std::string(R"({"title":"t","type":"session-title"})") + "\n";
  // u1 a1, then a branch u2 a2 left by an earlier rewind, then u3 a3 on a1,
  // a compaction on a3, and u4 a4 after it.
  const std::string log =
      Line(Text("user", "q1", "u1")) + Line(Text("assistant", "r1", "a1", "u1")) + title +
      Line(Text("user", "q2", "u2", "a1")) + Line(Text("assistant", "r2", "a2", "u2")) +
      Line(Text("user", "q3", "u3", "a1")) + Line(Text("assistant", "r3", "a3", "u3")) +
      CheckpointLine({summary}, "a3", "cp1") + Line(Text("user", "q4", "u4")) +
      Line(Text("assistant", "r4", "a4", "u4")) + "{torn\n";
  struct Case {
    std::string head;
    std::vector<std::string> loaded;
    size_t rows;  // what stays of the 11 rows
  };
  // For head a3 the rows cp1, u4 and a4 go, which leaves 8 of 11. The old branch u2 and a2 is
  // among them, as it was written earlier, but the load skips it. An empty head drops the
  // conversation altogether and leaves the title and the torn row.
  const Case cases[] = {
      {"a4", {"sum1", "u4", "a4"}, 11},  // nothing after the head: no change
      {"cp1", {"sum1"}, 9},              // the prompt after a compaction
      {"a3", {"u1", "a1", "u3", "a3"}, 8},
      {"a1", {"u1", "a1"}, 4},  // the branch written after the head goes too
      {"", {}, 2},              // back to the first prompt
  };
  for (const Case& c : cases) {
    // Written anew for each case, because the previous cut has changed the log.
    WriteLog(log);
    ASSERT_TRUE(store_.CutAfter("s", c.head)) << c.head;
    EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ::testing::ElementsAreArray(c.loaded))
        << c.head;
    const std::string text = Slurp(Log());
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.rows) << c.head;
    EXPECT_NE(text.find(title), std::string::npos) << c.head;
    EXPECT_NE(text.find("{torn\n"), std::string::npos) << c.head;
    // A rewritten log is private (the fixture's own is not).
    if (c.rows != 11) EXPECT_EQ(ModeOf(Log()), 0600u) << c.head;
  }

  // The next message hangs from the head and the chain follows it.
  WriteLog(log);
  ASSERT_TRUE(store_.CutAfter("s", "a1"));
  ASSERT_TRUE(store_.Append(kCtx, "s", Text("user", "q5", "u5", "a1")));
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("u1", "a1", "u5"));
  // A copy (a fork) holds the cut too.
  ASSERT_TRUE(store_.CopySession("s", "fork"));
  // The dropped rows are gone from the log itself, so a copy cannot bring them back.
  EXPECT_THAT(Uuids(store_.Load(kCtx, "fork").value()), ElementsAre("u1", "a1", "u5"));
}

TEST_F(SessionStoreTest, CutAfterAnUnknownHeadOrAMissingLogChangesNothing) {
  const std::string log =
      Line(Text("user", "q1", "u1")) + Line(Text("assistant", "r1", "a1", "u1"));
  WriteLog(log);
  auto st = store_.CutAfter("s", "nope");
  ASSERT_FALSE(st);
  // The error names the head that was not found.
  EXPECT_NE(st.error().What().find("nope"), std::string::npos) << st.error().What();
  EXPECT_EQ(Slurp(Log()), log);
  // Cutting a log that does not exist succeeds and does not create it, but a bad session id is
  // still an error.
  ASSERT_TRUE(store_.CutAfter("absent", "a1"));
  EXPECT_FALSE(std::filesystem::exists(Log("absent")));
  EXPECT_FALSE(store_.CutAfter("../s", ""));
}

// A rewrite whose last write fails (the file-size limit stands in for a full
// disk) leaves the log whole and no temporary file behind.
TEST_F(SessionStoreTest, ACutWhoseWritingFailsLeavesTheLogAsItWas) {
  // Each row is a little over 3000 bytes. Cutting after u2 keeps three of them, about 9 KB, so
  // under a limit of 4096 the first row fits and the rewrite fails in a later one.
  const std::string pad(3000, 'p');
  const std::string log = Line(Text("user", pad, "u1")) + Line(Text("assistant", pad, "a1", "u1")) +
                          Line(Text("user", pad, "u2", "a1")) +
                          Line(Text("assistant", pad, "a2", "u2"));
  WriteLog(log);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard one stays, so the old value can be put back, which is
  // done before the assertions so that a failure can still be reported to a file.
  struct rlimit small = old;
  small.rlim_cur = 4096;  // less than the rows kept, more than any one write of them
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = store_.CutAfter("s", "u2");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  // The cause must survive in the error as an errno, not just as text.
  EXPECT_EQ(platform::os::Errno(st.error()), EFBIG) << st.error().What();
  EXPECT_EQ(Slurp(Log()), log);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store_.dir())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("s.jsonl"));
}

// A cut waits for the log's lock, so a row appended by the holder is in what
// it rewrites. The test holds the lock, sees the cut wait on it (in
// /proc/locks), appends and lets go: no timing decides the order.
TEST_F(SessionStoreTest, ACutWaitsForTheLogsLockAndKeepsWhatTheHolderAppended) {
  WriteLog(Line(Text("user", "q1", "u1")) + Line(Text("assistant", "r1", "a1", "u1")));
  // A descriptor of its own on the log: such a lock belongs to the open file, so even a cut in
  // this same process has to wait for it.
  platform::os::UniqueFd held(::open(Log().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_TRUE(platform::os::LockFile(held.get()));
  struct stat st {};
  ASSERT_EQ(::fstat(held.get(), &st), 0);
  // Whether someone waits for a lock on the log: "N: -> FLOCK ... maj:min:inode ...".
  auto someone_waits = [&] {
    std::ifstream locks("/proc/locks");
    // The colon and the space enclose the number, so inode 123 does not match 1234 or 5123.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
      if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // Tells the waiting loop that the cut has ended. The status itself is a plain variable, written
  // before done is set and read after the join.
  std::atomic<bool> done = false;
  base::Status cut;
  std::thread cutter([&] {
    cut = store_.CutAfter("s", "u1");
    done = true;
  });
  while (!done && !someone_waits()) std::this_thread::yield();
  // Read before the lock is released; afterwards the cut may finish at any time and the value
  // would say nothing.
  const bool went_ahead = done;
  const std::string title = R"({"title":"kept","type":"session-title"})" "\n";
  // Written while the cut is waiting. A title is not conversation, so it must survive a cut that
  // drops a1, but only if the cut reads the log after getting the lock.
  ASSERT_EQ(::write(held.get(), title.data(), title.size()), static_cast<ssize_t>(title.size()));
  ASSERT_TRUE(platform::os::UnlockFile(held.get()));
  cutter.join();
  EXPECT_FALSE(went_ahead) << "the cut did not wait for the lock";
  ASSERT_TRUE(cut) << cut.error().What();
  EXPECT_EQ(Slurp(Log()), Line(Text("user", "q1", "u1")) + title);
}

// Appends racing a rewrite all land in the log that stays at the path.
TEST_F(SessionStoreTest, AppendsDuringACutAreKept) {
  // The helper writes typed rows here because the cuts would drop messages that come after u1.
  // That way each of the 300 rows should remain, and a lower count means an append was lost.
  WriteLog(Line(Text("user", "q1", "u1")));
  auto helper =
      testing::StartHelper("SessionStoreHelper.DISABLED_Append",
                           {"ZEDOD_DIR=" + store_.dir(), "ZEDOD_SESSION=s", "ZEDOD_COUNT=300",
                            "ZEDOD_TAG=n", "ZEDOD_SIZE=2000", "ZEDOD_RAW=1"});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store_.CutAfter("s", "u1"));
  ASSERT_EQ(testing::WaitHelper(helper), 0);
  // One more cut after the writer has ended, so the count is taken on a log that has been through
  // a cut with all the rows in it.
  ASSERT_TRUE(store_.CutAfter("s", "u1"));
  EXPECT_EQ(store_.LoadRaw(kCtx, "s", "note").value().size(), 300u);
  EXPECT_THAT(Uuids(store_.Load(kCtx, "s").value()), ElementsAre("u1"));
}

}  // namespace
}  // namespace zedod::cli::localenv

namespace zedod::cli::localenv {
namespace {

// One read gives what Load and LoadFull give, over the shapes a log takes.
TEST_F(SessionStoreTest, LoadSessionIsLoadAndLoadFullInOneRead) {
  const Message summary = Text("user", "summary", "sum1");
  const std::string plain = Line(Text("user", "q", "u1")) + Line(Text("assistant", "a", "a1", "u1"));
  // Each name also serves as the session id, so it has to be a plain file name.
  const std::vector<std::pair<std::string, std::string>> logs = {
      {"empty", ""},
      {"plain", plain},
      {"branch", plain + Line(Text("user", "left", "x1", "a1")) +
                     Line(Text("user", "taken", "u2", "a1"))},
      {"checkpoint", plain + CheckpointLine({summary}, "a1", "cp1") +
                         Line(Text("user", "next", "u2", "a1"))},
      {"null_checkpoint", plain + R"({"checkpoint":true,"messages":null,"logical_parent_uuid":"a1"})"
                                  "\n" +
                              Line(Text("user", "next", "u2", "a1"))},
      {"two_checkpoints", plain + CheckpointLine({summary}, "a1", "cp1") +
                              Line(Text("user", "n", "u2", "a1")) +
                              CheckpointLine({Text("user", "s2", "sum2")}, "u2", "cp2", "budget") +
                              Line(Text("assistant", "m", "a2", "u2"))},
      {"unreadable", "not json\n" + plain + "{\"role\":\n"},
  };
  for (const auto& [name, text] : logs) {
    SCOPED_TRACE(name);
    WriteLog(text, name);
    auto both = store_.LoadSession(kCtx, name);
    ASSERT_TRUE(both) << both.error().What();
    EXPECT_EQ(both->messages, store_.Load(kCtx, name).value());
    // The history's tail is the working messages' tail, not repeated.
    ASSERT_LE(both->history_shared, both->messages.size());
    // Puts the full history together as a caller would: the separate part, then the last
    // history_shared messages. With messages sum1 and u2 and a shared count of 1, only u2 is
    // added, since sum1 belongs to the checkpoint node.
    std::vector<env::HistoryNode> full = both->history;
    for (size_t i = both->messages.size() - both->history_shared; i < both->messages.size(); ++i) {
      // Assigns just the message part of a new node and leaves its checkpoint fields at their
      // defaults, as they should be for an ordinary message.
      static_cast<Message&>(full.emplace_back()) = both->messages[i];
    }
    EXPECT_EQ(full, store_.LoadFull(kCtx, name).value());
  }
  // The combined read treats a log that does not exist and a bad id as the separate loads do:
  // empty for the first, an error for the second.
  auto missing = store_.LoadSession(kCtx, "none");
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing->messages, IsEmpty());
  EXPECT_THAT(missing->history, IsEmpty());
  EXPECT_FALSE(store_.LoadSession(kCtx, "../escape"));
}

}  // namespace
}  // namespace zedod::cli::localenv
