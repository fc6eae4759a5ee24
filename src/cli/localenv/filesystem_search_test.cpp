/*
 * Tests file-name and content search, where an FS object answers either by running the ripgrep
 * program or by walking the folders itself. Parameterised cases put the same tree and queries
 * through both engines and compare normalised rows, so a difference in paths, order, counts or
 * errors shows up as a failure of one variant. Separate cases check the pure pieces in between:
 * how ripgrep's arguments are built, how its NUL-separated output is parsed and which exits still
 * count as success. The walk's own limits and the glob matcher are tested without ripgrep. File
 * times are fixed because Glob results are compared in newest-first order.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "cli/localenv/filesystem.h"
#include "cli/localenv/glob_match.h"
#include "cli/localenv/ripgrep.h"
#include "cli/localenv/search.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Spit;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// Writes `path` (folders made) with a modification time of `second` seconds
// after an arbitrary fixed moment.
void PutTimed(const std::string& path, std::string_view text, int second) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Spit(path, text);
  // Both access and modification time are set, so a `second` of 10 gives 1700000010 whatever the
  // clock says when the test runs.
  const struct timespec times[2] = {{1700000000 + second, 0}, {1700000000 + second, 0}};
  // A fatal assertion leaves only this helper. The calling test carries on, with a file whose time
  // is not the one it asked for.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// (file, line, content, count) of each match, sorted: ripgrep's order across
// files is its threads'.
using SearchRow = std::tuple<std::string, int, std::string, int>;
// The modification time is left out of the rows. `strip` is removed only where the path really
// starts with it, so a result from outside the expected root keeps its full path and fails the
// comparison instead of being shortened by accident.
std::vector<SearchRow> SearchRows(const std::vector<env::GrepMatch>& matches,
                                  const std::string& strip = "") {
  std::vector<SearchRow> rows;
  for (const auto& m : matches) {
    std::string file = m.file;
    if (!strip.empty() && file.starts_with(strip)) file.erase(0, strip.size());
    rows.emplace_back(file, m.line, m.content, m.count);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The tree both search paths must answer alike: hidden files, a
// version-control folder, names that look like line numbers, set times.
class SearchTree {
 public:
  // The times differ so that newest-first has one right answer: for the .ts files src/b.ts (30),
  // src/deep/c.ts (20), src/a.ts (10), .hidden.ts (5), lib/build/gen.ts (2), build/out.ts (1). The
  // file under .git has time 50, so it would head the list if version-control folders were
  // searched. Changing a time here changes the expected order in the Glob tests.
  SearchTree() {
    PutTimed(dir_ / "src/a.ts", "hello a\n", 10);
    PutTimed(dir_ / "src/b.ts", "x\nHello b\nhello again\ny\n", 30);
    PutTimed(dir_ / "src/deep/c.ts", "hello c\n", 20);
    PutTimed(dir_ / ".hidden.ts", "hello hidden\n", 5);
    PutTimed(dir_ / ".git/config.ts", "hello vcs\n", 50);
    PutTimed(dir_ / "2024-01-05-x.md", "hello\n", 40);
    PutTimed(dir_ / "my-2-files/notes.txt", "one\nhello-7-x\n", 41);
    PutTimed(dir_ / "a:7:b.txt", "hello colon\n", 42);
    PutTimed(dir_ / "build/out.ts", "hello build\n", 1);
    PutTimed(dir_ / "lib/build/gen.ts", "hello gen\n", 2);
  }
  std::string root() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// Each case runs through ripgrep and through the walking fallback.
class BothPathsTest : public ::testing::TestWithParam<bool> {
 protected:
  // A fatal failure in SetUp keeps the test body from running. The check holds for both
  // parameters, so the walking variant also needs ripgrep installed.
  void SetUp() override { ASSERT_TRUE(RgAvailable()) << "ripgrep is not installed"; }
  // The second constructor argument is the ripgrep program to run. The true variant leaves it at
  // its default, the false variant passes one that selects the walk.
  FS Fs(std::vector<std::string> excludes = {}) {
    return GetParam() ? FS(std::move(excludes)) : FS(std::move(excludes), "");
  }
  SearchTree tree_;
};

INSTANTIATE_TEST_SUITE_P(Paths, BothPathsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ripgrep" : "Fallback"; });

TEST_P(BothPathsTest, GlobListsNewestFirstWithoutVersionControlFolders) {
  FS fs = Fs();
  const std::string r = tree_.root();
  // Without "**" the pattern covers only the folder itself, so src/deep/c.ts is missing here
  // although it lies below src.
  EXPECT_THAT(fs.Glob("*.ts", r + "/src").value(), ElementsAre(r + "/src/b.ts", r + "/src/a.ts"));
  EXPECT_THAT(fs.Glob("**/*.ts", r).value(),
              ElementsAre(r + "/src/b.ts", r + "/src/deep/c.ts", r + "/src/a.ts", r + "/.hidden.ts",
                          r + "/lib/build/gen.ts", r + "/build/out.ts"));
  // An absolute pattern names its own folder, whatever the path says.
  EXPECT_THAT(fs.Glob(r + "/src/**/*.ts", "/nowhere").value(),
              ElementsAre(r + "/src/b.ts", r + "/src/deep/c.ts", r + "/src/a.ts"));
  EXPECT_THAT(fs.Glob(r + "/a:7:b.txt", "").value(), ElementsAre(r + "/a:7:b.txt"));
  EXPECT_THAT(fs.Glob("*.rs", r).value(), IsEmpty());
  // A folder that does not exist gives an empty list, not an error, just like a pattern without
  // matches.
  EXPECT_THAT(fs.Glob("*.ts", r + "/missing").value(), IsEmpty());
}

