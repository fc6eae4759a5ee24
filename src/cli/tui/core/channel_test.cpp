// Channel prompts: the wrapper and its attributes as tables, and the display
// form, which must never let an escape sequence from the remote user reach
// the terminal.
#include "cli/tui/core/channel.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::cli::tui::core {
namespace {

using Attrs = std::map<std::string, std::string>;

// Accepted rows fix where the content is cut: the first '>' ends the opening tag, so "a > b"
// survives, and the last closing tag ends the content, so an inner one stays in it. White space
// inside the content is kept. A source in single quotes is not read as an attribute, yet the
// message is still accepted with an empty source.
TEST(ChannelTest, ParseChannelMessageTable) {
  const struct {
    std::string text;
    bool ok;
    std::string source;
    std::string content;
  } cases[] = {
      {R"(<channel source="weixin" user_id="u1" ts="9">hi there</channel>)", true, "weixin",
       "hi there"},
      {R"(<channel source="slack">a > b</channel> tail)", true, "slack", "a > b"},
      {R"(<channel source="x">one</channel>two</channel>)", true, "x", "one</channel>two"},
      {R"(<channel user_id="u">  spaced  </channel>)", true, "", "  spaced  "},
      {R"(<channel source='weixin'>single quotes</channel>)", true, "", "single quotes"},
      {R"(<channel source="weixin">no close)", false, "", ""},
      {R"(<channel source="weixin"</channel>>)", false, "", ""},
      {"<channel ", false, "", ""},
      {"<channel>x</channel>", false, "", ""},
      {"plain text", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseChannelMessage(c.text);
    // ASSERT rather than EXPECT: it ends the test on a mismatch, and with the check below it keeps
    // an empty result from being dereferenced.
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->source, c.source) << c.text;
    EXPECT_EQ(m->content, c.content) << c.text;
  }
}

// A malformed pair ends the reading but keeps the earlier ones: b='2' also hides the well-formed
// c="3" after it. A backslash does not protect a quote, so x\"y ends at the backslash, and an
// empty name is stored like another.
TEST(ChannelTest, ParseXMLAttrsTable) {
  const struct {
    std::string text;
    Attrs want;
  } cases[] = {
      {R"( source="weixin"  user_id="u 1" )", {{"source", "weixin"}, {"user_id", "u 1"}}},
      {R"(a="1" a="2")", {{"a", "2"}}},
      {R"(a="1" b='2' c="3")", {{"a", "1"}}},
      {R"(a="1" b="unterminated)", {{"a", "1"}}},
      {R"(a="x\"y")", {{"a", "x\\"}}},  // values are literal: no escapes
      {R"(a="" novalue)", {{"a", ""}}},
      {R"( = "v")", {{"", "v"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseXMLAttrs(c.text), c.want) << c.text;
}

// Caret form writes ESC (0x1b) as ^[ and BEL (0x07) as ^G. The rows cover escapes in plain text,
// in the content and in the source attribute, since each takes part in what is shown. A wrapper
// without its closing tag is shown as ordinary text.
TEST(ChannelTest, DisplayShowsSourceAndSanitisesContent) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"(<channel source="weixin" user_id="u">hello</channel>)", "[WeChat] hello"},
      {R"(<channel source="slack">hello</channel>)", "[slack] hello"},
      {R"(<channel ts="1">hello</channel>)", "hello"},
      {R"(<channel source="weixin">no close)", R"(<channel source="weixin">no close)"},
      {"not a channel", "not a channel"},
      {"no tag \x1b[2J", "no tag ^[[2J"},
      {"<channel source=\"weixin\">\x1b[2J\x1b]0;pwn\x07 hi</channel>",
       "[WeChat] ^[[2J^[]0;pwn^G hi"},
      {"<channel source=\"e\x1b[31m\">x</channel>", "[e^[[31m] x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatChannelDisplay(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zedod::cli::tui::core
