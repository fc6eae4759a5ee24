// End to end: the state files zedod keeps under the home folder and the
// project, met as a hostile or unlucky user would leave them: a FIFO or a
// link to /dev/zero in place of each, files that do not parse, a full disk.
// Every run must end within its limit with a status and a message naming
// the file, and leave the file as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs zedod, giving it `limit` to end: one still running then is killed
// (status -9), so a hang fails the test instead of stalling it. The limit is
// no speed goal: a run that works ends in well under a second.
RunResult RunWithin(Harness& h, RunOptions options, std::chrono::seconds limit = 60s) {
  options.while_running = [limit](int pid) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      siginfo_t info{};
      // WNOWAIT: the harness still collects the status.
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
  };
  return h.Run(std::move(options));
}

// What to put at a state file's path.
enum class Hostile { kFifo, kDevZero, kFolder, kLinkLoop };

std::string HostileName(Hostile kind) {
  switch (kind) {
    case Hostile::kFifo:
      return "fifo";
    case Hostile::kDevZero:
      return "/dev/zero";
    case Hostile::kFolder:
      return "folder";
    case Hostile::kLinkLoop:
      return "link loop";
  }
  return "";
}

void PlaceHostile(const std::string& path, Hostile kind) {
  fs::create_directories(fs::path(path).parent_path());
  fs::remove_all(path);
  switch (kind) {
    case Hostile::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Hostile::kDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Hostile::kFolder:
      fs::create_directory(path);
      break;
    case Hostile::kLinkLoop:
      fs::create_symlink(fs::path(path).filename(), path);
      break;
  }
}

bool StillHostile(const std::string& path, Hostile kind) {
  struct stat st {};
  std::error_code ec;
  switch (kind) {
    case Hostile::kFifo:
      return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    case Hostile::kDevZero:
      return fs::read_symlink(path, ec) == "/dev/zero";
    case Hostile::kFolder:
      return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    case Hostile::kLinkLoop:
      return fs::read_symlink(path, ec) == fs::path(path).filename();
  }
  return false;
}