TEST_P(BothPathsTest, GlobHonoursExcludedFolderNames) {
  FS fs = Fs({"build"});
  const std::string r = tree_.root();
  // A bare name excludes the folder at every depth: both build/out.ts and lib/build/gen.ts drop
  // out of the six files listed without excludes.
  EXPECT_THAT(fs.Glob("**/*.ts", r).value(), ElementsAre(r + "/src/b.ts", r + "/src/deep/c.ts",
                                                         r + "/src/a.ts", r + "/.hidden.ts"));
}

TEST_P(BothPathsTest, GrepAnswersAlikeInEachMode) {
  FS fs = Fs();
  const std::string r = tree_.root() + "/";
  env::GrepOptions content{.show_line_numbers = true};
  EXPECT_THAT(SearchRows(fs.Grep("hello", tree_.root(), content).value(), r),
              ElementsAre(SearchRow{".hidden.ts", 1, "hello hidden", 0},
                          SearchRow{"2024-01-05-x.md", 1, "hello", 0},
                          SearchRow{"a:7:b.txt", 1, "hello colon", 0},
                          SearchRow{"build/out.ts", 1, "hello build", 0},
                          SearchRow{"lib/build/gen.ts", 1, "hello gen", 0},
                          SearchRow{"my-2-files/notes.txt", 2, "hello-7-x", 0},
                          SearchRow{"src/a.ts", 1, "hello a", 0},
                          SearchRow{"src/b.ts", 3, "hello again", 0},
                          SearchRow{"src/deep/c.ts", 1, "hello c", 0}));

  // Context lines, case folding, an include filter and no line numbers.
  env::GrepOptions around{.case_insensitive = true,
                          .include_pattern = "*.ts, *.md",
                          .context = 1,
                          .show_line_numbers = true};
  EXPECT_THAT(SearchRows(fs.Grep("hello b", tree_.root() + "/src", around).value(), r),
              ElementsAre(SearchRow{"src/b.ts", 1, "x", 0}, SearchRow{"src/b.ts", 2, "Hello b", 0},
                          SearchRow{"src/b.ts", 3, "hello again", 0}));
  // Without line numbers ripgrep gives none; the walk always knows them.
  const int line = GetParam() ? 0 : 2;
  EXPECT_THAT(SearchRows(fs.Grep("7-x", tree_.root(), {}).value(), r),
              ElementsAre(SearchRow{"my-2-files/notes.txt", line, "hello-7-x", 0}));

  // In this mode a row carries nothing but the file: line and count stay 0 and the content stays
  // empty, and src/b.ts appears once however many lines match.
  env::GrepOptions files{.output_mode = "files_with_matches"};
  EXPECT_THAT(SearchRows(fs.Grep("hello", tree_.root() + "/src", files).value(), r),
              ElementsAre(SearchRow{"src/a.ts", 0, "", 0}, SearchRow{"src/b.ts", 0, "", 0},
                          SearchRow{"src/deep/c.ts", 0, "", 0}));

  env::GrepOptions count{.case_insensitive = true, .output_mode = "count"};
  // Case folding makes both "Hello b" and "hello again" count, hence 2. Contains is used because
  // the other files in the tree match as well.
  EXPECT_THAT(SearchRows(fs.Grep("hello", tree_.root(), count).value(), r),
              ::testing::Contains(SearchRow{"src/b.ts", 0, "", 2}));
  EXPECT_THAT(SearchRows(fs.Grep("colon", tree_.root(), count).value(), r),
              ElementsAre(SearchRow{"a:7:b.txt", 0, "", 1}));

  EXPECT_THAT(fs.Grep("nothing-like-this", tree_.root(), {}).value(), IsEmpty());
  EXPECT_THAT(fs.Grep("hello", tree_.root() + "/missing", {}).value(), IsEmpty());
  // A pattern with a leading dash must arrive as a pattern, not as a command-line option. It is
  // matched against the text only, so the dashes and digits in the file names add no rows.
  EXPECT_THAT(SearchRows(fs.Grep("-7-", tree_.root(), {}).value(), r),
              ElementsAre(SearchRow{"my-2-files/notes.txt", line, "hello-7-x", 0}));
}

