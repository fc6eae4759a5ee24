/*
 * Runs the Glob tool on real files and compares the whole output text, so order, line breaks and
 * paging hints are all pinned down. The fixture fills a folder with 250 files whose times fall as
 * their numbers rise, which makes the newest-first listing the same as the order of names. Later
 * tests add a read fence, folders outside the working folder, odd file names and bad input. The
 * last test checks the path and paging helpers directly, without the tool.
 */
#include "tool/coretool/glob_tool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/test_util.h"
#include "tool/coretool/search_paths.h"
#include "tool/coretool/search_tool_test_util.h"
#include "tool/read_fence.h"

namespace zedod::tool::coretool {
namespace {

using cli::localenv::testing::Spit;
using cli::localenv::testing::TempDir;
using ::testing::HasSubstr;

using cli::localenv::testing::kCtx;
using testing::PutTimed;

// 250 files f000.ts (newest) to f249.ts (oldest).
class GlobToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument sets the age, larger being newer: f000.ts gets 1000 and f249.ts gets 751.
    for (int i = 0; i < 250; ++i) PutTimed(dir_ / fmt::format("f{:03}.ts", i), "", 1000 - i);
  }
  std::string Run(const std::string& input) {
    auto result = tool_.Execute(kCtx, input);
    EXPECT_TRUE(result) << result.error().What();
    // After a failure the empty string lets the caller's comparison fail too, without reading a
    // missing value.
    return result ? result->Output() : "";
  }
  std::string Lines(int from, int to) {
    std::string out;
    // The range is half open, so Lines(0, 100) ends with f099.ts. A newline follows the last name
    // as well, and the caller has to deal with it.
    for (int i = from; i < to; ++i) out += fmt::format("{}f{:03}.ts\n", "", i);
    return out;
  }
  TempDir dir_;
  GlobTool tool_{std::make_shared<cli::localenv::FS>(), dir_.path()};
};

TEST_F(GlobToolTest, PagesTheList) {
  struct Case {
    // Spliced in behind the path's closing quote, so a nonempty value must begin with a comma.
    std::string extra;
    int from, to;
    std::string hint;
  };
  // The cases cover the first, middle and last page, 0 for no limit, and a negative limit that
  // acts like the default. In the last one, offset plus limit would be one more than an int64_t
  // can hold, so the page end must not come from a plain sum.
  for (const Case& c : std::vector<Case>{
           {"", 0, 100, "[Results limited to 100 entries. Use offset=100 to see more.]"},
           {R"(,"offset":100)", 100, 200,
            "[Results limited to 100 entries. Use offset=200 to see more.]"},
           {R"(,"offset":200)", 200, 250, ""},
           {R"(,"head_limit":0)", 0, 250, ""},
           {R"(,"head_limit":-3)", 0, 100,
            "[Results limited to 100 entries. Use offset=100 to see more.]"},
           {R"(,"head_limit":9223372036854775807,"offset":1)", 1, 250, ""},
       }) {
    std::string want = Lines(c.from, c.to);
    // Output without a hint has no newline at its end. With a hint, the newline after the last
    // name is the one that parts the two.
    if (c.hint.empty()) {
      want.pop_back();
    } else {
      want += c.hint;
    }
    EXPECT_EQ(Run(R"({"pattern":"*.ts","path":")" + dir_.path() + "\"" + c.extra + "}"), want)
        << c.extra;
  }
  EXPECT_EQ(Run(R"({"pattern":"*.ts","offset":300,"path":")" + dir_.path() + "\"}"),
            "No files found");
  EXPECT_EQ(Run(R"({"pattern":"*.rs","path":")" + dir_.path() + "\"}"), "No files found");
}

