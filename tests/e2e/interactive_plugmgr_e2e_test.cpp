// The plugin manager of the real zedod in a pseudo-terminal over a
// temporary home: a local-folder marketplace added through the dialog,
// updated with "u", its auto-update switched (written to
// known_marketplaces.json) and removed with two installed plugins (their
// files, registry entries and settings keys go with it); a bare repository
// served by `git daemon` on 127.0.0.1, added from the dialog that
// `/plugin install git://…` opens pre-filled, and updated after a new
// commit; owner/repo without a network and a refused loopback port leaving
// the dialog open with git's error.
// Then Discover: a search, two plugins marked and installed with "i", and
// the Installed tab listing them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using testkit::PtyTerminal;

constexpr std::string_view kPmDown = "\x1b[B";

void PmWriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string PmReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The marketplace "tools" in `folder`: fmt and lint.
void PmMarketplace(const std::string& folder, bool with_extra = false) {
  std::string list = R"({"name":"fmt","source":"./p/fmt"},{"name":"lint","source":"./p/lint"})";
  if (with_extra) list += R"(,{"name":"extra","source":"./p/lint"})";
  PmWriteFile(folder + "/.zedod-plugin/marketplace.json",
              R"({"name":"tools","plugins":[)" + list + "]}");
  PmWriteFile(folder + "/p/fmt/.zedod-plugin/plugin.json", R"({"name":"fmt","version":"1.2.0"})");
  PmWriteFile(folder + "/p/lint/.zedod-plugin/plugin.json", R"({"name":"lint"})");
}

int PmSh(const std::string& script) {
  const std::string cmd = "bash -ec '" + script + "' >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A free loopback port (closed again: connections to it are refused).
int PmFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void PmGitEnv() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "t", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "t@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "t", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "t@example.invalid", 1);
}

// Esc on a list closes the manager: one more "Plugins panel dismissed".
bool PmEscCloses(PtyTerminal& t) {
  constexpr std::string_view kDismissed = "Plugins panel dismissed";
  const size_t before = CountOf(TerminalText(t), kDismissed);
  t.Write("\x1b");
  return t.WaitFor([&](const testkit::VirtualTerminal& vt) {
    std::string all;
    for (const std::string& line : vt.AllLines()) all += line + "\n";
    return CountOf(all, kDismissed) > before;
  });
}

bool PmOpenTab(PtyTerminal& t, int tabs, std::string_view shows) {
  if (!TypeLine(t, "/plugin")) return false;
  if (!ScreenShows(t, "Marketplaces")) return false;
  for (int i = 0; i < tabs; ++i) t.Write("\t");
  return ScreenShows(t, shows);
}

