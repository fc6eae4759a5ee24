// The exec helper's check of hidden mounts, run as the real static program,
// and the rename race it closes, run under the real bwrap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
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
  const auto r = RunShell("/", "readelf -d '" + testing::ExecHelper() + "'");
  // A static program has no dynamic section; a dynamic one may need libc only.
  size_t at = 0;
  while ((at = r.output.find("(NEEDED)", at)) != std::string::npos) {
    const size_t end = r.output.find('\n', at);
    EXPECT_NE(r.output.substr(at, end - at).find("[libc.so."), std::string::npos)
        << r.output.substr(at, end - at);
    at = end;
  }
  const auto ldd = RunShell("/", "ldd '" + testing::ExecHelper() + "'");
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
      {"--hidden-file", here + dir / "plain", 126,
       "plain moved while the command was being set up"},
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
    const auto r = RunShell(dir.path(), "'" + testing::ExecHelper() + "' " + c.flag + " '" +
                                            c.spec + "' -- /bin/echo ran");
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    if (c.status != 0) {
      EXPECT_EQ(r.output.find("ran\n"), std::string::npos) << r.output;
    }
  }
}

// A hidden folder must be a tmpfs of its own: a plain folder inside a tmpfs
// (the same device as its parent) is not the mount that hides it.
TEST(ExecHelperProgram, AFolderInsideATmpfsIsNoHidingMount) {
  struct statfs shm{};
  if (::statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) {
    GTEST_SKIP() << "/dev/shm is no tmpfs here";
  }
  std::string tmpl = "/dev/shm/sbx-hidden-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string parent = tmpl;
  fs::create_directory(parent + "/folder");
  const auto r = RunShell(parent, "'" + testing::ExecHelper() + "' --hidden-dir '" +
                                      Identity(parent) + parent + "/folder' -- /bin/echo ran");
  std::error_code ec;
  fs::remove_all(parent, ec);
  EXPECT_EQ(r.status, 126) << r.output;
  EXPECT_NE(r.output.find("folder moved"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("ran\n"), std::string::npos) << r.output;
}

// The helper's system-call filter, fed the calls a command could try on it:
// the keyrings always refused, unix sockets only when asked, whatever the
// unused upper half of the family holds, and x32's numbering (the same
// calls under other numbers) ends the process. x86-64 numbers.
TEST(ExecHelperProgram, FilterRefusesWhatItShouldWhateverTheArgumentsSay) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the calls below use x86-64 numbers";
#endif
  struct Case {
    std::string name, call;
    bool deny_unix;
    std::string says;  // what the call printed: "ok", its errno, or nothing when killed
  };
  const std::vector<Case> cases = {
      {"keyctl", "s(250,0,-4,0)", false, "errno 1"},
      {"add_key", "s(248,b'user',b'k',b'v',1,-4)", false, "errno 1"},
      {"request_key", "s(249,b'user',b'k',0,-4)", false, "errno 1"},
      {"unix socket allowed", "s(41,1,1,0)", false, "ok"},
      {"unix socket", "s(41,1,1,0)", true, "errno 1"},
      {"unix socket, upper bits set", "s(41,(1<<32)|1,1,0)", true, "errno 1"},
      {"unix datagram socket", "s(41,1,2,0)", true, "errno 1"},
      {"inet socket", "s(41,2,1,0)", true, "ok"},
      {"io_uring", "s(425,1,0)", true, "errno 1"},
      {"x32 keyctl", "s(0x40000000+250,0,-4,0)", false, "killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        "import ctypes,sys;libc=ctypes.CDLL(None,use_errno=True);libc.syscall.restype="
        "ctypes.c_long\n"
        "def s(*a):\n"
        " r=libc.syscall(*[ctypes.c_long(x) if isinstance(x,int) else x for x in a])\n"
        " print('ok' if r>=0 else 'errno %d'%ctypes.get_errno())\n" +
        c.call;
    const auto r = RunShell("/", "'" + testing::ExecHelper() + "' " +
                                     std::string(c.deny_unix ? "--deny-unix-sockets " : "") +
                                     "-- /usr/bin/python3 -c \"" + script + "\" || echo killed");
    EXPECT_NE(r.output.find(c.says + "\n"), std::string::npos) << r.output;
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

// `command` wrapped for the project `proj` as zedod wraps it with allowWrite
// ".", under root or not, the home and temporary folders in `dir`.
base::Result<WrappedCommand> WrapInProject(const ScratchDir& dir, const std::string& proj,
                                           const std::string& command, TreeIndex& index) {
  fs::create_directories(dir / "tmp");
  const HostPaths host{.platform = Platform::kLinux,
                       .home = dir / "home",
                       .tmpdir = dir / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
  const LinuxLauncher launcher{.bwrap = "/usr/bin/bwrap", .helper = {testing::ExecHelper()}};
  Config config;
  config.filesystem.allow_write = {"."};
  return WrapCommandLinux(base::Context::Background(), command, proj, std::nullopt, {}, config,
                          host, launcher, &index);
}

std::string EntryIdentity(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":";
}

// The helper hides entries itself, each only when the entry it finds is the
// very one planned; whatever it is handed, the command it starts holds no
// capability.
TEST(ExecHelperProgram, HidesOnlyThePlannedEntriesAndKeepsNoCapability) {
  if (!BwrapCanRun()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  if (::geteuid() != 0) GTEST_SKIP() << "the helper makes hiding mounts only under root";
  ScratchDir dir;
  const std::string d = dir.path();
  fs::create_directories(d + "/a");
  fs::create_directories(d + "/secret");
  std::ofstream(d + "/a/.env") << "SECRET-A";
  std::ofstream(d + "/a/.env.local") << "SECRET-A";
  std::ofstream(d + "/secret/key") << "SECRET-K";
  const std::string env = EntryIdentity(d + "/a/.env"), folder = EntryIdentity(d + "/secret");
  const std::string local = EntryIdentity(d + "/a/.env.local");
  // Planned before the tree changed under them.
  fs::create_directories(d + "/b");
  std::ofstream(d + "/b/.env") << "SECRET-B";
  const std::string planned_b = EntryIdentity(d + "/b/.env");
  fs::rename(d + "/b/.env", d + "/b/moved");
  std::ofstream(d + "/b/.env") << "SECRET-NEW";
  fs::create_symlink(d + "/a/.env", d + "/link");
  const std::string link = EntryIdentity(d + "/link");
  // One file by two names, both planned; then the folder of one name swapped
  // for a link to the other's folder, so that both paths lead to one name.
  for (const char* f : {"/h1", "/h2"}) fs::create_directories(d + f);
  std::ofstream(d + "/h1/.env") << "SECRET-H";
  ASSERT_EQ(::link((d + "/h1/.env").c_str(), (d + "/h2/.env").c_str()), 0);
  const std::string two_names = EntryIdentity(d + "/h1/.env");
  const std::string both =
      "--hide-file " + two_names + d + "/h1/.env --hide-file " + two_names + d + "/h2/.env";
  fs::rename(d + "/h2", d + "/h2-old");
  fs::create_directory_symlink(d + "/h1", d + "/h2");
  const std::string caps = "grep -E '^Cap(Inh|Prm|Eff|Amb)' /proc/self/status";
  struct Case {
    std::string name, flags;
    bool mount_right;  // the helper may mount
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"planned files (two of one folder) and folder",
       "--hide-file " + env + d + "/a/.env --hide-file " + local + d + "/a/.env.local --hide-dir " +
           folder + d + "/secret",
       true, 0, "CapEff:\t0000000000000000"},
      {"a new file in place of the planned one", "--hide-file " + planned_b + d + "/b/.env", true,
       126, "b/.env moved while the command was being set up"},
      {"one folder's files, then a new file in another",
       "--hide-file " + env + d + "/a/.env --hide-file " + local + d +
           "/a/.env.local --hide-file " + planned_b + d + "/b/.env",
       true, 126, "b/.env moved"},
      {"another file's identity", "--hide-file " + env + d + "/a/.env.local", true, 126,
       "a/.env.local moved"},
      {"the planned file gone", "--hide-file " + planned_b + d + "/b/gone", true, 126,
       "gone moved"},
      // The second path leads to the name the first covered: hiding it there
      // again would leave the other name readable.
      {"two paths to one name of a file", both, true, 126, "h2/.env moved"},
      {"a link", "--hide-file " + link + d + "/link", true, 126, "link moved"},
      {"a folder named as a file", "--hide-file " + folder + d + "/secret", true, 126,
       "secret moved"},
      {"a file named as a folder", "--hide-dir " + env + d + "/a/.env", true, 126,
       "a/.env moved"},
      {"no right to mount", "--hide-file " + env + d + "/a/.env", false, 126,
       "hide " + d + "/a/.env: Operation not permitted"},
      {"short", "--hide-file 1:" + d + "/a/.env", true, 126, "bad hidden entry"},
      {"not a number", "--hide-file 1:x:" + d + "/a/.env", true, 126, "bad hidden entry"},
      {"huge", "--hide-file 1:" + std::string(5000, '9') + ":" + d + "/a/.env", true, 126,
       "bad hidden entry"},
      {"relative", "--hide-file 1:2:a/.env", true, 126, "bad hidden entry"},
      {"paths longer than the system takes",
       "--hide-file 1:2:/" + std::string(5000, 'x') + "/a/.env --hide-file 1:2:/" +
           std::string(5000, 'x') + "/b/.env",
       true, 126, "zedod sandbox: /xxxxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line =
        "bwrap --die-with-parent --unshare-pid --cap-drop ALL " +
        std::string(c.mount_right ? "--cap-add CAP_SYS_ADMIN " : "") +
        "--ro-bind / / --dev /dev --proc /proc -- '" + testing::ExecHelper() + "' " + c.flags +
        " -- /bin/sh -c \"cat a/.env a/.env.local b/.env secret/key; echo entries=\\$(ls -A secret "
        "| wc -l); " +
        caps + "; echo ran\" 2>&1";
    const auto r = RunShell(d, line);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SECRET-A"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SECRET-K"), std::string::npos) << r.output;
    if (c.status == 0) {
      EXPECT_NE(r.output.find("ran"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("a/.env: Permission denied"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("entries=0\n"), std::string::npos) << r.output;  // folder empty
      for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_NE(r.output.find(std::string(set) + ":\t0000000000000000"), std::string::npos)
            << set << "\n"
            << r.output;
      }
    } else {
      EXPECT_EQ(r.output.find("ran"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << r.output;
    }
  }
  // Outside, nothing moved or changed.
  std::ifstream in(d + "/a/.env");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "SECRET-A");
}

// Placeholders of each kind, where nothing is, where one already is, and
// where something else is; and files hidden in folders side by side, which
// the helper reaches from the folder above them, with one of those folders
// swapped for another after planning.
TEST(ExecHelperProgram, PlaceholdersAndSiblingFoldersAsPlanned) {
  if (!BwrapCanRun()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  if (::geteuid() != 0) GTEST_SKIP() << "the helper makes the mounts only under root";
  ScratchDir dir;
  const std::string d = dir.path();
  fs::create_directories(d + "/empty-dir");
  fs::create_directories(d + "/a-dir");
  std::ofstream(d + "/empty-file") << "";
  std::ofstream(d + "/a-file") << "";
  fs::create_directory_symlink(d + "/a-dir", d + "/dir-link");
  fs::create_symlink(d + "/a-file", d + "/file-link");
  ASSERT_EQ(::mkfifo((d + "/a-fifo").c_str(), 0644), 0);
  std::string siblings;  // the planned .env files of x/p0 … x/p3
  for (int i = 0; i < 4; ++i) {
    const std::string f = d + "/x/p" + std::to_string(i);
    fs::create_directories(f);
    std::ofstream(f + "/.env") << "SECRET-" << i;
    siblings += " --hide-file " + EntryIdentity(f + "/.env") + f + "/.env";
  }
  fs::create_directories(d + "/y/p9");
  std::ofstream(d + "/y/p9/.env") << "SECRET-9";
  const std::string swapped =
      " --hide-file " + EntryIdentity(d + "/x/p3/.env") + d + "/x/p3/.env";
  ASSERT_EQ(::renameat2(AT_FDCWD, (d + "/x/p3").c_str(), AT_FDCWD, (d + "/y/p9").c_str(),
                        RENAME_EXCHANGE),
            0);
  struct Case {
    std::string name, flags;
    std::string write;  // what the command tries to write, if anything
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a folder where nothing is", "--placeholder-dir " + d + "/new-dir", "touch new-dir/x", 0,
       "ran"},
      {"a file where nothing is", "--placeholder-file " + d + "/new-file", "echo x >> new-file",
       0, "ran"},
      {"a folder where one is", "--placeholder-dir " + d + "/empty-dir", "touch empty-dir/x", 0,
       "ran"},
      {"a file where one is", "--placeholder-file " + d + "/empty-file", "echo x >> empty-file",
       0, "ran"},
      {"a folder where a link to one is", "--placeholder-dir " + d + "/dir-link", "", 126,
       "dir-link moved"},
      {"a folder where a file is", "--placeholder-dir " + d + "/a-file", "", 126, "a-file moved"},
      {"a file where a link to one is", "--placeholder-file " + d + "/file-link", "", 126,
       "file-link moved"},
      {"a file where a folder is", "--placeholder-file " + d + "/a-dir", "", 126, "a-dir moved"},
      {"a file where a pipe is", "--placeholder-file " + d + "/a-fifo", "", 126, "a-fifo moved"},
      {"files in folders side by side", siblings.substr(1, siblings.rfind(" --hide-file") - 1), "",
       0, "ran"},
      {"one of those folders swapped for another", siblings.substr(1) + swapped, "", 126,
       "p3/.env moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string write = c.write.empty() ? "" : c.write + " && echo WROTE; ";
    const std::string line =
        "bwrap --die-with-parent --unshare-pid --cap-drop ALL --cap-add CAP_SYS_ADMIN "
        "--cap-add CAP_DAC_OVERRIDE --ro-bind / / --bind '" + d + "' '" + d +
        "' --dev /dev --proc /proc -- '" + testing::ExecHelper() + "' " + c.flags +
        " -- /bin/sh -c '" + write + "cat x/p0/.env x/p1/.env x/p2/.env; echo ran' 2>&1";
    const auto r = RunShell(d, line);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("WROTE"), std::string::npos) << r.output;
    if (c.status != 0) {
      EXPECT_EQ(r.output.find("ran"), std::string::npos) << r.output;
    }
    if (c.name.starts_with("files in")) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.output.find("SECRET-" + std::to_string(i)), std::string::npos) << r.output;
      }
    }
  }
  // What the helper made stays, empty; nothing else changed kind.
  EXPECT_TRUE(fs::is_directory(d + "/new-dir") && fs::is_empty(d + "/new-dir"));
  EXPECT_TRUE(fs::is_regular_file(d + "/new-file") && fs::file_size(d + "/new-file") == 0);
  EXPECT_TRUE(fs::is_symlink(d + "/dir-link"));
  EXPECT_TRUE(fs::is_fifo(d + "/a-fifo"));
}

// Many `.env` files in a large tree: under root none is mounted by bwrap
// (each would make it read the whole mount table), every one is hidden, the
// command keeps no capability, and a `.env` replaced between planning and
// starting fails the command instead of showing the new one.
TEST(HiddenMounts, ManyEnvFilesInALargeTreeStayHidden) {
  if (!BwrapCanRun()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  ScratchDir dir;
  const std::string proj = dir / "proj";
  for (int p = 0; p < 400; ++p) {
    const std::string pkg = proj + "/node_modules/p" + std::to_string(p);
    fs::create_directories(pkg);
    for (int f = 0; f < 20; ++f)
      ::close(
          ::open((pkg + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    std::ofstream(pkg + (p % 2 ? "/.env" : "/.env.local")) << "SECRET-" << p;
  }
  TreeIndex index;
  const std::string command =
      "cat node_modules/*/.env* 2>&1 | grep -c \"Permission denied\"; "
      "grep -E \"^Cap(Prm|Eff)\" /proc/self/status; echo done";
  auto w = WrapInProject(dir, proj, command, index);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  const bool root = ::geteuid() == 0;
  size_t hides = 0, binds = 0;
  for (size_t i = 0; i + 1 < w->args.size(); ++i) {
    binds += w->args[i] == "/dev/null" && w->args[i + 1].find("/.env") != std::string::npos;
    hides += w->args[i] == "--hide-file";
  }
  EXPECT_EQ(hides, root ? 400u : 0u);
  EXPECT_EQ(binds, root ? 0u : 400u);
  std::string out = RunCaptured(*w);
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("400\n"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\ndone"),
            std::string::npos)
      << out.substr(0, 2000);

  // Planned, then replaced by another file under the same name.
  w = WrapInProject(dir, proj, command, index);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  const std::string env = proj + "/node_modules/p7/.env";
  fs::rename(env, proj + "/node_modules/p7/old");
  std::ofstream(env) << "SECRET-REPLACED";
  out = RunCaptured(*w);
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out.substr(0, 2000);
  if (root) {  // else bwrap mounts on whatever the name holds
    EXPECT_NE(out.find("p7/.env moved while the command was being set up"), std::string::npos)
        << out.substr(0, 2000);
    EXPECT_EQ(out.find("done"), std::string::npos) << out.substr(0, 2000);
  }

  // The index is kept between commands: a `.env` made deep in the tree
  // after it settled, and one moved under another name, are hidden by the
  // next command.
  fs::create_directories(proj + "/node_modules/p399/lib/deep");
  std::ofstream(proj + "/node_modules/p399/lib/deep/.env") << "SECRET-NEW-DEEP";
  fs::rename(proj + "/node_modules/p7/old", proj + "/node_modules/p8/.env.moved");
  w = WrapInProject(dir, proj,
                    "cat node_modules/*/.env* node_modules/p399/lib/deep/.env 2>&1 | "
                    "grep -c \"Permission denied\"; echo done",
                    index);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  out = RunCaptured(*w);
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("402\ndone"), std::string::npos) << out.substr(0, 2000);
}

// Hundreds of `.env` files in one folder (more than the helper keeps open at
// once) and one in another: every one is hidden, and one replaced after
// planning fails the command.
TEST(HiddenMounts, HundredsOfEnvFilesInOneFolderStayHidden) {
  if (!BwrapCanRun()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  ScratchDir dir;
  const std::string proj = dir / "proj";
  fs::create_directories(proj + "/pkg");
  fs::create_directories(proj + "/zzz");
  for (int i = 0; i < 600; ++i) std::ofstream(proj + "/pkg/.env." + std::to_string(i)) << "SECRET";
  std::ofstream(proj + "/zzz/.env") << "SECRET-LAST";
  TreeIndex index;
  const std::string command =
      "cat pkg/.env.* zzz/.env 2>&1 | grep -c \"Permission denied\"; echo done";
  auto w = WrapInProject(dir, proj, command, index);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(static_cast<size_t>(std::count(w->args.begin(), w->args.end(), "--hide-file")),
            root ? 601u : 0u);
  std::string out = RunCaptured(*w);
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("601\ndone"), std::string::npos) << out.substr(0, 2000);

  w = WrapInProject(dir, proj, command, index);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  fs::rename(proj + "/pkg/.env.599", proj + "/pkg/old");
  std::ofstream(proj + "/pkg/.env.599") << "SECRET-REPLACED";
  out = RunCaptured(*w);
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out.substr(0, 2000);
  if (root) {
    EXPECT_NE(out.find("pkg/.env.599 moved while the command was being set up"), std::string::npos)
        << out.substr(0, 2000);
    EXPECT_EQ(out.find("done"), std::string::npos) << out.substr(0, 2000);
  }
}

// The bwrap part of a wrapped command (before the helper) and the helper's.
std::pair<std::vector<std::string>, std::vector<std::string>> SplitAtHelper(
    const WrappedCommand& w) {
  const auto helper = std::find(w.args.begin(), w.args.end(), testing::ExecHelper());
  return {{w.args.begin(), helper}, {helper, w.args.end()}};
}

size_t CountOf(const std::vector<std::string>& args, const std::string& a) {
  return static_cast<size_t>(std::count(args.begin(), args.end(), a));
}

// Under root the helper makes every mount of the plan (bwrap only its base:
// the read-only root, /dev and /proc), and each protection holds as when
// bwrap made them: the project writable, its git folder read-only, an absent
// git config file impossible to create, a `.env` hidden, the kernel's
// settings read-only, the command in the mounted working folder. Where a
// mount lies below a hidden folder, bwrap makes them all.
TEST(HiddenMounts, UnderRootTheHelperMakesEveryMount) {
  if (!BwrapCanRun()) GTEST_SKIP() << "bwrap cannot create its namespaces here";
  if (::geteuid() != 0) GTEST_SKIP() << "the helper makes the mounts only under root";
  ScratchDir dir;
  const std::string proj = dir / "proj";
  fs::create_directories(proj + "/.git");
  fs::create_directories(proj + "/secret/pub");
  fs::create_directories(dir / "tmp");
  std::ofstream(proj + "/.git/config") << "[core]\n";
  std::ofstream(proj + "/.env") << "SECRET-ENV";
  std::ofstream(proj + "/secret/key") << "SECRET-KEY";
  std::ofstream(proj + "/secret/pub/note") << "PUBLIC";
  std::ofstream(proj + "/secret/.env") << "SECRET-IN-HIDDEN";
  std::ofstream(proj + "/secret/pub/.env.local") << "SECRET-IN-SHOWN";
  const HostPaths host{.platform = Platform::kLinux,
                       .home = dir / "home",
                       .tmpdir = dir / "tmp",
                       .uid = static_cast<uint32_t>(::getuid())};
  const LinuxLauncher launcher{.bwrap = "/usr/bin/bwrap", .helper = {testing::ExecHelper()}};
  const std::string command =
      "echo ok > written && cat written; echo x >> .git/config || echo git-refused; "
      "echo x > .git/config.worktree || echo rc-refused; cat .env || echo env-refused; "
      "cat secret/key || echo key-refused; cat secret/pub/note; "
      "cat secret/pub/.env.local || echo pub-env-refused; "
      "echo x > /proc/sys/kernel/hostname || echo proc-refused; pwd; echo done";
  struct Case {
    std::string name;
    std::vector<std::string> deny_read, allow_read;
    bool helper_mounts;
  };
  const std::vector<Case> cases = {
      {"every mount by the helper", {"secret"}, {}, true},
      {"a mount below a hidden folder", {"secret"}, {"secret/pub"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.filesystem.allow_write = {"."};
    config.filesystem.deny_read = c.deny_read;
    config.filesystem.allow_read = c.allow_read;
    TreeIndex index;
    auto w = WrapCommandLinux(base::Context::Background(), command, proj, std::nullopt, {}, config,
                              host, launcher, &index);
    ASSERT_TRUE(w.has_value()) << w.error().What();
    const auto [bwrap, helper] = SplitAtHelper(*w);
    if (c.helper_mounts) {
      EXPECT_EQ(CountOf(bwrap, "--ro-bind"), 1u);  // the root
      for (const char* flag : {"--bind", "--tmpfs", "--ro-bind-try", "--remount-ro"}) {
        EXPECT_EQ(CountOf(bwrap, flag), 0u) << flag;
      }
      std::string line;
      for (const std::string& a : helper) line += " " + a;
      // The project, its git folder (kept in place) and the temporary folder.
      EXPECT_EQ(CountOf(helper, "--bind"), 3u) << line;
      EXPECT_EQ(CountOf(helper, "--ro-bind"), 1u) << line;  // .git/config
      EXPECT_EQ(CountOf(helper, "--ro-bind-try"), kReadOnlyProcEntries.size());
      EXPECT_GE(CountOf(helper, "--placeholder-file"), 1u);  // .git/config.worktree among them
      EXPECT_EQ(CountOf(helper, "--hide-file"), 1u);
      EXPECT_EQ(CountOf(helper, "--hide-dir"), 1u);
    } else {
      // The hidden folder, and the placeholder folders made read-only.
      EXPECT_EQ(CountOf(bwrap, "--tmpfs"), 1u + CountOf(bwrap, "--remount-ro"));
      EXPECT_GE(CountOf(bwrap, "--bind"), 2u);
      EXPECT_EQ(CountOf(helper, "--bind"), 0u);
      EXPECT_EQ(CountOf(helper, "--ro-bind-try"), 0u);
    }
    const std::string out = RunCaptured(*w);
    for (const char* want : {"ok\n", "git-refused", "rc-refused", "env-refused", "key-refused",
                             "pub-env-refused", "proc-refused", "done"}) {
      EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    EXPECT_NE(out.find("\n" + proj + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    EXPECT_EQ(out.find("PUBLIC") != std::string::npos, !c.allow_read.empty()) << out;
    // Outside: the write landed, nothing protected changed.
    std::ifstream written(proj + "/written"), git(proj + "/.git/config");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "ok\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(git), {}), "[core]\n");
    std::error_code ec;
    EXPECT_EQ(fs::file_size(proj + "/.git/config.worktree", ec), 0u);  // at most the placeholder
    fs::remove(proj + "/written");
  }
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
  std::ofstream(proj + "/a/.env") << "SECRET-RACE";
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
    auto w = WrapInProject(dir, proj, "cat a/.env b/.env; echo done", index);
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
  auto w = WrapInProject(dir, proj, "cat a/.env b/.env; echo done", index);
  ASSERT_TRUE(w.has_value()) << w.error().What();
  const std::string out = RunCaptured(*w);
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET-RACE"), std::string::npos) << out;
}

}  // namespace
}  // namespace zedod::sandbox
