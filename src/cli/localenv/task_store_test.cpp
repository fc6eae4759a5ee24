/*
 * Drives the task store through its public calls and then looks at the folder itself: record
 * bytes, file modes, the number mark and what a clean-up leaves behind. A shared fixture gives its
 * tests a fresh temporary folder and a clock that stands still until advanced, so stored times can
 * be compared exactly. Stale or damaged states are made by writing files behind the store's back.
 * The concurrency tests start helper processes that run the disabled tests below on the same
 * folder, told where to work through environment variables, and await or kill them before judging
 * the end state.
 */
#include "cli/localenv/task_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using env::Task;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ModeOf;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;
namespace fs = std::filesystem;

// An empty status is left for Create to fill in as "pending"; the clean-up tests pass "completed"
// to make a finished entry.
Task Planning(std::string subject, std::string status = "") {
  return Task{.kind = "planning", .subject = std::move(subject), .status = std::move(status)};
}

// Sets both metadata keys whatever their values, so a task without a finish time carries
// "finished_at": 0 rather than lacking the key. `notified` is stored as a JSON boolean; the
// retention test overwrites it to try the text form.
Task Background(std::string id, std::string status, bool notified, int64_t finished_at) {
  Task t{.id = std::move(id), .kind = "background_shell", .subject = "bg", .status = status};
  t.metadata["notified"] = notified;
  t.metadata["finished_at"] = finished_at;
  return t;
}

std::vector<std::string> Ids(const std::vector<Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

// The member order matters: `store_` keeps a reference to `clock_` and works inside `tmp_`, so it
// is declared last and destroyed first. Neither "tasks" nor "session-1" exists at the start, which
// lets tests check that a refused call created nothing.
class TaskStoreTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return store_.dir() + "/" + std::string(name); }
  bool Has(std::string_view name) const { return fs::exists(Path(name)); }
  // Returns a value, so it cannot use the ASSERT macros; a failed create is recorded as a test
  // failure and yields "", and the test runs on.
  std::string Create(Task task) {
    auto made = store_.Create(std::move(task));
    EXPECT_TRUE(made) << made.error().What();
    return made ? made->id : "";
  }

  TempDir tmp_;
  base::FakeClock clock_{base::FromUnixMilli(1'700'000'000'000)};
  TaskStore store_{tmp_ / "tasks/session-1", clock_};
};

TEST_F(TaskStoreTest, FirstCreateMakesPrivateFolderRecordAndMark) {
  auto made = store_.Create(Planning("Write tests"));
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(made->id, "1");
  EXPECT_EQ(made->status, "pending");
  EXPECT_EQ(Slurp(Path(".highwatermark")), "1");
  // Pins the exact bytes: empty text fields, empty metadata and zero times are left out, while the
  // two dependency lists are written even when empty.
  EXPECT_EQ(Slurp(Path("1.json")),
            "{\n  \"id\": \"1\",\n  \"kind\": \"planning\",\n  \"subject\": \"Write tests\",\n"
            "  \"status\": \"pending\",\n  \"blocks\": [],\n  \"blockedBy\": []\n}");
  EXPECT_EQ(ModeOf(store_.dir()), 0700u);
  EXPECT_EQ(ModeOf(tmp_ / "tasks"), 0700u);
  for (const char* name : {"1.json", ".highwatermark", ".lock"}) {
    EXPECT_EQ(ModeOf(Path(name)), 0600u) << name;
  }
  // Nothing but the three files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(store_.dir()), fs::directory_iterator()), 3);
}

TEST_F(TaskStoreTest, RecordFormatKeepsKeyOrderAndEscapes) {
  Task t{.id = "b1",
         .kind = "background_agent",
         .subject = "<a & b>",
         .description = "d",
         .status = "in_progress",
         .owner = "me",
         .active_form = "Doing",
         .blocks = {"2"},
         .blocked_by = {"3"},
         .created_at = 5,
         .updated_at = 6};
  t.metadata["z"] = 1;
  t.metadata["a"] = "x";
  ASSERT_TRUE(store_.Create(t));
  EXPECT_EQ(Slurp(Path("b1.json")),
            "{\n  \"id\": \"b1\",\n  \"kind\": \"background_agent\",\n"
            "  \"subject\": \"\\u003ca \\u0026 b\\u003e\",\n  \"description\": \"d\",\n"
            "  \"activeForm\": \"Doing\",\n  \"status\": \"in_progress\",\n  \"owner\": \"me\",\n"
            "  \"metadata\": {\n    \"a\": \"x\",\n    \"z\": 1\n  },\n"
            "  \"blocks\": [\n    \"2\"\n  ],\n  \"blockedBy\": [\n    \"3\"\n  ],\n"
            "  \"createdAt\": 5,\n  \"updatedAt\": 6\n}");
  EXPECT_FALSE(Has(".highwatermark"));  // caller-chosen ids are not counted
  EXPECT_EQ(store_.Get("b1").value(), t);
}

