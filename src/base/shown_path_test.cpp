#include "base/shown_path.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::base {
namespace {

using namespace std::string_literals;

TEST(ShownPath, OrdinaryPathsKeepTheirBytes) {
  for (const std::string path : {"src/main.cpp"s, "/abs/a b.txt"s, "caf\xc3\xa9/\xe6\x97\xa5.md"s,
                                 "a\\nb.txt"s, "back\\slash"s, "mid\"quote.txt"s, "x\"/y"s,
                                 "\xef\xbf\xbd.txt"s, ""s, "-rf"s, "emoji\xf0\x9f\x98\x80"s}) {
    EXPECT_EQ(ShowPath(path), path);
    EXPECT_EQ(PathFromShown(path), path);
  }
}

TEST(ShownPath, HostileNamesAreQuotedAndComeBack) {
  const struct {
    std::string path, shown;
  } cases[] = {
      {"new\nline.txt", R"("new\nline.txt")"},
      {"bad\xffname.txt", R"("bad\xffname.txt")"},
      {"x\n/etc/passwd", R"("x\n/etc/passwd")"},
      {"tab\there\r", R"("tab\there\r")"},
      {"bell\a\x1b[31m\x7f", R"("bell\x07\x1b[31m\x7f")"},
      {"c1\xc2\x85next", R"("c1\xc2\x85next")"},              // U+0085
      {"cut\xe6\x97", R"("cut\xe6\x97")"},                    // truncated sequence
      {"over\xc0\xaf", R"("over\xc0\xaf")"},                  // overlong "/"
      {"sur\xed\xa0\x80", R"("sur\xed\xa0\x80")"},            // surrogate half
      {"\"quoted\"", R"("\"quoted\"")"},                      // looks shown
      {"dir/\"a\\nb\"", R"("dir/\"a\\nb\"")"},                // a component too
      {"\"bad\\xffname.txt\"", R"("\"bad\\xffname.txt\"")"},  // the escape text
      {"caf\xc3\xa9\n\\", "\"caf\xc3\xa9\\n\\\\\""},          // UTF-8 kept, \ escaped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowPath(c.path), c.shown) << c.shown;
    EXPECT_EQ(PathFromShown(c.shown), c.path) << c.shown;
    // After the folder the model joined it to.
    EXPECT_EQ(PathFromShown("/proj/" + c.shown), "/proj/" + c.path) << c.shown;
  }
}

// Text that is not exactly what ShowPath writes names itself.
TEST(ShownPath, AnythingElseIsTakenAsItIs) {
  for (const std::string text : {
           R"("plain.txt")"s,    // needless quotes
           R"("a\x62c\n")"s,     // a needless escape
           R"("bad\xFFname")"s,  // upper-case hex
           R"("nul\x00byte")"s,  // no NUL
           R"("a\qb\n")"s,       // unknown escape
           R"("a"b\n")"s,        // bare inner quote
           R"("tail\n\")"s,      // escaped closing quote
           R"("x\n)"s,           // unclosed
           R"(dir"x\n")"s,       // quote not at a component start
           "\"raw\nnewline\""s,  // a raw control byte is never written
           "\""s,
           "\"\""s,
           R"("\x)"s,
           R"("\x4")"s,
       }) {
    EXPECT_EQ(PathFromShown(text), text) << text;
  }
}

// No two paths are shown alike, whatever bytes they hold.
TEST(ShownPath, DistinctPathsStayDistinct) {
  std::string bytes;
  for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
  for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
    const std::string path = "p/" + bytes.substr(i, 3) + "\"";
    const std::string shown = ShowPath(path);
    EXPECT_EQ(PathFromShown(shown), path) << shown;
    EXPECT_EQ(PathFromShown("/root/" + shown), "/root/" + path) << shown;
  }
}

}  // namespace
}  // namespace zedod::base
