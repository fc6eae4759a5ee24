#include "checkpoint/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "cli/localenv/checkpoint_store.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/session_store.h"
#include "cli/localenv/test_util.h"
#include "testkit/recording_metric_sink.h"

namespace zedod::checkpoint {
namespace {

using cli::localenv::testing::Slurp;
using cli::localenv::testing::TempDir;
using ::testing::HasSubstr;

void Put(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A project folder, its file-history folder and session log, and a tracker
// over the real local store, file system and log.
struct Fixture {
  TempDir dir;
  std::string project = dir / "proj";
  std::string history = dir / "file-history";
  std::shared_ptr<cli::localenv::FS> fs = std::make_shared<cli::localenv::FS>();
  std::shared_ptr<cli::localenv::CheckpointStore> store =
      std::make_shared<cli::localenv::CheckpointStore>(history);
  std::shared_ptr<cli::localenv::SessionStore> sessions =
      std::make_shared<cli::localenv::SessionStore>(dir / "sessions");
  base::FakeClock clock{*base::ParseRFC3339("2026-03-04T05:06:07Z")};

  Fixture() { std::filesystem::create_directories(project); }
  std::string P(std::string_view name) const { return project + "/" + std::string(name); }
  std::unique_ptr<Tracker> New(std::string session = "s1") {
    return std::make_unique<Tracker>(fs, store, sessions, std::move(session), &clock);
  }
  // The session log's snapshot records as an independent reader sees them:
  // lines holding the type member, parsed by the JSON library alone.
  std::vector<nlohmann::json> Records(const std::string& session = "s1") const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "sessions" + "/" + session + ".jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.find(R"("type":"file-history-snapshot")") != std::string::npos) {
        out.push_back(nlohmann::json::parse(line));
      }
    }
    return out;
  }
};

TEST(CheckpointTracker, SnapshotBeforeAnyWriteIsEmptyAndUnsampled) {
  Fixture f;
  auto t = f.New();
  auto sink = std::make_shared<testkit::RecordingMetricSink>();
  t->SetMetricSink(sink);
  ASSERT_TRUE(t->TakeSnapshot("m1", "first"));
  auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["snapshot"]["trackedFileBackups"], nlohmann::json::object());
  EXPECT_EQ(records[0]["messageId"], "m1");
  EXPECT_EQ(sink->Named("zedod.checkpoint.created").size(), 1u);
  EXPECT_TRUE(sink->Named("zedod.checkpoint.files").empty());
}

