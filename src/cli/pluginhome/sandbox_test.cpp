/*
 * Checks the name rules on their own and then runs PrepareSandbox against a real temporary folder
 * tree. The fixture lays out a small user home with some rule sources present and others absent,
 * so both linking and removal are exercised. The later tests reuse one sandbox across several
 * preparations, so each step depends on the state left by the one before. After hostile
 * rearrangements of the sandbox, ExpectUserFilesWhole confirms that the user's files are still
 * regular files.
 */
#include "cli/pluginhome/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "skill/disk_fs_test.h"

namespace zedod::cli::pluginhome {
namespace {

namespace fsys = std::filesystem;
using testing::TempTree;

// Names made only of dots matter most here: ".." kept as it is would name the folder above the
// sandbox root. "..x" is an ordinary name and stays unchanged.
TEST(SanitizePluginIDTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"name@marketplace", "name_marketplace"},
      {"a-b.c_d", "a-b.c_d"},
      {"@@ /", "____"},
      {"\xc3\xa9@m", "__m"},  // one "_" for a two-byte character
      {"\xff\xfe", "__"},
      {"..", "__"},
      {".", "_"},
      {"...", "___"},
      {"..x", "..x"},
      {"", "plugin"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(SanitizePluginID(id), want) << id;
}

// Ten names go in: four are accepted and six refused, both in input order. The refused ones are
// "ssh", ".config/gh", "..", "..x", "." and the empty name.
TEST(ValidateDotfileNamesTest, AcceptsSingleLeadingDotNames) {
  auto r = ValidateDotfileNames(
      {".ssh", "ssh", ".config", ".config/gh", ".aws", "..", "..x", ".", ".my-file_x.y", ""});
  EXPECT_EQ(r.accepted, (std::vector<std::string>{".ssh", ".config", ".aws", ".my-file_x.y"}));
  // An assertion that stops the test, because the lines below index into the list.
  ASSERT_EQ(r.rejections.size(), 6u);
  EXPECT_EQ(r.rejections[0],
            "requires_dotfiles entry \"ssh\" rejected: must match ^\\.[A-Za-z0-9_.-]+$ (single "
            "leading dot, no sub-paths)");
  EXPECT_TRUE(r.rejections[1].starts_with("requires_dotfiles entry \".config/gh\" rejected"));
}

class PrepareTest : public ::testing::Test {
 protected:
  // The commands folder, known_marketplaces.json, .npmrc and AGENTS.md are left out on purpose by
  // the tests' expectations: their entries must be absent until a source appears. The sandbox root
  // is not created either, which the disabled case relies on.
  PrepareTest() {
    home_ = t_.Path("home");
    root_ = t_.Path("home/.zedod/plugins/sandbox");
    t_.Write("home/.zedod/settings.json", "{\"user\":1}");
    t_.Write("home/.zedod/ZIRUVA.md", "instructions");
    t_.Mkdir("home/.zedod/agents");
    t_.Write("home/.zedod/plugins/installed_plugins.json", "{}");
    t_.Write("home/.gitconfig", "[user]");
    t_.Write("home/.ssh/id_rsa", "KEY");
    t_.Write("home/.cargo/config.toml", "[build]");
  }
  SandboxOptions Options(std::vector<std::string> dotfiles = {}) {
    return {.plugin_id = "fmt@team",
            .real_home = home_,
            .sandbox_root = root_,
            .required_dotfiles = std::move(dotfiles)};
  }
  // Gives an empty string for a missing path and for a real file or folder alike, so callers that
  // expect no entry must also check that nothing exists.
  static std::string LinkOf(const std::string& path) {
    std::error_code ec;
    if (!fsys::is_symlink(fsys::symlink_status(path, ec))) return "";
    return fsys::read_symlink(path, ec).string();
  }
  // The user's files a careless preparation would remove or replace.
  void ExpectUserFilesWhole() {
    // symlink_status does not follow the last part of the path, so a link put in place of the file
    // fails the check. Contents are not compared.
    EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(home_ + "/.ssh/id_rsa")));
    EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(home_ + "/.gitconfig")));
    EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(home_ + "/.cargo/config.toml")));
    EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(home_ + "/.zedod/settings.json")));
  }
  TempTree t_;
  std::string home_;
  std::string root_;
};

