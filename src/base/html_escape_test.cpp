/*
 * Checks EscapeHTML against a table of inputs and exact outputs, then against one long run of
 * markup.
 */
#include "base/html_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::base {
namespace {

TEST(EscapeHTMLTest, EscapesMarkupAndNUL) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  };
  // The s suffix keeps the bytes after a NUL, which a plain literal would lose on becoming a
  // std::string.
  const Case cases[] = {
      {"", ""},
      {"plain text, café", "plain text, café"},
      {R"(<script>alert("x" + 'y') && 1</script>)",
       "&lt;script&gt;alert(&#34;x&#34; + &#39;y&#39;) &amp;&amp; 1&lt;/script&gt;"},
      {"&amp;", "&amp;amp;"},  // already escaped text is escaped again
      {"a\0b\0"s, "a\uFFFDb\uFFFD"},
      {"\xff<\xe2\x98", "\xff&lt;\xe2\x98"},  // invalid UTF-8 passes as it is
      {"\x1b[31m\r\n", "\x1b[31m\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHTML(c.in), c.out) << testing::PrintToString(c.in);
  }
  // Each '<' grows to four bytes, well past the initial reservation.
  EXPECT_EQ(EscapeHTML(std::string(100000, '<')).size(), 400000u);
}

}  // namespace
}  // namespace zedod::base