// Names that hold a line feed, a carriage return at their end, a byte that
// is no UTF-8, or a line feed before what looks like an absolute path come
// back byte for byte, one entry each, in every mode.
TEST_P(BothPathsTest, HostileNamesComeBackAsTheyAre) {
  TempDir dir;
  // "x\n/etc/passwd" is a relative path of nested folders below the temporary one, which is why
  // parents are created first. "\n--\n" imitates the "--" line that ripgrep prints between groups
  // of context lines.
  const std::vector<std::string> names = {"new\nline.txt", "bad\xffname.txt", "cr\r",
                                          "x\n/etc/passwd", "\n--\n"};
  for (const std::string& name : names) {
    std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
    Spit(dir / name, "hello\nctx\nhello");
  }
  FS fs = Fs();
  const std::string r = dir.path() + "/";
  std::vector<std::string> listed;
  const std::vector<std::string> globbed = fs.Glob("**/*", dir.path()).value();
  for (const std::string& path : globbed) {
    listed.push_back(path.substr(r.size()));
  }
  // ripgrep's "**" does not cross a folder whose name holds a line feed.
  EXPECT_THAT(listed, ::testing::IsSubsetOf(names));
  // Only the nested "x\n/etc/passwd" is left out of the required names, so a variant may list it
  // or not. The subset check before it pairs each listed entry with a name of its own, so an entry
  // listed twice fails there.
  EXPECT_THAT(listed, ::testing::IsSupersetOf({"new\nline.txt", "bad\xffname.txt", "cr\r",
                                               "\n--\n"}));
  std::vector<SearchRow> files, counts, lines;
  for (const std::string& name : names) {
    files.emplace_back(name, 0, "", 0);
    counts.emplace_back(name, 0, "", 2);
    // With one line of context all three lines of every file are expected, so the five names give
    // 15 rows.
    for (int line : {1, 2, 3}) lines.emplace_back(name, line, line == 2 ? "ctx" : "hello", 0);
  }
  std::sort(files.begin(), files.end());
  std::sort(counts.begin(), counts.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(SearchRows(fs.Grep("hello", dir.path(), {.output_mode = "files_with_matches"}).value(),
                       r),
            files);
  EXPECT_EQ(SearchRows(fs.Grep("hello", dir.path(), {.output_mode = "count"}).value(), r), counts);
  EXPECT_EQ(SearchRows(fs.Grep("hello", dir.path(), {.context = 1, .show_line_numbers = true})
                           .value(),
                       r),
            lines);
}

TEST_P(BothPathsTest, GrepFillsModificationTimes) {
  FS fs = Fs();
  // The "$" keeps "hello again" in src/b.ts from matching, which leaves src/a.ts alone, written
  // with time 10.
  auto found = fs.Grep("hello a$", tree_.root(), {}).value();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(found[0].mod_time), 1700000010);
}

TEST_P(BothPathsTest, BadPatternsAreTheUsersErrors) {
  FS fs = Fs();
  // A pattern that does not compile must come back as an error, not as an empty result. The
  // wording differs because each path reports the message of its own regex engine.
  auto grep = fs.Grep("(unclosed", tree_.root(), {});
  ASSERT_FALSE(grep);
  EXPECT_THAT(grep.error().What(), ::testing::HasSubstr(GetParam() ? "ripgrep error: regex parse"
                                                                   : "invalid pattern: "));
}