TEST(CheckpointTracker, VersionsAndRestoreAcrossCreateEditDelete) {
  Fixture f;
  auto t = f.New();
  const std::string a = f.P("a.txt"), b = f.P("sub/b.txt");
  Put(a, "A0");
  ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
  EXPECT_TRUE(t->TrackWrite(a));
  EXPECT_TRUE(t->TrackWrite(a));  // a second write keeps the first backup
  Put(a, "A1");
  EXPECT_TRUE(t->TrackWrite(b));  // created by the agent: no backup
  std::filesystem::create_directories(f.project + "/sub");
  Put(b, "B1");
  EXPECT_EQ(Slurp(f.history + "/s1/" + BackupName(a, 1)), "A0");
  EXPECT_FALSE(Exists(f.history + "/s1/" + BackupName(b, 1)));

  ASSERT_TRUE(t->TakeSnapshot("m2", "p2"));
  f.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(t->TakeSnapshot("m3", "p3"));  // nothing changed
  std::filesystem::remove(a);                // deleted outside the tools
  ASSERT_TRUE(t->TakeSnapshot("m4", "p4"));

  auto snaps = t->Snapshots();
  ASSERT_EQ(snaps.size(), 4u);
  EXPECT_TRUE(snaps[0].tracked_file_backups.empty());
  const FileBackup& a2 = snaps[1].tracked_file_backups.at(a);
  EXPECT_EQ(a2.backup_file_name, BackupName(a, 2));
  EXPECT_EQ(a2.version, 2);
  EXPECT_EQ(a2.content_hash, ContentHash("A1"));
  // Unchanged: same backup and version, the new snapshot's time.
  const FileBackup& a3 = snaps[2].tracked_file_backups.at(a);
  EXPECT_EQ(a3.backup_file_name, a2.backup_file_name);
  EXPECT_EQ(a3.version, 2);
  EXPECT_EQ(a3.backup_time, snaps[2].timestamp);
  EXPECT_NE(a3.backup_time, a2.backup_time);
  // Deleted: empty name and hash, a new version.
  EXPECT_EQ(snaps[3].tracked_file_backups.at(a), (FileBackup{"", 3, snaps[3].timestamp, ""}));

  // Back to before the first write: the original, and the created file gone.
  ASSERT_TRUE(t->RestoreToSnapshot(snaps[0]));
  EXPECT_EQ(Slurp(a), "A0");
  EXPECT_FALSE(Exists(b));
  ASSERT_TRUE(t->RestoreToSnapshot(snaps[1]));
  EXPECT_EQ(Slurp(a), "A1");
  EXPECT_EQ(Slurp(b), "B1");
  // The deleted state deletes the recreated file, and again when already absent.
  ASSERT_TRUE(t->RestoreToSnapshot(snaps[3]));
  EXPECT_FALSE(Exists(a));
  ASSERT_TRUE(t->RestoreToSnapshot(snaps[3]));

  // The log holds all four records; a resumed tracker reads the same state.
  EXPECT_EQ(f.Records().size(), 4u);
  auto again = f.New();
  ASSERT_TRUE(again->LoadFromStore());
  EXPECT_EQ(again->Snapshots(), snaps);
  EXPECT_THAT(again->TrackedPaths(), ::testing::UnorderedElementsAre(a, b));
}

// A writer that read the file hands its content over: that content is what
// a rewind brings back, whatever the file holds by then, and a path tracked
// already keeps its first backup.
TEST(CheckpointTracker, ContentHandedOverIsTheBackup) {
  Fixture f;
  auto t = f.New();
  const std::string a = f.P("a.txt");
  Put(a, "on disk");
  ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
  ASSERT_TRUE(t->TrackWriteOf(a, std::string_view("as read\0x", 9)));
  ASSERT_TRUE(t->TrackWriteOf(a, "later"));
  EXPECT_TRUE(t->TrackWrite(a));
  Put(a, "edited");
  ASSERT_TRUE(t->RestoreToSnapshot(t->Snapshots()[0]));
  EXPECT_EQ(Slurp(a), std::string("as read\0x", 9));
}

// However a file's first backup was made (read by the tracker, handed
// over, adopted on resume), the next snapshot keeps that backup while the
// file is unchanged, with the content's SHA-256 in the record, and makes a
// new one once it changed.
TEST(CheckpointTracker, FirstBackupIsKeptUntilTheFileChanges) {
  enum class Way { kRead, kHandedOver, kAdopted };
  for (const Way way : {Way::kRead, Way::kHandedOver, Way::kAdopted}) {
    Fixture f;
    const std::string a = f.P("a.txt");
    const std::string original("A0\0\xff", 4);
    Put(a, original);
    auto t = f.New();
    ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
    if (way == Way::kAdopted) {
      ASSERT_TRUE(t->TrackWrite(a));
      t = f.New();
      ASSERT_TRUE(t->LoadFromStore());
      t->AdoptWrittenPaths({a});
    } else if (way == Way::kRead) {
      ASSERT_TRUE(t->TrackWrite(a));
    } else {
      ASSERT_TRUE(t->TrackWriteOf(a, original));
    }
    ASSERT_TRUE(t->TakeSnapshot("m2", "p2"));
    Put(a, "A1");
    ASSERT_TRUE(t->TakeSnapshot("m3", "p3"));
    const auto snaps = t->Snapshots();
    const FileBackup& same = snaps[snaps.size() - 2].tracked_file_backups.at(a);
    EXPECT_EQ(same.backup_file_name, BackupName(a, 1)) << static_cast<int>(way);
    EXPECT_EQ(same.content_hash, ContentHash(original));
    const FileBackup& changed = snaps.back().tracked_file_backups.at(a);
    EXPECT_EQ(changed.backup_file_name, BackupName(a, 2)) << static_cast<int>(way);
    EXPECT_EQ(changed.content_hash, ContentHash("A1"));
  }
}