TEST_F(PrepareTest, LinksTheRulesSources) {
  const std::string sandbox = root_ + "/fmt_team";
  fsys::create_directories(sandbox);
  // The user's home has no .npmrc, so this file must be removed and not replaced.
  std::ofstream(sandbox + "/.npmrc") << "stale";  // from an earlier preparation

  // "../x" is refused as a name and silently left out, while ".missing" is a valid name without a
  // source. Neither makes the preparation fail.
  auto r = PrepareSandbox(Options({".ssh", "../x", ".missing"}));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->home, sandbox);
  EXPECT_EQ(r->mode, HomeMode::kLinked);
  const std::pair<std::string, std::string> links[] = {
      {".ziruva/settings.json", home_ + "/.zedod/settings.json"},
      {".ziruva/agents", home_ + "/.zedod/agents"},
      {".ziruva/commands", ""},
      {".ziruva/plugins/installed_plugins.json", home_ + "/.zedod/plugins/installed_plugins.json"},
      {".ziruva/plugins/known_marketplaces.json", ""},
      {".ziruva/ZIRUVA.md", home_ + "/.zedod/ZIRUVA.md"},
      {".gitconfig", home_ + "/.gitconfig"},
      {".npmrc", ""},
      {".cargo/config.toml", home_ + "/.cargo/config.toml"},
      {".ssh", home_ + "/.ssh"},
      {".missing", ""},
  };
  for (const auto& [entry, target] : links) {
    EXPECT_EQ(LinkOf(sandbox + "/" + entry), target) << entry;
    if (target.empty()) {
      EXPECT_FALSE(fsys::exists(fsys::symlink_status(sandbox + "/" + entry))) << entry;
    }
  }
  struct stat st {};
  // The mode is checked on .ziruva because preparation created it; the sandbox folder itself was
  // made by the test.
  ASSERT_EQ(::stat((sandbox + "/.ziruva").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // AGENTS.md is preferred once it exists, the project's first.
  t_.Write("home/.zedod/AGENTS.md", "a");
  t_.Write("proj/AGENTS.md", "p");
  SandboxOptions with_project = Options({".ssh"});
  // Without a project folder, the user's AGENTS.md now wins over ZIRUVA.md.
  ASSERT_TRUE(PrepareSandbox(Options({".ssh"})));
  EXPECT_EQ(LinkOf(sandbox + "/.ziruva/ZIRUVA.md"), home_ + "/.zedod/AGENTS.md");
  with_project.project_dir = t_.Path("proj");
  ASSERT_TRUE(PrepareSandbox(with_project));
  EXPECT_EQ(LinkOf(sandbox + "/.ziruva/ZIRUVA.md"), t_.Path("proj/AGENTS.md"));

  // No instruction file at all: no entry.
  fsys::remove(home_ + "/.zedod/AGENTS.md");
  fsys::remove(home_ + "/.zedod/ZIRUVA.md");
  // proj/AGENTS.md is still on disk, but these options name no project folder, so it is not a
  // candidate.
  ASSERT_TRUE(PrepareSandbox(Options()));
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(sandbox + "/.ziruva/ZIRUVA.md")));
  ExpectUserFilesWhole();
}