// One locked folder: everything else is still found. Run in a child that
// gives up root, since root reads every folder.
TEST(SearchHelper, DISABLED_SearchAsNobody) {
  // The DISABLED_ prefix keeps this out of ordinary runs, and the check skips it when disabled
  // tests are run by hand. It is meant to be started by AnUnreadableFolderKeepsTheOtherResults,
  // which also sets ZEDOD_DIR; without that variable the string below would be built from a null
  // pointer.
  if (!testing::IsHelper()) GTEST_SKIP();
  if (::geteuid() == 0) {
    // The order matters: changing groups needs root, so setuid comes last. Called first, it would
    // make the two group calls fail.
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);
  }
  const std::string root = std::getenv("ZEDOD_DIR");
  for (bool rg : {true, false}) {
    FS fs = rg ? FS() : FS({}, "");
    EXPECT_THAT(fs.Glob("**/*.txt", root).value(), ElementsAre(root + "/open/a.txt")) << rg;
    // The locked folder must neither turn the answer into an error nor hide open/a.txt. The search
    // for "absent" below checks the same when nothing matches, where the read failure is all there
    // is to report.
    auto found = fs.Grep("hello", root, {.output_mode = "files_with_matches"});
    ASSERT_TRUE(found) << found.error().What();
    EXPECT_THAT(SearchRows(*found), ElementsAre(SearchRow{root + "/open/a.txt", 0, "", 0})) << rg;
    EXPECT_THAT(fs.Grep("absent", root, {}).value(), IsEmpty()) << rg;
  }
}

TEST(SearchTest, AnUnreadableFolderKeepsTheOtherResults) {
  TempDir dir;
  // The child may run as user 65534, so the root and "open" need read and search rights for
  // others.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  PutTimed(dir / "open/a.txt", "hello\n", 1);
  PutTimed(dir / "locked/b.txt", "hello\n", 2);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  // The folder is locked only after its file is written; the other way round, a run without root
  // could not create locked/b.txt.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  auto helper =
      testing::StartHelper("SearchHelper.DISABLED_SearchAsNobody", {"ZEDOD_DIR=" + dir.path()});
  // A failed expectation in the child shows up here as a nonzero exit status. The wait must come
  // before the folder is unlocked, or the child could still read locked/b.txt and report two
  // files.
  EXPECT_EQ(testing::WaitHelper(helper), 0);
  ::chmod((dir / "locked").c_str(), 0755);
}

TEST(SearchTest, RipgrepHonoursIgnoreFilesAndFallsBackWhenItCannotStart) {
  SearchTree tree;
  // By default ripgrep obeys .gitignore only inside a git repository, so the .git folder that
  // SearchTree creates is needed for this test.
  PutTimed(tree / ".gitignore", "skipped.ts\n", 60);
  PutTimed(tree / "skipped.ts", "hello skipped\n", 61);
  FS rg;
  EXPECT_THAT(rg.Grep("hello skipped", tree.root(), {}).value(), IsEmpty());
  // ripgrep lets a --glob override the ignore files, so Glob lists the file.
  EXPECT_THAT(rg.Glob("*.ts", tree.root()).value(),
              ElementsAre(tree / "skipped.ts", tree / ".hidden.ts"));
  // A program that cannot start: the walk serves the search and knows no
  // ignore files.
  FS broken({}, tree / "no-such-rg");
  EXPECT_THAT(broken.Glob("*.ts", tree.root()).value(),
              ElementsAre(tree / "skipped.ts", tree / ".hidden.ts"));
  // The walk finds the one line that ripgrep left out because of .gitignore, which shows that the
  // search really moved to the other path.
  EXPECT_EQ(broken.Grep("hello skipped", tree.root(), {}).value().size(), 1u);
  // A path that names a file: ripgrep cannot run there; the walk searches it.
  auto one = rg.Grep("hello", tree / "src/a.ts", {.show_line_numbers = true}).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].file, tree / "src/a.ts");
  EXPECT_EQ(one[0].line, 1);
  // A pattern holding a NUL cannot be passed to a program; the walk takes it
  // whole rather than a cut-short prefix.
  EXPECT_THAT(rg.Grep(std::string("hello\0x", 7), tree.root(), {}).value(), IsEmpty());
  // A timed-out or bad run is the user's: ripgrep rejects an unknown file type.
  auto typed = rg.Grep("hello", tree.root(), {.file_type = "no-such-type"});
  // Unlike a program that cannot start, a run that ripgrep itself rejects is not retried by the
  // walk: its message is passed on behind the "ripgrep error: " prefix.
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().What(), "ripgrep error: unrecognized file type: no-such-type");
}

