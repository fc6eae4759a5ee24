/*
 * Drives InputDecoder with hand-made byte strings and hand-set times and compares the messages it
 * gives back. Names turns the messages into short strings so that a whole result can be checked in
 * one comparison, and DecodeAll runs one input through a fresh decoder. The table test covers what
 * a single read decodes to. The other tests keep one decoder across several Feed and Flush calls,
 * because the state held between reads and the timeout are what they check.
 */
#include "platform/termui/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/termui/keys.h"

namespace zedod::platform::termui {
namespace {

using namespace std::chrono_literals;
using TimePoint = InputDecoder::TimePoint;

// Names of the decoded messages: a key's name, "paste:<text>" for a paste,
// "csi:<bytes after ESC>" for a raw sequence.
std::vector<std::string> Names(const std::vector<Msg>& msgs) {
  // A message that is neither a key nor a raw sequence adds nothing to the result, so a count
  // taken from these names can be lower than msgs.size().
  std::vector<std::string> out;
  for (const Msg& m : msgs) {
    if (const KeyMsg* k = m.As<KeyMsg>()) {
      // The paste flag is looked at first because String() does not show it: pasted text and typed
      // text with the same runes have the same name.
      out.push_back(k->paste ? "paste:" + k->Text() : k->String());
    } else if (const UnknownCsiMsg* u = m.As<UnknownCsiMsg>()) {
      // Cuts off the leading ESC so that expected values stay readable; substr(1) throws if the
      // sequence is empty.
      out.push_back("csi:" + u->bytes.substr(1));
    }
  }
  return out;
}

// Feeds everything as one read at time zero and flushes one second later, far beyond the default
// 50 ms, so that input still held back, such as the lines of an unbracketed paste, is in the
// result.
std::vector<std::string> DecodeAll(std::string_view bytes) {
  InputDecoder d;
  std::vector<Msg> out;
  d.Feed(bytes, TimePoint{}, out);
  d.Flush(TimePoint{} + 1s, out);
  return Names(out);
}

TEST(InputDecoderTest, NamesKeys) {
  struct Case {
    std::string in;
    std::vector<std::string> keys;
  };
  // ESC followed by the letter a is written as two adjacent literals because a is a hex digit: in
  // one literal the escape would run on and take it in. Inputs are built from C strings, so a NUL
  // byte in one would cut it short.
  const Case cases[] = {
      {"a", {"a"}},
      {"hello", {"hello"}},  // read together: one key
      {" ", {" "}},
      {"\r", {"enter"}},
      {"\n", {"ctrl+j"}},
      {"\x1b\r", {"alt+enter"}},
      {"\t", {"tab"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x7f", {"backspace"}},
      {"\x03\x04\x15\x17\x16", {"ctrl+c", "ctrl+d", "ctrl+u", "ctrl+w", "ctrl+v"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOD", {"up", "left"}},
      {"\x1b[1;2A\x1b[1;2B\x1b[1;2D", {"shift+up", "shift+down", "shift+left"}},
      {"\x1b[1;3A", {"alt+up"}},
      {"\x1b[5~\x1b[6~\x1b[3~", {"pgup", "pgdown", "delete"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b"
       "a",
       {"alt+a"}},
      {"\x1b\x7f", {"alt+backspace"}},
      // Lines of text read together are an unbracketed paste; a break with
      // text on one side only is typing.
      {"ab\rcd", {"paste:ab\rcd"}},
      {"ab\r\ncd\r", {"paste:ab\r\ncd\r"}},
      {"ab\r", {"ab", "enter"}},
      {"\rab", {"enter", "ab"}},
      {"ab\r\x1b[Acd", {"ab", "enter", "up", "cd"}},
      {"日本\xff", {"日本\uFFFD"}},
      {"\x1b[13;2u", {"csi:[13;2u"}},  // CSI-u passes raw
      {"\x1b[57354u", {"csi:[57354u"}},
      {"\x1b[I", {"csi:[I"}},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\x", {"x"}},  // a late terminal reply is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeAll(c.in), c.keys) << c.in;
}

TEST(InputDecoderTest, LoneEscResolvesAfterTheTimeout) {
  InputDecoder d(50ms);
  std::vector<Msg> out;
  const TimePoint t0{};
  d.Feed("\x1b", t0, out);
  EXPECT_TRUE(out.empty());
  // Nothing has elapsed yet, so the whole timeout is left.
  EXPECT_EQ(d.Wait(t0), 50ms);
  d.Flush(t0 + 49ms, out);
  EXPECT_TRUE(out.empty());
  // The limit is inclusive: 49 ms still holds the ESC back, exactly 50 ms releases it.
  d.Flush(t0 + 50ms, out);
  EXPECT_EQ(Names(out), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Wait(t0 + 50ms).has_value());
}

TEST(InputDecoderTest, EscThenArrowInsideTheTimeoutIsOneKey) {
  InputDecoder d(50ms);
  std::vector<Msg> out;
  const TimePoint t0{};
  d.Feed("\x1b", t0, out);
  d.Feed("[", t0 + 10ms, out);
  d.Feed("A", t0 + 20ms, out);
  EXPECT_EQ(Names(out), std::vector<std::string>{"up"});
  // After the timeout the same bytes are Esc and then typed text.
  out.clear();
  d.Feed("\x1b", t0 + 100ms, out);
  // 60 ms after the ESC, so it resolves as a key of its own and the bytes that follow have no
  // sequence to join.
  d.Flush(t0 + 160ms, out);
  d.Feed("[A", t0 + 170ms, out);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"esc", "[A"}));
}

TEST(InputDecoderTest, SplitUtf8WaitsForItsEnd) {
  InputDecoder d;
  std::vector<Msg> out;
  // The character is the three bytes E6 97 A5. The finished "a" comes out at once and only the two
  // open bytes wait, which is why the result is two keys and not one key of two runes.
  d.Feed("a\xe6\x97", TimePoint{}, out);
  d.Feed("\xa5", TimePoint{} + 1ms, out);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"a", "日"}));
}

TEST(InputDecoderTest, BracketedPasteIsOneMessage) {
  InputDecoder d;
  std::vector<Msg> out;
  std::string body;
  // 65536 copies of an 18-byte pattern, about 1.2 MB, with an arrow sequence, a control byte and
  // line breaks that must all stay plain text inside the paste.
  for (int i = 0; i < (1 << 20) / 16; ++i) body += "line\x1b[A\r\n\x03 日本\t";
  const std::string all = "\x1b[200~" + body + "\x1b[201~x";
  // Arrives in awkward pieces, the end marker split across two reads.
  for (size_t pos = 0; pos < all.size(); pos += 4093) {
    // 4093 shares no factor with 18, so over the run the reads break at every offset of the
    // pattern, also inside a character and inside the arrow sequence.
    d.Feed(std::string_view(all).substr(pos, 4093), TimePoint{}, out);
  }
  ASSERT_EQ(out.size(), 2u);
  const KeyMsg* k = out[0].As<KeyMsg>();
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->paste);
  EXPECT_EQ(k->Text(), body);
  EXPECT_EQ(out[1].As<KeyMsg>()->String(), "x");
  EXPECT_FALSE(d.Wait(TimePoint{}).has_value());
}

TEST(InputDecoderTest, UnbracketedPasteTakesTheReadsCloseBehindIt) {
  InputDecoder d(50ms);
  std::vector<Msg> out;
  const TimePoint t0{};
  d.Feed("first line\rsecond", t0, out);
  d.Feed(" half\r", t0 + 5ms, out);
  d.Feed("\x1b[Athird\r", t0 + 10ms, out);
  EXPECT_TRUE(out.empty());
  // The timer restarts with each read: the last came at 10 ms, so the paste ends at 60 ms and 40
  // ms remain at 20 ms.
  EXPECT_EQ(d.Wait(t0 + 20ms), 40ms);
  d.Flush(t0 + 59ms, out);
  EXPECT_TRUE(out.empty());
  d.Flush(t0 + 60ms, out);
  EXPECT_EQ(Names(out),
            std::vector<std::string>{"paste:first line\rsecond half\r\x1b[Athird\r"});
  EXPECT_FALSE(d.Wait(t0 + 60ms).has_value());
  // After the pause, an Enter is a key again.
  out.clear();
  d.Feed("\r", t0 + 200ms, out);
  EXPECT_EQ(Names(out), std::vector<std::string>{"enter"});
}

TEST(InputDecoderTest, HostileBytesNeverStall) {
  std::string junk;
  // 131 is odd, so each run of 256 steps yields every byte value once, and the 4096 bytes hold
  // each value 16 times in a scrambled order.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131) % 256);
  InputDecoder d;
  std::vector<Msg> out;
  d.Feed(junk, TimePoint{}, out);
  d.Flush(TimePoint{} + 1s, out);
  // Gives whatever the first flush may have left a further timeout to resolve, before the check
  // that nothing is still held.
  d.Flush(TimePoint{} + 2s, out);
  EXPECT_FALSE(out.empty());
  EXPECT_FALSE(d.Wait(TimePoint{} + 2s).has_value());
}

}  // namespace
}  // namespace zedod::platform::termui
