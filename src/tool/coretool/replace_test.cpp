/*
 * Checks the replacement engine from three sides: a table of whole requests, direct calls to
 * single strategies and helpers, and large or random texts. Requests run through both Replace and
 * ReplaceOwned in the table and in the random test, since the two must agree although one may edit
 * in place. The random test compares the result with a plain splice wherever the exact text has
 * one place. The tests share no state and can run in any order.
 */
#include "tool/coretool/replace.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zedod::tool::coretool {
namespace {

// `name` is printed when a case fails. `miss` comes last with a default, so only the cases that
// expect an error need to spell it out.
struct Case {
  const char* name;
  std::string content;
  std::string old_text;
  std::string new_text;
  bool replace_all;
  std::string want;  // empty with `miss` set: "old_string not found in file"
  bool miss = false;
};

TEST(ReplaceTest, Strategies) {
  // Each case is meant to reach a certain step of the fixed order. In the context-aware case both
  // blocks have "start" and "end", so the block anchor refuses; two of three middle lines agree in
  // the first block and none in the second, which leaves one place. Changing an input can let an
  // earlier strategy answer instead.
  const Case cases[] = {
      {"exact single", "a\nb\nc\n", "b", "X", false, "a\nX\nc\n"},
      {"replace all three", "x y x y x", "x", "z", true, "z y z y z"},
      {"crlf file, lf old: every line ends crlf after", "one\r\ntwo\nthree\r\n", "two\nthree",
       "2\n3", false, "one\r\n2\r\n3\r\n"},
      {"verbatim twice as whole lines: every strategy refuses", "foo\nbar\nfoo\n", "foo", "X",
       false, "", true},
      {"twice verbatim, once as an indented line: line-trimmed takes the whole line",
       "    call();\nx = call();\n", "call();", "done();", false, "done();\nx = call();\n"},
      {"block anchor ignores the middle", "head\n  first\n  q\n  r\n  last\ntail\n",
       "first\nAAA\nBBB\nlast", "N", false, "head\nN\ntail\n"},
      {"context-aware picks the block whose middle agrees",
       "start\nalpha\nbeta\ngamma\nend\nstart\nzzz\nyyy\nxxx\nend\n",
       "start\nalpha\nWRONG\ngamma\nend", "R", false, "R\nstart\nzzz\nyyy\nxxx\nend\n"},
      {"white space: the line break after the match stays", "int  x = 1;\nnext\n", "int x  =\t1;",
       "int y = 2;", false, "int y = 2;\nnext\n"},
      {"indentation-flexible picks the block of equal relative indent",
       "  if a:\n      b\n  if a:\n    b\n", "if a:\n  b", "if c:\n  d", false,
       "  if a:\n      b\nif c:\n  d\n"},
      {"escaped line break matches a real one; new kept literally", "a\nb\n", "a\\nb", "x\\ny",
       false, "x\\ny\n"},
      {"trimmed core inside a longer line", "call foo() now\n", "  foo()  ", "bar()", false,
       "call bar() now\n"},
      {"replace-all without exact match: a tolerant strategy replaces one", "  v = 1\nw = 2\n",
       "v  =  1", "v = 3", true, "  v = 3\nw = 2\n"},
      {"empty old on an empty file fills it", "", "", "new body", false, "new body"},
      {"empty old with replace-all fills an empty file", "", "", "new body", true, "new body"},
      {"empty old with replace-all matches nothing else", "abc", "", "X", true, "", true},
      {"old equal to new still matches", "keep\n", "keep", "keep", false, "keep\n"},
      {"not found", "abc", "xyz", "q", false, "", true},
      {"a lone CR is no line end", "a\rb\nc\r", "b", "X", false, "a\rX\nc\r"},
      {"a CR ending the file is no line end", "x\r", "x", "Y", false, "Y\r"},
      {"crlf only at the very end", "a\nb\r\n", "a", "Z", false, "Z\r\nb\r\n"},
      {"NUL bytes are plain bytes", std::string("a\0b\nc", 5), std::string("\0b", 2), "Z", false,
       "aZ\nc"},
      {"invalid UTF-8 survives around the match", "\xff\xfe x \xc3", "x", "y", false,
       "\xff\xfe y \xc3"},
      {"unicode white space is one set for folding and mapping",
       "let\xc2\xa0\xc2\xa0v = 1;\nrest\n", "let v = 1;", "let w = 2;", false,
       "let w = 2;\nrest\n"},
  };
  for (const Case& c : cases) {
    // The content handed over gives the same result as the one looked at.
    for (const bool owned : {false, true}) {
      // ReplaceOwned takes its content by value, so it works on a copy and the table entry is
      // still intact for the other pass.
      auto got = owned ? ReplaceOwned(c.content, c.old_text, c.new_text, c.replace_all)
                       : Replace(c.content, c.old_text, c.new_text, c.replace_all);
      if (c.miss) {
        // An assertion that ends the test, because the error may be read only when there is no
        // value.
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().What(), "old_string not found in file") << c.name;
      } else {
        ASSERT_TRUE(got) << c.name << ": " << got.error().What();
        EXPECT_EQ(*got, c.want) << c.name;
      }
    }
  }
}

