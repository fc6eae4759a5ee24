/*
 * Checks query escaping against fixed strings and against its own inverse, including bytes that
 * are not text.
 */
#include "platform/http/urlform.h"

#include <gtest/gtest.h>

namespace zedod::platform::http {
namespace {

TEST(URLFormTest, QueryEscapeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
  EXPECT_EQ(QueryEscape("x=1/?#+~._-"), "x%3D1%2F%3F%23%2B~._-");
  // The explicit length keeps the leading NUL, which would otherwise make the view empty.
  EXPECT_EQ(QueryEscape(std::string_view("\x00\xff\xc3\xa9", 4)), "%00%FF%C3%A9");
}

TEST(URLFormTest, QueryUnescapeUndoesEscapeAndRefusesBrokenEscapes) {
  // Seven printable bytes, the NUL and 0xff make 9.
  const std::string bytes("a b&=%+\x00\xff", 9);
  EXPECT_EQ(QueryUnescape(QueryEscape(bytes)), bytes);
  for (const char* broken : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_EQ(QueryUnescape(broken), std::nullopt) << broken;
  }
}

}  // namespace
}  // namespace zedod::platform::http
