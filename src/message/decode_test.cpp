// Reading hostile and unusual message text: nesting, escapes, invalid UTF-8,
// bytes after the value, numbers out of range, repeated and folded keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_bom.h"
#include "message/log_row.h"
#include "message/message.h"

namespace zedod::message {
namespace {

// Puts the closing brackets straight after the opening ones, so the innermost array is empty and
// the text is exactly depth levels deep: Nested(2) is [[]]. The depth must not be negative,
// because it becomes the unsigned length of both strings.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Same idea with objects: each level is the only member of the one around it, and the innermost
// value is 1. NestedObjects(2) is {"a":{"a":1}}.
std::string NestedObjects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"a":)";
  return out + "1" + std::string(depth, '}');
}

// A message whose tool-use input is `input`, as written.
std::string WithInput(const std::string& input) {
  // The input is pasted in raw, neither quoted nor checked, so a caller can pass any text, valid
  // or not. It sits inside three open levels (message, content array, block), which the depth
  // cases have to add to their own count.
  return R"({"role":"assistant","content":[{"type":"tool_use","id":"t","input":)" + input + "}]}";
}

// Works only on a message whose first block is a tool use: an empty content list is indexed out of
// range, and another block kind makes std::get throw. The reference points into m, so the message
// must outlive it.
const std::string& Input(const Message& m) {
  return std::get<ToolUseBlock>(m.content[0]).input.text;
}
const std::string& Text(const Message& m) { return std::get<TextBlock>(m.content[0]).text; }

// The limit counts every open array and object from the message inwards, and exactly 10,000 is
// still accepted. Under an unknown member, 1 + 9999 passes and 1 + 10000 fails; under a tool
// input, 3 + 9997 passes and 3 + 9998 fails. Skipped values and raw tool input therefore count as
// much as decoded ones. The unclosed case must report the depth, not the missing end, so the limit
// has to act while reading.
TEST(MessageDecode, RefusesNestingBeyondTenThousandLevels) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  };
  // The message itself is one level, its content array two, a block three.
  const Case cases[] = {
      {"unknown member at the limit", R"({"x":)" + Nested(9999) + "}", true},
      {"unknown member past the limit", R"({"x":)" + Nested(10000) + "}", false},
      {"60,000 levels then another key", R"({"x":)" + Nested(60000) + R"(,"role":"user"})", false},
      {"unclosed 60,000 levels", R"({"x":)" + std::string(60000, '['), false},
      {"tool input at the limit", WithInput(Nested(9997)), true},
      {"tool input past the limit", WithInput(Nested(9998)), false},
      {"deep objects in a block",
       R"({"content":[{"type":"text","y":)" + NestedObjects(20000) + "}]}", false},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalJSON(c.in);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    // A failed EXPECT_EQ does not leave the test, so m may hold a value here even though an error
    // was wanted; error() is asked for only when there is one.
    if (!c.ok && !m) {
      // Only the tail of the message is compared, so the part before the closing quote is left
      // open.
      EXPECT_TRUE(m.error().What().ends_with("' exceeded max depth"))
          << c.name << ": " << m.error().What();
    }
  }
}

TEST(MessageDecode, ReadsEscapesAndInvalidUtf8AsGoDoes) {
  struct Case {
    const char* name;
    std::string text;  // the JSON text of a text block's "text"
    std::string want;
  };
  // Some wanted strings are split in two because a hex escape takes every hex digit that follows:
  // written together, \xBD and b would be read as one escape. The string starting with NUL is
  // given its length, 9, since a plain literal would end at its first byte.
  const Case cases[] = {
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("a\ud83db")",
       "a\xEF\xBF\xBD"
       "b"},
      {"high surrogate then an escape", R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"high surrogate then high", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"lone low surrogate", R"("\ude00")", "\xEF\xBF\xBD"},
      {"escaped NUL and controls", R"("\u0000\b\f\n\r\t\/\\\"")",
       std::string("\0\b\f\n\r\t/\\\"", 9)},
      {"invalid byte",
       "\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence, one per byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid multibyte kept", "\"\xC3\xA9\xE2\x82\xAC\"", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalJSON(R"({"role":"user","content":[{"type":"text","text":)" + c.text +
                           R"(}],"uuid":"\u00e9)" + "\xFF" + R"("})");
    // This must be an ASSERT, since the lines below dereference m. The streamed m.error() is
    // evaluated only when the assertion fails, so it is not called on a successful result.
    ASSERT_TRUE(m) << c.name << ": " << m.error().What();
    EXPECT_EQ(Text(*m), c.want) << c.name;
    EXPECT_EQ(m->uuid, "\xC3\xA9\xEF\xBF\xBD") << c.name;
  }
}

