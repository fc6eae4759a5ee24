/*
 * Checks the URL round trip in both directions and the two free helpers on their own. The table
 * pins the exact protected text, placeholder numbers included, while the later tests feed
 * Protect's output, sometimes with text appended, to Restore on the same object. Numbers that were
 * never handed out must come back unchanged.
 */
#include "cli/tui/conversation/urls.h"

#include <gtest/gtest.h>

namespace zedod::cli::tui::conversation {
namespace {

TEST(UrlProtectorTest, ProtectTable) {
  const struct {
    std::string_view in;
    std::string_view protected_text;
  } cases[] = {
      {"no links", "no links"},
      {"see https://a.example/x.", "see ZURLPHP0PZURLPH."},
      {"go http://a.b/c?!", "go ZURLPHP0PZURLPH?!"},
      {"(http://a.b/c)", "(ZURLPHP0PZURLPH"},  // ")" belongs to the pattern
      {"`http://a.b` and http://c.d", "`http://a.b` and ZURLPHP0PZURLPH"},
      {"x ```js\nhttp://a.b\n``` http://c.d", "x ```js\nhttp://a.b\n``` ZURLPHP0PZURLPH"},
      {"`unclosed http://a.b", "`unclosed http://a.b"},
      {"[t](http://a.b/c) and [http://x.y](http://x.y)", "[t](http://a.b/c) and [ZURLPHP0PZURLPH"},
      {"http:// nothing", "http:// nothing"},
      {"wordhttps://a.b/c", "wordZURLPHP0PZURLPH"},
      {"http://a.b/中文", "ZURLPHP0PZURLPH中文"},
      {"~~~\nhttp://a.b\n~~~", "~~~\nZURLPHP0PZURLPH\n~~~"},
  };
  // Each case gets its own protector, so the numbering starts at 0 again.
  for (const auto& c : cases) {
    UrlProtector p;
    EXPECT_EQ(p.Protect(c.in), c.protected_text) << c.in;
  }
}

TEST(UrlProtectorTest, RestoreSeparatesAFollowingNonAsciiCharacter) {
  UrlProtector p;
  // Only the first URL gains a space: the second already has one behind it, and the third ends the
  // text, where NextVisibleRune gives U+FFFD.
  const std::string prot = p.Protect("http://a.b/x中 http://c.d/y z http://e.f/g");
  ASSERT_EQ(p.Urls().size(), 3u);
  EXPECT_EQ(p.Restore(prot), "http://a.b/x 中 http://c.d/y z http://e.f/g");
  // Escapes between the URL and the character: the space goes right after it.
  UrlProtector q;
  const std::string one = q.Protect("http://a.b");
  EXPECT_EQ(q.Restore(one + "\x1b[0m文"), "http://a.b \x1b[0m文");
  EXPECT_EQ(q.Restore(one + "a"), "http://a.ba");
  EXPECT_EQ(q.Restore(one + "\n文"), "http://a.b \n文");  // line feeds take no room
  // Out-of-range numbers, written by the model itself, stay visible.
  EXPECT_EQ(q.Restore("ZURLPHP1PZURLPH ZURLPHP99999999999999999999PZURLPH ZURLPHPxPZURLPH"),
            "ZURLPHP1PZURLPH ZURLPHP99999999999999999999PZURLPH ZURLPHPxPZURLPH");
  UrlProtector empty;
  // With no URL stored, Restore returns its input even for a well-formed placeholder.
  EXPECT_EQ(empty.Restore("ZURLPHP0PZURLPH"), "ZURLPHP0PZURLPH");
}

TEST(UrlProtectorTest, HelpersAndHostileInput) {
  EXPECT_EQ(NextCodeSegmentStart("ab`c", 0), 2u);
  EXPECT_EQ(NextCodeSegmentStart("abc", 1), 3u);
  // A color escape, a line feed and a zero-width space are skipped in turn before the first
  // visible character.
  EXPECT_EQ(NextVisibleRune("\x1b[31m\n\u200b中"), U'中');
  EXPECT_EQ(NextVisibleRune(""), U'\uFFFD');
  EXPECT_EQ(NextVisibleRune("\xff"), U'\uFFFD');
  // A long text of URLs and near-URLs round-trips unchanged.
  std::string big;
  // Each round adds one real URL, whose comma stays outside the placeholder, and one bare scheme
  // that must not count; hence 5000 URLs from 10000 occurrences of "http".
  for (int i = 0; i < 5000; ++i) big += "http://h" + std::to_string(i) + ".x/p, http:// `c` ";
  UrlProtector p;
  EXPECT_EQ(p.Restore(p.Protect(big)), big);
  EXPECT_EQ(p.Urls().size(), 5000u);
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
