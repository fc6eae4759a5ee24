// CSI-u reports to keys: the table of reports, malformed and hostile input,
// and reports split across reads through the toolkit's input decoder.
#include "cli/tui/composer/csiu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/termui/input.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

termui::Msg Csi(std::string body) { return termui::Msg(termui::UnknownCsiMsg{"\x1b[" + body}); }

// "shift+enter", "none", or the key's name as the UI matches it.
std::string Describe(const std::optional<CsiuResult>& r) {
  if (!r) return "none";
  if (r->shift_enter) return "shift+enter";
  EXPECT_FALSE(r->key_msg.paste);
  return r->key_msg.String();
}

TEST(CsiuTest, ReportsBecomeKeys) {
  struct Case {
    std::string body;  // after ESC [
    std::string want;
  };
  const std::vector<Case> cases = {
      {"13;2u", "shift+enter"},
      {"13;6u", "shift+enter"},  // Shift+Ctrl
      {"13u", "enter"},
      {"13;5u", "enter"},
      {"13;3u", "alt+enter"},
      {"99;5u", "ctrl+c"},
      {"106;5u", "ctrl+j"},
      {"105;5u", "tab"},  // Ctrl+I
      {"109;5u", "enter"},  // Ctrl+M
      {"91;5u", "["},       // Ctrl+[ is the plain character
      {"97;2u", "a"},       // Shift never changes a printable character
      {"65;2u", "A"},       // the code as sent
      {"97;3u", "alt+a"},
      {"32u", " "},
      {"9;2u", "shift+tab"},
      {"9u", "tab"},
      {"27u", "esc"},
      {"127;3u", "alt+backspace"},
      {"57350u", "left"},
      {"57350;2u", "shift+left"},
      {"57351;2u", "shift+right"},
      {"57352;3u", "alt+up"},
      {"57353;2u", "shift+down"},
      {"57354u", "pgup"},
      {"57355;2u", "pgdown"},
      {"13;66u", "shift+enter"},  // Super (64) is ignored
      {"97;129u", "a"},           // Num Lock (128) is ignored
      {"13;2;99u", "shift+enter"},  // further fields ignored
      // None of ours.
      {"57376u", "none"},  // a function key
      {"97:65;2u", "none"},  // alternate keys
      {"97;2:1u", "none"},   // an event-type sub-field
      {"126u", "~"},
      {"128u", "none"},
      {"31u", "none"},
      {"u", "none"},
      {";2u", "none"},
      {"13;u", "none"},
      {"13;0u", "none"},
      {"-13u", "none"},
      {"+13u", "none"},
      {" 13u", "none"},
      {"13 u", "none"},
      {"99999999999999999999u", "none"},       // past int
      {"13;99999999999999999999u", "none"},
      {std::string(100000, '9') + "u", "none"},
      {"000000000000000000013u", "enter"},     // long but in range
      {"13;2", "none"},                        // no final "u"
      {"13;2~", "none"},
      // xterm's modifyOtherKeys form of the same reports.
      {"27;2;13~", "shift+enter"},
      {"27;6;13~", "shift+enter"},
      {"27;5;13~", "enter"},
      {"27;3;13~", "alt+enter"},
      {"27;5;99~", "ctrl+c"},
      {"27;2;9~", "shift+tab"},
      {"27;3;97~", "alt+a"},
      {"27;2~", "none"},
      {"27;;13~", "none"},
      {"27;0;13~", "none"},
      {"27;2;~", "none"},
      {"27;2;13;5~", "none"},
      {"27;2;99999999999999999999~", "none"},
      {"28;2;13~", "none"},
      {std::string("13\0;2u", 6), "none"},
      {"\xff\xfeu", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseCSIu(Csi(c.body))), c.want) << c.body;
  }
}

TEST(CsiuTest, OnlyUnknownSequenceMessagesAreRead) {
  EXPECT_FALSE(ParseCSIu(termui::Msg(termui::UnknownCsiMsg{"\x1b[u"})));
  EXPECT_FALSE(ParseCSIu(termui::Msg(termui::UnknownCsiMsg{"[13u"})));
  EXPECT_FALSE(ParseCSIu(termui::Msg(termui::UnknownCsiMsg{"\x1bO13u"})));
  EXPECT_FALSE(ParseCSIu(termui::Msg(termui::UnknownCsiMsg{""})));
  // The same bytes in another message are no report.
  EXPECT_FALSE(ParseCSIu(termui::Msg(std::string("\x1b[13;2u"))));
  termui::KeyMsg enter;
  enter.type = termui::KeyType::kEnter;
  EXPECT_FALSE(ParseCSIu(termui::Msg(enter)));
  EXPECT_FALSE(ParseCSIu(termui::Msg()));

  EXPECT_EQ(ExtractBytes(termui::Msg(termui::UnknownCsiMsg{"\x1b[5u"})), "\x1b[5u");
  EXPECT_EQ(ExtractBytes(termui::Msg(std::vector<unsigned char>{1, 0, 255})),
            std::string("\x01\x00\xff", 3));
  EXPECT_FALSE(ExtractBytes(termui::Msg(termui::KeyMsg{})));
}

TEST(CsiuTest, AReportSplitAcrossReadsStillParses) {
  const std::string report = "\x1b[13;2u";
  for (size_t cut = 1; cut < report.size(); ++cut) {
    termui::InputDecoder d;
    std::vector<termui::Msg> out;
    const auto t0 = termui::InputDecoder::TimePoint{};
    d.Feed(report.substr(0, cut), t0, out);
    d.Feed(report.substr(cut), t0 + std::chrono::milliseconds(10), out);
    ASSERT_EQ(out.size(), 1u) << cut;
    EXPECT_EQ(Describe(ParseCSIu(out[0])), "shift+enter") << cut;
  }
  // Typed text around a report keeps its order.
  termui::InputDecoder d;
  std::vector<termui::Msg> out;
  d.Feed("ab\x1b[57352;2ucd", termui::InputDecoder::TimePoint{}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Describe(ParseCSIu(out[1])), "shift+up");
}

}  // namespace
}  // namespace zedod::cli::tui::core