// Tool input is checked for syntax but stored as text, so spacing, 1.50, -0, escapes and even
// invalid UTF-8 must come back byte for byte. A parse and rewrite would lose some of these. The
// number 1e400 passes here although an integer field refuses it, because nothing converts it.
TEST(MessageDecode, KeepsToolInputBytesAsWritten) {
  const std::string inputs[] = {
      R"({"s":"\ud83d"})",
      R"({ "a" : [ 1.50 , 1e400, -0, 18069113868071472 ] , "b":"\u003c" })",
      "{\"bad\":\"\xFF\xC3\x28\"}",
      R"("a string")",
      R"([])",
      "123",
      "null",
  };
  for (const auto& input : inputs) {
    auto m = UnmarshalJSON(WithInput(input));
    ASSERT_TRUE(m) << input << ": " << m.error().What();
    EXPECT_EQ(Input(*m), input);
  }
  // A missing input leaves the text empty, whereas a written null is kept as the four characters
  // null, so the two can be told apart after reading.
  auto absent = UnmarshalJSON(R"({"content":[{"type":"tool_use"}]})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(std::get<ToolUseBlock>(absent->content[0]).input.empty());
}

// Writing puts the stored input back unchanged, so a lone surrogate stays an escape and does not
// turn into U+FFFD. The wanted text also fixes the member order and what is written when empty:
// uuid and parent_uuid appear as empty strings, while the block's empty name is left out.
TEST(MessageDecode, WritesNullAndLoneSurrogateInputBack) {
  for (const std::string input : {"null", R"({"s":"\ud83d"})"}) {
    auto m = UnmarshalJSON(WithInput(input));
    ASSERT_TRUE(m) << input;
    auto out = MarshalJSON(*m);
    ASSERT_TRUE(out) << input << ": " << out.error().What();
    EXPECT_EQ(*out, R"({"role":"assistant","content":[{"type":"tool_use","id":"t","input":)" +
                        input + R"(}],"uuid":"","parent_uuid":""})");
  }
}

// The end of the input is its length, not a NUL byte: a NUL after the value is an error like any
// other stray byte, and the first such byte is the one named. Only JSON whitespace may follow the
// value.
TEST(MessageDecode, FailsOnAnythingAfterTheValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL is appended to a std::string because a literal containing it would be cut short when
  // converted. The wanted text is a raw string, so the message spells the byte out as the four
  // characters \x00. An empty want marks input that must be accepted.
  const Case cases[] = {
      {std::string(R"({"role":"user"})") + '\0',
       R"(invalid character '\x00' after top-level value)"},
      {std::string(R"({"role":"user"})") + '\0' + "junk",
       R"(invalid character '\x00' after top-level value)"},
      {R"({"role":"user"} x)", "invalid character 'x' after top-level value"},
      {R"({"role":"user"}{})", "invalid character '{' after top-level value"},
      {R"({"role":"user"}})", "invalid character '}' after top-level value"},
      {std::string(R"({"role":"us)") + '\0' + R"(er"})",
       R"(invalid character '\x00' in string literal)"},
      {"{\"role\":\"user\"}\n\t \r", ""},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalJSON(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.in;
      continue;
    }
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().What(), c.want);
  }
}

// The whole text has to be valid JSON, including values that are skipped, such as unknown members
// or a text member in a tool_use block. The exact wording is compared, so both the offending
// character and the state the reader was in are fixed.
TEST(MessageDecode, InvalidJsonAnywhereFailsWithGoSyntaxErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A byte of 0x80 or above is named as the code point of the same value, written in UTF-8: FF
  // shows as U+00FF, the bytes C3 BF, and the first byte of a byte-order mark, EF, shows as C3 AF.
  // In 01 the zero is already a complete number, so the 1 is reported as following the pair.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"role":"user")", "unexpected end of JSON input"},
      {R"({"x":[1,2,tru]})", "invalid character ']' in literal true (expecting 'e')"},
      {R"({"x":{"a" 1}})", "invalid character '1' after object key"},
      {R"({"x":[}})", "invalid character '}' looking for beginning of value"},
      {R"({"x":01})", "invalid character '1' after object key:value pair"},
      {R"({"x":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"x\q":1})", "invalid character 'q' in string escape code"},
      {R"({"role":"\u12"})", "invalid character '\"' in \\u hexadecimal character escape"},
      {"{\"role\":\xFF}", "invalid character '\xC3\xBF' looking for beginning of value"},
      {R"({"role":"user",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"content":[{"type":"text","text":"a"},]})",
       "invalid character ']' looking for beginning of value"},
      {R"({"content":[{"type":"tool_use","input":{"a":1.}}]})",
       "invalid character '}' after decimal point in numeric literal"},
      {R"({"content":[{"type":"tool_use","text":"\q"}]})",
       "invalid character 'q' in string escape code"},
      {R"({"usage":{"input_tokens":-}})", "invalid character '}' in numeric literal"},
      {R"({"usage":{"input_tokens":1e}})", "invalid character '}' in exponent of numeric literal"},
      {R"({"meta":{"kind":nul}})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"content":[{"type":"text","cache":fals}]})",
       "invalid character '}' in literal false (expecting 'e')"},
      {R"({"role":"a" "uuid":"b"})", "invalid character '\"' after object key:value pair"},
      {R"({"content":[{"type":"text"} {"type":"text"}]})",
       "invalid character '{' after array element"},
      {R"({"content":[{"type":"text"}}})", "invalid character '}' after array element"},
      {R"({"usage":{"input_tokens":1 "output_tokens":2}})",
       "invalid character '\"' after object key:value pair"},
      {R"({"x":1:2})", "invalid character ':' after object key:value pair"},
      {R"({"role":"a","uuid"})", "invalid character '}' after object key"},
      // A string value followed by a colon is not a key.
      {R"({"x":"a":"b"})", "invalid character ':' after object key:value pair"},
      {R"({"role":"a":"b"})", "invalid character ':' after object key:value pair"},
      {R"({"content":[{"type":"tool_use","input":"a":1}]})",
       "invalid character ':' after object key:value pair"},
      {R"({"content":["a":1]})", "invalid character ':' after array element"},
      // A byte-order mark is no JSON, as the checker says.
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\xEF\xBB\xBF{\"role\":\"user\"}",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      // A wrong type earlier does not hide a syntax error later.
      {R"({"role":7,"x":[1 2]})", "invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalJSON(c.in);
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().What(), c.want) << c.in;
    // Every other reader refuses it alike.
    EXPECT_FALSE(base::json::Parse(c.in)) << c.in;
    // This reader hands back a value even on failure, so the refusal is read from the value
    // itself.
    EXPECT_TRUE(base::json::ParseOrDiscarded(c.in).is_discarded()) << c.in;
  }
}

// What counts is the value, not the spelling: 2.0 and 1e3 are whole and read as 2 and 1000, while
// 1.5 fails. Both ends of int64 must come out exact, which a detour through double would break, as
// 9223372036854775807 would round up to 2^63. One step past either end is an error, with no
// wrapping or clamping.
TEST(MessageDecode, IntegersOutOfRangeFail) {
  struct Case {
    const char* number;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"2.0", true, 2},
      {"1e3", true, 1000},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"-9223372036854775809", false, 0},
      {"100000000000000000000000000000", false, 0},
      {"1e400", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalJSON(std::string(R"({"usage":{"input_tokens":)") + c.number + "}}");
    // Has to stop the test on a mismatch, because each branch below uses the side of the result
    // that c.ok promises.
    ASSERT_EQ(m.has_value(), c.ok) << c.number;
    if (c.ok) {
      EXPECT_EQ(m->usage->input_tokens, c.want) << c.number;
    } else {
      EXPECT_EQ(m.error().What(),
                R"(json: cannot unmarshal number into field "input_tokens" of type int64)");
    }
  }
  // Large doubles where no integer is read are fine.
  EXPECT_TRUE(UnmarshalJSON(R"({"x":1.7976931348623157e309,"y":[-1e-400]})"));
}