TEST(SearchTest, ExcludePatternsByPath) {
  SearchTree tree;
  const std::string r = tree.root();
  // "/build" is anchored at the search folder for ripgrep; a folder name never
  // equals it, so the walk excludes nothing.
  EXPECT_THAT(FS({"/build"}).Glob("**/*.ts", r).value(),
              ::testing::Not(::testing::Contains(r + "/build/out.ts")));
  // Anchoring works in one direction only: /build at the top is excluded while the folder of the
  // same name under lib stays.
  EXPECT_THAT(FS({"/build"}).Glob("**/*.ts", r).value(),
              ::testing::Contains(r + "/lib/build/gen.ts"));
  EXPECT_THAT(FS({"/build"}, "").Glob("**/*.ts", r).value(),
              ::testing::Contains(r + "/build/out.ts"));
}

TEST(RgArgsTest, BuildsTheArgumentLists) {
  // The leading "/" ties "*.ts" to the search folder, since ripgrep matches a glob without a slash
  // at any depth. Its --sort=modified lists the oldest first, so the newest-first order of Glob
  // has to be made after the run.
  EXPECT_THAT(GlobRgArgs("*.ts", {"node_modules"}),
              ElementsAre("--files", "--null", "--glob", "/*.ts", "--sort=modified", "--hidden", "--glob",
                          "!.git", "--glob", "!.svn", "--glob", "!.hg", "--glob", "!.bzr", "--glob",
                          "!.jj", "--glob", "!.sl", "--glob", "!**/node_modules"));
  const std::vector<std::string> skip = {"--glob", "!.git", "--glob", "!.svn", "--glob", "!.hg",
                                         "--glob", "!.bzr", "--glob", "!.jj",  "--glob", "!.sl"};
  // Checks the part shared by all content searches, "--hidden" plus the 12 version-control
  // arguments, and returns what follows from index 13. An argument list shorter than 13 would make
  // the iterator arithmetic invalid.
  auto tail = [&](const std::vector<std::string>& args) {
    EXPECT_EQ(args.at(0), "--hidden");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 13), skip);
    return std::vector<std::string>(args.begin() + 13, args.end());
  };
  // The dash in "-foo" calls for "-e", without which ripgrep would read the pattern as options.
  // The other patterns in this test start with a letter and are passed bare at the end.
  EXPECT_THAT(tail(GrepRgArgs("-foo", {}, {})),
              ElementsAre("--max-columns", "500", "--null", "--no-context-separator", "-e", "-foo"));
  // Count mode gets no "-n" although line numbers were asked for, and no "--no-context-separator",
  // but it keeps "-B" and "-A". The include pattern becomes one --glob per part.
  EXPECT_THAT(
      tail(GrepRgArgs("x",
                      {.case_insensitive = true,
                       .include_pattern = "*.{ts,tsx} *.py",
                       .output_mode = "count",
                       .before = 2,
                       .after = 3,
                       .show_line_numbers = true,
                       .file_type = "go",
                       .multiline = true},
                      {})),
      ElementsAre("--max-columns", "500", "-c", "--null", "-U", "--multiline-dotall", "-i", "-B", "2", "-A",
                  "3", "--type", "go", "--glob", "*.{ts,tsx}", "--glob", "*.py", "x"));
  // `context` wins over `before`: only "-C 1" is passed and the 2 is dropped.
  EXPECT_THAT(
      tail(GrepRgArgs("x", {.output_mode = "files_with_matches", .before = 2, .context = 1}, {})),
      ElementsAre("--max-columns", "500", "-l", "--null", "-C", "1", "x"));
  EXPECT_THAT(tail(GrepRgArgs("x", {.show_line_numbers = true}, {})),
              ElementsAre("--max-columns", "500", "--null", "--no-context-separator", "-n", "x"));
}

TEST(RgArgsTest, SmallRules) {
  // A bare name is excluded at any depth, a leading slash keeps the pattern anchored, and a
  // pattern that already starts with "!" is left alone so that it is not negated twice.
  EXPECT_EQ(FormatExcludePattern("node_modules"), "!**/node_modules");
  EXPECT_EQ(FormatExcludePattern("/dist"), "!/dist");
  EXPECT_EQ(FormatExcludePattern("!tmp"), "!tmp");
  // Spaces and commas separate patterns, but a comma inside braces belongs to its pattern:
  // "*.{ts,tsx}" stays whole. Runs of separators give no empty entries.
  EXPECT_THAT(SplitGlobPatterns("*.{ts,tsx} *.py"), ElementsAre("*.{ts,tsx}", "*.py"));
  EXPECT_THAT(SplitGlobPatterns("*.ts, *.js"), ElementsAre("*.ts", "*.js"));
  EXPECT_THAT(SplitGlobPatterns(" ,, \t"), IsEmpty());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ExtractGlobBaseDir("/repo/src/**/*.ts"), P("/repo/src", "**/*.ts"));
  EXPECT_EQ(ExtractGlobBaseDir("/*.log"), P("/", "*.log"));
  EXPECT_EQ(ExtractGlobBaseDir("/repo/README.md"), P("/repo", "README.md"));
  EXPECT_EQ(ExtractGlobBaseDir("/repo/{a,b}/x"), P("/repo", "{a,b}/x"));
}

