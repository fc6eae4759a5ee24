/*
 * Runs the Grep tool against real files in a temporary folder and compares its answers word for
 * word. Each fixture test builds a JSON input and passes it to the tool, which searches through a
 * file system that forwards to the local one and keeps the options it was given. So the same run
 * can be checked at both ends: the text that comes out and the options the loose input turned
 * into. The formatter is also tested alone, on hand-made matches with no disk behind them.
 */
#include "tool/coretool/grep_tool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/test_util.h"
#include "tool/coretool/search_tool_test_util.h"
#include "tool/read_fence.h"

namespace zedod::tool::coretool {
namespace {

using cli::localenv::testing::Spit;
using cli::localenv::testing::TempDir;

using cli::localenv::testing::kCtx;
using testing::PutTimed;

// The real file system, noting the options of each search: only the
// translation of the input is under test here.
class RecordingFS : public env::FileSystem {
 public:
  base::Result<std::vector<env::GrepMatch>> Grep(std::string_view pattern, std::string_view path,
                                                 const env::GrepOptions& options) override {
    // Stored before the search runs, so the options are there even when the search fails. Each
    // call overwrites the ones before.
    last = options;
    return fs_.Grep(pattern, path, options);
  }
  base::Result<std::vector<std::string>> Glob(std::string_view pattern,
                                              std::string_view folder) override {
    return fs_.Glob(pattern, folder);
  }
  base::Result<env::FileInfo> Stat(std::string_view path) override { return fs_.Stat(path); }
  base::Status AppendFile(std::string_view path, std::string_view content) override {
    return fs_.AppendFile(path, content);
  }
  base::Status DeleteFile(std::string_view path) override { return fs_.DeleteFile(path); }
  base::Result<std::vector<env::DirEntry>> ReadDir(std::string_view path) override {
    return fs_.ReadDir(path);
  }
  base::Result<std::string> ReadFile(std::string_view path) override { return fs_.ReadFile(path); }
  base::Result<std::string> ReadFileBytes(std::string_view path) override {
    return fs_.ReadFileBytes(path);
  }
  base::Status WriteFile(std::string_view path, std::string_view content) override {
    return fs_.WriteFile(path, content);
  }
  env::GrepOptions last;

 private:
  cli::localenv::FS fs_;
};

// The tool's working folder is the temporary folder itself, which is why expected answers show
// short relative names such as src/new.txt.
class GrepToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument sets the age order the tests rely on: old.txt is the oldest and
    // src/new.txt the newest. For "alpha" the matching lines number 1, 1 and 3, and ignoring case
    // raises mid.txt to 2.
    PutTimed(dir_ / "old.txt", "alpha\n", 1);
    PutTimed(dir_ / "mid.txt", "alpha\nALPHA\n", 2);
    PutTimed(dir_ / "src/new.txt", "x\nalpha\nalpha\nalpha\n" + std::string(2000, 'a') + "\n", 3);
  }
  // The tool's answer for `fields` added to a search of the temporary folder.
  std::string Run(const std::string& pattern, const std::string& fields = "") {
    // Both arguments are pasted into the JSON as they are, so a pattern must already be escaped
    // and `fields` must begin with a comma.
    const std::string input =
        R"({"pattern":")" + pattern + R"(","path":")" + dir_.path() + "\"" + fields + "}";
    auto result = tool_.Execute(kCtx, input);
    EXPECT_TRUE(result) << input << ": " << result.error().What();
    // A failed call also gives "", but the expectation above has then already failed the test, so
    // an expected empty answer can't hide an error.
    return result ? result->Output() : "";
  }
  // Declaration order matters: tool_ is built from dir_ and fs_, so both must come before it.
  TempDir dir_;
  // Kept under its concrete type so that tests can read the recorded options, while the tool
  // shares the same object.
  std::shared_ptr<RecordingFS> fs_ = std::make_shared<RecordingFS>();
  GrepTool tool_{fs_, dir_.path()};
};