// Keys are compared after unescaping and case folding, and each match is applied in order of
// appearance. What a repeat does depends on the member: strings and lists are replaced, usage is
// merged, and null clears usage or content but leaves a string alone.
TEST(MessageDecode, RepeatedAndFoldedKeysTakeTheLastMatch) {
  struct Case {
    const char* name;
    std::string in;
    Message want;
  };
  // In the merge case the first usage sets input_tokens to 1, the second sets output_tokens to 2,
  // and both remain. A block's type is judged only once all keys are read: the video block
  // replaced by a later list, or retyped by a later TYPE, causes no error. In the last case a null
  // event still takes a place, as a default one, and nothing of the earlier kind "a" is left in
  // it.
  const Case cases[] = {
      {"case variants, last wins", R"({"role":"a","ROLE":"b","Role":"c"})", Message{.role = "c"}},
      {"null leaves a string as it was", R"({"uuid":"a","uuid":null})", Message{.uuid = "a"}},
      {"exact key escaped", R"({"\u0072ole":"r"})", Message{.role = "r"}},
      {"Kelvin sign folds to k",
       "{\"meta\":{\"\xE2\x84\xAAind\":\"summary\",\"\\u212aIND\":\"user_input\"}}",
       Message{.meta = MessageMeta{.kind = "user_input"}}},
      {"long s folds to s", "{\"content\":[{\"type\":\"thinking\",\"\xC5\xBFignature\":\"s\"}]}",
       Message{.content = {ThinkingBlock{.signature = "s"}}}},
      {"dotted and dotless i fold only to themselves",
       "{\"content\":[{\"type\":\"tool_use\",\"\xC4\xB0"
       "D\":\"a\",\"name\":\"n\",\"\xC4\xB1"
       "d\":\"b\"}]}",
       Message{.content = {ToolUseBlock{.name = "n"}}}},
      {"near misses are ignored", "{\"rolee\":\"x\",\"r\xC3\xB6le\":\"y\",\"uu_id\":\"z\"}",
       Message{}},
      {"usage merges, then null drops it",
       R"({"usage":{"input_tokens":1},"usage":{"output_tokens":2}})",
       Message{.usage = TokenUsage{.input_tokens = 1, .output_tokens = 2}}},
      {"usage dropped by null", R"({"usage":{"input_tokens":1},"usage":null})", Message{}},
      {"content replaced",
       R"({"content":[{"type":"video"}],"Content":[{"type":"command","name":"x"}]})",
       Message{.content = {CommandBlock{.name = "x"}}}},
      {"content cleared by null", R"({"content":[{"type":"text"}],"content":null})", Message{}},
      {"block keys repeated",
       R"({"content":[{"type":"video","TYPE":"text","text":"a","Text":"b","cache":true,"cache":false}]})",
       Message{.content = {TextBlock{.text = "b"}}}},
      {"input repeated", R"({"content":[{"type":"tool_use","input":{"a":1},"Input":[2]}]})",
       Message{.content = {ToolUseBlock{.input = {"[2]"}}}}},
      {"keys of other block kinds ignored, whatever their type",
       R"({"content":[{"type":"text","text":"t","name":5,"input":"x","is_error":"no"}]})",
       Message{.content = {TextBlock{.text = "t"}}}},
      {"events replaced",
       R"({"meta":{"trusted_user_events":[{"kind":"a"}],"trusted_user_events":[null,{"Kind":"b"}]}})",
       Message{.meta = MessageMeta{.trusted_user_events = {{}, {.kind = "b"}}}}},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalJSON(c.in);
    ASSERT_TRUE(m) << c.name << ": " << m.error().What();
    // Whole messages are compared, and members not named in a case's initializer keep their
    // defaults, so ignored keys are expected to leave no trace.
    EXPECT_EQ(*m, c.want) << c.name;
  }
}