// Files the call's read fence closes are not listed.
TEST_F(GlobToolTest, LeavesOutFencedFiles) {
  // The callback returns true for a closed path, so this fence closes everything but two files.
  // f248.ts would stand on the third page of the full list; seeing it on the first shows that
  // closed files are dropped before paging.
  const base::Context fenced = tool::WithReadFence(kCtx, [](std::string_view path) {
    return !path.ends_with("/f001.ts") && !path.ends_with("/f248.ts");
  });
  auto result = tool_.Execute(fenced, R"({"pattern":"*.ts","path":")" + dir_.path() + R"("})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Output(), "f001.ts\nf248.ts");
  // No folder is given, so the search runs in the default one. Any .js file found there is closed
  // by the fence, which keeps the result the same wherever the test runs.
  result = tool_.Execute(fenced, R"({"pattern":"*.js"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Output(), "No files found");
}

TEST_F(GlobToolTest, PathsOutsideTheWorkingFolderStayAsTheyAre) {
  TempDir other;
  PutTimed(other / "x.ts", "", 1);
  EXPECT_EQ(Run(R"({"pattern":"*.ts","path":")" + other.path() + R"("})"), other / "x.ts");
  // With an empty working folder there is nothing to shorten against, and the absolute pattern
  // stands in for the path field.
  GlobTool relative(std::make_shared<cli::localenv::FS>(), "");
  EXPECT_EQ(relative.Execute(kCtx, R"({"pattern":")" + other.path() + R"(/*.ts"})")->Output(),
            other / "x.ts");
}

// Each name is one line, quoted when it would be misread; ordinary names,
// those with a backslash or an inner quote among them, stay as they are.
TEST_F(GlobToolTest, HostileNamesAreShownOnceEachInTheirQuotedForm) {
  TempDir dir;
  PutTimed(dir / "new\nline.txt", "", 5);
  // The byte 0xff never occurs in valid UTF-8, so the listing has to show it as an escape inside
  // quotes.
  PutTimed(dir / "bad\xffname.txt", "", 4);
  // This name is spelled exactly like the quoted form of the one before. It is quoted once more,
  // which keeps the two apart in the list.
  PutTimed(dir / "\"bad\\xffname.txt\"", "", 2);
  PutTimed(dir / "a\\b \"c\".txt", "", 1);
  GlobTool tool(std::make_shared<cli::localenv::FS>(), dir.path());
  auto result = tool.Execute(kCtx, R"({"pattern":"**/*","path":")" + dir.path() + R"("})");
  ASSERT_TRUE(result) << result.error().What();
  EXPECT_EQ(result->Output(), R"("new\nline.txt")" "\n" R"("bad\xffname.txt")" "\n"
                              R"("\"bad\\xffname.txt\"")" "\n" R"(a\b "c".txt)");
  // A folder as shown is searched.
  PutTimed(dir / "x\n/etc/passwd", "", 3);
  // After JSON decoding the path ends in "x\n" with its quotes and a backslash, as a listing would
  // show it. The tool must turn that back into the folder whose name ends in a real newline.
  result = tool.Execute(kCtx, R"({"pattern":"**/*","path":")" + dir.path() + R"(/\"x\\n\""})");
  ASSERT_TRUE(result) << result.error().What();
  EXPECT_EQ(result->Output(), R"("x\n/etc/passwd")");
}

TEST_F(GlobToolTest, RefusesBadInput) {
  PutTimed(dir_ / "file.txt", "", 1);
  struct Case {
    // The error is matched as a prefix; an empty one accepts any message and asks only that the
    // call fails.
    std::string input, error;
  };
  for (const Case& c : std::vector<Case>{
           {"{", "invalid input: "},
           {R"({"pattern":"*","offset":1.5})", "invalid input: "},
           {R"({"pattern":"*","head_limit":"10"})", "invalid input: "},
           {R"({"pattern":7})", "invalid input: "},
           {R"({"path":"x"})", "pattern is required"},
           {R"({"pattern":"*","offset":-1})", "offset must be >= 0"},
           {R"({"pattern":"*","path":"\\\\server\\share"})",
            "UNC/network paths are not supported: \\\\server\\share"},
           {R"({"pattern":"*","path":"//server/share"})",
            "UNC/network paths are not supported: //server/share"},
           {R"({"pattern":"*","path":"//x://y"})", "path does not exist: //x://y"},
           {R"({"pattern":"*","path":")" + dir_.path() + R"(/file.txt"})",
            "path is not a directory: " + dir_.path() + "/file.txt"},
           {R"({"pattern":"*","path":"/no\u0000such"})", "path does not exist: /no"},
           {R"({"pattern":"[","path":")" + dir_.path() + R"("})", ""},
       }) {
    auto result = tool_.Execute(kCtx, c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_THAT(result.error().What(), ::testing::StartsWith(c.error)) << c.input;
  }
}

TEST_F(GlobToolTest, PermissionRequestAndClassifierInput) {
  auto req = tool_.PermissionRequest(R"({"pattern":"*.ts","path":" src "})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->tool_name, "Glob");
  // One of the two spaces comes from the description's own format, the other from the untrimmed
  // path.
  EXPECT_EQ(req->description, "Glob:  src ");
  EXPECT_EQ(req->params.at("file_path"), " src ");
  EXPECT_EQ(req->params.at("path"), " src ");
  auto bare = tool_.PermissionRequest(R"({"pattern":"*.ts","path":"  "})");
  EXPECT_EQ(bare->description, "Use Glob");
  // A path of blanks counts as none, which leaves the pattern as the sole entry.
  EXPECT_EQ(bare->params.size(), 1u);
  EXPECT_EQ(tool_.PermissionRequest(R"({"path":"x"})").error().What(), "pattern is required");
  EXPECT_EQ(tool_.AutoClassifierInput(R"({"pattern":"*.ts","path":"src"})").value(), "*.ts in src");
  EXPECT_EQ(tool_.AutoClassifierInput(R"({"pattern":"*.ts"})").value(), "*.ts");
  const Definition def = tool_.Definition();
  EXPECT_EQ(def.name, "Glob");
  EXPECT_TRUE(def.supports_parallel);
  auto schema = base::json::Parse(def.input_schema.text).value();
  EXPECT_EQ(schema["required"], base::json::Json::array({"pattern"}));
  // The schema writes this default as a plain number, apart from kGlobDefaultPageSize, so a change
  // to one needs the other.
  EXPECT_EQ(schema["properties"]["head_limit"]["default"], 100);
  EXPECT_EQ(schema["additionalProperties"], false);
}

TEST(SearchPathsTest, Rules) {
  // Two leading slashes of either kind make a network path unless "://" follows. The markers @SSL@
  // and DavWWWRoot count further inside a path too, but a double slash there does not.
  for (auto [path, unc] : std::vector<std::pair<std::string, bool>>{{"", false},
                                                                    {"\\\\a", true},
                                                                    {"/\\a", true},
                                                                    {"\\/a", true},
                                                                    {"//a", true},
                                                                    {"//a://b", false},
                                                                    {"/x/@SSL@/y", true},
                                                                    {"/x/DavWWWRoot/y", true},
                                                                    {"/a//b", false}}) {
    EXPECT_EQ(IsUNCPath(path), unc) << path;
  }
  EXPECT_EQ(ToRelativePath("/w", "/w/a/b"), "a/b");
  EXPECT_EQ(ToRelativePath("/w", "/x/a"), "/x/a");
  EXPECT_EQ(ToRelativePath("/w", "/w/..foo"), "/w/..foo");  // looks like "..": left alone
  EXPECT_EQ(ToRelativePath("", "/w/a"), "/w/a");
  EXPECT_EQ(ToRelativePath("/w", "a"), "a");
  // An offset of 20 in a list of 10 is pulled back to 10, giving an empty page with no hint.
  const Page p = Paginate(10, 20, 5);
  EXPECT_EQ(p.begin, 10u);
  EXPECT_EQ(p.end, 10u);
  EXPECT_FALSE(p.truncated);
}

}  // namespace
}  // namespace zedod::tool::coretool