TEST_F(TaskStoreTest, NumbersGoOnAfterDeleteAndNeverReuseAStoredRecord) {
  for (int i = 0; i < 3; ++i) Create(Planning("t"));
  ASSERT_TRUE(store_.Delete("3"));
  // The mark still says 3 after the delete, so the next number is 4, not the freed 3.
  EXPECT_EQ(Create(Planning("t")), "4");

  // A stale mark (its write failed) must not overwrite records 5 and 6.
  Spit(Path(".highwatermark"), "2");
  Spit(Path("5.json"), R"({"id":"5","subject":"keep","status":"pending"})");
  // Mark 2 proposes 3, whose record was deleted above, so 3 is free and is taken. The promise
  // covers records that exist, not numbers once used.
  EXPECT_EQ(Create(Planning("t")), "3");
  Spit(Path(".highwatermark"), "4");
  // Mark 4 proposes 5, which is occupied, so the search moves on to 6 and the mark is rewritten to
  // match.
  EXPECT_EQ(Create(Planning("t")), "6");
  EXPECT_EQ(store_.Get("5")->subject, "keep");
  EXPECT_EQ(Slurp(Path(".highwatermark")), "6");
}

TEST_F(TaskStoreTest, UnreadableMarkFallsBackToLargestNumberedRecord) {
  struct Case {
    const char* mark;  // nullptr: no mark file
    const char* want;
  };
  // Trailing newline, leading blank, letters and the largest int64 (which has no successor) all
  // make the mark unusable, and the largest record, 12, gives 13. Had "7\n" been read as 7, the
  // answer would be 8. A leading plus sign is accepted, so "+20" gives 21.
  for (const Case& c : {Case{nullptr, "13"}, Case{"7\n", "13"}, Case{" 7", "13"}, Case{"x", "13"},
                        Case{"9223372036854775807", "13"}, Case{"20", "21"}, Case{"+20", "21"}}) {
    TempDir tmp;
    TaskStore store(tmp / "t");
    ASSERT_TRUE(store.Create(Planning("a")));
    fs::remove(tmp / "t/.highwatermark");
    Spit(tmp / "t/12.json", R"({"id":"12","kind":"planning","subject":"s","status":"pending"})");
    // Three decoys for the fallback scan: an id that is not a number, a name with an extra dot,
    // and a directory. Counting the directory "50.json" as a record would give 51 instead of 13.
    Spit(tmp / "t/b99.json", R"({"id":"b99","kind":"background_shell","subject":"s"})");
    Spit(tmp / "t/x.12.json", "{}");
    fs::create_directory(tmp / "t/50.json");
    if (c.mark != nullptr) Spit(tmp / "t/.highwatermark", c.mark);
    auto made = store.Create(Planning("b"));
    ASSERT_TRUE(made) << made.error().What();
    EXPECT_EQ(made->id, c.want) << (c.mark ? c.mark : "none");
  }
}

TEST_F(TaskStoreTest, KindIsChecked) {
  auto empty = store_.Create(Task{.subject = "x"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "invalid task kind: \"\"");
  EXPECT_EQ(store_.Create(Task{.kind = "todo\n"}).error().What(), "invalid task kind: \"todo\\n\"");
  // The kind is checked before the folder is made, so a refused create leaves no trace on disk.
  EXPECT_FALSE(fs::exists(store_.dir()));

  Create(Planning("a"));
  Spit(Path("1.json"), R"({"id":"1","subject":"old","status":"pending"})");
  EXPECT_EQ(store_.Get("1")->kind, "planning");  // no kind reads as planning
  // The leniency is for reading only: a stored record without a kind becomes "planning", but a
  // caller handing in a task with an empty kind is refused.
  EXPECT_EQ(store_.Update("1", Task{.subject = "x"}).error().What(), "invalid task kind: \"\"");
}

TEST_F(TaskStoreTest, CallerChosenIdsCollide) {
  Create(Background("b1", "in_progress", false, 0));
  auto again = store_.Create(Background("b1", "in_progress", false, 0));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "task ID collision: b1 already exists");
}