// The error names the nearest key, even when the bad value is an element of its list: the 1 in
// question_answers is reported under question_answers, with the element type that was wanted.
TEST(MessageDecode, WrongTypesNameTheField) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A null in content is not a type error; it counts as a block without a type, so the message
  // ends after the colon. At the top level null is refused, and the wording changes: true is
  // called boolean there but bool inside a field.
  const Case cases[] = {
      {R"({"role":true})", R"(json: cannot unmarshal bool into field "role" of type string)"},
      {R"({"usage":[]})", R"(json: cannot unmarshal array into field "usage" of type object)"},
      {R"({"meta":{"turn_id":"1"}})",
       R"(json: cannot unmarshal string into field "turn_id" of type int64)"},
      {R"({"meta":{"trusted_user_events":{}}})",
       R"(json: cannot unmarshal object into field "trusted_user_events" of type array)"},
      {R"({"meta":{"trusted_user_events":[{"question_answers":[1]}]}})",
       R"(json: cannot unmarshal number into field "question_answers" of type object)"},
      {R"({"content":["x"]})",
       R"(json: cannot unmarshal string into field "content" of type object)"},
      {R"({"content":[null]})", "unknown content block type: "},
      {R"({"content":[{"type":1}]})",
       R"(json: cannot unmarshal number into field "type" of type string)"},
      {R"({"content":[{"type":"text","cache":"yes"}]})",
       R"(json: cannot unmarshal string into field "cache" of type bool)"},
      // A wrong type outside the blocks is reported before a block's failure.
      {R"({"content":[{"type":"video"}],"uuid":5})",
       R"(json: cannot unmarshal number into field "uuid" of type string)"},
      // The first failing block is reported.
      {R"({"content":[{"type":"a"},{"type":"b"}]})", "unknown content block type: a"},
      {"true", "json: cannot unmarshal boolean into a message"},
      {"null", "json: cannot unmarshal null into a message"},
      {"[]", "json: cannot unmarshal array into a message"},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalJSON(c.in);
    ASSERT_FALSE(m) << c.in;
    EXPECT_EQ(m.error().What(), c.want) << c.in;
  }
}

