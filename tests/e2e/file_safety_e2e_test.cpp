// The real zedod keeps the user's files whole when writing goes wrong: a
// full disk under the file history (a small tmpfs mounted by the test) is
// reported with the edit and costs no file at a later code-only rewind; a
// full disk under the project leaves neither a part of a new file nor a cut
// old one; a full disk under the session log leaves it whole rows only, and
// a rewind there changes nothing or everything; runs killed while they
// write (stopped there by the test build) leave every file old or new and no
// temporary file after the next start; and two runs editing one file at once
// never both succeed with one edit lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "terminal_run.h"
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

// Fills the file system of `dir` until one page (4 KiB) is left.
void FillAllButOnePage(const std::string& dir) {
  FillBytes(dir);
  fs::resize_file(dir + "/filler", fs::file_size(dir + "/filler") - 4096);
}

// Every line of a session log a JSON object, the last one ended.
void ExpectWholeRows(const std::string& log) {
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "a row without its end";
  std::istringstream lines(log);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(json::parse(line, nullptr, false).is_object())
        << "row " << n << " is not whole: " << line.substr(0, 200);
  }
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

// Whether the process has ended (a zombie counts).
bool Exited(int pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

std::string PaneOf(testkit::Tmux& t) { return t.CaptureScreen().value_or(""); }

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
    auto t = StartZedodInTmux(h, {.rows = 30, .cols = 220});
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->WaitForText("> ", 60s)) << PaneOf(*t);
    ASSERT_TRUE(TypeLine(*t, "edit-f")) << PaneOf(*t);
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

    ASSERT_TRUE(TypeLine(*t, "/rewind")) << PaneOf(*t);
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

// A full disk under the session log: the run that cannot append its prompt
// fails naming the cause, the log keeps whole rows only (it used to keep a
// part of the prompt's row, and later runs wrote after it), and the next
// run, with room again, continues the conversation from a clean log.
TEST(FileSafetyE2E, FullDiskLeavesTheSessionLogWithWholeRowsOnly) {
  Harness h;
  const std::string project_dir = fs::path(h.SessionsDir()).parent_path().string();
  Tmpfs disk(project_dir, "size=256k,mode=0700");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  h.gateway().SetHandler([](const RecordedRequest&) { return Response::Sse(TextStream(), 0); });
  auto first = h.Run({.args = {"-p", "first-prompt"}});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(h.SessionFiles().size(), 1u);
  const std::string log = h.SessionFiles()[0];
  const std::string before = Slurp(log);

  FillAllButOnePage(project_dir);
  auto full = h.Run({.args = {"-p", "big-prompt " + std::string(12000, 'x'), "--continue"}});
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("no space left on device"), std::string::npos) << full.err;
  std::cout << "[ full disk ] " << full.err;
  const std::string after = Slurp(log);
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_EQ(after.find("big-prompt"), std::string::npos) << "a part of the prompt's row";
  ExpectWholeRows(after);

  fs::remove(project_dir + "/filler");
  auto next = h.Run({.args = {"-p", "next-prompt", "--continue"}});
  ASSERT_EQ(next.status, 0) << next.err;
  ExpectWholeRows(Slurp(log));
  EXPECT_NE(BodyWith(h, "next-prompt").find("first-prompt"), std::string::npos)
      << "the conversation did not go on";
}