// Records are read by their NULs and line feeds, whatever the names hold; a
// record the output ends inside of (a cut) is dropped.
TEST(RgParseTest, ReadsEachModeAndSkipsWhatItCannotRead) {
  using std::string_literals::operator""s;
  // The literals are split after each "\0" because "\012" in one piece would be read as a single
  // octal escape. The s suffix keeps the NULs in the string. Of the eight records three survive:
  // an empty count, "1a", an empty name, a number too large for the type and a record without its
  // line feed are dropped, while "5\r\n" still reads as 5.
  const std::string count =
      "src/a.ts\0"s "12\n" "a:b\0"s "3\n" "no-number\0"s "\n" "x\0"s "1a\n" "\0"s "4\n"
      "big\0"s "99999999999999999999\n" "two\nlines\0"s "5\r\n" "cut\0"s "7"s;
  EXPECT_THAT(SearchRows(ParseRgResults(count, ".", {.output_mode = "count"})),
              ElementsAre(SearchRow{"a:b", 0, "", 3}, SearchRow{"src/a.ts", 0, "", 12},
                          SearchRow{"two\nlines", 0, "", 5}));
  // Relative names are joined to the search folder and absolute ones stay as they are. The empty
  // name between two NULs is skipped, and "cut" is dropped because no NUL ends it.
  EXPECT_THAT(SearchRows(ParseRgResults("x.ts\0/abs.ts\0\0new\nline\0cut"s, "src",
                                        {.output_mode = "files_with_matches"})),
              ElementsAre(SearchRow{"/abs.ts", 0, "", 0}, SearchRow{"src/new\nline", 0, "", 0},
                          SearchRow{"src/x.ts", 0, "", 0}));
  EXPECT_THAT(RgFileList("a\0b\r\0c"s), ElementsAre("a", "b\r"));
  const std::string content =
      "2024-01-05-x.md\0"s "1:a:b\n" "my-2-files/x\0"s "3-ctx-4-\n" "f\0"s
      "99999999999:huge\n" "f\0"s "plain\r\n" "f\0"s "7:with\0nul\n"s "--\n--\0"s "2:dash\n"
      "cut\0"s "8:no end"s;
  EXPECT_THAT(
      SearchRows(ParseRgResults(content, ".", {.show_line_numbers = true})),
      ElementsAre(SearchRow{"--\n--", 2, "dash", 0}, SearchRow{"2024-01-05-x.md", 1, "a:b", 0},
                  SearchRow{"f", 0, "99999999999:huge", 0}, SearchRow{"f", 0, "plain", 0},
                  SearchRow{"f", 7, "with\0nul"s, 0}, SearchRow{"my-2-files/x", 3, "ctx-4-", 0}));
  // Without line numbers in the options, "12:x" is the text of the line itself and must not be
  // split.
  EXPECT_THAT(SearchRows(ParseRgResults("f\0"s "12:x\n", ".", {})),
              ElementsAre(SearchRow{"f", 0, "12:x", 0}));
}

TEST(RipgrepExitTest, UnreadableEntriesAloneKeepTheOutput) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& err) {
    const std::string path = dir / name;
    Spit(path, "#!/bin/sh\necho found\nprintf '" + err + "' >&2\nexit 2\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const base::Context ctx = base::Context::Background();
  const auto limit = std::chrono::seconds(10);
  auto kept = ExecRgWith(ctx,
                         script("a",
                                "./x: Permission denied (os error 13)\\n./y/z: IO error for "
                                "operation on ./y/z: Permission denied (os error 13)\\n"),
                         {}, "", limit);
  ASSERT_TRUE(kept) << kept.error().What();
  EXPECT_EQ(*kept, "found\n");
  // One line that is not a permission error is enough to reject the run, even beside a real one.
  // So is an empty error text, since then nothing explains the exit status, and so is "os error
  // x", which only resembles the accepted form.
  for (const std::string err :
       {"regex parse error:\\n    (\\nerror: unclosed group\\n",
        "unrecognized file type: x\\n./x: Permission denied (os error 13)\\n", "",
        "./x: Permission denied (os error x)\\n"}) {
    auto failed = ExecRgWith(ctx, script("b", err), {}, "", limit);
    ASSERT_FALSE(failed) << err;
    EXPECT_TRUE(IsRgUserError(failed.error())) << err;
  }
}

// Fallback only: the limits and matching rules of the walk.
class FallbackTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FS fs_{{}, ""};
};