// A log row read in place decodes exactly as a copied one, whatever bytes
// follow it, and tells rows carrying a record's keys from plain messages.
TEST(MessageDecode, LogRowsReadInPlaceAsCopied) {
  struct Case {
    std::string name;
    std::string text;
    bool row_keys;
  };
  // The flag depends only on the keys of the outermost object, matched with the same unescaping
  // and folding as decoding. The value is irrelevant, so "TYPE":null sets it, while a type inside
  // a block or inside meta does not. A typed row still decodes without error, which is why the
  // flag is needed to tell it apart.
  const std::vector<Case> cases = {
      {"plain", R"({"role":"user","content":[{"type":"text","text":"hi"}],"uuid":"u"})", false},
      {"block type is not the row's",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]})",
       false},
      {"typed row", R"({"type":"session-title","title":"T"})", true},
      {"folded type", R"({"TYPE":null,"role":"user"})", true},
      {"escaped type", R"({"\u0074ype":"x","role":"user"})", true},
      {"checkpoint", R"({"checkpoint":true,"messages":[],"role":"user"})", true},
      {"kelvin checkpoint", "{\"chec\xE2\x84\xAApoint\":1}", true},
      {"type inside a value", R"({"role":"user","meta":{"type":"x","checkpoint":1}})", false},
      {"invalid utf-8", "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xff\xfe\"}]}",
       false},
      {"NUL escaped", R"({"role":"user","content":[{"type":"text","text":"a\u0000b"}]})", false},
      {"not an object", R"([1,2])", false},
      {"trailing bytes", R"({"role":"user"} x)", false},
      {"truncated", R"({"role":"user","content":[{"type":"te)", false},
      {"unknown block", R"({"role":"user","content":[{"type":"nope"}]})", false},
      {"deep", WithInput(Nested(9000)), false},
      {"too deep", WithInput(Nested(10001)), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each padding byte would change the outcome if the reader looked past its view. The truncated
    // row ends inside a string, for instance, which a following quote would close.
    for (char pad : {'\0', '}', '"', '\xff'}) {
      std::string buffer = c.text + std::string(64, pad);
      // Starts as the opposite of the wanted value, so a call that leaves the flag unwritten fails
      // the check below.
      bool row_keys = !c.row_keys;
      // The view covers only the row, while the padding lies right behind it in the same buffer
      // and no terminator marks the end.
      auto in_place =
          UnmarshalLogRow(std::string_view(buffer.data(), c.text.size()), row_keys);
      auto copied = UnmarshalJSON(c.text);
      ASSERT_EQ(in_place.has_value(), copied.has_value());
      if (copied) {
        EXPECT_EQ(*in_place, *copied);
        EXPECT_EQ(row_keys, c.row_keys);
      } else {
        // A failing row must give the same message both ways. The flag is not compared in this
        // branch, so nothing is promised about it after an error.
        EXPECT_EQ(in_place.error().What(), copied.error().What());
      }
    }
  }
}

