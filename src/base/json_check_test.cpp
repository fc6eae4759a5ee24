/*
 * Pins down which texts Check accepts, the exact wording of the first error for those it refuses,
 * and where the nesting limit falls. The tests go through CheckJson, which turns the Status into
 * an optional string, so success compares equal to nullopt and a failure to its full text. They
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zedod::base::json {
namespace {

// The error text of Check, or nothing.
std::optional<std::string> CheckJson(std::string_view text, std::size_t outer_depth = 0) {
  auto st = Check(text, outer_depth);
  if (st) return std::nullopt;
  return st.error().What();
}

TEST(JsonCheck, AcceptsOneValueWithWhiteSpaceAround) {
  // The lone byte FF inside quotes is not valid UTF-8 but must still pass, and empty or repeated
  // keys are no error.
  const std::string valid[] = {
      "0",
      "-0.5e+10",
      "1E-2",
      " \t\r\n{\"a\":[1,\"\\u00e9\\n\",true,false,null,{}]} ",
      "[]",
      "\"\xFF\"",
      "{\"\":{\"\":[[]]}}",
  };
  for (const auto& text : valid) EXPECT_EQ(CheckJson(text), std::nullopt) << text;
}

TEST(JsonCheck, ReportsTheFirstErrorAsGoWordsIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Text that stops inside a literal or number is reported as if a space followed ("tru", "1."),
  // while an open string or array gives "unexpected end". In "01" the 0 is already a whole value,
  // so the 1 comes after it. Bytes from 80 up are named as the code point of equal value: E9 shows
  // as U+00E9. The NUL case needs its explicit length 3, or the string would end at the NUL.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\"}", "invalid character '}' after object key"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1}", "invalid character '}' after array element"},
      {"\"a\\u00g0\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\a\"", "invalid character 'a' in string escape code"},
      {"'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {std::string("\"\0\"", 3), R"(invalid character '\x00' in string literal)"},
      {"\"\t\"", R"(invalid character '\t' in string literal)"},
      {"\x7F", R"(invalid character '\x7f' looking for beginning of value)"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xAD", R"(invalid character '\u00ad' looking for beginning of value)"},
      {"\xE9", "invalid character '\xC3\xA9' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
  };
  for (const auto& c : cases) {
    auto err = CheckJson(c.in);
    // Stops the test here if the text was accepted, since the next line dereferences the optional.
    ASSERT_TRUE(err.has_value()) << c.in;
    EXPECT_EQ(*err, c.want) << c.in;
  }
}

TEST(JsonCheck, CountsNestingFromTheEnclosingContainers) {
  const std::string at_limit = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(CheckJson(at_limit), std::nullopt);
  EXPECT_EQ(CheckJson("[" + at_limit + "]"), "invalid character '[' exceeded max depth");
  // One enclosing container plus 10,000 of its own makes 10,001 levels, the same as the wrapped
  // text above.
  EXPECT_EQ(CheckJson(at_limit, 1), "invalid character '[' exceeded max depth");
  // The second brace stands where a key must, so this fails at depth 1, well before the limit.
  EXPECT_EQ(CheckJson(std::string(100000, '{')),
            "invalid character '{' looking for beginning of object key string");
  EXPECT_EQ(CheckJson(std::string(100000, '[')), "invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace zedod::base::json