TEST(CheckpointTracker, RestoreFailuresStopAndKeepTheFile) {
  Fixture f;
  auto t = f.New();
  const std::string a = f.P("a.txt");
  Put(a, "A0");
  ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
  EXPECT_TRUE(t->TrackWrite(a));
  Put(a, "A1");
  ASSERT_TRUE(t->TakeSnapshot("m2", "p2"));

  // A snapshot entry naming a backup that is gone.
  Snapshot missing = t->Snapshots()[1];
  missing.tracked_file_backups.at(a).backup_file_name = "0000000000000000@v9";
  auto st = t->RestoreToSnapshot(missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              HasSubstr("checkpoint: load backup 0000000000000000@v9 for " + a + ": "));
  EXPECT_EQ(Slurp(a), "A1");

  // A version-1 backup that exists but cannot be read is no deletion mark.
  const std::string v1 = f.history + "/s1/" + BackupName(a, 1);
  std::filesystem::remove(v1);
  std::filesystem::create_directory(v1);
  st = t->RestoreToSnapshot(t->Snapshots()[0]);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("checkpoint: load backup " + BackupName(a, 1)));
  EXPECT_EQ(Slurp(a), "A1");

  // A restore that cannot write names the path.
  std::filesystem::remove(a);
  std::filesystem::create_directories(a + "/x");
  st = t->RestoreToSnapshot(t->Snapshots()[1]);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("checkpoint: restore " + a + ": "));
}

// A backup that was never saved, or is shorter than what it recorded, is no
// reason to empty or delete a file: those files stay as they are and are
// named, and every file with a complete backup is restored.
TEST(CheckpointTracker, RestoreWritesOnlyCompleteBackupsAndNamesTheRest) {
  Fixture f;
  auto t = f.New();
  const std::string a = f.P("a.txt"), b = f.P("b.txt"), c = f.P("c.txt"), d = f.P("d.txt");
  Put(a, "A0");
  Put(b, "B0");
  Put(c, "C0");
  ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
  // The history folder cannot be made while a is first written.
  Put(f.history, "a file where the history folder should be");
  auto st = t->TrackWrite(a);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("checkpoint: backup " + BackupName(a, 1) + ": "));
  std::filesystem::remove(f.history);
  EXPECT_TRUE(t->TrackWrite(b));
  EXPECT_TRUE(t->TrackWrite(c));
  EXPECT_TRUE(t->TrackWrite(d));  // created by the agent
  EXPECT_TRUE(Exists(f.history + "/s1/" + BackupName(b, 1)));
  Put(a, "A1");
  Put(b, "B1");
  Put(c, "C1");
  Put(d, "D1");
  // b's backup is cut short afterwards, as an older build left them.
  Put(f.history + "/s1/" + BackupName(b, 1), "B");

  st = t->RestoreToSnapshot(t->Snapshots()[0]);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("checkpoint: 2 files not restored: "));
  EXPECT_THAT(st.error().What(), HasSubstr("no backup of " + a));
  EXPECT_THAT(st.error().What(),
              HasSubstr("backup " + BackupName(b, 1) + " for " + b + " is incomplete"));
  EXPECT_EQ(Slurp(a), "A1");
  EXPECT_EQ(Slurp(b), "B1");
  EXPECT_EQ(Slurp(c), "C0");
  EXPECT_FALSE(Exists(d));

  // A later snapshot backs a up after all, and restoring it works.
  ASSERT_TRUE(t->TakeSnapshot("m2", "p2"));
  Put(a, "A2");
  st = t->RestoreToSnapshot(t->Snapshots()[1]);
  EXPECT_TRUE(st) << st.error().What();
  EXPECT_EQ(Slurp(a), "A1");
}

