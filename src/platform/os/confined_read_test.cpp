/*
 * Exercises reads confined to a root, the path comparison behind them, and the modes
 * MakePrivateDir leaves. Each test builds its tree in a fresh temporary folder, with proj as the
 * usual root and home beside it as the place links must not lead to. The link-target check is
 * state of the whole process, so the test that sets it also clears it before it ends.
 */
#include "platform/os/confined_read.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/bounded_read.h"
#include "platform/os/private_dir.h"

namespace zedod::platform::os {
namespace {

namespace fs = std::filesystem;

class ConfinedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "cread-XXXXXX").string();
    // mkdtemp fills in the name in place; Path() gives usable paths only once dir_ is set from it,
    // so the folders are made last.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(Path("proj/docs"));
    fs::create_directories(Path("home/.ssh"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  void Write(std::string_view rel, std::string_view text) const {
    std::ofstream(Path(rel), std::ios::binary) << text;
  }
  void Link(std::string_view target, std::string_view rel) const {
    // The target is stored as given: a relative one is resolved from the folder that holds the
    // link, not from dir_.
    fs::create_symlink(std::string(target), Path(rel));
  }
  std::string dir_;
};

TEST_F(ConfinedReadTest, ReadsOnlyRegularFilesThatStayInsideTheRoot) {
  Write("home/.ssh/id_ed25519", "SECRET");
  Write("proj/docs/guide.md", "guide");
  // One byte over the bound of 64 that the loop passes.
  Write("proj/big.md", std::string(65, 'x'));
  ASSERT_EQ(::mkfifo(Path("proj/fifo.md").c_str(), 0600), 0);
  Link("docs/guide.md", "proj/inside.md");
  Link(Path("home/.ssh/id_ed25519"), "proj/secret.md");
  // A link to a folder, so that "proj/dotssh/id_ed25519" leaves the root in the middle of the path
  // while its last element is an ordinary file.
  Link("../home/.ssh", "proj/dotssh");
  Link("/dev/zero", "proj/zero.md");
  // stat calls this a regular file, so it passes the kind check and has to be refused for where it
  // lies.
  Link("/proc/self/environ", "proj/environ.md");
  Link("docs/none.md", "proj/dangling.md");
  // The root itself reached through a link.
  Link(Path("proj"), "projlink");

  struct Case {
    std::string path;
    std::string root;
    std::string want;             // the content when read
    const base::Error* sentinel;  // the refusal otherwise
  };
  // The order of the checks decides the sentinel: zero.md lies outside proj too, but its kind is
  // judged first. For root "ho" the resolved file does begin with the root's text, yet the next
  // character is "m" and not "/", so it is outside. A root that cannot be resolved refuses the
  // read as well.
  const Case cases[] = {
      {"proj/docs/guide.md", "proj", "guide", nullptr},
      {"proj/inside.md", "proj", "guide", nullptr},
      {"projlink/inside.md", "proj", "guide", nullptr},
      {"proj/inside.md", "projlink", "guide", nullptr},
      {"proj/secret.md", "proj", "", &kErrOutsideRoot},
      {"proj/dotssh/id_ed25519", "proj", "", &kErrOutsideRoot},
      {"proj/../home/.ssh/id_ed25519", "proj", "", &kErrOutsideRoot},
      {"proj/environ.md", "proj", "", &kErrOutsideRoot},
      // A device is refused as what it is, wherever it lies.
      {"proj/zero.md", "proj", "", &kErrNotRegularFile},
      {"proj/fifo.md", "proj", "", &kErrNotRegularFile},
      {"proj/docs", "proj", "", &kErrNotRegularFile},
      {"proj/big.md", "proj", "", &kErrFileTooLarge},
      {"proj/missing.md", "proj", "", &kErrNoSuchFile},
      {"proj/dangling.md", "proj", "", &kErrNoSuchFile},
      // A sibling whose name begins like the root is not inside it.
      {"home/.ssh/id_ed25519", "ho", "", &kErrOutsideRoot},
      {"proj/docs/guide.md", "missing-root", "", &kErrOutsideRoot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.root);
    auto got = ReadFileWithin(Path(c.path), Path(c.root), 64);
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << got.error().What();
    // The refusal names the file as the caller gave it.
    EXPECT_NE(got.error().What().find(Path(c.path)), std::string::npos) << got.error().What();
  }
  // A device is refused as such where the root holds it.
  auto zero = ReadFileWithin(Path("proj/zero.md"), "/", 64);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(base::Is(zero.error(), kErrNotRegularFile)) << zero.error().What();
  // The length of 8 keeps the NUL and the "b". The path is relative, but it is refused before
  // being resolved, so the working directory does not matter.
  auto nul = ReadFileWithin(std::string("proj/a\0b", 8), Path("proj"), 64);
  EXPECT_FALSE(nul);
}

TEST_F(ConfinedReadTest, ALinkToWhatTheCheckRefusesIsRefused) {
  Write("proj/.env", "ENV");
  Write("proj/rules.md", "rules");
  Link(Path("proj/.env"), "proj/AGENTS.local.md");
  Link("rules.md", "proj/AGENTS.md");
  fs::create_directories(Path("proj/envdir"));
  // Resolves from proj/envdir to proj/.env. The target stays inside the root, so only the
  // link-target check can refuse it.
  Link("../.env", "proj/envdir/x.md");
  // The check is given the resolved path, so it matches the target's name and not the link's:
  // AGENTS.local.md arrives as a path ending in "/.env".
  SetLinkTargetCheck([](std::string_view real) { return real.ends_with("/.env"); });
  struct Case {
    const char* path;
    bool read;
  };
  // AGENTS.md shows that being a link is not enough for a refusal; its target rules.md does not
  // match the check. For proj/.env the resolved folder joined with the file's own name equals the
  // resolved file, so the check is not asked.
  const Case cases[] = {
      {"proj/AGENTS.local.md", false},
      {"proj/envdir/x.md", false},
      {"proj/AGENTS.md", true},
      // Named as it is, the file is no link: the check is only about links.
      {"proj/.env", true},
  };
  for (const Case& c : cases) {
    auto got = ReadFileWithin(Path(c.path), Path("proj"), 64);
    EXPECT_EQ(got.has_value(), c.read) << c.path;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), kErrOutsideRoot)) << got.error().What();
      EXPECT_NE(got.error().What().find("which commands cannot read"), std::string::npos);
    }
  }
  // Clears the check for the tests that follow in this process. The loop above uses only EXPECT,
  // so a failed case does not skip this line.
  SetLinkTargetCheck(nullptr);
  // The same link reads again, since its target was inside the root all along.
  EXPECT_TRUE(ReadFileWithin(Path("proj/AGENTS.local.md"), Path("proj"), 64));
}