// Files the call's read fence closes are no results, in every mode and
// whatever folder the search names; without a fence nothing is left out.
TEST_F(GrepToolTest, LeavesOutFencedFiles) {
  const std::string mid = dir_ / "mid.txt";
  // The predicate answers true for a closed file. It holds `mid` by reference, so that string must
  // outlive the fenced calls.
  const base::Context fenced = tool::WithReadFence(
      kCtx, [&](std::string_view path) { return path == mid || path.ends_with("/src/new.txt"); });
  auto files = tool_.Execute(fenced, R"({"pattern":"alpha","path":")" + dir_.path() + "\"}");
  ASSERT_TRUE(files);
  // Three files match and two are closed, so the total is 1: closed files are missing from the
  // count too, not just from the list.
  EXPECT_EQ(files->Output(), "Found 1 files\nold.txt");
  auto content = tool_.Execute(
      fenced, R"({"pattern":"alpha","output_mode":"content","path":")" + dir_.path() + "\"}");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Output().find("mid.txt"), std::string::npos) << content->Output();
  EXPECT_NE(content->Output().find("old.txt"), std::string::npos) << content->Output();
  // Here the search starts inside src, and the closed file must still be recognised by the end of
  // its path.
  auto count = tool_.Execute(
      fenced, R"({"pattern":"alpha","output_mode":"count","path":")" + dir_.path() + "/src\"}");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Output().find("new.txt"), std::string::npos) << count->Output();
  // The same search under the plain context finds all three again, so the fence belongs to the
  // call and not to the tool.
  EXPECT_EQ(Run("alpha"), "Found 3 files\nsrc/new.txt\nmid.txt\nold.txt");
}

TEST_F(GrepToolTest, FilesModeListsNewestFirst) {
  EXPECT_EQ(Run("alpha"), "Found 3 files\nsrc/new.txt\nmid.txt\nold.txt");
  // The total stays at 3 while the page holds one: offset 1 skips src/new.txt, the limit keeps
  // mid.txt, and the next offset is 1 + 1 = 2. The limit is given as a string on purpose.
  EXPECT_EQ(Run("alpha", R"(,"head_limit":"1","offset":1)"),
            "Found 3 files\nmid.txt\n[Results limited to 1 entries. Use offset=2 to see more.]");
  // An offset equal to the number of files leaves an empty page, worded differently from a search
  // that matched nothing.
  EXPECT_EQ(Run("alpha", R"(,"offset":3)"), "No files found");
  EXPECT_EQ(Run("omega"), "No matches found");
}

TEST_F(GrepToolTest, CountModeSumsPerFile) {
  // The string "1" turns on case folding, so ALPHA counts as well: 3 + 2 + 1 = 6.
  EXPECT_EQ(Run("alpha", R"(,"output_mode":"count","-i":"1","glob":"*.txt")"),
            "src/new.txt:3\nmid.txt:2\nold.txt:1\nFound 6 total matches across 3 files");
  EXPECT_EQ(Run("alpha", R"(,"output_mode":"count","offset":9)"), "No matches found");
}

TEST_F(GrepToolTest, ContentModeShowsLinesAsFound) {
  EXPECT_EQ(Run("ALPHA", R"(,"output_mode":"content")"), "mid.txt:2: ALPHA");
  EXPECT_EQ(Run("ALPHA", R"(,"output_mode":"content","-n":"0")"), "mid.txt: ALPHA");
  EXPECT_EQ(Run("ALPHA", R"(,"output_mode":"content","-n":false)"), "mid.txt: ALPHA");
  // The number 0 does not switch line numbers off, unlike false and the string "0" above.
  EXPECT_EQ(Run("ALPHA", R"(,"output_mode":"content","-n":0)"), "mid.txt:2: ALPHA");
  EXPECT_EQ(Run("ALPHA", R"(,"output_mode":"elsewise")"), "mid.txt:2: ALPHA");
  // ripgrep leaves lines past 500 columns out.
  EXPECT_EQ(Run("^a+$", R"(,"output_mode":"content")"),
            "src/new.txt:5: [Omitted long matching line]");
  // A page past the end is an empty text in content mode, where the other two modes answer with a
  // sentence.
  EXPECT_EQ(Run("ALPHA", R"(,"output_mode":"content","offset":1)"), "");
  EXPECT_EQ(Run("x", R"(,"output_mode":"content","-A":1,"glob":"new.txt","head_limit":1)"),
            "src/new.txt:1: x\n[Results limited to 1 entries. Use offset=1 to see more.]");
}