TEST(CheckpointTracker, SnapshotBackupFailureIsReported) {
  Fixture f;
  auto t = f.New();
  const std::string a = f.P("a.txt");
  EXPECT_TRUE(t->TrackWrite(a));
  Put(a, "new");
  Put(f.history, "a file where the history folder should be");
  auto st = t->TakeSnapshot("m1", "p1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("checkpoint: snapshot backup " + BackupName(a, 2)));
  EXPECT_TRUE(t->Snapshots().empty());
  EXPECT_TRUE(f.Records().empty());
}

TEST(CheckpointTracker, LoadSkipsBadLinesAndAFailingLogKeepsState) {
  Fixture f;
  {
    auto t = f.New();
    ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
  }
  // Lines that are no records, among real ones.
  {
    std::ofstream log(f.dir / "sessions/s1.jsonl", std::ios::app);
    log << R"({"type":"file-history-snapshot","messageId":"bad","snapshot":{"trackedFileBackups":7}})"
        << "\n"
        << R"({"type":"file-history-snapshot","messageId":"m2","snapshot":{"messageId":"m2",)"
        << R"("trackedFileBackups":{"/gone\nname":{"backupFileName":"ffffffffffffffff@v4",)"
        << R"("version":4,"backupTime":"2026-01-01T00:00:00Z","contentHash":"h"}},)"
        << R"("timestamp":"2026-01-01T00:00:00Z","userPrompt":"p2"}})"
        << "\n"
        << "{\"type\":\"file-history-snapshot\",\"messageId\":\"\xff\xfe\"\n";
  }
  auto t = f.New();
  ASSERT_TRUE(t->LoadFromStore());
  auto snaps = t->Snapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1].message_id, "m2");
  EXPECT_THAT(t->TrackedPaths(), ::testing::ElementsAre("/gone\nname"));
  // Its backup is missing: restoring names it, nothing else happens.
  auto st = t->RestoreToSnapshot(snaps[1]);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("load backup ffffffffffffffff@v4"));
  // The next snapshot continues the version count of the log: gone since.
  ASSERT_TRUE(t->TakeSnapshot("m3", "p3"));
  EXPECT_EQ(t->Snapshots()[2].tracked_file_backups.at("/gone\nname"),
            (FileBackup{"", 5, t->Snapshots()[2].timestamp, ""}));

  // An unreadable log is an error and the state stays.
  auto broken = std::make_shared<cli::localenv::SessionStore>(f.dir / "sessions");
  Tracker bad(f.fs, f.store, broken, "../escape", &f.clock);
  auto load = bad.LoadFromStore();
  ASSERT_FALSE(load);
  EXPECT_THAT(load.error().What(), HasSubstr("checkpoint: load snapshots: "));
}

TEST(CheckpointTracker, NewSessionSavesEveryFileAgain) {
  Fixture f;
  auto t = f.New("s1");
  const std::string a = f.P("a.txt"), b = f.P("b.txt");
  Put(a, "A0");
  EXPECT_TRUE(t->TrackWrite(a));
  Put(a, "A1");
  EXPECT_TRUE(t->TrackWrite(b));
  Put(b, "B1");
  ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
  t->SetSessionID("s2");  // a context clear
  ASSERT_TRUE(t->TakeSnapshot("n1", "q1"));
  Put(a, "A2");
  ASSERT_TRUE(t->TakeSnapshot("n2", "q2"));
  auto snaps = t->Snapshots();
  const FileBackup& a_n1 = snaps[1].tracked_file_backups.at(a);
  EXPECT_EQ(a_n1.version, 3);  // versions continue
  EXPECT_EQ(Slurp(f.history + "/s2/" + a_n1.backup_file_name), "A1");
  EXPECT_EQ(Slurp(f.history + "/s2/" + snaps[1].tracked_file_backups.at(b).backup_file_name), "B1");
  // Only the new session's folder is needed to rewind within it.
  std::filesystem::remove_all(f.history + "/s1");
  ASSERT_TRUE(t->RestoreToSnapshot(snaps[1]));
  EXPECT_EQ(Slurp(a), "A1");
  EXPECT_EQ(f.Records("s2").size(), 2u);
}