// A rewind of code and conversation is one step: with no room left for the
// session log to record the cut, nothing is rewound and the message says so
// (the files used to be restored while the conversation stayed); with room
// again, the same rewind restores both and cuts the log.
TEST(FileSafetyE2E, RewindOnAFullDiskIsWholeOrNotAtAll) {
  Harness h;
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": ["Edit"]}})";
  h.WriteProjectFile("f.txt", "A0\n");
  const std::string file = h.project() + "/f.txt";
  const std::string project_dir = fs::path(h.SessionsDir()).parent_path().string();
  Tmpfs disk(project_dir, "size=1m,mode=0700");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  h.gateway().SetHandler([&](const RecordedRequest& r) {
    if (r.body.find("edit-f") == std::string::npos || r.body.find("toolu_e_0") != std::string::npos) {
      return Response::Sse(TextStream(), 0);
    }
    return Response::Sse(
        ToolUsesStream("toolu_e_", {{"Edit", Input({{"file_path", file},
                                                    {"old_string", "A0"},
                                                    {"new_string", "A1"}})}}),
        0);
  });
  auto t = StartZedodInTmux(h, {.rows = 30, .cols = 220});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("> ", 60s)) << PaneOf(*t);
  ASSERT_TRUE(TypeLine(*t, "edit-f")) << PaneOf(*t);
  ASSERT_TRUE(t->WaitForText("Hello there!", 60s)) << PaneOf(*t);
  ASSERT_EQ(h.ReadProjectFile("f.txt"), "A1\n");
  ASSERT_EQ(h.SessionFiles().size(), 1u);
  const std::string log = h.SessionFiles()[0];
  const std::string before = Slurp(log);
  ASSERT_NE(before.find("\"text\":\"edit-f\""), std::string::npos);

  // A rewind of the last checkpoint, both restored; the panel is waited for
  // on the screen, where an earlier one no longer shows.
  auto rewind = [&] {
    auto on_screen = [&](std::string_view text) {
      return PollUntil([&] { return PaneOf(*t).find(text) != std::string::npos; });
    };
    ASSERT_TRUE(TypeLine(*t, "/rewind")) << PaneOf(*t);
    ASSERT_TRUE(on_screen("› current")) << PaneOf(*t);
    ASSERT_TRUE(t->SendBytes("\x1b[A").has_value());
    ASSERT_TRUE(on_screen("← Both →")) << PaneOf(*t);
    ASSERT_TRUE(t->SendBytes("\r").has_value());
  };
  FillBytes(project_dir);
  rewind();
  ASSERT_TRUE(t->WaitForText("no space left on device", 60s)) << PaneOf(*t);
  const std::string pane = PaneOf(*t);
  EXPECT_NE(pane.find("Revert failed: nothing was rewound, the session log could not record the "
                      "rewind: "),
            std::string::npos)
      << pane;
  std::cout << "[ full disk ] " << pane.substr(pane.find("Revert failed")) << "\n";
  EXPECT_EQ(h.ReadProjectFile("f.txt"), "A1\n") << "the files were rewound without the conversation";
  EXPECT_EQ(Slurp(log), before);

  fs::remove(project_dir + "/filler");
  rewind();
  ASSERT_TRUE(PollUntil([&] { return h.ReadProjectFile("f.txt") == "A0\n"; })) << PaneOf(*t);
  EXPECT_EQ(Slurp(log).find("\"text\":\"edit-f\""), std::string::npos)
      << "the cut is not in the log";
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

// Whether the process is stopped (by a signal).
bool Stopped(int pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// Killed with SIGKILL while it writes a new file or replaces an old one, a
// run leaves each file either as it was or as written, never a part; the
// next run's start removes the temporary file the killed one left. The test
// build stops the run (ZEDOD_TEST_STOP_MID_WRITE) with half of the chosen
// file's temporary file written, and the kill lands there.
TEST(FileSafetyE2E, KilledWritesLeaveOldOrNewFilesAndNoTempAfterTheNextStart) {
  Harness h;
  const std::string made = h.project() + "/big-new.txt";
  const std::string replaced = h.project() + "/big-old.txt";
  const std::string fresh(1 << 20, 'n');
  const std::string before(1 << 20, 'o');
  const std::string after(1 << 20, 'r');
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
  for (const std::string stop : {"big-new.txt", "big-old.txt"}) {
    SCOPED_TRACE(stop);
    fs::remove(made);
    h.WriteProjectFile("big-old.txt", before);
    std::vector<std::string> temps;  // as the kill found them
    std::string temp_content;
    auto run = h.Run({.args = {"-p", "write-big", "--permission-mode", "acceptEdits"},
                      .env = {{"ZEDOD_TEST_STOP_MID_WRITE", stop}},
                      .while_running = [&](int pid) {
                        PollUntil([&] { return Stopped(pid) || Exited(pid); });
                        temps = TempFiles(h.project());
                        if (temps.size() == 1) temp_content = Slurp(h.project() + "/" + temps[0]);
                        ::kill(pid, SIGKILL);
                      }});
    EXPECT_EQ(run.status, -SIGKILL) << run.err;
    ASSERT_EQ(temps.size(), 1u) << "the run was not stopped inside its write";
    EXPECT_TRUE(temps[0].starts_with("." + stop + ".tmp-")) << temps[0];
    EXPECT_EQ(temp_content.size(), size_t{1} << 19) << "half of the file was written";
    if (fs::exists(made)) {
      EXPECT_TRUE(Slurp(made) == fresh) << "a part of the new file";
    }
    EXPECT_TRUE(Slurp(replaced) == before) << "the old file was touched before its write ended";

    auto next = h.Run({.args = {"-p", "hello"}});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(TempFiles(h.project()).empty())
        << "left behind: " << (TempFiles(h.project()).empty() ? "" : TempFiles(h.project())[0]);
  }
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