// Every mode counts and shows each file once, in the form the file tools
// take back.
TEST_F(GrepToolTest, HostileNamesAreCountedAndShownOnceEach) {
  // A folder of its own keeps the fixture's three files out of the counts.
  TempDir dir;
  PutTimed(dir / "new\nline.txt", "hit\n", 2);
  // The byte 0xff never occurs in valid UTF-8, so this name can't be shown as plain text. The
  // escape ends at "n", which is no hex digit.
  PutTimed(dir / "bad\xffname.txt", "hit\n", 1);
  GrepTool tool(fs_, dir.path());
  auto run = [&](const std::string& fields) {
    auto result =
        tool.Execute(kCtx, R"({"pattern":"hit","path":")" + dir.path() + "\"" + fields + "}");
    EXPECT_TRUE(result) << result.error().What();
    return result ? result->Output() : "";
  };
  // The raw literals hold a backslash and a letter, not the real byte: such names are shown quoted
  // and escaped, so a line break in a name can't look like a second entry.
  EXPECT_EQ(run(""), "Found 2 files\n" R"("new\nline.txt")" "\n" R"("bad\xffname.txt")");
  EXPECT_EQ(run(R"(,"output_mode":"count")"),
            R"("new\nline.txt":1)" "\n" R"("bad\xffname.txt":1)"
            "\nFound 2 total matches across 2 files");
  const std::string content = run(R"(,"output_mode":"content")");
  // Content mode promises no order between files, so either one is accepted.
  EXPECT_THAT(content, ::testing::AnyOf(
                           R"("new\nline.txt":1: hit)" "\n" R"("bad\xffname.txt":1: hit)",
                           R"("bad\xffname.txt":1: hit)" "\n" R"("new\nline.txt":1: hit)"));
}

TEST_F(GrepToolTest, LooseInputReadsAsTheOptions) {
  struct Case {
    std::string fields;
    int context, before, after, max_results;
    bool case_insensitive;
  };
  // A positive -C wins over "context" and drops -A and -B, while a -C of 0 gives way to "context".
  // A negative -C still hides "context" but counts as 0, so -A and -B survive. Fractions are cut,
  // 2.9 to 2, and huge numbers stop at 2147483647. For head_limit, null and true give 0 but -1
  // gives the default 250.
  for (const Case& c : std::vector<Case>{
           {R"(,"-C":2,"-A":5)", 2, 0, 0, 250, false},
           {R"(,"-C":0,"context":3)", 3, 0, 0, 250, false},
           {R"(,"-B":1)", 0, 1, 0, 250, false},
           {R"(,"-C":-1,"context":3,"-B":2,"-A":4)", 0, 2, 4, 250, false},
           {R"(,"-C":2.9,"-i":"true")", 2, 0, 0, 250, true},
           {R"(,"-C":"x","-i":"yes","head_limit":null)", 0, 0, 0, 0, false},
           {R"(,"head_limit":true,"-i":true)", 0, 0, 0, 0, true},
           {R"(,"head_limit":-1)", 0, 0, 0, 250, false},
           {R"(,"head_limit":"10")", 0, 0, 0, 10, false},
           {R"(,"-C":1e300,"head_limit":99999999999999999999)", 2147483647, 0, 0, 2147483647,
            false},
       }) {
    // The pattern matches nothing because only the recorded options matter. The input must still
    // get as far as the search, or the checks below would read the previous case's options.
    Run("zzz-none", c.fields);
    const env::GrepOptions& o = fs_->last;
    EXPECT_EQ(o.context, c.context) << c.fields;
    EXPECT_EQ(o.before, c.before) << c.fields;
    EXPECT_EQ(o.after, c.after) << c.fields;
    EXPECT_EQ(o.max_results, c.max_results) << c.fields;
    EXPECT_EQ(o.case_insensitive, c.case_insensitive) << c.fields;
    EXPECT_EQ(o.output_mode, "files_with_matches") << c.fields;
    EXPECT_TRUE(o.show_line_numbers) << c.fields;
  }
}

