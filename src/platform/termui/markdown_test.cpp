/*
 * Checks Markdown rendering by feeding short documents to a renderer under fixed terminal
 * descriptions and examining the returned string. Exact layouts are compared without colour, while
 * wrapping, highlighting and escape handling are tested on coloured output, often after StripAnsi
 * has reduced it to its text. Tests build their own renderers, so no highlight cache carries over
 * between them. Where a layout depends on the width, a test checks properties such as the widest
 * line or a common indent instead of a full expected string.
 */
#include "platform/termui/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

// RenderFor takes the terminal as an argument, so results don't depend on the terminal the tests
// happen to run in.
const TermInfo kMdNoColor{true, ColorProfile::kNone};
const TermInfo kMdTrueDark{true, ColorProfile::kTrueColor};
const TermInfo kMd256Light{false, ColorProfile::kAnsi256};

// A failed render is reported here and becomes an empty string, so the remaining cases of a
// table-driven test still run.
std::string Plain(std::string_view md, int wrap = 40) {
  MarkdownRenderer r(UiMarkdownStyle(), wrap);
  auto out = r.RenderFor(kMdNoColor, md);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

TEST(MarkdownTest, GoldenElements) {
  struct Case {
    const char* md;
    const char* want;
  };
  // Some cases come in pairs that differ only in blank lines. Two separate quotes are parted by an
  // empty line without a bar, while two paragraphs of one quote keep the bar between them.
  // Likewise a tight list stays closed up and a loose one keeps its gap. The table fills the
  // default 40 cells: margin 2, three borders, and columns of 18 and 17.
  const Case cases[] = {
      {"# Title", "   Title "},
      {"## Sub", "  ## Sub"},
      {"plain *em* **strong** ~~gone~~ `code`", "  plain em strong gone  code "},
      {"- one\n- two\n  - nested", "  • one\n  • two\n    • nested"},
      {"3. three\n4. four", "  3. three\n  4. four"},
      {"- a\n\n- b", "  • a\n\n  • b"},
      {"> quoted\n> text\n\n> second", "  │ quoted text\n\n  │ second"},
      {"> a\n>\n> b", "  │ a\n  │\n  │ b"},
      {"[site](https://example.com)", "  site https://example.com"},
      {"<https://example.com>", "  https://example.com"},
      {"![logo](a.png)", "  Image: logo → a.png"},
      {"para\n\n---\n\nafter", "  para\n\n  --------\n\n  after"},
      {"```\nint x;\n  y\n```", "    int x;\n      y"},
      {"line one  \nline two", "  line one\n  line two"},
      {"<div>raw</div>", "  <div>raw</div>"},
      {"| a | b |\n|---|--:|\n| 1 | 2 |",
       "  ┌──────────────────┬─────────────────┐\n"
       "  │ a                │               b │\n"
       "  ├──────────────────┼─────────────────┤\n"
       "  │ 1                │               2 │\n"
       "  └──────────────────┴─────────────────┘"},
  };
  for (const Case& c : cases) EXPECT_EQ(Plain(c.md), c.want) << c.md;
}

TEST(MarkdownTest, WrapsAtTheWidthWithoutEscapes) {
  const std::string md =
      "A paragraph with **bold words** and `code spans` that runs on for long enough to wrap "
      "several times at a narrow width, with [a link](https://example.com/some/path).\n\n"
      "> quoted text that also needs to wrap around inside the quote bar\n\n"
      "- a list item whose text is long enough to wrap onto a second line";
  for (int wrap : {30, 50, 80}) {
    MarkdownRenderer r(UiMarkdownStyle(), wrap);
    const std::string colored = r.RenderFor(kMdTrueDark, md).value();
    const std::string plain = r.RenderFor(kMdNoColor, md).value();
    // The same text, line by line (blanks at a break may sit inside a
    // styled span and stay).
    const std::vector<std::string> a = SplitLines(StripAnsi(colored));
    const std::vector<std::string> b = SplitLines(plain);
    // Must stop the test on a mismatch, because the loop below indexes b by the size of a.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      std::string x = a[i];
      while (!x.empty() && x.back() == ' ') x.pop_back();
      std::string y = b[i];
      while (!y.empty() && y.back() == ' ') y.pop_back();
      EXPECT_EQ(x, y);
    }
    // Measured with the escapes still in place, so StringWidth has to count them as zero cells.
    for (const std::string& line : SplitLines(colored)) {
      EXPECT_LE(StringWidth(line), wrap) << line;
    }
  }
}