TEST_F(FallbackTest, ContextLinesAreEmittedOnceInOrder) {
  PutTimed(dir_ / "f.txt", "1\n2\n3\n4\nhit\nhit\n7\n8\n9\n10\n", 1);
  auto got = fs_.Grep("hit", dir_.path(), {.context = 2}).value();
  std::vector<int> lines;
  for (const auto& m : got) lines.push_back(m.line);
  EXPECT_THAT(lines, ElementsAre(3, 4, 5, 6, 7, 8));
}

TEST_F(FallbackTest, MultilineWindowsEndAtTheMatch) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += i == 10 ? "needle\n" : "line\n";
  PutTimed(dir_ / "f.txt", text, 1);
  auto got = fs_.Grep("needle", dir_.path(), {.multiline = true}).value();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got.front().line, 2);
  EXPECT_EQ(got.front().content, "line\nline\nline\nline\nline\nline\nline\nline\nneedle");
  EXPECT_EQ(got.back().line, 10);
  EXPECT_EQ(got.back().content, "needle");
}

TEST_F(FallbackTest, OnlyContentModeStopsAtThePage) {
  for (int i = 0; i < 10; ++i) PutTimed(dir_ / ("f" + std::to_string(i) + ".txt"), "x\nx\nx\n", i);
  // Ten files with three hits each hold 30 matches, and the walk stops at offset plus max_results,
  // 10 + 5 = 15. The rows before the offset are still in the result, so skipping them is left to
  // the caller.
  EXPECT_EQ(fs_.Grep("x", dir_.path(), {.max_results = 5, .offset = 10}).value().size(), 15u);
  env::GrepOptions files{.max_results = 5, .output_mode = "files_with_matches", .offset = 10};
  EXPECT_EQ(fs_.Grep("x", dir_.path(), files).value().size(), 10u);
  // A limit of 1 does not shorten the list of files in count mode, and the requested context does
  // not raise the counts: every file reports its 3 matching lines.
  env::GrepOptions count{.max_results = 1, .output_mode = "count", .after = 5};
  const auto counted = fs_.Grep("x", dir_.path(), count).value();
  EXPECT_EQ(counted.size(), 10u);
  for (const auto& m : counted) EXPECT_EQ(m.count, 3);
}

TEST_F(FallbackTest, SizeAndBinaryLimits) {
  // The limit is inclusive: exact.txt is searched, and over.txt with one more byte is not.
  // Replacing six characters by "needle" keeps the length unchanged.
  std::string big(kGrepMaxFileSize, 'a');
  big.replace(0, 6, "needle");
  PutTimed(dir_ / "exact.txt", big, 1);
  PutTimed(dir_ / "over.txt", big + "a", 1);
  // A NUL marks a file as binary only within its first 4096 bytes, so index 4095 excludes bin1.txt
  // and index 4096 leaves bin2.txt searchable. "needle " is 7 characters long and replaces exactly
  // the first 7, so the NULs keep their positions.
  std::string nul_at_4095(5000, 'a'), nul_at_4096(5000, 'a');
  nul_at_4095[4095] = '\0';
  nul_at_4096[4096] = '\0';
  PutTimed(dir_ / "bin1.txt", "needle " + nul_at_4095.substr(7), 1);
  PutTimed(dir_ / "bin2.txt", "needle " + nul_at_4096.substr(7), 1);
  // Opening a FIFO for reading blocks until a writer appears, so a walk that tried it would hang
  // here instead of failing.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.txt").c_str(), 0644), 0);  // never opened for reading
  EXPECT_THAT(
      SearchRows(fs_.Grep("needle", dir_.path(), {.output_mode = "files_with_matches"}).value(),
                 dir_.path() + "/"),
      ElementsAre(SearchRow{"bin2.txt", 0, "", 0}, SearchRow{"exact.txt", 0, "", 0}));
}

