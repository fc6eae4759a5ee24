/*
 * Checks the conversion from outside: small pages against their exact text, then newline
 * collapsing, the nesting estimate and its limit, and a very wide page. The conversion tests go
 * through HtmlToMarkdown, which returns the page unchanged when the parser module cannot be
 * loaded, so they need that module to be present at run time.
 */
#include "tool/coretool/html_markdown.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zedod::tool::coretool {
namespace {

TEST(HtmlToMarkdown, Marks) {
  struct Case {
    std::string html;
    std::string want;
  };
  // Words are joined within one text node, so the space before <b> in the first case is gone. The
  // page with bad UTF-8 gives its length, 24, because its null byte would otherwise end the
  // literal.
  const std::vector<Case> cases = {
      {"<p>Hello <b>world</b></p>", "Hello**world**"},
      {"<p>a</p><p>b</p><p>c</p>", "a\n\nb\n\nc"},
      {"<h1>T</h1><h2>U</h2><h6>V</h6>", "# T\n\n## U\n\n###### V"},
      {"<pre>  x = 1\n    <code>y</code> <b>z</b></pre>", "```\n  x = 1\n    y **z**\n```"},
      {"<p>use <code>ls -l</code> <em>now</em> <i>or</i> <strong>later</strong></p>",
       "use`ls -l`*now**or***later**"},
      {"<ol><li>a<ol><li>b</li></ol></li></ol>", "1. a\n\n  1. b"},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "- a\n\n  - b"},
      {"<ol><li>a</li> text <!-- c --> <li>b</li></ol>", "1. atext\n2. b"},
      {"<a href=\"/x?a=1&amp;b=2\" href=\"/y\">go</a> <a>plain</a> <a href=\"\">e</a>",
       "[go](/x?a=1&b=2)[plain][e]"},
      {"<table><tr><th>h1</th><th>h2</th></tr><tr><td>a</td><td>b</td></tr></table>",
       "| h1 | h2 |\n| --- | --- |\n| a | b |"},
      {"<blockquote>q</blockquote>br<br>x", "> q\nbr\nx"},
      {"<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>"
       "<p>A &amp; B &lt;c&gt; *not* _escaped_</p></body></html>",
       "A & B <c> *not* _escaped_"},
      {"<head><title>Only</title><meta charset=utf-8></head>", ""},
      {"  \n\n\n  ", ""},
      {"a\xc2\xa0"
       "b  \t c",
       "a b c"},
      {"<div><p>x</p>\n\n\n\n<p>y</p></div>", "x\n\ny"},
      {std::string("<p>bad \xff\xfe utf8 \x00 nul</p>", 24),
       "bad \xef\xbf\xbd\xef\xbf\xbd utf8 nul"},
      {"<unknown-tag>kept</unknown-tag><svg><a href=\"s\">v</a></svg>", "kept[v](s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HtmlToMarkdown(c.html), c.want) << c.html;
  }
}

TEST(HtmlToMarkdown, CollapseNewlines) {
  EXPECT_EQ(CollapseNewlines("a\n\n\n\nb\n \n\nc\n"), "a\n\nb\n \n\nc\n");
  EXPECT_EQ(CollapseNewlines(""), "");
}

TEST(HtmlToMarkdown, DeepPagesComeBackAsText) {
  // Nested as deep as the parser is asked to go: the walk keeps no call
  // frame per level.
  std::string deep;
  // The estimate equals the limit here, and only a greater one is refused, so this page does reach
  // the parser.
  for (size_t i = 0; i < kMaxHtmlNesting; ++i) deep += "<span>";
  deep += "bottom";
  EXPECT_EQ(HtmlToMarkdown(deep), "bottom");

  // A million levels is refused before parsing and comes back as it was.
  for (std::string tag : {"div", "b", "blockquote"}) {
    std::string page;
    for (int i = 0; i < 1000000; ++i) page += "<" + tag + ">";
    page += "deep";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HtmlToMarkdown(page), page);
    // A generous bound: the scan gives up at the first tag past the limit, long before the
    // millionth.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << tag;
  }
}

TEST(HtmlToMarkdown, NestingEstimate) {
  // In the third case the name is lowered, the quoted '>' is skipped, and the tags in the comment
  // and the script do not count, which leaves one div.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"<div><div></div><div><span>x</span></div></div>", 3},
      {"<p>a<p>b<li>c<li>d<br><img src=x><td>e<tr>", 0},
      {"<DIV class='a>b'><!-- <div><div> --><script><div><div></script></div>", 1},
      {"<div></span></x><div>", 2},
      {"<div/><div/>", 2},
      {"< div>a</ div><", 0},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(EstimateHtmlNesting(html), want) << html;
}

TEST(HtmlToMarkdown, WidePage) {
  std::string page = "<ul>";
  for (int i = 0; i < 50000; ++i) page += "<li>item</li>";
  page += "</ul>";
  const std::string out = HtmlToMarkdown(page);
  EXPECT_TRUE(out.starts_with("- item\n- item"));
  // Each item gives "- item\n", 7 characters, and trimming takes the last newline: 50000 * 7 - 1 =
  // 349999.
  EXPECT_EQ(out.size(), 50000u * 7 - 1);
}

}  // namespace
}  // namespace zedod::tool::coretool