// A code line wider than the block goes on under the block's indent, in the
// same form whatever draws it: nothing is cut and nothing reaches column 0.
TEST(MarkdownTest, WideCodeLinesWrapUnderTheBlocksIndent) {
  // 61 cells but 62 bytes, since the last letter takes two bytes in UTF-8. Doubled below it makes
  // 122 cells, wider than every width tried, and the first // turns the whole second copy into one
  // long comment that has to break across lines.
  const std::string line = "total += compute(item[300000]) * weight(item[300000]);  // x\u00e9";
  const std::string md = "```cpp\n" + line + line + "\n```\n";
  // (A block keeps at least 20 columns for its text, whatever the width.)
  for (int wrap : {30, 41, 80}) {
    MarkdownRenderer r(UiMarkdownStyle(), wrap);
    const std::string colored = r.RenderFor(kMdTrueDark, md).value();
    std::string joined;
    // npos means no text line has been seen yet; the first one sets the indent that all later
    // parts must share.
    size_t indent = std::string::npos;
    for (const std::string& shown : SplitLines(StripAnsi(colored))) {
      EXPECT_LE(StringWidth(shown), wrap) << shown;
      if (shown.find_first_not_of(' ') == std::string::npos) continue;
      const size_t at = shown.find_first_not_of(' ');
      if (indent == std::string::npos) indent = at;
      EXPECT_EQ(at, indent) << "every part of the line sits under the block's indent: " << shown;
      std::string part = shown.substr(at);
      while (!part.empty() && part.back() == ' ') part.pop_back();
      joined += part;
    }
    EXPECT_NE(indent, std::string::npos);
    std::string want = line + line;
    std::string got = joined;
    // Blanks at a break were trimmed above, so both sides are compared without any. This still
    // catches a lost, repeated or reordered visible character, but not a lost blank.
    std::erase(want, ' ');
    std::erase(got, ' ');
    EXPECT_EQ(got, want) << "wrap " << wrap;
  }
}

TEST(MarkdownTest, StylesUnderProfiles) {
  MarkdownRenderer r(UiMarkdownStyle(), 40);
  const std::string dark = r.RenderFor(kMdTrueDark, "**b**").value();
  // Attribute and colour share one SGR sequence, attribute first: 1 is bold, 3 in the light case
  // is italic, and 38;2 or 38;5 selects a true-colour or palette foreground.
  EXPECT_NE(dark.find("\x1b[1;38;2;208;208;208mb\x1b[0m"), std::string::npos) << dark;
  const std::string light = r.RenderFor(kMd256Light, "*i*").value();
  EXPECT_NE(light.find("\x1b[3;38;5;235mi\x1b[0m"), std::string::npos) << light;
  EXPECT_EQ(StripAnsi(dark), r.RenderFor(kMdNoColor, "**b**").value());
}

TEST(MarkdownTest, HighlightsKnownLanguagesOnly) {
  MarkdownRenderer r(UiMarkdownStyle(), 80);
  const std::string cpp = r.RenderFor(kMdTrueDark, "```cpp\nint main() { return 0; }\n```").value();
  // "int" is a type or keyword, drawn in another colour than plain text.
  const std::string plain_open = UiMarkdownStyle().code_theme.plain.OpenSequence(kMdTrueDark);
  const size_t at = cpp.find("int");
  ASSERT_NE(at, std::string::npos);
  // The search starts at the word and runs backwards, so it matches only where the plain style's
  // opening sequence stands directly before an "int" at or ahead of that position.
  EXPECT_EQ(cpp.rfind(plain_open + "int", at), std::string::npos) << cpp;
  EXPECT_EQ(StripAnsi(cpp), "    int main() { return 0; }");
  for (const char* lang : {"nosuchlang", "../../etc/passwd", "cpp;rm", ""}) {
    const std::string md = std::string("```") + lang + "\nint x;\n```";
    const std::string out = r.RenderFor(kMdTrueDark, md).value();
    // An unrecognised or empty language must give one unbroken plain run: indent, opening
    // sequence, text, reset.
    EXPECT_EQ(out, "    " + plain_open + "int x;\x1b[0m") << lang;
  }
}

