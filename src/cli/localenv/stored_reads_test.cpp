// Every reader of zedod's own stored files, met with what a crash, a full
// disk or a hostile user leaves at a file's path: a FIFO nobody writes to, a
// folder, a link loop, a link to a device, a sparse file past the reader's
// bound. Each answers at once with an error that names the file, and leaves
// the path as it was. A reader that opened the FIFO to read would wait for
// a writer forever, so a hang here fails the test by its time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/localenv/checkpoint_store.h"
#include "cli/localenv/cron_store.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/session_store.h"
#include "cli/localenv/task_store.h"
#include "cli/localenv/test_util.h"
#include "env/file_system.h"
#include "platform/os/bounded_read.h"

namespace zedod::cli::localenv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

enum class Hostile { kFifo, kFolder, kLinkLoop, kDevZero, kOversized };

std::string HostileName(Hostile kind) {
  switch (kind) {
    case Hostile::kFifo:
      return "fifo";
    case Hostile::kFolder:
      return "folder";
    case Hostile::kLinkLoop:
      return "link loop";
    case Hostile::kDevZero:
      return "link to /dev/zero";
    case Hostile::kOversized:
      return "oversized";
  }
  return "";
}

// Puts `kind` at `path`; an oversized file is sparse, one byte past `bound`.
void Place(const std::string& path, Hostile kind, std::size_t bound) {
  fs::create_directories(fs::path(path).parent_path());
  switch (kind) {
    case Hostile::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Hostile::kFolder:
      fs::create_directory(path);
      break;
    case Hostile::kLinkLoop:
      fs::create_symlink(fs::path(path).filename(), path);
      break;
    case Hostile::kDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Hostile::kOversized:
      std::ofstream(path, std::ios::binary).flush();
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bound) + 1), 0) << path;
      break;
  }
}

// What `path` is now, as lstat sees it: type and size.
std::pair<mode_t, off_t> Shape(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_mode & S_IFMT, st.st_size};
}

struct Reader {
  std::string name;
  std::string path;  // the stored file it reads
  std::function<base::Status()> read;
  std::optional<std::size_t> bound;  // nullopt: read piecewise, no whole-file bound
};

TEST(StoredReadsTest, EveryReaderNamesAFileThatIsNoSmallRegularFile) {
  for (Hostile kind : {Hostile::kFifo, Hostile::kFolder, Hostile::kLinkLoop, Hostile::kDevZero,
                       Hostile::kOversized}) {
    TempDir dir;
    const std::string data = dir.path();
    CheckpointStore backups(data + "/file-history");
    TaskStore tasks(data + "/tasks");
    CronStore cron(data + "/cron");
    SessionStore sessions(data + "/sessions");
    FS files;
    const std::string session = "0b6c1e2a-3f4d-4e5f-8a9b-0c1d2e3f4a5b";
    auto status = [](auto result) -> base::Status {
      if (!result) return base::Fail(result.error());
      return base::Ok();
    };
    const std::vector<Reader> readers = {
        {"file-history backup", data + "/file-history/" + session + "/0123456789abcdef@v1",
         [&] { return status(backups.LoadBackup(session, "0123456789abcdef@v1")); },
         kMaxBackupBytes},
        {"task output", data + "/tasks/7.out", [&] { return status(tasks.ReadOutput("7")); },
         static_cast<std::size_t>(kTaskOutputLimit)},
        {"task record", data + "/tasks/8.json", [&] { return status(tasks.Get("8")); },
         platform::os::kMaxStateFileBytes},
        {"schedules", data + "/cron/scheduled_tasks.json", [&] { return status(cron.Read()); },
         platform::os::kMaxStateFileBytes},
        {"session log", data + "/sessions/" + session + ".jsonl",
         [&] { return status(sessions.Load(base::Context::Background(), session)); }, std::nullopt},
        {"memory file", data + "/memory/MEMORY.md",
         [&] { return status(env::ReadDataFile(files, data + "/memory/MEMORY.md")); },
         env::kMaxDataFileBytes},
        {"plan file", data + "/plans/plan.md",
         [&] { return status(env::ReadDataFile(files, data + "/plans/plan.md")); },
         env::kMaxDataFileBytes},
    };
    for (const Reader& r : readers) {
      if (kind == Hostile::kOversized && !r.bound) continue;
      SCOPED_TRACE(r.name + ", " + HostileName(kind));
      Place(r.path, kind, r.bound.value_or(0));
      const auto before = Shape(r.path);
      base::Status st = r.read();
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().What().find(r.path), std::string::npos) << st.error().What();
      EXPECT_EQ(Shape(r.path), before);
    }
  }
}

}  // namespace
}  // namespace zedod::cli::localenv