class StateFilesE2E : public ::testing::Test {
 protected:
  std::string Zedod() const { return h_.home() + "/.zedod"; }
  // A local folder marketplace "tools" listing the plugin "fmt", added.
  void AddMarketplace() {
    const std::string dir = fs::path(h_.home()).parent_path().string() + "/market";
    Write(dir + "/.zedod-plugin/marketplace.json",
          R"({"name":"tools","owner":{"name":"o"},"plugins":[{"name":"fmt","source":"./fmt"}]})");
    Write(dir + "/fmt/.zedod-plugin/plugin.json", R"({"name":"fmt","version":"1.0.0"})");
    auto r = h_.Run({.args = {"plugin", "marketplace", "add", dir}, .anthropic = false});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A headless run without --anthropic, its account calls at the loopback
  // gateway.
  RunOptions AccountRun(std::vector<std::string> args) {
    return {.args = std::move(args),
            .env = {{"ZEDOD_API_BASE_URL", h_.gateway().BaseUrl() + "/"}},
            .anthropic = false};
  }

  Harness h_;
};

// Each state file as a FIFO nobody writes to and as a link to /dev/zero: the
// command that reads it ends at once, failing with the file named, or (for
// the trust store, which only ever widens) going on without it.
TEST_F(StateFilesE2E, FifosAndDeviceLinksEndWithTheFileNamed) {
  AddMarketplace();
  const std::string sessions = h_.SessionsDir();
  struct Case {
    std::string name;
    std::string path;
    RunOptions run;
    int status;           // the exit status wanted
    std::string message;  // in standard error; empty: none wanted
  };
  const std::string log = sessions + "/0b6c1e2a-3f4d-4e5f-8a9b-0c1d2e3f4a5b.jsonl";
  std::vector<Case> cases = {
      {"installed plugins, list",
       Zedod() + "/plugins/installed_plugins.json",
       {.args = {"plugin", "list"}, .anthropic = false},
       1,
       "installed_plugins.json: not a regular file"},
      {"installed plugins, install",
       Zedod() + "/plugins/installed_plugins.json",
       {.args = {"plugin", "install", "fmt@tools"}, .anthropic = false},
       1,
       "installed_plugins.json: not a regular file"},
      {"known marketplaces",
       Zedod() + "/plugins/known_marketplaces.json",
       {.args = {"plugin", "install", "fmt@tools"}, .anthropic = false},
       1,
       "known_marketplaces.json: not a regular file"},
      {"session log, --continue",
       log,
       {.args = {"-p", "hi", "--continue"}},
       1,
       log + ": not a regular file"},
      {"user settings, mcp list",
       Zedod() + "/settings.json",
       {.args = {"mcp", "list"}, .anthropic = false},
       1,
       "settings.json: not a regular file"},
      {"project mcp file, mcp get",
       h_.project() + "/.mcp.json",
       {.args = {"mcp", "get", "x"}, .anthropic = false},
       1,
       ".mcp.json: not a regular file"},
      {"credentials", Zedod() + "/credentials.json", AccountRun({"-p", "hi"}), 1,
       "credentials.json: not a regular file"},
      {"login token", Zedod() + "/auth-dev.json", AccountRun({"-p", "hi"}), 1,
       "auth-dev.json: not a regular file"},
      {"trusted folders", Zedod() + "/trusted-folders.json", {.args = {"-p", "hi"}}, 0, ""},
  };
  for (Hostile kind : {Hostile::kFifo, Hostile::kDevZero}) {
    for (Case& c : cases) {
      SCOPED_TRACE(c.name + " (" + HostileName(kind) + ")");
      // A saved copy of what is at the path, put back after the case.
      const std::string saved = c.path + ".saved";
      fs::remove(saved);
      if (fs::exists(fs::symlink_status(c.path))) fs::rename(c.path, saved);
      PlaceHostile(c.path, kind);
      if (c.status == 0) h_.gateway().Enqueue(fakegateway::Response::Sse(TextStream(), 0));
      RunResult r = RunWithin(h_, c.run);
      EXPECT_NE(r.status, -SIGKILL) << "still running at the limit";
      EXPECT_EQ(r.status, c.status) << r.err;
      if (!c.message.empty()) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
      EXPECT_TRUE(StillHostile(c.path, kind));
      fs::remove(c.path);
      if (fs::exists(fs::symlink_status(saved))) fs::rename(saved, c.path);
    }
  }
}

// The original of a file the first run edited, backed up in the file
// history, replaced by what is no regular file: the next run continues the
// session and answers, and the backup's path stays as it was left.
TEST_F(StateFilesE2E, AHostileBackupLetsContinueAnswer) {
  h_.WriteProjectFile("a.txt", "A0\n");
  const std::string a = h_.project() + "/a.txt";
  const std::string edit = R"({"file_path":")" + a + R"(","old_string":"A0","new_string":"A1"})";
  h_.gateway().Enqueue(fakegateway::Response::Sse(ToolUsesStream("toolu_a_", {{"Edit", edit}}), 0));
  h_.gateway().Enqueue(fakegateway::Response::Sse(TextStream(), 0));
  auto first = h_.Run({.args = {"-p", "edit", "--permission-mode", "acceptEdits"}});
  ASSERT_EQ(first.status, 0) << first.err;
  const auto logs = h_.SessionFiles();
  ASSERT_EQ(logs.size(), 1u);
  const std::string backup = fs::path(h_.SessionsDir()).parent_path().string() + "/file-history/" +
                             fs::path(logs[0]).stem().string() + "/" +
                             base::Sha256Hex(a).substr(0, 16) + "@v1";
  ASSERT_EQ(Slurp(backup), "A0\n");
  for (Hostile kind : {Hostile::kFifo, Hostile::kDevZero, Hostile::kFolder, Hostile::kLinkLoop}) {
    SCOPED_TRACE(HostileName(kind));
    PlaceHostile(backup, kind);
    h_.gateway().Enqueue(fakegateway::Response::Sse(TextStream(), 0));
    RunResult r = RunWithin(h_, {.args = {"-p", "hi", "--continue"}});
    EXPECT_NE(r.status, -SIGKILL) << "still running at the limit";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello there!\n");
    EXPECT_TRUE(StillHostile(backup, kind));
  }
}

// A settings file of the home or the project that is a link loop is named
// with its reason, as a FIFO there is, by a run and by `mcp list`; neither
// goes on as if the file were not there.
TEST_F(StateFilesE2E, LinkLoopSettingsAreNamedLikeAFifo) {
  const std::vector<std::string> paths = {Zedod() + "/settings.json",
                                          h_.project() + "/.zedod/settings.json",
                                          h_.project() + "/.zedod/settings.local.json"};
  for (const std::string& path : paths) {
    for (Hostile kind : {Hostile::kFifo, Hostile::kLinkLoop}) {
      SCOPED_TRACE(path + " (" + HostileName(kind) + ")");
      const std::string reason = kind == Hostile::kFifo ? "not a regular file (fifo)"
                                                        : "too many levels of symbolic links";
      PlaceHostile(path, kind);
      h_.gateway().Enqueue(fakegateway::Response::Sse(TextStream(), 0));
      RunResult run = RunWithin(h_, {.args = {"-p", "hi"}});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.err.find("Warning: settings: " + path + ": cannot read: "), std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;

      RunResult list = RunWithin(h_, {.args = {"mcp", "list"}, .anthropic = false});
      EXPECT_EQ(list.status, 1) << list.out;
      EXPECT_NE(list.err.find(path), std::string::npos) << list.err;
      EXPECT_NE(list.err.find(reason), std::string::npos) << list.err;
      EXPECT_TRUE(StillHostile(path, kind));
      fs::remove(path);
    }
  }
}

// Files that do not parse are named with their problem, the command fails,
// and the file keeps every byte; a headless run never starts a browser login.
TEST_F(StateFilesE2E, CorruptFilesAreNamedAndKept) {
  const std::string settings = Zedod() + "/settings.json";
  const std::string trailing_comma = R"({"mcpServers":{"old":{"command":"x"},}})";
  Write(settings, trailing_comma);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"mcp", "list"}, {"mcp", "get", "old"}, {"mcp", "remove", "old"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = RunWithin(h_, {.args = args, .anthropic = false});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(settings), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("(no MCP servers configured)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(settings), trailing_comma);
  }
  fs::remove(settings);

  struct Case {
    std::string name;
    std::string path;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"credentials", Zedod() + "/credentials.json", R"({"apiKeyHelper": "x",})",
       "warning: read " + Zedod() + "/credentials.json: "},
      {"login token", Zedod() + "/auth-dev.json",
       std::string("{\"access_token\": \"a") + '\0' + "\xff",
       "read " + Zedod() + "/auth-dev.json: "},
      {"no login at all", "", "", "no credentials found at " + Zedod() + "/auth-dev.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.path.empty()) Write(c.path, c.text);
    const std::size_t before = h_.gateway().Requests().size();
    RunResult r = RunWithin(h_, AccountRun({"-p", "hi"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a headless run does not start a browser login"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Starting login"), std::string::npos) << r.err;
    EXPECT_EQ(h_.gateway().Requests().size(), before);  // no model call, no token request
    if (!c.path.empty()) {
      EXPECT_EQ(Slurp(c.path), c.text);
      fs::remove(c.path);
    }
  }
}

// With the disk full, `mcp remove` reports the failed write, and the file
// still holds the server.
TEST_F(StateFilesE2E, RemoveOnAFullDiskReportsTheWrite) {
  const std::string dir = Zedod();
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  const std::string settings = dir + "/settings.json";
  const std::string text = R"({"mcpServers":{"old":{"command":"x"},"keep":{"command":"y"}}})";
  Write(settings, text);
  // Fill what is left.
  {
    std::ofstream fill(dir + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  RunResult r = RunWithin(h_, {.args = {"mcp", "remove", "old"}, .anthropic = false});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(settings), text);
}

// A remove that meets one settings file it cannot read removes the server
// from no file: the unread one may hold it as well, and a half-done remove
// reported as an error would leave the user guessing what changed.
TEST_F(StateFilesE2E, RemoveStopsAtAnUnreadableFileAndChangesNone) {
  const std::string user = Zedod() + "/settings.json";
  const std::string user_text = R"({"mcpServers":{"old":{"command":"x"}}})";
  Write(user, user_text);
  const std::string local = h_.project() + "/.zedod/settings.local.json";
  for (const std::string& text : {std::string(R"({"mcpServers":{"old":{}},})"), std::string()}) {
    SCOPED_TRACE(text.empty() ? "fifo" : "trailing comma");
    if (text.empty()) {
      PlaceHostile(local, Hostile::kFifo);
    } else {
      Write(local, text);
    }
    RunResult r = RunWithin(h_, {.args = {"mcp", "remove", "old"}, .anthropic = false});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(local), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(user), user_text);
    if (!text.empty()) {
      EXPECT_EQ(Slurp(local), text);
    }
    fs::remove(local);
  }
}

}  // namespace
}  // namespace zedod::e2e