// "/ab" starts with "/a", but the character after the prefix is "b", so it is a sibling. "/" as
// root is a case of its own: in "/x" the character after the prefix is "x", which the general rule
// would reject.
TEST_F(ConfinedReadTest, PathWithinComparesWholeElements) {
  EXPECT_TRUE(PathWithin("/a/b", "/a"));
  EXPECT_TRUE(PathWithin("/a", "/a"));
  EXPECT_TRUE(PathWithin("/x", "/"));
  EXPECT_FALSE(PathWithin("/ab", "/a"));
  EXPECT_FALSE(PathWithin("/", "/a"));
}

// lstat reports on the entry itself, so a link would show its own mode. The mask drops the file
// type and keeps the permission and special bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(ConfinedReadTest, PrivateDirsAreMadeAndNarrowedNeverWidened) {
  // Both levels are missing beforehand, and the parent must come out as private as the last
  // folder.
  ASSERT_TRUE(MakePrivateDir(Path("home/.zedod/log")));
  EXPECT_EQ(ModeOf(Path("home/.zedod")), 0700u);
  EXPECT_EQ(ModeOf(Path("home/.zedod/log")), 0700u);

  // The modes are set with chmod because those of newly created folders depend on the umask.
  fs::create_directories(Path("wide"));
  ::chmod(Path("wide").c_str(), 0777);
  fs::create_directories(Path("narrow"));
  ::chmod(Path("narrow").c_str(), 0500);
  ASSERT_TRUE(MakePrivateDir(Path("wide")));
  ASSERT_TRUE(MakePrivateDir(Path("narrow")));
  // 0777 loses the bits of group and others. 0500 has none to lose, and the missing owner write
  // bit must not be added.
  EXPECT_EQ(ModeOf(Path("wide")), 0700u);
  EXPECT_EQ(ModeOf(Path("narrow")), 0500u);

  // A link is left as it is, and so is what it points to.
  fs::create_directories(Path("elsewhere"));
  ::chmod(Path("elsewhere").c_str(), 0755);
  // The call has to succeed on the link, while the 0755 of its target proves that nothing was
  // narrowed through it.
  Link(Path("elsewhere"), "linked");
  ASSERT_TRUE(MakePrivateDir(Path("linked")));
  EXPECT_EQ(ModeOf(Path("elsewhere")), 0755u);
  // A file in the way cannot become a folder.
  Write("file", "x");
  EXPECT_FALSE(MakePrivateDir(Path("file")));
}

}  // namespace
}  // namespace zedod::platform::os