// Every operation that takes an id must refuse these with the same message, since the id becomes
// part of a file name. Unprintable bytes are escaped in the message.
TEST_F(TaskStoreTest, BadIdsNeverReachTheFileSystem) {
  const std::string long_id(65, 'a');
  struct Case {
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "invalid task ID length: 0"},
      {long_id, "invalid task ID length: 65"},
      {"../x", "invalid task ID \"../x\": only letters, digits, underscore, and dash are allowed"},
      {"a/b", "invalid task ID \"a/b\": only letters, digits, underscore, and dash are allowed"},
      {"a.b", "invalid task ID \"a.b\": only letters, digits, underscore, and dash are allowed"},
      {std::string("a\0b", 3),
       "invalid task ID \"a\\x00b\": only letters, digits, underscore, and dash are allowed"},
      {"\xff", "invalid task ID \"\\xff\": only letters, digits, underscore, and dash are allowed"},
  };
  for (const Case& c : cases) {
    Task t = Planning("x");
    t.id = c.id;
    if (!c.id.empty()) {  // an empty id asks the store for a number
      auto made = store_.Create(t);
      ASSERT_FALSE(made) << c.id;
      EXPECT_EQ(made.error().What(), c.message);
    }
    EXPECT_EQ(store_.Get(c.id).error().What(), c.message);
    EXPECT_EQ(store_.Update(c.id, Planning("x")).error().What(), c.message);
    EXPECT_EQ(store_.Delete(c.id).error().What(), c.message);
    EXPECT_EQ(store_.AddBlocks(c.id, {}).error().What(), c.message);
    EXPECT_EQ(store_.AddBlockedBy(c.id, {}).error().What(), c.message);
    // Task "1" does not exist here, so getting the id message instead of "task not found" shows
    // that the listed ids are checked before any record is looked up.
    EXPECT_EQ(store_.AddBlocks("1", {"2", c.id}).error().What(), c.message);
    EXPECT_EQ(store_.AppendOutput(c.id, "x").error().What(), c.message);
    EXPECT_EQ(store_.ReadOutput(c.id).error().What(), c.message);
    // The answer is a plain bool with no room for an error, so a bad id reads as "not cleaned".
    EXPECT_FALSE(store_.IsOutputCleaned(c.id));
  }
  // Creates fail before the folder is made; the others fail before looking.
  EXPECT_FALSE(fs::exists(tmp_ / "tasks"));
  // 64 bytes is the longest length allowed; the 65-byte case above is the first one refused.
  EXPECT_TRUE(ValidateTaskID(std::string(64, 'Z')));
  EXPECT_TRUE(ValidateTaskID("b_9-x"));
}

TEST_F(TaskStoreTest, MissingRecords) {
  EXPECT_TRUE(base::Is(store_.Get("7").error(), kErrTaskNotFound));
  EXPECT_EQ(store_.Get("7").error().What(), "task not found");
  Create(Planning("a"));
  // Update replaces but does not create: without a record it fails, and no file may appear.
  EXPECT_TRUE(base::Is(store_.Update("7", Planning("x")).error(), kErrTaskNotFound));
  EXPECT_TRUE(base::Is(store_.Delete("7").error(), kErrTaskNotFound));
  EXPECT_TRUE(base::Is(store_.AddBlocks("7", {"1"}).error(), kErrTaskNotFound));
  EXPECT_FALSE(Has("7.json"));
  EXPECT_THAT(store_.List().value(), ::testing::SizeIs(1));
  // A folder that was never made counts as an empty list, not as an error.
  EXPECT_THAT(TaskStore(tmp_ / "nowhere").List().value(), IsEmpty());
}

TEST_F(TaskStoreTest, UpdateReplacesWholeRecordAndForcesId) {
  Create(Planning("a"));
  Task t = Planning("renamed", "in_progress");
  t.id = "999";
  t.metadata["k"] = "v";
  // The task says "999" but the argument says "1", and the argument wins in both the file name and
  // the stored id.
  ASSERT_TRUE(store_.Update("1", t));
  t.id = "1";
  EXPECT_EQ(store_.Get("1").value(), t);
  EXPECT_FALSE(Has("999.json"));
  // An unreadable record is replaced all the same.
  Spit(Path("1.json"), "{\"id\":");
  EXPECT_FALSE(store_.Get("1"));
  // Update needs the record file to exist but not to decode, so a broken record can be repaired by
  // storing over it.
  ASSERT_TRUE(store_.Update("1", t));
  EXPECT_EQ(store_.Get("1").value(), t);
}

TEST_F(TaskStoreTest, ListOrdersIdsAndTrimsFinishedBlockers) {
  for (const char* id : {"10", "2", "a", "b0aa", "-3"}) {
    Task t = Planning(id, "pending");
    t.id = id;
    Create(t);
  }
  Task gone = Background("b9", "deleted", false, 0);
  Create(gone);
  Task done = Background("bd", "completed", false, 0);
  Create(done);
  // Covers the four kinds of blocker: completed, deleted, without a record, and still pending.
  // Trimming removes the first two; "missing" stays because nothing shows that it was finished.
  ASSERT_TRUE(store_.AddBlockedBy("2", {"bd", "b9", "missing", "a"}));
  Spit(Path("20.json"), "[[[[");  // unreadable: skipped

  auto tasks = store_.List().value();
  // Numbers first by value (-3, 2, 10), then the rest by bytes, where "b0aa" precedes "bd" because
  // "0" sorts before "d". The deleted "b9" and the undecodable "20" are absent.
  EXPECT_THAT(Ids(tasks), ElementsAre("-3", "2", "10", "a", "b0aa", "bd"));
  EXPECT_THAT(tasks[1].blocked_by, ElementsAre("missing", "a"));
  // The record itself keeps its list.
  EXPECT_THAT(store_.Get("2")->blocked_by, ElementsAre("bd", "b9", "missing", "a"));
  EXPECT_TRUE(TaskIDLess("9", "10"));
  EXPECT_TRUE(TaskIDLess("99999999999999999999", "a"));  // too large to be a number
  EXPECT_FALSE(TaskIDLess("a", "1"));
}

