/*
 * Checks the line diff in three ways: whole listings for small texts, the exact routine against a
 * table-based length on random lists, and the greedy routine on small lists and on a text pair
 * past the bound. The random test needs both helpers, since a list of the right length may not be
 * a subsequence and a subsequence may be too short.
 */
#include "tool/coretool/line_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zedod::tool::coretool {
namespace {

using Lines = std::vector<std::string_view>;

// The longest common subsequence length by the textbook table, as an oracle.
size_t LcsLength(const Lines& a, const Lines& b) {
  // t[i][j] is the length for the first i lines of a and the first j of b. Row 0 and column 0
  // stand for an empty list and stay 0.
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

bool IsSubsequence(const Lines& sub, const Lines& of) {
  size_t k = 0;
  // Taking the earliest match for each line is enough. The bound on k keeps sub[k] from being read
  // past its end, and an empty sub passes at once.
  for (size_t i = 0; i < of.size() && k < sub.size(); ++i) k += of[i] == sub[k];
  return k == sub.size();
}

TEST(LineDiffTest, Texts) {
  struct Case {
    const char* name;
    std::string old_text, new_text, want;
  } cases[] = {
      {"one line changed", "a\nb", "a\nc", "--- a/f.txt\n+++ b/f.txt\n a\n-b\n+c\n"},
      {"both end with a line feed: the last line is a single space", "a\n", "a\nb\n",
       "--- a/f.txt\n+++ b/f.txt\n a\n+b\n \n"},
      {"identical texts list every line as common", "x\ny", "x\ny",
       "--- a/f.txt\n+++ b/f.txt\n x\n y\n"},
      {"new file content against empty", "", "q", "--- a/f.txt\n+++ b/f.txt\n-\n+q\n"},
      {"removals come before additions", "a\nb\nz", "a\nc\nz",
       "--- a/f.txt\n+++ b/f.txt\n a\n-b\n+c\n z\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GenerateUnifiedDiff(c.old_text, c.new_text, "f.txt"), c.want) << c.name;
  }
  // The path is put in unchanged, so an absolute one gives a double slash.
  EXPECT_TRUE(GenerateUnifiedDiff("a", "b", "/abs/p").starts_with("--- a//abs/p\n+++ b//abs/p\n"));
}

TEST(LineDiffTest, ExactRoutineFindsALongestSubsequence) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  // Few distinct lines make repeats frequent. The lists hold views into these strings, which
  // therefore live outside the loop.
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "", "{", "}"};
  for (int round = 0; round < 300; ++round) {
    Lines a, b;
    for (int i = rng() % 40; i > 0; --i) a.push_back(alphabet[rng() % alphabet.size()]);
    for (int i = rng() % 40; i > 0; --i) b.push_back(alphabet[rng() % alphabet.size()]);
    const Lines lcs = ComputeLCS(a, b);
    // Several longest subsequences can exist, so the length is compared and not the lines.
    ASSERT_EQ(lcs.size(), LcsLength(a, b)) << "round " << round;
    ASSERT_TRUE(IsSubsequence(lcs, a) && IsSubsequence(lcs, b)) << "round " << round;
  }
}

TEST(LineDiffTest, GreedyRoutineAboveTheBound) {
  // Greedy: "b" in a takes the first "b" of b, which skips the "a" before it.
  const Lines a = {"b", "a"};
  const Lines b = {"a", "b", "a"};
  EXPECT_EQ(HashBasedLCS(a, b), (Lines{"b", "a"}));
  const Lines c = {"x", "y", "x"};
  const Lines d = {"y", "x", "x"};
  EXPECT_EQ(HashBasedLCS(c, d), (Lines{"x", "x"}));

  // 4,000 x 4,000 lines is past the bound: the diff still lists every line
  // of both texts once, in order.
  std::string old_text, new_text;
  // 7 and 4000 share no factor, so the new text holds the same 4000 lines in another order.
  for (int i = 0; i < 4000; ++i) {
    old_text += "line " + std::to_string(i) + "\n";
    new_text += "line " + std::to_string((i * 7) % 4000) + "\n";
  }
  const std::string diff = GenerateUnifiedDiff(old_text, new_text, "p");
  std::string from_old, from_new;
  size_t lines = 0;
  // Starts after the second line feed, past the two header lines.
  for (size_t pos = diff.find('\n', diff.find('\n') + 1) + 1; pos < diff.size();) {
    const size_t end = diff.find('\n', pos);
    const char mark = diff[pos];
    const std::string text = diff.substr(pos + 1, end - pos - 1) + "\n";
    // A common line belongs to both texts, so it passes both tests.
    if (mark != '+') from_old += text;
    if (mark != '-') from_new += text;
    ++lines;
    pos = end + 1;
  }
  // Each text ends in a line feed and so splits into 4001 lines, the last one empty. The loop
  // gives that one a line feed too.
  EXPECT_EQ(from_old, old_text + "\n");
  EXPECT_EQ(from_new, new_text + "\n");
  EXPECT_GT(lines, 4001u);
}

}  // namespace
}  // namespace zedod::tool::coretool