TEST(InteractivePlugMgrE2E, FolderMarketplaceAddUpdateToggleRemove) {
  Harness h;
  const std::string folder = h.home() + "/mkt";
  PmMarketplace(folder);
  auto t = StartInTerminal(h, {.rows = 30, .cols = 160});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);

  ASSERT_TRUE(PmOpenTab(*t, 2, "No marketplaces configured.")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Enter marketplace source:")) << TerminalText(*t);
  t->Write(folder);
  ASSERT_TRUE(ScreenShows(*t, folder)) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "● tools")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "2 available")) << TerminalText(*t);

  t->Write("u");
  ASSERT_TRUE(ScreenShows(*t, "Updated tools")) << TerminalText(*t);

  // The detail view: switch auto-update on.
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Auto-update: off")) << TerminalText(*t);
  t->Write(kPmDown);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Auto-update: on")) << TerminalText(*t);
  const std::string registry = h.home() + "/.zedod/plugins/known_marketplaces.json";
  EXPECT_NE(PmReadFile(registry).find("\"autoUpdate\": true"), std::string::npos)
      << PmReadFile(registry);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "u to update")) << TerminalText(*t);
  ASSERT_TRUE(PmEscCloses(*t)) << TerminalText(*t);

  // Two plugins installed at two scopes, then the marketplace removed.
  for (const char* args : {"fmt@tools", "lint@tools"}) {
    const RunResult r = h.Run({.args = {"plugin", "install", args}, .anthropic = false});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(PmOpenTab(*t, 2, "2 installed")) << TerminalText(*t);
  t->Write(kPmDown);
  t->Write("r");
  ASSERT_TRUE(ScreenShows(*t, "This will also uninstall 2 plugin(s)")) << TerminalText(*t);
  t->Write("y");
  ASSERT_TRUE(ScreenShows(*t, "Removed 1 marketplace")) << TerminalText(*t);
  const std::string installed = PmReadFile(h.home() + "/.zedod/plugins/installed_plugins.json");
  EXPECT_EQ(installed.find("@tools"), std::string::npos) << installed;
  EXPECT_EQ(PmReadFile(registry).find("tools"), std::string::npos) << PmReadFile(registry);
  EXPECT_EQ(PmReadFile(h.home() + "/.zedod/settings.json").find("@tools"), std::string::npos);
  // No file of the two plugins' copies is left.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           h.home() + "/.zedod/plugins/cache/tools", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    EXPECT_FALSE(it->is_regular_file()) << it->path();
  }
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractivePlugMgrE2E, GitDaemonMarketplaceAndARefusedPort) {
  PmGitEnv();
  Harness h;
  const std::string work = h.home() + "/src";
  const std::string base = h.home() + "/served";
  PmMarketplace(work);
  ASSERT_EQ(PmSh("cd " + work + " && git init -q -b main && git add -A && git commit -qm one && " +
                 "git clone -q --bare " + work + " " + base + "/tools.git"),
            0);
  const int port = PmFreePort();
  // Built before the fork: the child of a threaded program may not allocate.
  const std::string port_flag = "--port=" + std::to_string(port);
  const std::string base_flag = "--base-path=" + base;
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::execlp("git", "git", "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1",
             port_flag.c_str(), base_flag.c_str(), base.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(daemon, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{daemon};

  auto t = StartInTerminal(h, {.rows = 30, .cols = 160});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);

  // owner/repo with no network but loopback: the clone's error, and no
  // question on the terminal.
  ASSERT_TRUE(TypeLine(*t, "/plugin install owner/repo"));
  ASSERT_TRUE(ScreenShows(*t, "Add Marketplace")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "clone marketplace")) << TerminalText(*t);
  EXPECT_EQ(t->term().ScreenText().find("Username"), std::string::npos) << TerminalText(*t);
  EXPECT_EQ(t->term().ScreenText().find("assphrase"), std::string::npos) << TerminalText(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "No marketplaces configured.")) << TerminalText(*t);
  ASSERT_TRUE(PmEscCloses(*t)) << TerminalText(*t);

  // A refused port: the dialog stays with git's error and takes keys again.
  const std::string refused = "git://127.0.0.1:" + std::to_string(PmFreePort()) + "/tools.git";
  ASSERT_TRUE(TypeLine(*t, "/plugin install " + refused));
  ASSERT_TRUE(ScreenShows(*t, "Add Marketplace")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "clone marketplace")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Enter to add · Esc to cancel")) << TerminalText(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "No marketplaces configured.")) << TerminalText(*t);
  ASSERT_TRUE(PmEscCloses(*t)) << TerminalText(*t);

  // The daemon's repository, from the pre-filled dialog (the daemon may
  // still be starting: a refusal is answered by another try).
  const std::string url = "git://127.0.0.1:" + std::to_string(port) + "/tools.git";
  ASSERT_TRUE(TypeLine(*t, "/plugin install " + url));
  ASSERT_TRUE(ScreenShows(*t, "Add Marketplace")) << TerminalText(*t);
  bool added = false;
  for (int i = 0; i < 5 && !added; ++i) {
    t->Write("\r");
    added = t->WaitFor([](const testkit::VirtualTerminal& vt) {
      const std::string s = vt.ScreenText();
      return s.find("● tools") != std::string::npos ||
             (s.find("Enter to add · Esc to cancel") != std::string::npos &&
              s.find("clone marketplace") != std::string::npos);
    }) && t->term().ScreenText().find("● tools") != std::string::npos;
  }
  ASSERT_TRUE(added) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "2 available")) << TerminalText(*t);

  // A new commit with a third plugin: "u" pulls it.
  PmMarketplace(work, true);
  ASSERT_EQ(PmSh("cd " + work + " && git commit -qam two && git push -q " + base +
                 "/tools.git main"),
            0);
  t->Write("u");
  ASSERT_TRUE(ScreenShows(*t, "Updated tools")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "3 available")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractivePlugMgrE2E, DiscoverBatchInstallThenInstalledTab) {
  Harness h;
  const std::string folder = h.home() + "/mkt";
  PmMarketplace(folder);
  PmWriteFile(folder + "/p/fmt/commands/tidy.md", "---\ndescription: Tidy\n---\nTidy up");
  auto t = StartInTerminal(h, {.rows = 30, .cols = 160});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/plugin marketplace add " + folder));
  ASSERT_TRUE(ScreenShows(*t, "Added marketplace tools")) << TerminalText(*t);

  // Discover: a search, both marked, "i" installs them for the user.
  ASSERT_TRUE(TypeLine(*t, "/plugin"));
  ASSERT_TRUE(ScreenShows(*t, "Discover plugins (1/2)")) << TerminalText(*t);
  t->Write("l");
  ASSERT_TRUE(ScreenShows(*t, "⌕ l")) << TerminalText(*t);
  t->Write("int");
  ASSERT_TRUE(ScreenShows(*t, "Discover plugins (1/1)")) << TerminalText(*t);
  t->Write("\r");
  t->Write(" ");
  ASSERT_TRUE(ScreenShows(*t, "i=install(1)")) << TerminalText(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "Discover plugins (1/2)")) << TerminalText(*t);
  t->Write(" ");
  ASSERT_TRUE(ScreenShows(*t, "i=install(2)")) << TerminalText(*t);
  t->Write("i");
  ASSERT_TRUE(ScreenShows(*t, "Installed 2 plugins.")) << TerminalText(*t);
  EXPECT_NE(PmReadFile(h.home() + "/.zedod/settings.json").find("\"fmt@tools\": true"),
            std::string::npos);
  // The session reloads: the new plugins and fmt's command are there.
  ASSERT_TRUE(ScreenShows(*t, "+2 plugin")) << TerminalText(*t);

  // Installed: both listed, fmt with its command.
  ASSERT_TRUE(PmOpenTab(*t, 1, "Manage installed plugins")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "fmt v1.2.0 [enabled]")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "lint [enabled]")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "1 commands")) << TerminalText(*t);
  ASSERT_TRUE(PmEscCloses(*t)) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