TEST_F(TaskStoreTest, ListingsFollowChangesMadeByAnotherStore) {
  // Another process works on the same folder between two listings; the
  // second listing must show its changes, however quickly they come.
  TaskStore other(store_.dir(), clock_);
  for (int i = 0; i < 3; ++i) Create(Planning("task " + std::to_string(i), "pending"));
  // This first listing also fills the store's memory of decoded records, which is what the changes
  // below could make stale.
  ASSERT_THAT(Ids(store_.List().value()), ElementsAre("1", "2", "3"));

  Task changed = Planning("task 0", "in_progress");
  ASSERT_TRUE(other.Update("1", changed));
  ASSERT_TRUE(other.Delete("2"));
  ASSERT_TRUE(other.Create(Planning("late", "pending")));
  Spit(Path("3.json"), "[[[[");  // a record broken from outside
  // One listing has to notice four changes: 1 was replaced, 2 is gone, 3 no longer decodes and
  // must not be served from its remembered copy, and 4 is new.
  auto tasks = store_.List().value();
  ASSERT_THAT(Ids(tasks), ElementsAre("1", "4"));
  EXPECT_EQ(tasks[0].status, "in_progress");
  EXPECT_EQ(tasks[1].subject, "late");

  // Unchanged records come back whole from the next listing too.
  ASSERT_TRUE(other.Update("4", Planning("later", "completed")));
  tasks = store_.List().value();
  ASSERT_THAT(Ids(tasks), ElementsAre("1", "4"));
  EXPECT_EQ(tasks[0].subject, "task 0");
  EXPECT_EQ(tasks[1].subject, "later");
}

TEST_F(TaskStoreTest, DependencyLinksKeepBothSides) {
  Create(Planning("one"));
  Create(Planning("two"));
  // The repeated "2" is stored once. "3" has no record, yet it stays in the list of task 1; only
  // its far side is skipped, and no file is made for it.
  ASSERT_TRUE(store_.AddBlocks("1", {"2", "2", "3"}));
  EXPECT_THAT(store_.Get("1")->blocks, ElementsAre("2", "3"));
  EXPECT_THAT(store_.Get("2")->blocked_by, ElementsAre("1"));
  EXPECT_FALSE(Has("3.json"));
  ASSERT_TRUE(store_.AddBlocks("1", {"2"}));  // no duplicate on either side
  EXPECT_THAT(store_.Get("2")->blocked_by, ElementsAre("1"));

  // Both sides of a self-link land in the same record, so the second change has to build on the
  // first; otherwise one of the two lists would lose its entry.
  ASSERT_TRUE(store_.AddBlocks("2", {"2"}));  // a self-link is allowed
  EXPECT_THAT(store_.Get("2")->blocks, ElementsAre("2"));
  EXPECT_THAT(store_.Get("2")->blocked_by, ElementsAre("1", "2"));

  ASSERT_TRUE(store_.AddBlockedBy("1", {"2"}));
  EXPECT_THAT(store_.Get("1")->blocked_by, ElementsAre("2"));
  EXPECT_THAT(store_.Get("2")->blocks, ElementsAre("2", "1"));
}

TEST_F(TaskStoreTest, FinishedPlanningListIsRemovedButBackgroundRecordsStay) {
  Create(Planning("a"));
  Create(Planning("b"));
  Create(Background("b1", "in_progress", false, 0));
  ASSERT_TRUE(store_.AppendOutput("1", "planning output"));
  ASSERT_TRUE(store_.AppendOutput("b1", "bg output"));
  ASSERT_TRUE(store_.Update("1", Planning("a", "completed")));
  EXPECT_TRUE(Has("1.json"));  // 2 is still open
  // With the last open planning task completed, the planning records go along with their output.
  // The running "b1" neither holds this back nor is touched by it.
  ASSERT_TRUE(store_.Update("2", Planning("b", "completed")));
  EXPECT_FALSE(Has("1.json"));
  EXPECT_FALSE(Has("1.out"));
  EXPECT_FALSE(Has("2.json"));
  EXPECT_TRUE(Has("b1.json"));
  EXPECT_TRUE(Has("b1.out"));
  EXPECT_EQ(Create(Planning("next")), "3");  // numbering goes on

  // One undecodable record holds the clean-up back.
  Spit(Path("junk.json"), "not json");
  // The undecodable file might be an open planning task, so the store cannot tell that the list is
  // finished and leaves it alone.
  ASSERT_TRUE(store_.Update("3", Planning("next", "completed")));
  EXPECT_TRUE(Has("3.json"));
  // Deleting the last open task clears the list too.
  fs::remove(Path("junk.json"));
  Create(Planning("open"));
  ASSERT_TRUE(store_.Delete("4"));
  EXPECT_FALSE(Has("3.json"));
}