TEST(ReplaceTest, StrategyOrderIsVisible) {
  // Line-trimmed refuses (two windows), block anchor refuses (two), so the
  // white-space strategy is the one that decides.
  const std::string twice = "a\nb\nc\na\nb\nc\n";
  // The content has seven lines, the last one empty, and the three-line window fits at 0 and at 3.
  EXPECT_FALSE(strategy::LineTrimmed(twice, "a\nb\nc", "X"));
  EXPECT_FALSE(strategy::BlockAnchor(twice, "a\nb\nc", "X"));
  // The middle line agrees fully in both windows, so the score cannot separate them.
  EXPECT_FALSE(strategy::ContextAware(twice, "a\nb\nc", "X"));
  // A single-line old never goes through the anchor strategies.
  EXPECT_FALSE(strategy::BlockAnchor("a\n", "a", "X"));
  // Two lines leave no middle to score, so this is refused although the text is there exactly.
  EXPECT_FALSE(strategy::ContextAware("a\nb\n", "a\nb", "X"));
  // An overlapping second occurrence counts in the white-space strategy.
  EXPECT_FALSE(strategy::WhitespaceNormalized("aaa", "a a", "X"));
  EXPECT_FALSE(strategy::WhitespaceNormalized("a a a", "a a", "X"));
  // Escapes: only \\, \n and \t are known; a lone trailing backslash stays.
  EXPECT_EQ(UnescapeString("a\\\\b\\tc\\nd\\q\\"), "a\\b\tc\nd\\q\\");
  // The content holds the text as it stands, yet the strategy declines, since unescaping changes
  // nothing and the exact search covers that case.
  EXPECT_FALSE(strategy::EscapeNormalized("a\\qb", "a\\qb", "X"));
}

TEST(ReplaceTest, HelpersMatchTheirDefinitions) {
  // The literal is split after \x80 because the following "c" would be read as another hex digit.
  // The three bytes before it are U+3000, which folds like a plain space.
  EXPECT_EQ(NormalizeWhitespace("  a \t\n b\xe3\x80\x80"
                                "c  "),
            "a b c");
  EXPECT_EQ(NormalizeWhitespace(" \n\t "), "");
  // The non-blank lines have indents 4 and 2, so 2 is removed. The empty line and the single space
  // do not count, and both are too short to be cut.
  const std::vector<std::string_view> lines = {"    a", "", "  b", " "};
  const std::vector<std::string_view> want = {"  a", "", "b", " "};
  EXPECT_EQ(StripCommonIndent(lines), want);
  // One non-blank line without indent makes the common indent zero, whatever the others have.
  const std::vector<std::string_view> flat = {"a", "  b"};
  EXPECT_EQ(StripCommonIndent(flat), flat);
}

