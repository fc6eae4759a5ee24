/*
 * Checks the path functions mainly through tables of inputs and exact results, so a new case is
 * usually one more row. The expectations concern text alone, and no row needs a file to exist. Rel
 * has one table for successes, compared by path, and one for failures, compared by message.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zedod::base::path {
namespace {

struct PathCase {
  std::string in;
  std::string out;
};

TEST(PathTest, Clean) {
  // The longest row shows how kept and removed ".." elements mix. In
  // "abc/def/../../../ghi/jkl/../../../mno" the first three leave "..", the next two remove jkl
  // and ghi, and the last is kept as a second "..", giving "../../mno".
  const PathCase cases[] = {
      // already clean
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      // trailing slashes
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      // doubled slashes
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc//", "abc"},
      // "." elements
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      // combinations
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../..x/.x", ".../..x/.x"},  // dots that are names
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(Clean(c.in), c.out) << c.in;
    // The expected column is fed back in, so each row also has to list a result that is already
    // clean.
    EXPECT_EQ(Clean(c.out), c.out) << c.out;  // cleaning is idempotent
  }
}

TEST(PathTest, Join) {
  struct Case {
    std::vector<std::string_view> elements;
    std::string out;
  };
  // Only the first non-empty element decides whether the result is rooted: {"", "/a"} gives "/a",
  // but {"a", "/b"} gives "a/b". All-empty rows must give "" and not the "." that Clean returns
  // for an empty path.
  const Case cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"a", "", "b"}, "a/b"},
      {{"", "/a"}, "/a"},
      {{"a", "/b"}, "a/b"},
      {{"a", "../b"}, "b"},
      {{"/a", "../../.."}, "/"},
  };
  // JoinElements is called directly because the rows differ in length at run time, while Join
  // takes its number of elements from the call.
  for (const Case& c : cases) EXPECT_EQ(JoinElements(c.elements), c.out);

  const std::string dir = "/home/user";
  // Mixes std::string, literals and string_view in one call, since Join converts each argument to
  // a view. The slash ending "src/" must not be doubled.
  EXPECT_EQ(Join(dir, "project", std::string_view("src/"), "main.cpp"),
            "/home/user/project/src/main.cpp");
}

TEST(PathTest, RelFindsLexicalRelativePath) {
  struct Case {
    std::string base;
    std::string target;
    std::string rel;
  };
  // Both inputs are cleaned before comparison, so "/../../a/b" acts as "/a/b". The "ab/cd" rows
  // share leading characters with their targets but not the last element, so they must go up one
  // level.
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
  };
  for (const Case& c : cases) {
    const auto rel = Rel(c.base, c.target);
    // ASSERT rather than EXPECT, because the next line reads the value, which a failed result does
    // not have.
    ASSERT_TRUE(rel.has_value()) << c.base << " " << c.target << ": " << rel.error().What();
    EXPECT_EQ(*rel, c.rel) << c.base << " " << c.target;
  }
}

TEST(PathTest, RelFailsWhenNotLexicallyPossible) {
  struct Case {
    std::string base;
    std::string target;
  };
  // Two rows mix an absolute path with a relative one. In the others a ".." remains in the base
  // after the common part: "../.." and ".." share one element, and going back down from the second
  // would need a folder name that the text does not give.
  const Case cases[] = {
      {"..", "."}, {"..", "a"}, {"../..", ".."}, {"a", "/a"}, {"/a", "a"}, {"../x/", "y"},
  };
  for (const Case& c : cases) {
    const auto rel = Rel(c.base, c.target);
    // The streamed operands are evaluated only when the assertion fails, that is, when a value
    // exists, so reading *rel here is valid.
    ASSERT_FALSE(rel.has_value()) << c.base << " " << c.target << " gave " << *rel;
    // The texts as given, not cleaned.
    EXPECT_EQ(rel.error().What(), "Rel: can't make " + c.target + " relative to " + c.base);
  }
}

TEST(PathTest, BaseDirExt) {
  struct Case {
    std::string in;
    std::string base;
    std::string dir;
    std::string ext;
  };
  // The functions treat a trailing slash differently. For "x/", Base strips it and gives "x", Dir
  // cuts after it and also gives "x", and Ext sees an empty last element and gives "". A leading
  // dot counts for Ext, so ".x" is its own extension, and in "path.pb.go" only the last dot
  // matters.
  const Case cases[] = {
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/.", ".", "/", "."},
      {".", ".", ".", "."},
      {"////", "/", "/", ""},
      {"/foo", "foo", "/", ""},
      {"x/", "x", "x", ""},
      {"abc", "abc", ".", ""},
      {"abc/def", "def", "abc", ""},
      {"a/b/.x", ".x", "a/b", ".x"},
      {"a/b/c.", "c.", "a/b", "."},
      {"a/b/c.x", "c.x", "a/b", ".x"},
      {"path.pb.go", "path.pb.go", ".", ".go"},
      {"a.dir/b", "b", "a.dir", ""},
      {"a.dir/b.go", "b.go", "a.dir", ".go"},
      {"a.dir/", "a.dir", "a.dir", ""},
      {"//a//b//", "b", "/a/b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
}

TEST(PathTest, IsAbs) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/usr/bin/gcc"));
  // Only the first character counts; the path is not cleaned first.
  EXPECT_TRUE(IsAbs("/.."));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("."));
  EXPECT_FALSE(IsAbs("lala"));
  EXPECT_FALSE(IsAbs("./a"));
}

}  // namespace
}  // namespace zedod::base::path