TEST_F(TaskStoreTest, HostileRecordsAreSkippedOrRefused) {
  Create(Planning("ok"));
  // Nesting this deep could exhaust the stack of a recursive parser; it has to come back as an
  // ordinary error.
  Spit(Path("2.json"), std::string(200'000, '['));
  Spit(Path("3.json"), R"({"id":"3","kind":"planning","subject":"a)" + std::string(1, '\0') +
                           R"(","status":"pending","createdAt":1e999})");
  Spit(Path("4.json"), R"({"id":"4","kind":"planning","subject":"s","blocks":[1]})");
  // Invalid UTF-8 inside a string is the one damage that reading tolerates, which is why "5" is
  // missing from the refused ids below and present in the listing.
  Spit(Path("5.json"), "{\"id\":\"5\",\"kind\":\"planning\",\"subject\":\"\xff\xfe\"}");
  Spit(Path("6.json"), R"({"id":"6","kind":"planning","subject":"s"} trailing)");
  for (const char* id : {"2", "3", "4", "6"}) EXPECT_FALSE(store_.Get(id)) << id;
  auto tasks = store_.List().value();
  EXPECT_THAT(Ids(tasks), ElementsAre("1", "5"));

  // Invalid UTF-8 and NUL bytes survive a write as valid JSON.
  Task t = Planning(std::string("a\0b\xff", 4));
  // 500 nested arrays have to survive the round trip, so a limit on nesting must lie above that
  // plus the objects around them.
  t.metadata["deep"] = base::json::Json::parse(std::string(500, '[') + std::string(500, ']'));
  auto made = store_.Create(t);
  ASSERT_TRUE(made) << made.error().What();
  auto back = store_.Get(made->id).value();
  // The NUL is kept, and the lone 0xff becomes U+FFFD, which takes three bytes: 3 + 3 = 6.
  EXPECT_EQ(back.subject, std::string("a\0b\xef\xbf\xbd", 6));
  EXPECT_EQ(back.metadata.at("deep"), t.metadata.at("deep"));
}

TEST_F(TaskStoreTest, ModifyChangesOnlyWhatTheStepAllows) {
  Create(Background("b1", "in_progress", false, 0));
  // Answering false is not a failure: the result holds a value, and that value says nothing was
  // stored.
  auto kept = store_.Modify("b1", [](Task&) { return false; });
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  auto changed = store_.Modify("b1", [](Task& t) {
    t.status = "completed";
    // An edit of the id inside the step is overruled as in Update, so a step cannot move a record
    // to another file.
    t.id = "other";
    return true;
  });
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(store_.Get("b1")->status, "completed");
  EXPECT_FALSE(Has("other.json"));
  EXPECT_TRUE(
      base::Is(store_.Modify("nope", [](Task&) { return true; }).error(), kErrTaskNotFound));
}

TEST_F(TaskStoreTest, LockFailureIsWrappedTwice) {
  Create(Planning("a"));
  fs::remove(Path(".lock"));
  // A directory in place of the lock file makes opening it fail without depending on permissions,
  // which would not stop a test run as root.
  fs::create_directory(Path(".lock"));
  auto st = store_.Update("1", Planning("b"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to acquire lock: lock task store: open " + Path(".lock") + ": is a directory");
  // Get still works because reading takes no file lock; the refused update must have left the old
  // subject in place.
  EXPECT_EQ(store_.Get("1")->subject, "a");
}

// --- Output and retention ---

class TaskOutputTest : public TaskStoreTest {
 protected:
  // Makes the output of `id` a sparse file with `room` bytes left.
  void LeaveRoom(std::string_view id, int64_t room) {
    fs::create_directories(store_.dir());
    const std::string out = Path(std::string(id) + ".out");
    Spit(out, "");
    // Growing the file by resizing avoids writing 100 MiB of real data to reach the limit.
    fs::resize_file(out, static_cast<uintmax_t>(kTaskOutputLimit - room));
  }
  // Reads just the end instead of loading the whole file. `n` must not exceed the file size: the
  // seek would fail and the result would be all NUL bytes.
  std::string Tail(std::string_view id, size_t n) {
    const std::string out = Path(std::string(id) + ".out");
    std::ifstream in(out, std::ios::binary);
    in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
    std::string buf(n, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(n));
    return buf;
  }
  uintmax_t Size(std::string_view id) { return fs::file_size(Path(std::string(id) + ".out")); }
};

TEST_F(TaskOutputTest, AppendsWithinTheLimit) {
  Create(Background("b1", "in_progress", false, 0));
  ASSERT_TRUE(store_.AppendOutput("b1", ""));
  // An empty append returns before the file is created.
  EXPECT_FALSE(Has("b1.out"));
  ASSERT_TRUE(store_.AppendOutput("b1", std::string("one\0\xff", 5)));
  ASSERT_TRUE(store_.AppendOutput("b1", "two"));
  EXPECT_EQ(store_.ReadOutput("b1").value(), std::string("one\0\xfftwo", 8));
  EXPECT_EQ(ModeOf(Path("b1.out")), 0600u);
  EXPECT_EQ(store_.OutputPath("b1"), Path("b1.out"));
  // An id without output reads as empty text, not as an error.
  EXPECT_EQ(store_.ReadOutput("b2").value(), "");
  EXPECT_FALSE(store_.Get("b1")->metadata.contains("output_truncated"));
}

TEST_F(TaskOutputTest, TruncationAtTheLimit) {
  struct Case {
    int64_t room;
    size_t text;
    std::string want_tail;  // the file's last bytes
    bool marked;
  };
  const std::string mark(kTaskOutputTruncationMark);
  ASSERT_EQ(mark.size(), 68u);
  // When the text does not fit, the last 68 bytes of room go to the mark and only what is left
  // goes to text. With room 100 and 101 bytes, 32 bytes of text are kept; with room 50, none are,
  // and the mark itself is cut to 50 bytes.
  const std::vector<Case> cases = {
      {100, 100, std::string(100, 'x'), false},       // exactly full: no mark
      {100, 101, std::string(32, 'x') + mark, true},  // text then the whole mark
      {50, 60, mark.substr(0, 50), true},             // only part of the mark
      {68, 69, mark, true},                           // the mark fills the room
      {69, 70, "x" + mark, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    TempDir tmp;
    TaskStore store(tmp / "t", clock_);
    ASSERT_TRUE(store.Create(Background("b1", "in_progress", false, 0)));
    const std::string out = tmp / "t/b1.out";
    Spit(out, "");
    fs::resize_file(out, static_cast<uintmax_t>(kTaskOutputLimit - c.room));
    ASSERT_TRUE(store.AppendOutput("b1", std::string(c.text, 'x')));
    // Whether the text fitted exactly or was cut, the file ends at the limit to the byte.
    EXPECT_EQ(fs::file_size(out), static_cast<uintmax_t>(kTaskOutputLimit));
    std::ifstream in(out, std::ios::binary);
    in.seekg(-static_cast<std::streamoff>(c.want_tail.size()), std::ios::end);
    std::string tail(c.want_tail.size(), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(tail, c.want_tail);
    const auto meta = store.Get("b1")->metadata;
    EXPECT_EQ(meta.contains("output_truncated"), c.marked);
    if (c.marked) {
      EXPECT_EQ(meta.at("output_truncated"), true);
      EXPECT_EQ(meta.at("output_limit_bytes"), 104857600);
      EXPECT_EQ(meta.at("output_truncated_at"), 1'700'000'000'000);
      EXPECT_EQ(store.Get("b1")->updated_at, 1'700'000'000'000);
    }
  }
}

TEST_F(TaskOutputTest, FullOutputTakesNothingMoreAndKeepsFirstTruncationTime) {
  Create(Background("b1", "in_progress", false, 0));
  LeaveRoom("b1", 10);
  ASSERT_TRUE(store_.AppendOutput("b1", std::string(20, 'y')));
  clock_.Advance(std::chrono::seconds(5));
  // Nothing fits any more, yet the record is marked again: "updatedAt" moves on by the five
  // seconds while the first truncation time stays.
  ASSERT_TRUE(store_.AppendOutput("b1", "more"));
  EXPECT_EQ(Size("b1"), static_cast<uintmax_t>(kTaskOutputLimit));
  auto task = store_.Get("b1").value();
  EXPECT_EQ(task.metadata.at("output_truncated_at"), 1'700'000'000'000);
  EXPECT_EQ(task.updated_at, 1'700'000'005'000);
  ASSERT_TRUE(store_.AppendOutput("b1", ""));  // empty: not even a mark
  EXPECT_EQ(store_.Get("b1")->updated_at, 1'700'000'005'000);
  // The rewritten record stays private.
  EXPECT_EQ(ModeOf(Path("b1.json")), 0600u);

  // A null time counts as absent.
  task.metadata["output_truncated_at"] = nullptr;
  ASSERT_TRUE(store_.Update("b1", task));
  ASSERT_TRUE(store_.AppendOutput("b1", "z"));
  EXPECT_EQ(store_.Get("b1")->metadata.at("output_truncated_at"), 1'700'000'005'000);

  // Output of an id without a record is written; marking does nothing.
  LeaveRoom("loose", 3);
  // With three bytes of room, the file gets the first three bytes of the mark and no text.
  ASSERT_TRUE(store_.AppendOutput("loose", "abcdef"));
  EXPECT_FALSE(Has("loose.json"));
  EXPECT_EQ(Tail("loose", 3), "\n[o");
}

TEST_F(TaskOutputTest, RetentionKeepsTheNewestNotifiedFinishedTasks) {
  for (int i = 0; i < 21; ++i) {
    // Keys run from 1000 to 1020. All 21 are still there when the explicit clean-up runs, because
    // Create does not trigger retention. "completed" and "failed" both count as finished, as does
    // "stopped" below.
    Task t = Background("b" + std::to_string(i), i % 2 ? "completed" : "failed", true, 1000 + i);
    Create(t);
    ASSERT_TRUE(store_.AppendOutput(t.id, "out"));
  }
  // Never candidates: running, not notified, planning.
  Create(Background("run", "in_progress", true, 1));
  Create(Background("quiet", "completed", false, 1));
  Task text_flag = Background("textflag", "stopped", false, 1);
  text_flag.metadata["notified"] = "true";
  Create(text_flag);  // a text "true" counts
  Create(Planning("plan", "completed"));
  ASSERT_TRUE(store_.CleanupBackgroundTasks(20));

  // textflag (key 1) and b0 (key 1000) are the oldest two of 22.
  EXPECT_FALSE(Has("textflag.json"));
  EXPECT_FALSE(Has("b0.json"));
  EXPECT_FALSE(Has("b0.out"));
  EXPECT_EQ(Slurp(Path("b0.cleaned")), "background task output cleaned by retention policy\n");
  EXPECT_EQ(ModeOf(Path("b0.cleaned")), 0600u);
  EXPECT_TRUE(store_.IsOutputCleaned("b0"));
  EXPECT_FALSE(store_.IsOutputCleaned("b1"));
  // Removed output reads the same as a task that printed nothing; the marker is what tells the two
  // apart.
  EXPECT_EQ(store_.ReadOutput("b0").value(), "");
  for (const char* kept : {"b1.json", "b20.json", "run.json", "quiet.json", "1.json"}) {
    EXPECT_TRUE(Has(kept)) << kept;
  }
  ASSERT_TRUE(store_.CleanupBackgroundTasks(-1));
  EXPECT_TRUE(Has("b1.json"));
  // Keeping 0 removes every candidate, but a running or not yet notified task is no candidate at
  // all.
  ASSERT_TRUE(store_.CleanupBackgroundTasks(0));
  EXPECT_FALSE(Has("b1.json"));
  EXPECT_TRUE(Has("run.json"));
  EXPECT_TRUE(Has("quiet.json"));

  // Deleting a record of the same id later removes the marker.
  Create(Background("b0", "in_progress", false, 0));
  ASSERT_TRUE(store_.Delete("b0"));
  EXPECT_FALSE(store_.IsOutputCleaned("b0"));
  EXPECT_TRUE(TaskStore(tmp_ / "absent").CleanupBackgroundTasks(0));
}

TEST_F(TaskOutputTest, RetentionOrdersEqualKeysById) {
  // No finished_at: updatedAt, then createdAt, then 0 order the tasks.
  Task nine = Background("9", "completed", true, 0);
  Task ten = Background("10", "completed", true, 0);
  nine.created_at = ten.created_at = 50;
  // Created in the reverse of the expected order, so creation order cannot decide. Both have key
  // 50; by number 9 comes before 10 and goes first, whereas comparing bytes would pick "10".
  Create(ten);
  Create(nine);
  Task newer = Background("c", "completed", true, 0);
  newer.updated_at = 60;
  Create(newer);
  ASSERT_TRUE(store_.CleanupBackgroundTasks(2));
  EXPECT_FALSE(Has("9.json"));
  EXPECT_TRUE(Has("10.json"));

  // Storing a finished, notified task runs retention with 20.
  for (int i = 0; i < 20; ++i) Create(Background("n" + std::to_string(i), "completed", true, 100));
  Task last = Background("last", "in_progress", false, 0);
  Create(last);
  // There are 22 finished, notified tasks by now (10, c and the twenty n's), still untrimmed since
  // they were only created.
  EXPECT_TRUE(Has("10.json"));
  last = Background("last", "completed", true, 200);
  // Makes it 23, so three have to go: "10" (key 50), "c" (key 60) and one of the tasks with key
  // 100.
  ASSERT_TRUE(store_.Update("last", last));
  EXPECT_FALSE(Has("10.json"));
  EXPECT_FALSE(Has("c.json"));
  EXPECT_TRUE(Has("last.json"));
}

// --- Several writers on one folder ---

// Creates ZEDOD_COUNT tasks in ZEDOD_DIR, links each under task 1 and adds
// one to task 1's "count" in one step each time.
TEST(TaskStoreHelper, DISABLED_CreateAndCount) {
  // The DISABLED_ prefix keeps this out of normal runs; this check also skips it when disabled
  // tests are switched on without a parent that set up the environment.
  if (!testing::IsHelper()) GTEST_SKIP();
  TaskStore store(std::getenv("ZEDOD_DIR"));
  const int count = std::atoi(std::getenv("ZEDOD_COUNT"));
  for (int i = 0; i < count; ++i) {
    auto made = store.Create(Planning("child"));
    ASSERT_TRUE(made) << made.error().What();
    ASSERT_TRUE(store.AddBlockedBy("1", {made->id}));
    ASSERT_TRUE(store.Modify("1", [](Task& t) {
      // Reading and adding must happen inside the one Modify call. With a separate Get and Update,
      // both processes could read 5 and both write 6, losing a count.
      t.metadata["count"] = env::TaskMetadataInt64(t.metadata, "count").value_or(0) + 1;
      return true;
    }));
  }
}

// Rewrites task "big" in ZEDOD_DIR without end, a large record each time.
TEST(TaskStoreHelper, DISABLED_RewriteForever) {
  if (!testing::IsHelper()) GTEST_SKIP();
  TaskStore store(std::getenv("ZEDOD_DIR"));
  Task t = Planning("big", "in_progress");
  // The size stretches each write, giving a reader a real chance to catch a half-written file if
  // replacement were not atomic.
  t.description = std::string(400'000, 'd');
  for (int64_t n = 0;; ++n) {
    t.metadata["n"] = n;
    ASSERT_TRUE(store.Update("big", t));
  }
}

TEST_F(TaskStoreTest, TwoProcessesKeepIdsUniqueAndLoseNoUpdate) {
  Create(Planning("root"));
  std::vector<ChildProcess> helpers;
  for (int i = 0; i < 2; ++i) {
    helpers.push_back(testing::StartHelper("TaskStoreHelper.DISABLED_CreateAndCount",
                                           {"ZEDOD_DIR=" + store_.dir(), "ZEDOD_COUNT=40"}));
  }
  // This process writes at the same time through its own store.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store_.AddBlocks("1", {"x" + std::to_string(i)}));
  // The totals below hold only once both helpers have exited; a non-zero exit means an assertion
  // failed inside one.
  for (auto& h : helpers) EXPECT_EQ(testing::WaitHelper(h), 0);

  auto root = store_.Get("1").value();
  // Two helpers with 40 rounds each make 80 increments and 80 children; with the root that is 81
  // records. A lower count would mean one writer overwrote another's change.
  EXPECT_EQ(env::TaskMetadataInt64(root.metadata, "count"), 80);
  EXPECT_EQ(root.blocks.size(), 20u);
  const std::set<std::string> linked(root.blocked_by.begin(), root.blocked_by.end());
  EXPECT_EQ(linked.size(), 80u);
  auto tasks = store_.List().value();
  ASSERT_EQ(tasks.size(), 81u);
  std::set<std::string> ids;
  for (const auto& t : tasks) {
    ids.insert(t.id);
    if (t.id != "1") {
      EXPECT_TRUE(linked.contains(t.id)) << t.id;
      EXPECT_THAT(t.blocks, ElementsAre("1"));
    }
  }
  EXPECT_EQ(ids.size(), 81u);
  EXPECT_EQ(Slurp(Path(".highwatermark")), "81");
}

TEST_F(TaskStoreTest, ReadersNeverSeeACutRecordAndAKilledWriterLeavesAWholeOne) {
  Task big = Planning("big", "pending");
  big.id = "big";
  Create(big);
  auto helper = testing::StartHelper("TaskStoreHelper.DISABLED_RewriteForever",
                                     {"ZEDOD_DIR=" + store_.dir()});
  // Lock-free readers while the other process rewrites.
  int64_t seen = -1;
  // Reads at least 300 times and until the helper's fifth rewrite or later has been seen, so the
  // reads really overlap with writing. The cap inside ends the test if the helper makes no
  // progress.
  for (int reads = 0; reads < 300 || seen < 5; ++reads) {
    auto t = store_.Get("big");
    ASSERT_TRUE(t) << t.error().What();
    seen = env::TaskMetadataInt64(t->metadata, "n").value_or(-1);
    ASSERT_LT(reads, 100000);
  }
  ::kill(helper.pid, SIGKILL);
  testing::WaitHelper(helper);
  auto t = store_.Get("big");
  ASSERT_TRUE(t) << t.error().What();
  // The original record had no description, so this length shows that a complete record from the
  // helper survived the kill.
  EXPECT_EQ(t->description.size(), 400'000u);
  // A temporary file that the killed writer may have left behind must not show up as a task.
  EXPECT_THAT(Ids(store_.List().value()), ElementsAre("big"));
  // The lock is free again and the record can be written.
  ASSERT_TRUE(store_.Update("big", Planning("after")));
  EXPECT_EQ(store_.Get("big")->subject, "after");
}

}  // namespace
}  // namespace zedod::cli::localenv