TEST(ReplaceTest, LongAndWideInputs) {
  // A miss on many lines with a many-line old must finish quickly; a hit on
  // the last of them must be found.
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "    line " + std::to_string(i) + "\n";
  std::string old_text;
  // The quoted lines lack the indent, so the exact search misses and the line-trimmed strategy has
  // to answer. Old text and content both end in a line feed, which adds an empty line to each: 11
  // lines fit at 19990 of 20001.
  for (int i = 19990; i < 20000; ++i) old_text += "line " + std::to_string(i) + "\n";
  auto hit = Replace(content, old_text, "gone\n", false);
  ASSERT_TRUE(hit) << hit.error().What();
  EXPECT_TRUE(hit->ends_with("    line 19989\ngone\n"));
  EXPECT_FALSE(Replace(content, "no such\nlines\nhere", "x", false));
  // One line of a million equal bytes against a text that differs only in its last byte: nearly
  // every position starts a long partial match, the costly case for a simple byte search.
  const std::string wide(1 << 20, 'q');
  EXPECT_FALSE(Replace(wide, std::string(5000, 'q') + "r", "x", false));
}

TEST(ReplaceTest, RandomTextsNeverBreakTheEngine) {
  // Texts made of the bytes the strategies treat specially. Whatever
  // matches, a unique exact occurrence must be replaced exactly there.
  const std::string pieces[] = {
      "a",  "b", " ", "\n", "\t", "\\", "n", "\r", "\xc2\xa0", "\xe3\x80", std::string(1, '\0'),
      "  x"};
  // A fixed seed gives the same texts on each run, so the round number in a failure message is
  // enough to find the case again.
  std::mt19937 rng(11);
  auto text = [&](int max) {
    std::string s;
    // Draws from 0 to max - 1 pieces, so empty contents and empty old texts occur too.
    for (int i = static_cast<int>(rng() % max); i > 0; --i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int round = 0; round < 5000; ++round) {
    const std::string content = text(30);
    std::string old_text = text(6);
    if (round % 2 == 0 && !content.empty()) {
      const size_t at = rng() % content.size();
      // Every other round cuts the old text out of the content, as random texts alone would seldom
      // match. The cut is by bytes and may split a rune or have length zero.
      old_text = content.substr(at, rng() % (content.size() - at + 1));
    }
    const bool all = rng() % 4 == 0;
    // Shrinks the text, puts in a short piece or makes it grow by up to 40 bytes, which exercises
    // both sides of the capacity check in ReplaceOwned.
    const std::string new_text = round % 3 == 0 ? "" : round % 3 == 1 ? "<N>" : std::string(40, 'N');
    auto got = Replace(content, old_text, new_text, all);
    // Handed over, with or without room to grow, the content comes out
    // the same.
    std::string given = content;
    // 64 spare bytes are more than the longest new text needs. Five and three share no factor, so
    // the extra room meets each of the three lengths.
    if (round % 5 == 0) given.reserve(content.size() + 64);
    // Moved, because a copy need not keep the spare capacity.
    auto owned = ReplaceOwned(std::move(given), old_text, new_text, all);
    ASSERT_EQ(owned.has_value(), got.has_value()) << round;
    if (got) EXPECT_EQ(*owned, *got) << round;
    const size_t first = content.find(old_text);
    const bool unique = !old_text.empty() && first != std::string::npos &&
                        content.find(old_text, first + old_text.size()) == std::string::npos;
    // Texts with a CR are left out: folding and restoring line ends may change bytes away from the
    // match, and the result is then no plain splice.
    if (unique && content.find('\r') == std::string::npos &&
        old_text.find('\r') == std::string::npos) {
      ASSERT_TRUE(got) << round;
      // Holds for replace-all too, since with one occurrence both modes give the same text.
      EXPECT_EQ(*got, content.substr(0, first) + new_text + content.substr(first + old_text.size()))
          << round;
    }
  }
}

}  // namespace
}  // namespace zedod::tool::coretool