// A long conversation is held as read: escaped text takes only the room of
// its decoded bytes, a content list only the room of its blocks, and what a
// failed read left behind never reaches the next message.
TEST(MessageDecode, HoldsNoRoomBeyondWhatItRead) {
  // Each escape is six bytes that decode to one, so 6000 bytes of JSON become 1000 characters. The
  // bound of 1100 on capacity allows a little slack but catches a string still sized for the
  // escaped text.
  std::string escaped;
  for (int i = 0; i < 1000; ++i) escaped += R"(\u003c)";
  auto m = UnmarshalJSON(R"({"role":"user","content":[{"type":"text","text":")" + escaped +
                         R"("},{"type":"text","text":"b"},{"type":"text","text":"c"}]})");
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(Text(*m), std::string(1000, '<'));
  EXPECT_LT(Text(*m).capacity(), 1100u);
  EXPECT_EQ(m->content.size(), 3u);
  // Three blocks are chosen because a vector grown by doubling would have room for four.
  EXPECT_EQ(m->content.capacity(), 3u);

  // These stop at different points: at the end of input after one finished block, at an unknown
  // block type after a good one, and in the middle of an escape with text already begun. Each
  // could leave blocks or characters behind.
  const std::vector<std::string> failing = {
      R"({"content":[{"type":"text","text":"a"},{"type":"text","text":)",
      R"({"content":[{"type":"text","text":"a"},{"type":"nope"}]})",
      R"({"content":[{"type":"text","text":"a\u00"}]})",
  };
  std::string big;  // past what a thread keeps between reads
  // Each round adds five bytes of JSON that decode to three, so 200,000 bytes become the 120,000
  // characters checked below.
  for (int i = 0; i < 40000; ++i) big += R"(x\n\")";
  for (const std::string& bad : failing) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalJSON(bad));
    // Has to follow the failed read directly on the same thread, or leftovers would not show. A
    // size of one proves that no earlier block came along, and the exact text that no earlier
    // characters did.
    auto next = UnmarshalJSON(R"({"content":[{"type":"text","text":"d\te"}]})");
    ASSERT_TRUE(next) << next.error().What();
    ASSERT_EQ(next->content.size(), 1u);
    EXPECT_EQ(Text(*next), "d\te");
    // The large read comes after a small one, so it also covers text that outgrows whatever was
    // kept. The size and the opening characters together would reveal a leftover prefix.
    auto large = UnmarshalJSON(R"({"content":[{"type":"text","text":")" + big + R"("}]})");
    ASSERT_TRUE(large) << large.error().What();
    ASSERT_EQ(large->content.size(), 1u);
    EXPECT_EQ(Text(*large).size(), 120000u);
    EXPECT_TRUE(Text(*large).starts_with("x\n\"x\n\""));
  }
}

}  // namespace
}  // namespace zedod::message