TEST_F(FallbackTest, LongLinesAreCutAndPatternsCompileAsRE2) {
  PutTimed(dir_ / "f.txt", std::string(2000, 'z') + "\n", 1);
  auto got = fs_.Grep("z+", dir_.path(), {}).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content.size(), 500u);
  // The messages follow the wording of Go's regexp package. The quoted part is the whole pattern
  // for unbalanced parentheses, but only the offending piece otherwise, such as `**` from "x**".
  for (auto [pattern, text] : std::vector<std::pair<std::string, std::string>>{
           {"(", "invalid pattern: error parsing regexp: missing closing ): `(`"},
           {"a)", "invalid pattern: error parsing regexp: unexpected ): `a)`"},
           {"x**",
            "invalid pattern: error parsing regexp: invalid nested repetition operator: `**`"},
           {"[z-a]",
            "invalid pattern: error parsing regexp: invalid character class range: `z-a`"}}) {
    auto bad = fs_.Grep(pattern, dir_.path(), {});
    ASSERT_FALSE(bad) << pattern;
    EXPECT_EQ(bad.error().What(), text);
  }
}

TEST_F(FallbackTest, ARootLinkedToAFolderIsWalkedLinksBelowAreNot) {
  PutTimed(dir_ / "real/a.txt", "hello\n", 1);
  PutTimed(dir_ / "other/b.txt", "hello\n", 1);
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "other").c_str(), (dir_ / "real/inner").c_str()), 0);
  // The path keeps the name "link" that the caller gave instead of the folder it points to.
  // other/b.txt, reachable through real/inner, does not appear.
  EXPECT_THAT(SearchRows(fs_.Grep("hello", dir_ / "link", {}).value(), dir_.path() + "/"),
              ElementsAre(SearchRow{"link/a.txt", 1, "hello", 0}));
}

TEST_F(FallbackTest, VersionControlRootFindsNothingAndBadGlobsFail) {
  PutTimed(dir_ / ".git/x.txt", "hello\n", 1);
  // The version-control rule also applies to the search root itself, not only to folders met below
  // it.
  EXPECT_THAT(fs_.Grep("hello", dir_ / ".git", {}).value(), IsEmpty());
  EXPECT_THAT(fs_.Glob("**", dir_ / ".git").value(), IsEmpty());
  // At this point the tree holds nothing but .git, so the bad pattern is reported even though
  // there is no file to match it against.
  auto bad = fs_.Glob("[", dir_.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "syntax error in pattern");
  // A second "**" stands for exactly one folder; "test/*.ts" matches the
  // last segments at any depth.
  PutTimed(dir_ / "src/test/a.ts", "", 3);
  PutTimed(dir_ / "src/x/test/b.ts", "", 2);
  PutTimed(dir_ / "src/x/y/test/c.ts", "", 1);
  // The three files have zero, one and two folders between src and test, and all of them match.
  // Their times 3, 2 and 1 fix the order.
  EXPECT_THAT(
      fs_.Glob("src/**/test/*.ts", dir_.path()).value(),
      ElementsAre(dir_ / "src/test/a.ts", dir_ / "src/x/test/b.ts", dir_ / "src/x/y/test/c.ts"));
  EXPECT_THAT(fs_.Glob("**/x/*/test/*.ts", dir_.path()).value(),
              ElementsAre(dir_ / "src/x/y/test/c.ts"));
}

TEST(GlobMatchTest, GoRules) {
  struct Case {
    std::string pattern, name;
    bool match;
    bool bad = false;
  };
  // A star stops at "/" and a leading dot is nothing special. "?" takes one character, not one
  // byte, as the two-byte "é" shows. "ab[" is an error even though "x" already differs at the
  // first letter, so a mismatch does not hide a malformed pattern.
  for (const Case& c : std::vector<Case>{{"*.ts", "a.ts", true},
                                         {"*.ts", ".a.ts", true},
                                         {"*.ts", "d/a.ts", false},
                                         {"a*b*c", "axxbyyc", true},
                                         {"a*b", "a/b", false},
                                         {"?", "é", true},
                                         {"?", "/", false},
                                         {"[a-c]x", "bx", true},
                                         {"[^a-c]x", "bx", false},
                                         {"[\\]]", "]", true},
                                         {"\\*", "*", true},
                                         {"\\*", "a", false},
                                         {"[", "a", false, true},
                                         {"a\\", "a", false, true},
                                         {"[z-a", "x", false, true},
                                         {"ab[", "x", false, true},
                                         {"*", "", true},
                                         {"", "", true},
                                         {"*x", std::string(10000, 'a'), false}}) {
    auto got = MatchGlob(c.pattern, c.name);
    // A malformed pattern must give an error, which is different from a plain false; for these
    // cases the `match` field is not looked at.
    if (c.bad) {
      EXPECT_FALSE(got) << c.pattern;
    } else {
      ASSERT_TRUE(got) << c.pattern;
      EXPECT_EQ(*got, c.match) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace zedod::cli::localenv