// Model text with escapes, an OSC 52 clipboard write and invalid UTF-8 in
// every place text can enter shows them in caret form.
TEST(MarkdownTest, HostileTextShowsInCaretForm) {
  const char kBad[] = "\x1b[2J\x1b]52;c;ZXZpbA==\x07\xff\xfe";
  const std::string bad(kBad, sizeof kBad - 1);
  // Link targets appear both bare and in angle brackets because CommonMark parses the two forms by
  // different rules; the bytes must come out as text either way.
  const std::string docs[] = {
      "text " + bad,
      "`code " + bad + "`",
      "```\n" + bad + "\n```",
      "```sh\necho " + bad + "\n```",
      "[link](http://x/" + bad + ")",
      "[link](<http://x/" + bad + ">)",
      "| h |\n|---|\n| " + bad + " |",
      "<div>" + bad + "</div>",
      "> quote " + bad,
      "# head " + bad,
  };
  for (const TermInfo& info : {kMdNoColor, kMdTrueDark}) {
    MarkdownRenderer r(UiMarkdownStyle(), 60);
    for (const std::string& md : docs) {
      const std::string out = r.RenderFor(info, md).value();
      // Sanitizing again must change nothing, which shows that no control sequence other than SGR
      // is left.
      EXPECT_EQ(SanitizeKeepSgr(out), out) << md;
      EXPECT_EQ(out.find("\x1b]"), std::string::npos) << md;
      EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << md;
      const std::string plain = StripAnsi(out);
      // The caret form has to be present, so silently dropping the bytes would fail as well.
      EXPECT_NE(plain.find("^[[2J"), std::string::npos) << md << "\n" << plain;
      EXPECT_NE(plain.find("^[]52;c;"), std::string::npos) << md;
    }
  }
  // A NUL byte never reaches the output.
  const std::string nul = Plain(std::string("a\0b `c\0d`", 9));
  EXPECT_EQ(nul.find('\0'), std::string::npos);
  EXPECT_NE(nul.find("\uFFFD"), std::string::npos);
}

TEST(MarkdownTest, DeepNestingRenders) {
  const int depth = 10000;
  std::string quotes;
  std::string lists;
  std::string emph;
  std::string links;
  for (int i = 0; i < depth; ++i) {
    quotes += "> ";
    lists += "- ";
    emph += "*";
    links += "[";
  }
  quotes += "deep";
  lists += "deep";
  emph += "deep" + std::string(depth, '*');
  links += "deep" + std::string(depth, ']');
  MarkdownRenderer r(UiMarkdownStyle(), 80);
  // Each input is 20,004 bytes, so the limit of 1 << 20 leaves room for roughly 52-fold growth but
  // not for output that grows with the square of the depth. Finding "deep" shows that the
  // innermost text survives.
  for (const std::string& md : {quotes, lists, emph, links}) {
    const auto out = r.RenderFor(kMdTrueDark, md);
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(StripAnsi(*out).find("deep"), std::string::npos);
    EXPECT_LT(out->size(), 1u << 20);
  }
}

TEST(MarkdownTest, TableCellStyle) {
  MarkdownRenderer cell(TableCellMarkdownStyle(), 0);
  // The blanks around the code lie inside the coloured span, and there is no left margin.
  EXPECT_EQ(cell.RenderFor(kMdTrueDark, "`x`").value(), "\x1b[38;5;75m x \x1b[0m");
  EXPECT_EQ(cell.RenderFor(kMdNoColor, "a *b* [c](http://d)").value(), "a b c http://d");
  // No wrapping with word wrap 0.
  const std::string long_text(300, 'w');
  EXPECT_EQ(cell.RenderFor(kMdNoColor, long_text + " " + long_text).value(),
            long_text + " " + long_text);
}

TEST(MarkdownTest, TablesTakeTheWrapWidth) {
  const std::string md =
      "| 名前 |説明 |\n|:-:|---|\n| 日本語のテキスト | とても長い説明文がここに入ります |\n| `x` | "
      "**y** |";
  for (int wrap : {12, 40, 80}) {
    MarkdownRenderer r(UiMarkdownStyle(), wrap);
    const std::string out = r.RenderFor(kMdTrueDark, md).value();
    for (const std::string& line : SplitLines(out)) {
      // Every line must have exactly this width, borders included. At 12 the table stays 22 cells
      // wide, overrunning the wrap width. At 40 the long row cannot fit on one line, as its text
      // alone needs 16 + 32 = 48 cells at two per character; at 80 the columns must stretch.
      EXPECT_EQ(StringWidth(line), std::max(wrap, 22)) << wrap << ": " << line;
    }
  }
}

}  // namespace
}  // namespace zedod::platform::termui
