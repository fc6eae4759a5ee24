// The exec helper's check of hidden mounts, run as the real static program,
// and the rename race it closes, run under the real bwrap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sandbox/linux_wrap.h"
#include "sandbox/test_support.h"
#include "sandbox/tree_index.h"
#include "sandbox/validate.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::RunShell;
using testing::ScratchDir;

std::string Identity(const std::string& folder) {
  struct stat st{};
  EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":";
}

TEST(ExecHelperProgram, LinksNoSharedLibrary) {
  const auto r = RunShell("/", "readelf -d '" ZEDOD_SANDBOX_EXEC_HELPER "'");
  // A static program has no dynamic section; a dynamic one may need libc only.
  size_t at = 0;
  while ((at = r.output.find("(NEEDED)", at)) != std::string::npos) {
    const size_t end = r.output.find('\n', at);
    EXPECT_NE(r.output.substr(at, end - at).find("[libc.so."), std::string::npos)
        << r.output.substr(at, end - at);
    at = end;
  }
  const auto ldd = RunShell("/", "ldd '" ZEDOD_SANDBOX_EXEC_HELPER "'");
  EXPECT_EQ(ldd.output.find("=>"), std::string::npos) << ldd.output;
}

TEST(ExecHelperProgram, RunsTheCommandOnlyWhenEachHiddenEntryIsItsMount) {
  ScratchDir dir;
  std::ofstream(dir / "plain") << "SECRET";
  fs::create_symlink("/dev/null", dir / "link");
  fs::create_directory(dir / "folder");
  const std::string here = Identity(dir.path());
  const std::string devdir = Identity("/dev");
  struct Case {
    std::string flag, spec;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"--hidden-file", devdir + "/dev/null", 0, "ran"},
      {"--hidden-file", here + dir / "plain", 126, "plain moved while the command was being set up"},
      {"--hidden-file", here + dir / "link", 126, "link moved"},
      {"--hidden-file", here + dir / "missing", 126, "missing moved"},
      // The right entry in another folder than planned.
      {"--hidden-file", here + "/dev/null", 126, "/dev/null moved"},
      // A folder that is no tmpfs of its own.
      {"--hidden-dir", here + dir / "folder", 126, "folder moved"},
      {"--hidden-dir", devdir + "/dev/null", 126, "moved"},
      {"--hidden-file", "", 126, "bad hidden entry"},
      {"--hidden-file", "1:2", 126, "bad hidden entry"},
      {"--hidden-file", "x:2:/dev/null", 126, "bad hidden entry"},
      {"--hidden-file", "1:2:dev/null", 126, "bad hidden entry"},
      {"--hidden-file", "1:2:/", 126, "bad hidden entry"},
      {"--hidden-file", "1:2:/dev/", 126, "bad hidden entry"},
      {"--hidden-file", "-1:2:/dev/null", 126, "bad hidden entry"},
      {"--hidden-file", "99999999999999999999999:2:/dev/null", 126, "bad hidden entry"},
      {"--hidden-file", std::string(100000, '7') + ":2:/dev/null", 126, "bad hidden entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.spec.substr(0, 80));
    const auto r = RunShell(dir.path(), "'" ZEDOD_SANDBOX_EXEC_HELPER "' " + c.flag + " '" +
                                            c.spec + "' -- /bin/echo ran");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    if (c.status != 0) {
      EXPECT_EQ(r.output.find("ran\n"), std::string::npos) << r.output;
    }
  }
}

bool BwrapCanRun() {
  const char* path = std::getenv("PATH");
  return CheckDependencies(path ? path : "/usr/bin:/bin", "").errors.empty();
}

std::string RunCaptured(const WrappedCommand& w) {
  std::string line = "'" + w.program + "'";
  for (const std::string& a : w.args) line += " '" + a + "'";  // no quotes in these arguments
  const auto r = RunShell("/", line + " </dev/null");
  return r.output;
}

// A folder holding a .env is swapped with an empty one as fast as the system
// goes while commands start; none may read the secret. Without the helper's
// check some did (the mounts landed on the folder that had moved in), and so
// did some whose .env moved away between the walk and the plan's mounts.
TEST(HiddenMountRace, SwappingFoldersNeverShowsTheSecret) {
  if (!BwrapCanRun()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  ScratchDir dir;
  const std::string proj = dir / "proj";
  fs::create_directories(proj + "/a");
  fs::create_directories(proj + "/b");
  fs::create_directories(dir / "tmp");
  std::ofstream(proj + "/a/.env") << "SECRET-RACE";
  const HostPaths host{.platform = Platform::kLinux, .home = dir / "home", .tmpdir = dir / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
  const LinuxLauncher launcher{.bwrap = "/usr/bin/bwrap", .helper = {ZEDOD_SANDBOX_EXEC_HELPER}};
  Config config;
  config.filesystem.allow_write = {"."};
  std::atomic<bool> stop{false};
  std::jthread swapper([&] {
    const std::string a = proj + "/a", b = proj + "/b";
    while (!stop) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      ::usleep(200);
    }
  });
  TreeIndex index;
  int ran = 0, refused = 0, shown = 0;
  for (int i = 0; i < 150; ++i) {
    auto w = WrapCommandLinux(base::Context::Background(), "cat a/.env b/.env; echo done", proj,
                              std::nullopt, {}, config, host, launcher, &index);
    if (!w) {
      ++refused;
      continue;
    }
    const std::string out = RunCaptured(*w);
    if (out.find("SECRET-RACE") != std::string::npos) {
      ++shown;
      std::string line;
      for (const std::string& a : w->args) line += " " + a;
      ADD_FAILURE() << "shown by:" << line << "\n" << out;
    }
    if (out.find("done") != std::string::npos) {
      ++ran;
    } else {
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(shown, 0) << "ran " << ran << ", refused " << refused;
  // Refusals end with the swaps: the next command runs, the secret hidden.
  auto w = WrapCommandLinux(base::Context::Background(), "cat a/.env b/.env; echo done", proj,
                            std::nullopt, {}, config, host, launcher, &index);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  const std::string out = RunCaptured(*w);
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET-RACE"), std::string::npos) << out;
}

}  // namespace
}  // namespace zedod::sandbox