TEST(CheckpointTracker, AdoptedPathsKeepTheirOriginal) {
  Fixture f;
  const std::string a = f.P("a.txt"), b = f.P("b.txt");
  Put(a, "A0");
  {
    // The first run: a snapshot, then writes no later snapshot records.
    auto t = f.New();
    ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
    EXPECT_TRUE(t->TrackWrite(a));
    Put(a, "A1");
    EXPECT_TRUE(t->TrackWrite(b));
    Put(b, "B1");
  }
  auto t = f.New();
  ASSERT_TRUE(t->LoadFromStore());
  EXPECT_TRUE(t->TrackedPaths().empty());
  t->AdoptWrittenPaths({a, b, a});
  ASSERT_TRUE(t->TakeSnapshot("m2", "p2"));
  EXPECT_TRUE(t->TrackWrite(a));
  Put(a, "A2");
  auto snaps = t->Snapshots();
  EXPECT_EQ(snaps[1].tracked_file_backups.at(a).backup_file_name, BackupName(a, 2));
  EXPECT_EQ(snaps[1].tracked_file_backups.at(b).backup_file_name, BackupName(b, 2));
  EXPECT_EQ(Slurp(f.history + "/s1/" + BackupName(a, 1)), "A0");
  ASSERT_TRUE(t->RestoreToSnapshot(snaps[0]));
  EXPECT_EQ(Slurp(a), "A0");
  EXPECT_FALSE(Exists(b));
  ASSERT_TRUE(t->RestoreToSnapshot(snaps[1]));
  EXPECT_EQ(Slurp(a), "A1");
  EXPECT_EQ(Slurp(b), "B1");
}

TEST(CheckpointTracker, HostilePathsCountAsAbsentOrRoundTrip) {
  Fixture f;
  auto t = f.New();
  const std::string newline = f.P("line\nbreak.txt");
  const std::string nul = f.P("nul") + std::string(1, '\0') + "x";
  Put(newline, "N0");
  EXPECT_TRUE(t->TrackWrite(newline));
  EXPECT_FALSE(t->TrackWrite(nul)) << "a path holding a NUL byte names no file to back up";
  Put(newline, "N1");
  ASSERT_TRUE(t->TakeSnapshot("m1", "p"));
  const auto files = t->Snapshots()[0].tracked_file_backups;
  EXPECT_EQ(files.at(nul).backup_file_name, "");
  std::filesystem::remove(newline);
  ASSERT_TRUE(t->RestoreToSnapshot(t->Snapshots()[0]));
  EXPECT_EQ(Slurp(newline), "N1");
  auto again = f.New();
  ASSERT_TRUE(again->LoadFromStore());
  EXPECT_EQ(again->Snapshots(), t->Snapshots());
}

