/*
 * Checks the context text against real files in a temporary folder, with a fixed time passed as
 * `now` so that the date is predictable. The tests write their files with Put, then compare either
 * the whole text or the list of loaded files. Since the loader climbs past the temporary folder to
 * the root, the exact comparisons rely on there being no instruction files in the folders above
 * it.
 */
#include "cli/tui/app/subagent_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/localenv/project.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::tui::app {
namespace {

using localenv::testing::TempDir;

// 2026-03-14 12:00 UTC: the same local day in every time zone within 11 hours.
const auto kSubCtxNoon = std::chrono::system_clock::time_point(std::chrono::seconds(1773489600));

// Spelled out again rather than shared with the code under test, so a change of wording there
// fails here.
constexpr std::string_view kSubCtxWantOpening =
    "As you answer the user's questions, you can use the following context:\n";
constexpr std::string_view kSubCtxWantHeader =
    "# agentMD\nCodebase and user instructions are shown below. Be sure to adhere to these "
    "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you MUST "
    "follow them exactly as written.\n";
constexpr std::string_view kSubCtxWantDate = "# currentDate\nToday's date is 2026-03-14.";
constexpr std::string_view kSubCtxWantClosing =
    "\n\n      IMPORTANT: this context may or may not be relevant to your tasks. You should not "
    "respond to this context unless it is highly relevant to your task.";

class SubAgentContextTest : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given, and the temporary stream closes the file at the end of
  // its statement, before a test reads it. The returned path is the one expected in the text.
  std::string Put(const std::string& rel, std::string_view text) {
    const std::string path = root_ / rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Only a path: the folder exists once a test puts a file below it.
  std::string Home() const { return root_ / "home"; }
  TempDir root_;
};

TEST_F(SubAgentContextTest, WithoutFilesOnlyTheDate) {
  std::filesystem::create_directories(root_ / "w");
  EXPECT_EQ(BuildSubAgentContextAt(Home(), root_ / "w", kSubCtxNoon),
            std::string(kSubCtxWantOpening) + std::string(kSubCtxWantDate) + std::string(kSubCtxWantClosing));
  // Empty arguments skip both lookups, yet the date section remains.
  EXPECT_EQ(BuildSubAgentContextAt("", "", kSubCtxNoon),
            std::string(kSubCtxWantOpening) + std::string(kSubCtxWantDate) + std::string(kSubCtxWantClosing));
}

// The newline ending "top rules\n" gives a blank line before the next heading. "mine" has none, so
// the "\n\n" after it is purely the separator between sections.
TEST_F(SubAgentContextTest, FilesFromTheRootDownInOrderBlankOnesLeftOut) {
  const std::string top = Put("w/AGENTS.md", "top rules\n");
  Put("w/.zedod/AGENTS.md", " \n\t\n");  // blank: left out
  const std::string local = Put("w/sub/AGENTS.local.md", "mine");
  const std::string want = std::string(kSubCtxWantOpening) + std::string(kSubCtxWantHeader) + "\nContents of " + top +
                           " (project instructions, checked into the codebase):\n\ntop rules\n" +
                           "\nContents of " + local +
                           " (user's private project instructions, not checked in):\n\nmine" +
                           "\n\n" + std::string(kSubCtxWantDate) + std::string(kSubCtxWantClosing);
  EXPECT_EQ(BuildSubAgentContextAt(Home(), root_ / "w/sub", kSubCtxNoon), want);
}

// The climb from proj passes through home and finds the global file a second time; two entries
// prove it was dropped. The trailing slash on cwd checks that the path is cleaned first.
TEST_F(SubAgentContextTest, TheGlobalFileAppearsOnceWhenWorkingInsideHome) {
  const std::string global = Put("home/.zedod/AGENTS.md", "global");
  Put("home/proj/AGENTS.md", "proj");
  const auto files = LoadInstructionFilesFromDisk(Home(), Home() + "/proj/");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, global);
  EXPECT_EQ(files[0].desc, " (user's private global instructions for all projects)");
  EXPECT_EQ(files[1].content, "proj");
}

TEST_F(SubAgentContextTest, OnlyTheFirstMemoryFileIsUsed) {
  std::filesystem::create_directories(root_ / "w");
  // Computed with the same functions as the code under test, so this test doesn't pin the form of
  // the key.
  const std::string key =
      localenv::SanitizeProjectPath(localenv::FindCanonicalGitRoot(root_ / "w"));
  const std::string zedod = Put("home/.zedod/projects/" + key + "/memory/MEMORY.md", "new notes");
  Put("home/.ziruva/projects/" + key + "/memory/MEMORY.md", "old notes");
  const std::string got = BuildSubAgentContextAt(Home(), root_ / "w", kSubCtxNoon);
  EXPECT_EQ(got, std::string(kSubCtxWantOpening) + "Contents of " + zedod + ":\n\nnew notes\n\n" +
                     std::string(kSubCtxWantDate) + std::string(kSubCtxWantClosing));
  // With the preferred file gone, the lookup must fall back to the other folder.
  std::filesystem::remove(zedod);
  EXPECT_NE(BuildSubAgentContextAt(Home(), root_ / "w", kSubCtxNoon).find("old notes"),
            std::string::npos);
}

TEST_F(SubAgentContextTest, ContentGoesToTheModelByteForByte) {
  // The length is explicit because the text holds a NUL, where a plain C string would end: 4 bytes
  // of escape sequence, 2 high bytes, the NUL and 4 letters make 11.
  const std::string raw = std::string("\x1b[2J\xff\xfe\0tail", 11);
  Put("w/AGENTS.md", raw);
  const std::string got = BuildSubAgentContextAt("", root_ / "w", kSubCtxNoon);
  EXPECT_NE(got.find(raw), std::string::npos);
}

TEST_F(SubAgentContextTest, PlansFolderNeedsAHome) {
  EXPECT_EQ(PlansDir(""), "");
  // The trailing slash must not turn into a double one.
  EXPECT_EQ(PlansDir("/h/"), "/h/.zedod/plans");
}

}  // namespace
}  // namespace zedod::cli::tui::app
