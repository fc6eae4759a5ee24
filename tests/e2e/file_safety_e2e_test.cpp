// The real zedod keeps the user's files whole when writing goes wrong: a
// full disk under the file history (a small tmpfs mounted by the test) is
// reported with the edit and costs no file at a later code-only rewind; a
// full disk under the project leaves neither a part of a new file nor a cut
// old one; runs killed while they write leave every file old or new and no
// temporary file after the next start; and two runs editing one file at once
// never both succeed with one edit lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "testkit/tmux.h"

namespace zedod::e2e {
namespace file_safety_e2e {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A tmpfs mounted for one test, detached when it ends.
class Tmpfs {
 public:
  // Mounts at `dir` (created) with `options`; mounted() says whether this
  // host allowed it.
  Tmpfs(const std::string& dir, const std::string& options) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Fills the file system of `dir` until no byte fits.
void FillBytes(const std::string& dir) {
  std::FILE* f = std::fopen((dir + "/filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string chunk(4096, 'f');
  while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
  }
  std::fclose(f);
}

// Fills the file system of `dir` until no file or folder can be made.
void FillInodes(const std::string& dir) {
  for (int i = 0; i < 100000; ++i) {
    std::FILE* f = std::fopen((dir + "/i" + std::to_string(i)).c_str(), "wb");
    if (f == nullptr) return;
    std::fclose(f);
  }
  FAIL() << "the inodes never ran out";
}

// Names in the folder holding ".tmp-".
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

std::string FileHistoryDir(const Harness& h) {
  return fs::path(h.SessionsDir()).parent_path().string() + "/file-history";
}

std::string Input(const json& j) { return j.dump(); }

// The body of the first request that holds `needle`; empty when none does.
std::string BodyWith(const Harness& h, std::string_view needle) {
  for (const RecordedRequest& r : const_cast<Harness&>(h).gateway().Requests()) {
    if (r.body.find(needle) != std::string::npos) return r.body;
  }
  return "";
}

bool Until(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::unique_ptr<testkit::Tmux> StartInTmux(Harness& h, int rows, int cols) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> argv = {
      "/usr/bin/env",
      "-C",
      h.project(),
      "HOME=" + h.home(),
      "SHELL=/bin/bash",
      "LANG=C.UTF-8",
      "ANTHROPIC_API_KEY=sk-ant-e2e-test-key",
      "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl(),
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
      ZedodBinary(),
      "--anthropic"};
  auto t = testkit::Tmux::Start(argv, rows, cols);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().What());
  return t ? std::move(*t) : nullptr;
}

// Whether the process has ended (a zombie counts).
bool Exited(int pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// Waits until a file whose name starts with `prefix` exists in `dir` (and,
// with `let_grow`, holds 2 MiB) while the process `pid` runs. The wait for
// the file sleeps on inotify, so it leaves the machine to the run it
// watches; only its growth, which lasts a few milliseconds, is watched
// closely.
// False when the run ended first or nothing came within three minutes.
bool CatchTempFile(const std::string& dir, const std::string& prefix, bool let_grow, int pid) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    if (watch >= 0) ::close(watch);
    return false;
  }
  auto find = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path();
    }
    return std::nullopt;
  };
  const auto end = std::chrono::steady_clock::now() + 180s;
  std::optional<fs::path> made = find();  // made before the watch began
  while (!made && std::chrono::steady_clock::now() < end && !Exited(pid)) {
    struct pollfd p = {.fd = watch, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    made = find();
  }
  ::close(watch);
  if (!made) return false;
  if (!let_grow) return true;
  while (std::chrono::steady_clock::now() < end && !Exited(pid)) {
    std::error_code ec;
    const auto size = fs::file_size(*made, ec);
    if (ec) return false;  // renamed into place before it could be caught
    if (size >= (2u << 20)) return true;
  }
  return false;
}

std::string PaneOf(testkit::Tmux& t) { return t.CaptureScreen().value_or(""); }

bool SendLine(testkit::Tmux& t, std::string_view line) {
  if (!t.SendBytes(line).has_value()) return false;
  if (!t.WaitForText("> " + std::string(line), 60s)) return false;
  return t.SendBytes("\r").has_value();
}

// The file history on a full disk: the backup of the edited file cannot be
// kept (no byte left for it, or no folder), the edit still happens and says
// so, and a code-only rewind to before it leaves the file as the edit left it
// (it used to empty or delete it) and names it.
TEST(FileSafetyE2E, FailedBackupIsReportedAndRewindKeepsTheFile) {
  struct Row {
    std::string name;
    std::string options;
    std::function<void(const std::string&)> fill;
  };
  const std::vector<Row> rows = {{"no space", "size=64k", FillBytes},
                                 {"no inode", "size=1m,nr_inodes=16", FillInodes}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    fs::create_directories(h.home() + "/.zedod");
    std::ofstream(h.home() + "/.zedod/settings.json")
        << R"({"permissions": {"defaultMode": "default", "allow": ["Edit"]}})";
    std::string original;
    for (int i = 0; i < 4000; ++i) original += "original line " + std::to_string(i) + "\n";
    h.WriteProjectFile("f.txt", original);
    const std::string file = h.project() + "/f.txt";
    Tmpfs history(FileHistoryDir(h), row.options);
    if (!history.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    row.fill(FileHistoryDir(h));
    if (HasFatalFailure()) return;

    h.gateway().SetHandler([&](const RecordedRequest& r) {
      if (r.body.find("toolu_e_0") != std::string::npos) {
        return Response::Sse(TextStream(), 0);
      }
      if (r.body.find("edit-f") != std::string::npos) {
        return Response::Sse(
            ToolUsesStream("toolu_e_", {{"Edit", Input({{"file_path", file},
                                                        {"old_string", "original line 7\n"},
                                                        {"new_string", "edited line 7\n"}})}}),
            64);
      }
      return Response::Sse(TextStream(), 0);
    });
    auto t = StartInTmux(h, 30, 220);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->WaitForText("> ", 60s)) << PaneOf(*t);
    ASSERT_TRUE(SendLine(*t, "edit-f")) << PaneOf(*t);
    ASSERT_TRUE(t->WaitForText("Hello there!", 60s)) << PaneOf(*t);
    std::string edited = original;
    edited.replace(edited.find("original line 7\n"), 16, "edited line 7\n");
    ASSERT_EQ(h.ReadProjectFile("f.txt"), edited);
    // The model learnt that the edit happened and that the backup failed.
    const std::string result = BodyWith(h, "toolu_e_0");
    EXPECT_NE(result.find("Successfully edited " + file), std::string::npos) << result;
    EXPECT_NE(result.find("Warning: could not back up " + file + " for rewind ("),
              std::string::npos)
        << result;

    ASSERT_TRUE(SendLine(*t, "/rewind")) << PaneOf(*t);
    ASSERT_TRUE(t->WaitForText("Enter confirm", 60s)) << PaneOf(*t);
    ASSERT_TRUE(t->SendBytes("\x1b[A").has_value());
    ASSERT_TRUE(t->WaitForText("› edit-f", 60s)) << PaneOf(*t);
    ASSERT_TRUE(t->SendBytes("\x1b[C").has_value());
    ASSERT_TRUE(t->WaitForText("← Code only →", 60s)) << PaneOf(*t);
    ASSERT_TRUE(t->SendBytes("\r").has_value());
    EXPECT_TRUE(t->WaitForText("Revert failed: checkpoint: no backup of " + file, 60s))
        << PaneOf(*t);
    EXPECT_EQ(h.ReadProjectFile("f.txt"), edited) << "the file is kept as the edit left it";
  }
}

// A project folder on a full disk: a new file is not left empty or cut, an
// existing one keeps its old content, and no temporary file stays.
TEST(FileSafetyE2E, FullDiskLeavesNoPartOfANewFileAndTheOldFileWhole) {
  Harness h;
  const std::string full = h.project() + "/full";
  Tmpfs disk(full, "size=256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  std::ofstream(full + "/old.txt") << "old content\n";
  FillBytes(full);
  const std::string big(512 << 10, 'n');
  struct Row {
    std::string name;
    std::string expect;  // what the file holds afterwards; "" = absent
  };
  for (const Row& row : std::vector<Row>{{"new.txt", ""}, {"old.txt", "old content\n"}}) {
    SCOPED_TRACE(row.name);
    const std::string path = full + "/" + row.name;
    h.gateway().SetHandler([&](const RecordedRequest& r) {
      if (r.body.find("toolu_w_0") != std::string::npos) return Response::Sse(TextStream(), 0);
      return Response::Sse(
          ToolUsesStream("toolu_w_", {{"Write", Input({{"file_path", path}, {"content", big}})}}),
          0);
    });
    auto run = h.Run({.args = {"-p", "write " + row.name, "--permission-mode", "acceptEdits"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string result = BodyWith(h, "toolu_w_0");
    EXPECT_NE(result.find("no space left on device"), std::string::npos) << result.substr(0, 2000);
    EXPECT_EQ(fs::exists(path), !row.expect.empty());
    if (!row.expect.empty()) {
      EXPECT_EQ(Slurp(path), row.expect);
    }
    EXPECT_TRUE(TempFiles(full).empty());
  }
}

// Killed with SIGKILL while it writes a large new file and replaces a large
// old one, a run leaves each file either as it was or as written, never a
// part; the next run's start removes the temporary files the killed one left.
// `trials` runs, numbered from `first`, each killed while it writes a new
// 4 MiB file and replaces an old one, then a fresh start; how many kills
// landed while a temporary file existed is added to `killed_mid_write`.
void KilledWriteTrials(int first, int trials, std::atomic<int>& killed_mid_write) {
  Harness h;
  const std::string made = h.project() + "/big-new.txt";
  const std::string replaced = h.project() + "/big-old.txt";
  const std::string fresh(4 << 20, 'n');
  const std::string before(4 << 20, 'o');
  const std::string after(4 << 20, 'r');
  h.gateway().SetHandler([&](const RecordedRequest& r) {
    if (r.body.find("toolu_k_") != std::string::npos ||
        r.body.find("write-big") == std::string::npos) {
      return Response::Sse(TextStream(), 0);
    }
    return Response::Sse(
        ToolUsesStream("toolu_k_",
                       {{"Write", Input({{"file_path", made}, {"content", fresh}})},
                        {"Write", Input({{"file_path", replaced}, {"content", after}})}}),
        0);
  });
  for (int trial = first; trial < first + trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove(made);
    h.WriteProjectFile("big-old.txt", before);
    // Which temporary file to wait for, and whether to let it grow first.
    const std::string prefix = trial % 2 == 0 ? ".big-new.txt.tmp-" : ".big-old.txt.tmp-";
    const bool let_grow = trial % 4 >= 2;
    auto run = h.Run({.args = {"-p", "write-big", "--permission-mode", "acceptEdits"},
                      .while_running = [&](int pid) {
                        if (CatchTempFile(h.project(), prefix, let_grow, pid)) ++killed_mid_write;
                        ::kill(pid, SIGKILL);
                      }});
    if (fs::exists(made)) {
      EXPECT_TRUE(Slurp(made) == fresh) << "a part of the new file";
    }
    const std::string now = Slurp(replaced);
    EXPECT_TRUE(now == before || now == after) << "the old file holds " << now.size() << " bytes";

    auto next = h.Run({.args = {"-p", "hello"}});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(TempFiles(h.project()).empty())
        << "left behind: " << (TempFiles(h.project()).empty() ? "" : TempFiles(h.project())[0]);
  }
}

// Twenty trials, four projects side by side: a trial is one sanitized run
// busy decoding 8 MiB of tool input, so one after another they were the
// longest case of the suite.
TEST(FileSafetyE2E, KilledWritesLeaveOldOrNewFilesAndNoTempAfterTheNextStart) {
  constexpr int kLanes = 4;
  constexpr int kTrialsEach = 5;
  std::atomic<int> killed_mid_write = 0;
  {
    std::vector<std::jthread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back(
          [&, lane] { KilledWriteTrials(lane * kTrialsEach, kTrialsEach, killed_mid_write); });
    }
  }
  // How many kills land mid-write depends on the machine's load (9 of 20 at
  // load 15); a quarter of them is enough to show the files stay whole.
  EXPECT_GE(killed_mid_write.load(), 5)
      << "too few runs were killed while a temporary file existed";
}

// Two headless runs Read one 10 MB file, meet, and then Edit different lines
// of it at once: both edits land, or the run that came second fails with the
// stale-file error; never do both report success while one edit is lost.
TEST(FileSafetyE2E, ConcurrentEditsOfOneFileNeverLoseAnEdit) {
  Harness h;
  std::string content;
  content.reserve(10 << 20);
  for (int i = 0; content.size() < (10u << 20); ++i) {
    content += "line " + std::to_string(1000000 + i) + " of the shared file\n";
  }
  h.WriteProjectFile("shared.txt", content);
  const std::string file = h.project() + "/shared.txt";
  // Lines run from 1000000 to about 1327000.
  struct Runner {
    std::string prompt;
    std::string id;  // tool-use id prefix
    std::string old_text;
    std::string new_text;
  };
  const std::vector<Runner> runners = {
      {"edit-alpha", "toolu_a", "line 1000010 of", "line 1000010 ALPHA of"},
      {"edit-beta", "toolu_b", "line 1300000 of", "line 1300000 BETA of"}};
  for (const Runner& run : runners) ASSERT_NE(content.find(run.old_text), std::string::npos);

  std::mutex mu;  // guards arrived
  std::condition_variable met;
  int arrived = 0;
  h.gateway().SetHandler([&](const RecordedRequest& r) {
    for (const Runner& run : runners) {
      if (r.body.find(run.prompt) == std::string::npos) continue;
      if (r.body.find(run.id + "e_0") != std::string::npos) return Response::Sse(TextStream(), 0);
      if (r.body.find(run.id + "r_0") != std::string::npos) {
        // Both runs have read the file: now both edit.
        std::unique_lock lock(mu);
        ++arrived;
        met.notify_all();
        met.wait_for(lock, 60s, [&] { return arrived % 2 == 0; });
        return Response::Sse(
            ToolUsesStream(run.id + "e_", {{"Edit", Input({{"file_path", file},
                                                           {"old_string", run.old_text},
                                                           {"new_string", run.new_text}})}}),
            0);
      }
      return Response::Sse(ToolUsesStream(run.id + "r_", {{"Read", Input({{"file_path", file}})}}),
                           0);
    }
    return Response::Sse(TextStream(), 0);
  });

  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    h.WriteProjectFile("shared.txt", content);
    const size_t seen_before = h.gateway().Requests().size();
    std::vector<RunResult> results(runners.size());
    {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < runners.size(); ++i) {
        threads.emplace_back([&, i] {
          results[i] =
              h.Run({.args = {"-p", runners[i].prompt, "--permission-mode", "acceptEdits"}});
        });
      }
    }
    const std::string now = h.ReadProjectFile("shared.txt");
    std::string expected = content;
    int landed = 0;
    for (size_t i = 0; i < runners.size(); ++i) {
      SCOPED_TRACE(runners[i].prompt);
      ASSERT_EQ(results[i].status, 0) << results[i].err;
      const bool present = now.find(runners[i].new_text) != std::string::npos;
      landed += present ? 1 : 0;
      if (present) {
        expected.replace(expected.find(runners[i].old_text), runners[i].old_text.size(),
                         runners[i].new_text);
      }
      // The result of this run's edit, as the model got it.
      std::string result;
      const auto requests = h.gateway().Requests();
      for (size_t k = seen_before; k < requests.size(); ++k) {
        if (requests[k].body.find(runners[i].prompt) != std::string::npos &&
            requests[k].body.find(runners[i].id + "e_0") != std::string::npos) {
          result = requests[k].body;
          break;
        }
      }
      ASSERT_FALSE(result.empty()) << "the run never reported its edit";
      if (!present) {
        EXPECT_NE(result.find("file has been modified since last read: " + file), std::string::npos)
            << "an edit reported as done is missing";
      } else {
        EXPECT_NE(result.find("Successfully edited " + file), std::string::npos);
      }
    }
    EXPECT_GE(landed, 1);
    EXPECT_TRUE(now == expected) << "the file holds more than the edits that landed";
  }
}

}  // namespace file_safety_e2e
}  // namespace zedod::e2e