// A rewind of hundreds of files in several folders, some of them created
// by the agent, with hostile changes since the snapshot: one file is now a
// folder, one a link to a file elsewhere, one backup was replaced by a
// folder. Each of those is named and left as it is (the link's target takes
// the content, as any write through the link would); every other file is
// back whole and no temporary file is left.
TEST(CheckpointTracker, RestoreOfManyFilesIsWholeAroundHostileChanges) {
  Fixture f;
  auto t = f.New();
  const int n = 300;
  std::vector<std::string> paths;
  auto content = [](int i, int gen) {
    return "gen " + std::to_string(gen) + " of " + std::to_string(i) + "\n" +
           std::string(static_cast<size_t>(i) * 37 % 9000, static_cast<char>('a' + gen));
  };
  for (int i = 0; i < n; ++i) {
    std::filesystem::create_directories(f.P("d" + std::to_string(i % 4)));
    paths.push_back(f.P("d" + std::to_string(i % 4) + "/f" + std::to_string(i)));
    if (i % 10 != 9) Put(paths[i], content(i, 0));  // every tenth the agent creates
    ASSERT_TRUE(t->TrackWrite(paths[i]));
  }
  ASSERT_TRUE(t->TakeSnapshot("m1", "p1"));
  for (int i = 0; i < n; ++i) Put(paths[i], content(i, 1));
  ASSERT_TRUE(t->TakeSnapshot("m2", "p2"));
  for (int i = 0; i < n; ++i) Put(paths[i], content(i, 2));

  const std::string as_folder = paths[10], as_link = paths[20], bad_backup = paths[30];
  std::filesystem::remove(as_folder);
  std::filesystem::create_directories(as_folder + "/inside");
  const std::string elsewhere = f.dir / "elsewhere.txt";
  Put(elsewhere, "outside");
  std::filesystem::remove(as_link);
  std::filesystem::create_symlink(elsewhere, as_link);
  const std::string backup =
      f.history + "/s1/" + t->Snapshots()[1].tracked_file_backups.at(bad_backup).backup_file_name;
  std::filesystem::remove(backup);
  std::filesystem::create_directories(backup);

  auto st = t->RestoreToSnapshot(t->Snapshots()[1]);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("checkpoint: 2 files not restored: "));
  EXPECT_THAT(st.error().What(), HasSubstr("checkpoint: restore " + as_folder + ": "));
  EXPECT_THAT(st.error().What(), HasSubstr("for " + bad_backup + ": "));
  EXPECT_TRUE(std::filesystem::is_directory(as_folder + "/inside"));
  EXPECT_EQ(Slurp(bad_backup), content(30, 2));
  EXPECT_TRUE(std::filesystem::is_symlink(as_link));
  EXPECT_EQ(Slurp(elsewhere), content(20, 1));
  for (int i = 0; i < n; ++i) {
    if (paths[i] == as_folder || paths[i] == bad_backup) continue;
    ASSERT_EQ(Slurp(paths[i]), content(i, 1)) << paths[i];
  }

  // Back to before the agent's writes: the files it created are gone again.
  std::filesystem::remove_all(as_folder);
  ASSERT_TRUE(t->RestoreToSnapshot(t->Snapshots()[0])) << "only the link's target differs";
  for (int i = 0; i < n; ++i) {
    if (i % 10 == 9) {
      EXPECT_FALSE(Exists(paths[i])) << paths[i];
    } else if (paths[i] != as_link) {
      ASSERT_EQ(Slurp(paths[i]), content(i, 0)) << paths[i];
    }
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.project)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST(CheckpointTracker, HundredMegabyteFileIsBackedUpWhole) {
  Fixture f;
  auto t = f.New();
  const std::string big = f.P("big.bin");
  {
    // 100 MB, mostly a hole; read whole like any other file.
    std::ofstream out(big, std::ios::binary);
    out.seekp(100 * 1000 * 1000 - 1);
    out.put('z');
  }
  EXPECT_TRUE(t->TrackWrite(big));
  EXPECT_EQ(std::filesystem::file_size(f.history + "/s1/" + BackupName(big, 1)),
            100u * 1000 * 1000);
  ASSERT_TRUE(t->TakeSnapshot("m1", "p"));  // unchanged: no second copy
  EXPECT_EQ(t->Snapshots()[0].tracked_file_backups.at(big).backup_file_name, BackupName(big, 1));
  EXPECT_FALSE(Exists(f.history + "/s1/" + BackupName(big, 2)));
}

}  // namespace
}  // namespace zedod::checkpoint
