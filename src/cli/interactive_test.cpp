/*
 * Checks the helpers around the interactive session that need no UI: choosing the workspace,
 * wording the resume hint and the MCP notice, and finding the latest session. The texts are
 * compared whole, so a change to a catalogue message or its line breaks shows up here.
 */
#include "cli/interactive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zedod::cli {
namespace {

TEST(WorkspacePreselectionTest, FlagThenEnvironmentElseNone) {
  struct Case {
    int64_t flag;
    const char* env;
    int64_t want;
  };
  // std::from_chars skips no leading space and knows no 0x prefix: "0x10" parses as 0 and stops at
  // the x, and the unread rest makes the result 0.
  const Case cases[] = {
      {5, "9", 5},
      {0, "9", 9},
      {0, "-3", -3},
      {0, nullptr, 0},
      {0, "", 0},
      {0, " 9", 0},
      {0, "9x", 0},
      {0, "0x10", 0},
      {0, "99999999999999999999999", 0},  // beyond 64 bits
      {0, "9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkspacePreselection(c.flag, c.env), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(ResumeHintTest, CatalogueTexts) {
  EXPECT_EQ(ResumeHint("zedod", "abc", ""), "\nTo resume this session:\n  zedod --resume abc\n");
  EXPECT_EQ(ResumeHint("/usr/bin/zedod", "abc", "/r/.zedod/worktrees/brave-INTJ-Otter"),
            "\nTo resume this session in the worktree:\n"
            "  /usr/bin/zedod --worktree=brave-INTJ-Otter --resume abc\n");
  EXPECT_EQ(ResumeHint("zedod", "", "/r/.zedod/worktrees/w1"),
            "\nTo resume this session in the worktree:\n  zedod --worktree=w1\n");
  // No session to name and no worktree: nothing to say.
  EXPECT_EQ(ResumeHint("zedod", "", ""), "");
}

TEST(MCPStartupNoticeTest, PluginServersLeftOutOutsideTextShownAsText) {
  EXPECT_EQ(MCPStartupNotice({}), "");
  EXPECT_EQ(MCPStartupNotice({{"plugin:lint:server", "exit 1", ""}}), "");
  // Of three entries two are counted, as the plugin one is dropped first. The newline in the error
  // comes out as ^J, so server text cannot start a line of its own.
  EXPECT_EQ(MCPStartupNotice({{"plugin:lint:server", "exit 1", ""},
                              {"db", "connect: refused", "start the database"},
                              {"evil\x1b]0;t\x07", "bad\nline\xff", ""}}),
            "2 MCP server(s) skipped at startup:\n"
            "  - db: connect: refused\n"
            "    hint: start the database\n"
            "  - evil^[]0;t^G: bad^Jline\xef\xbf\xbd\n");
}

TEST(LatestSessionIDTest, EmptyWithoutHomeFolderOrSessions) {
  EXPECT_EQ(LatestSessionID("", "/tmp"), "");
  EXPECT_EQ(LatestSessionID("/tmp", ""), "");
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/zedod-latest-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  EXPECT_EQ(LatestSessionID(root, root), "");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zedod::cli