TEST_F(PrepareTest, RequiredOptionsAndOff) {
  struct Case {
    SandboxOptions o;
    std::string error;
  };
  const Case cases[] = {
      {{.plugin_id = "", .real_home = "/h", .sandbox_root = "/r"},
       "pluginsandbox: PluginID required"},
      {{.plugin_id = "p", .real_home = "", .sandbox_root = ""}, "pluginsandbox: RealHome required"},
      {{.plugin_id = "p", .real_home = "/h", .sandbox_root = ""},
       "pluginsandbox: SandboxRoot required"},
  };
  for (const Case& c : cases) {
    auto r = PrepareSandbox(c.o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
  SandboxOptions off = Options();
  off.disabled = true;
  auto r = PrepareSandbox(off);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->home, home_);
  EXPECT_EQ(r->mode, HomeMode::kOff);
  // Shows that the disabled path returns before the sandbox root is created.
  EXPECT_FALSE(fsys::exists(root_));
}

// A hook can rearrange its own home. Whatever it left there, preparation
// removes and links only inside the sandbox root.
TEST_F(PrepareTest, HomeRearrangedByAHookNeverLeadsOutside) {
  const std::string sandbox = root_ + "/fmt_team";
  // These overlap the built-in rules: .gitconfig and .npmrc repeat an entry, and .cargo covers the
  // parent folder of .cargo/config.toml.
  const std::vector<std::string> dotfiles = {".ssh", ".gitconfig", ".npmrc", ".cargo"};

  // The home itself, or its .ziruva, replaced by a link to the real home.
  fsys::create_directories(root_);
  fsys::create_directory_symlink(home_, sandbox);
  auto linked_home = PrepareSandbox(Options(dotfiles));
  ASSERT_FALSE(linked_home);
  EXPECT_TRUE(linked_home.error().What().starts_with("pluginsandbox: create sandbox dir: "));
  ExpectUserFilesWhole();
  // Removes only the link; the real home it points to stays.
  fsys::remove(sandbox);
  fsys::create_directories(sandbox);
  fsys::create_directory_symlink(home_, sandbox + "/.ziruva");
  EXPECT_FALSE(PrepareSandbox(Options(dotfiles)));
  ExpectUserFilesWhole();
  // Following the .ziruva link would have put the settings.json entry here, directly in the real
  // home.
  EXPECT_FALSE(fsys::exists(home_ + "/settings.json"));

  // Deeper folders replaced by links: the link goes, a folder takes its place.
  fsys::remove(sandbox + "/.ziruva");
  fsys::create_directories(sandbox + "/.ziruva");
  fsys::create_directory_symlink(home_ + "/.zedod/plugins", sandbox + "/.ziruva/plugins");
  // If this link were followed, refreshing .cargo/config.toml would delete the user's own file.
  fsys::create_directory_symlink(home_ + "/.cargo", sandbox + "/.cargo");
  ASSERT_TRUE(PrepareSandbox(Options(dotfiles)));
  // The first run ends with .cargo as a link. This run turns it into a folder for config.toml,
  // then back into a link for the dotfile.
  ASSERT_TRUE(PrepareSandbox(Options(dotfiles)));  // the .cargo dotfile link is in place now
  EXPECT_TRUE(fsys::is_directory(fsys::symlink_status(sandbox + "/.ziruva/plugins")));
  EXPECT_EQ(LinkOf(sandbox + "/.cargo"), home_ + "/.cargo");
  EXPECT_TRUE(fsys::is_regular_file(
      fsys::symlink_status(home_ + "/.zedod/plugins/installed_plugins.json")));
  ExpectUserFilesWhole();

  // A real folder a hook made at an entry is removed with its contents.
  fsys::remove(sandbox + "/.ssh");
  fsys::create_directories(sandbox + "/.ssh/a/b");
  std::ofstream(sandbox + "/.ssh/a/b/f") << "x";
  // A link inside the tree being removed: it must be unlinked itself, without descending into the
  // user's .ssh.
  fsys::create_directory_symlink(home_ + "/.ssh", sandbox + "/.ssh/a/to-real");
  ASSERT_TRUE(PrepareSandbox(Options(dotfiles)));
  EXPECT_EQ(LinkOf(sandbox + "/.ssh"), home_ + "/.ssh");
  ExpectUserFilesWhole();
}

}  // namespace
}  // namespace zedod::cli::pluginhome