TEST_F(GrepToolTest, RefusesBadInput) {
  struct Case {
    std::string input, error;
  };
  // Each error is compared by its beginning only, as the rest may carry parser or ripgrep detail.
  // The 20000 nested brackets must come back as an error instead of exhausting the stack. A
  // pattern of the wrong type and a bare null both count as a missing pattern. The "(" case names
  // a real folder so that it reaches the regular expression check.
  for (const Case& c : std::vector<Case>{
           {"[1]", "invalid input: "},
           {R"({"pattern":"a"} x)", "invalid input: "},
           {std::string(20000, '[') + std::string(20000, ']'), "invalid input: "},
           {R"({"pattern":5})", "pattern is required"},
           {"null", "pattern is required"},
           {R"({"pattern":"a","offset":-1})", "offset must be >= 0"},
           {R"({"pattern":"a","offset":"-1"})", "offset must be >= 0"},
           {R"({"pattern":"a","path":"\\\\h\\s"})", "UNC/network paths are not supported: "},
           {R"({"pattern":"a","path":"/no/such"})", "path does not exist: /no/such"},
           {R"({"pattern":"(","path":")" + dir_.path() + "\"}", "ripgrep error: "},
       }) {
    auto result = tool_.Execute(kCtx, c.input);
    // Stops the test here on success, since the next line reads the error. The input is cut to 60
    // characters because one case is 40000 long.
    ASSERT_FALSE(result) << c.input.substr(0, 60);
    EXPECT_THAT(result.error().What(), ::testing::StartsWith(c.error)) << c.input.substr(0, 60);
  }
  // A file is a valid path for Grep.
  auto one = tool_.Execute(kCtx, R"({"pattern":"alpha","path":")" + dir_.path() + "/old.txt\"}");
  ASSERT_TRUE(one) << one.error().What();
  EXPECT_EQ(one->Output(), "Found 1 files\nold.txt");
}

TEST_F(GrepToolTest, PermissionRequestAndClassifierInput) {
  auto req = tool_.PermissionRequest(R"({"pattern":"a","path":"src","-i":true})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->tool_name, "Grep");
  EXPECT_EQ(req->description, "Grep: src");
  // Three fields were sent; the fourth is "file_path", copied from "path".
  EXPECT_EQ(req->params.size(), 4u);
  EXPECT_EQ(req->params.at("file_path"), "src");
  EXPECT_EQ(req->params.at("-i"), true);
  EXPECT_EQ(tool_.PermissionRequest(R"({"pattern":"a"})")->description, "Use Grep");
  // Empty input is not a syntax error: it gets as far as the check for a pattern.
  EXPECT_EQ(tool_.PermissionRequest("").error().What(), "pattern is required");
  EXPECT_EQ(tool_.AutoClassifierInput(R"({"pattern":"a","path":"src"})").value(), "a in src");
  // A path that is not a string is ignored rather than refused, leaving the pattern alone.
  EXPECT_EQ(tool_.AutoClassifierInput(R"({"pattern":"a","path":7})").value(), "a");
  EXPECT_FALSE(tool_.AutoClassifierInput("{"));
  auto schema = base::json::Parse(tool_.Definition().input_schema.text).value();
  // Pins the number of schema properties, so adding or removing one must be matched here.
  EXPECT_EQ(schema["properties"].size(), 14u);
  EXPECT_EQ(schema["properties"]["output_mode"]["default"], "files_with_matches");
  EXPECT_EQ(tool_.Definition().name, "Grep");
}

TEST(FormatGrepOutputTest, LineNumbersAndCounts) {
  using std::chrono::seconds;
  const auto t = std::chrono::system_clock::time_point(seconds(100));
  const std::vector<env::GrepMatch> matches = {
      {.file = "/w/b", .line = 0, .content = "no number", .mod_time = t},
      {.file = "/w/a", .line = 4, .content = "four", .mod_time = t, .count = 3},
      {.file = "/elsewhere/c", .line = 1, .content = "one", .mod_time = t + seconds(1)},
      {.file = "/w/long", .line = 2, .content = std::string(2000, 'z')},
  };
  // Content keeps the order given, and a page size of 0 sets no limit. The 2000-character line is
  // cut to 500, and c keeps its full path.
  EXPECT_EQ(FormatGrepOutput(matches, "content", "/w", 0, 0, true),
            "b: no number\na:4: four\n/elsewhere/c:1: one\nlong:2: " + std::string(500, 'z'));
  // Counts are sorted newest first: c leads, a and b tie on time and go by name, and long comes
  // last. The sum is 1 + 3 + 1 + 1 = 6.
  EXPECT_EQ(FormatGrepOutput(matches, "count", "/w", 0, 0, true),
            "/elsewhere/c:1\na:3\nb:1\nlong:1\nFound 6 total matches across 4 files");
  EXPECT_EQ(FormatGrepOutput({}, "content", "/w", 0, 0, true), "No matches found");
}

}  // namespace
}  // namespace zedod::tool::coretool
