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
enum class Hostile { kFifo, kDevZero };

void PlaceHostile(const std::string& path, Hostile kind) {
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);
  if (kind == Hostile::kFifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  } else {
    fs::create_symlink("/dev/zero", path);
  }
}

bool StillHostile(const std::string& path, Hostile kind) {
  struct stat st {};
  if (kind == Hostile::kFifo) return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  std::error_code ec;
  return fs::read_symlink(path, ec) == "/dev/zero";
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
      SCOPED_TRACE(c.name + (kind == Hostile::kFifo ? " (fifo)" : " (/dev/zero)"));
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
