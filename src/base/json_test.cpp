#include "base/json.h"
#include "base/json_quote.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zedod::base::json {
namespace {

std::string Nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonQuote, EscapesLikeTheSystemsWrittenForm) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong: one replacement per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      // Long runs: escapes and multi-byte runes on both sides of 16-byte blocks.
      {"0123456789abcdef<123456789abcd\xc3\xa9"
       "f0123456789abcde\n\xe2\x80\xa8",
       R"("0123456789abcdef\u003c123456789abcd)"
       "\xc3\xa9"
       R"(f0123456789abcde\n\u2028")"},
      // A rune and an escape across the 64 KiB steps of the writer.
      {std::string(65535, 'a') + "\xe2\x80\xa8\xf0\x9f\x98\x80<" + std::string(65533, 'b') + "\xc3",
       "\"" + std::string(65535, 'a') + "\\u2028\xf0\x9f\x98\x80\\u003c" + std::string(65533, 'b') +
           "\\ufffd\""},
      {std::string(33, 'x') + "\xff" + std::string(15, 'y') + "\"",
       "\"" + std::string(33, 'x') + "\\ufffd" + std::string(15, 'y') + "\\\"\""},
  };
  for (const auto& c : cases) {
    std::string out, plain;
    AppendQuoted(out, c.in);
    detail::AppendQuotedPlain(plain, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(plain, c.want) << c.in;
  }
}

// The literal written sixteen bytes at a time is the one written a byte at a
// time, for every byte value and the sequences that need care, at every
// position around the 16, 32, 48 and 64-byte edges, after text already in the
// buffer, and as an object key.
TEST(JsonQuote, FastAndPlainWriteTheSameBytes) {
  std::vector<std::string> pieces = {
      "\xe2\x80\xa8",     "\xe2\x80\xa9",     "\xc3\xa9",          "\xe4\xb8\xad",
      "\xf0\x9f\x98\x80", "\xe2\x80",         "\xed\xa0\x80",     "\xf4\x90\x80\x80",
      "\xc0\xaf",         "\xf0\x9f\x98",     "<>&\"\\",           std::string("\0\0", 2),
      "\xe2\x80\xa8\xe2\x80\xa9<\xff\xc3\xa9\n"};
  // The sequences at every position around the 16, 32, 48 and 64-byte
  // edges; each single byte value at a few.
  std::vector<std::size_t> near_edges;
  for (std::size_t p = 0; p <= 17; ++p) near_edges.push_back(p);
  for (std::size_t p : {31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u, 65u}) near_edges.push_back(p);
  const std::vector<std::size_t> few = {0, 7, 15, 16, 17, 31, 63};
  auto check = [](const std::string& in) {
    std::string fast = "[", plain = "[";
    AppendQuoted(fast, in);
    detail::AppendQuotedPlain(plain, in);
    ASSERT_EQ(fast, plain) << ::testing::PrintToString(in);
    ASSERT_EQ(QuotedSize(in) + 1, fast.size()) << ::testing::PrintToString(in);
  };
  for (const std::string& piece : pieces) {
    for (std::size_t p : near_edges) {
      for (std::size_t q : {0u, 1u, 16u}) check(std::string(p, 'a') + piece + std::string(q, 'b'));
    }
  }
  for (int c = 0; c < 256; ++c) {
    for (std::size_t p : few) {
      for (std::size_t q : {0u, 16u}) {
        check(std::string(p, 'a') + static_cast<char>(c) + std::string(q, 'b'));
      }
    }
  }
  // Long runs of specials and random mixes, which put escapes, sequences
  // and invalid bytes in every position of a block.
  std::mt19937 gen(7);
  // The terminating NUL is one of the letters.
  const std::string alphabet = std::string("a<\"\\\n\x01\x7f\x80\xbf\xc3\xe2\xed\xf0\xf4\xff", 16);
  for (int r = 0; r < 400; ++r) {
    // Half dense, half with plain runs between the specials, so that a
    // special lies anywhere from the one before it, within a block and past it.
    std::string in(gen() % 300, 'x');
    for (char& c : in) {
      if (r % 2 == 0 || gen() % 4 == 0) c = alphabet[gen() % alphabet.size()];
    }
    std::string fast, plain;
    AppendQuoted(fast, in);
    detail::AppendQuotedPlain(plain, in);
    ASSERT_EQ(fast, plain) << ::testing::PrintToString(in);
    Writer w;
    w.BeginObject().Key(in).Int(1).EndObject();
    auto keyed = std::move(w).Finish();
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(*keyed, "{" + plain + ":1}");
  }
}

// The size counted without writing is the size of the literal written, for
// random text dense with what needs care (escapes, sequences cut short,
// overlong or encoding surrogates, U+2028/9, any byte from 0x80 up), short
// and across the 16-byte blocks, the 64 KiB steps of the writer, and large.
TEST(JsonQuote, SizeIsTheSizeOfTheLiteralWritten) {
  // Escaped ASCII, valid sequences, sequences cut short, overlong ones,
  // surrogates, past U+10FFFF, and lone bytes that start nothing.
  const std::vector<std::string> pieces = {
      "\"", "\\", "<", ">", "&", "\n", "\t", "\x0b", "\x1f", std::string("\0", 1), "\x7f",
      "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xc3", "\xe2\x80", "\xf0\x9f\x98", "\xc0\xaf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf",
      "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\x80", "\xbf", "\xfe", "\xff"};
  std::mt19937 gen(2029);
  // Pieces, single bytes of any value and plain runs; `plain` of 8 parts are
  // plain runs, so that both dense text and text with specials far apart come.
  auto random_text = [&](std::size_t size, unsigned plain) {
    std::string s;
    while (s.size() < size) {
      const unsigned pick = gen() % 8;
      if (pick < plain) {
        s.append(gen() % 40, 'x');
      } else if (pick % 2 == 0) {
        s += pieces[gen() % pieces.size()];
      } else {
        s += static_cast<char>(gen() % 256);
      }
    }
    s.resize(size);  // may cut the last sequence short
    return s;
  };
  std::vector<std::size_t> sizes;
  for (int r = 0; r < 4000; ++r) sizes.push_back(gen() % 41);
  for (int r = 0; r < 400; ++r) sizes.push_back(gen() % 300);
  for (std::size_t edge : {std::size_t{1} << 16, std::size_t{2} << 16}) {
    for (std::size_t d = 0; d <= 40; d += 5) sizes.push_back(edge - 20 + d);
  }
  for (int r = 0; r < 3; ++r) sizes.push_back((std::size_t{1} << 20) + gen() % 4096);
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const std::string in = random_text(sizes[k], static_cast<unsigned>(k % 8));
    std::string out;
    AppendQuoted(out, in);
    const std::string shown = in.size() < 300 ? ::testing::PrintToString(in) : "";
    ASSERT_EQ(QuotedSize(in), out.size()) << "case " << k << " " << shown;
    ASSERT_EQ(detail::QuotedSizePlain(in), out.size()) << "case " << k << " " << shown;
  }
}

// A writer that counts its literals writes the rest, and the pieces it gives
// plus what it counted are exactly the size of the same value written; it
// finds the same failures.
TEST(JsonWriter, CountingLiteralsGivesTheWrittenSize) {
  const std::string hostile = std::string("k\0y\xff\xc3", 5) + "\xe2\x80\xa8</script>&\"\\\n" +
                              std::string(70000, '<') + "\xed\xa0\x80\xf0\x9f\x98";
  struct Case {
    std::string text;
    double number;
    std::string raw;
    bool fails;
  };
  const Case cases[] = {
      {"plain", 1.5, R"({"a": [1, "x y"]})", false},
      {hostile, -0.25, R"([ "\u2028", "\ud83d", 1e3 ])", false},
      {"", 0, "null", false},
      {"plain", 2, " {\"k\" : \"</b>&\xe2\x80\xa8\xff\xc3 \\ud800\" , \"n\": [ 1 , 2 ]} ", false},
      {"x", std::nan(""), "{}", true},
      {"x", std::numeric_limits<double>::infinity(), "{}", true},
      {"x", 1, "{oops", true},
      {"x", 1, Nested(kMaxDepth), true},
  };
  // One value written in steps, taking the text out after each, as a body
  // made in pieces is.
  auto drive = [](Writer& w, const Case& c, std::string& pieces) {
    std::string piece;
    auto take = [&] {
      w.Take(piece);
      pieces += piece;
    };
    w.BeginObject().Key(c.text).String(c.text).Key("n").Double(c.number);
    take();
    w.Key("list").BeginArray().Int(-7).Uint(18446744073709551615u).Bool(true).Null();
    w.String(c.text).Raw(c.raw).RawCompacted(R"({"k":"v"})");
    (void)w.RawOr(c.raw, "{}");
    (void)w.RawOr("{oops", "{}");
    w.EndArray();
    take();
    w.StringIfNotEmpty("opt", c.text).IntIfNotZero("z", 3).BoolIfTrue("b", true);
    w.Key("map").Value(Json::object({{c.text, Json::array({c.text, 2, "<&>"})}, {"a", nullptr}}));
    w.EndObject();
    take();
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    Writer written;
    std::string written_pieces;
    drive(written, c, written_pieces);
    Writer counting(Writer::Literals::kCount);
    std::string counted_pieces;
    drive(counting, c, counted_pieces);
    const std::size_t counted = counting.counted();
    EXPECT_EQ(written.counted(), 0u) << k;
    auto want = std::move(written).Finish();
    auto got = std::move(counting).Finish();
    if (c.fails) {
      ASSERT_FALSE(want.has_value()) << k;
      ASSERT_FALSE(got.has_value()) << k;
      EXPECT_EQ(got.error().What(), want.error().What()) << k;
      continue;
    }
    ASSERT_TRUE(want.has_value()) << k;
    ASSERT_TRUE(got.has_value()) << k;
    EXPECT_TRUE(want->empty() && got->empty()) << "every piece was taken";
    EXPECT_TRUE(Valid(written_pieces)) << k;
    EXPECT_EQ(counted_pieces.size() + counted, written_pieces.size()) << k;
    // "<&>" is a String in every case; the raw text escapes none of these.
    EXPECT_NE(written_pieces.find("\\u003c"), std::string::npos) << k;
    EXPECT_EQ(counted_pieces.find("\\u003c"), std::string::npos) << "literals are not written";
  }
}

TEST(JsonWriter, WritesRecordsInDeclaredOrderAndMapsSorted) {
  Json map = Json::object();
  map["zeta"] = 1;
  map["alpha"] = Json::array({true, nullptr, "x"});
  map["Mid"] = Json::object({{"b", 2}, {"a", 1}});
  Writer w;
  w.BeginObject()
      .Key("z")
      .Int(-3)
      .Key("a")
      .Value(map)
      .StringIfNotEmpty("skip", "")
      .IntIfNotZero("skip2", 0)
      .BoolIfTrue("skip3", false)
      .Key("arr")
      .BeginArray()
      .Uint(18446744073709551615ULL)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .EndObject();
  auto out = std::move(w).Finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"z":-3,"a":{"Mid":{"a":1,"b":2},"alpha":[true,null,"x"],"zeta":1},)"
                  R"("arr":[18446744073709551615,{},[]]})");
}

TEST(JsonWriter, FormatsFloatsAsShortestRoundTrip) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
      // Between 2^53 and 1e21 Go pads the shortest digits with zeros.
      {18069113868071472.0, "18069113868071470"},
      {123456789012345678901.0, "123456789012345680000"},
      {-9007199254740993.0, "-9007199254740992"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Double(c.in);
    EXPECT_EQ(*std::move(w).Finish(), c.want) << c.in;
  }
  Writer bad;
  bad.Double(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(std::move(bad).Finish());
}

TEST(JsonWriter, EmbedsRawJsonCompactedAsWritten) {
  Writer w;
  w.BeginObject().Key("raw").Raw(" { \"b\" : 1.0 , \"a\":[ 1e2 ,\"x <y>\\u00e9\"] } ").EndObject();
  EXPECT_EQ(*std::move(w).Finish(), R"({"raw":{"b":1.0,"a":[1e2,"x \u003cy\u003e\u00e9"]}})");

  Writer invalid;
  invalid.BeginObject().Key("raw").Raw("{not json").EndObject();
  auto out = std::move(invalid).Finish();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().What().find("invalid"), std::string::npos);
}

// Text kept from outside (a stored tool input) goes in compacted when it is
// JSON and as the fallback when it is not; only nesting too deep for readers
// fails the writer.
TEST(JsonWriter, RawOrPutsTheFallbackInPlaceOfTextThatIsNotJson) {
  struct Case {
    std::string text;
    std::string want;  // the array written; empty when the writer fails
  };
  const Case cases[] = {
      {R"( {"a" : "<b>"} )", R"([1,{"a":"\u003cb\u003e"},2])"},
      {"{oops", "[1,{},2]"},
      {"", "[1,{},2]"},
      {"1 2", "[1,{},2]"},
      {std::string("\"a\0b\"", 5), "[1,{},2]"},
      {"\"\xff\"", R"([1,"\ufffd",2])"},
      {Nested(kMaxDepth + 1), "[1,{},2]"},  // refused by the scan itself
      {Nested(kMaxDepth), ""},              // JSON, but too deep inside the array
  };
  for (const Case& c : cases) {
    Writer w;
    w.BeginArray().Int(1);
    const bool used = w.RawOr(c.text, "{}");
    w.Int(2).EndArray();
    auto out = std::move(w).Finish();
    if (c.want.empty()) {
      EXPECT_FALSE(out) << c.text.substr(0, 20);
      continue;
    }
    ASSERT_TRUE(out) << c.text.substr(0, 20) << ": " << out.error().What();
    EXPECT_EQ(*out, c.want);
    EXPECT_EQ(used, c.want != "[1,{},2]") << c.text.substr(0, 20);
  }
}

TEST(JsonCompact, KeepsWhitespaceInsideStringsAndEscapesLineSeparators) {
  auto out = Compact("[ \"a  b\\\" c\" , \"\xe2\x80\xa8\" ]");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"(["a  b\" c","\u2028"])");
}

// Long strings are scanned sixteen bytes at a time: each byte that ends a
// plain run is found at every place in a block and across blocks.
TEST(JsonCompact, FindsEveryStopByteWhereverItLiesInALongString) {
  struct Case {
    std::string in;    // put into the string's text
    std::string want;  // what the compact form holds in its place; empty when refused
  };
  const Case cases[] = {
      {"<", "\\u003c"},         {">", "\\u003e"},         {"&", "\\u0026"},
      {"\\n", "\\n"},           {"\\\"", "\\\""},         {"\\u00e9", "\\u00e9"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\\ufffd"},      {"\xE2\x80\xA8", "\\u2028"},
      {"\x01", ""},             {std::string(1, '\0'), ""}, {"\x1F", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a');
      const std::string after(40 - at, 'b');
      auto out = Compact("\"" + before + c.in + after + "\"");
      if (c.want.empty()) {
        EXPECT_FALSE(out) << "byte " << int(static_cast<unsigned char>(c.in[0])) << " at " << at;
        continue;
      }
      ASSERT_TRUE(out) << c.want << " at " << at << ": " << out.error().What();
      EXPECT_EQ(*out, "\"" + before + c.want + after + "\"") << at;
      EXPECT_TRUE(Valid("[\"" + before + c.in + after + "\"]")) << c.want << " at " << at;
    }
  }
  // A string cut short is refused wherever it ends.
  for (std::size_t n = 0; n <= 40; ++n) {
    EXPECT_FALSE(Valid("\"" + std::string(n, 'a'))) << n;
  }
}

// Text that compacting leaves as it is goes out whole; text with anything to
// change is written as it is scanned from the first change on. A space put in
// front makes the change come first, so the rest is scanned as written: the
// two must agree on every text, compact or not, valid or not.
TEST(JsonCompact, TextAlreadyCompactIsKeptWholeAndAnyOtherAsFromItsStart) {
  const std::vector<std::string> pieces = {
      "{",  "}",  "[",  "]",      ",",  ":",        "\"",       "\"k\":", "1",        "-2.5e3",
      "true", "null", " ", "\n\t", "<",  ">",       "&",        "\xC3\xA9", "\xFF",      "\xE2\x80\xA8",
      "\\n", "\\\"", "\\u00e9", "\\ud800", "abc", "\"a b\"", "\"x<y\"", "\"\xE2\x80\xA9\"", "\"\xC0\"", "\x01"};
  std::mt19937 gen(11);
  std::size_t unchanged = 0, changed = 0;
  auto check = [&](const std::string& text) {
    auto fast = Compact(text);
    auto from_start = Compact(" " + text);
    ASSERT_EQ(fast.has_value(), from_start.has_value()) << text;
    if (!fast) {
      EXPECT_EQ(fast.error().What(), from_start.error().What()) << text;
      return;
    }
    EXPECT_EQ(*fast, *from_start) << text;
    (*fast == text ? unchanged : changed) += 1;
    // Appended after what a writer holds already, with the same result.
    Writer w;
    w.BeginArray().String("before").Raw(text).EndArray();
    EXPECT_EQ(*std::move(w).Finish(), "[\"before\"," + *fast + "]") << text;
  };
  for (const std::string text : {R"({"a":[1,"x"],"b":{}})", R"({"a":1} )", R"({"a":"<"})",
                                 R"(["\u2028 ok", "tail"])", "\"\xE2\x80\xA8\"", "[1,2,3]\n"}) {
    check(text);
  }
  for (int round = 0; round < 10000; ++round) {
    // Containers of simple values, most of them valid and compact, so that
    // both outcomes and changes at every place are met.
    std::string text;
    const int count = 1 + static_cast<int>(gen() % 12);
    if (gen() % 4 == 0) {
      for (int k = 0; k < count; ++k) text += pieces[gen() % pieces.size()];
    } else {
      text = "[";
      for (int k = 0; k < count; ++k) {
        if (k > 0) text += ',';
        std::string value = "\"";
        for (int m = static_cast<int>(gen() % 6); m > 0; --m) {
          const std::string& p = pieces[gen() % pieces.size()];
          value += p == "\"" ? "q" : p;
        }
        value += "\"";
        text += gen() % 3 == 0 ? std::string("{\"k\":") + value + "}" : value;
        if (gen() % 20 == 0) text += ' ';
      }
      text += "]";
    }
    check(text);
  }
  EXPECT_GT(unchanged, 300u);
  EXPECT_GT(changed, 300u);
}

TEST(JsonRead, MatchesKeysExactlyFirstThenIgnoringCase) {
  auto v = Parse(R"({"Name":"upper","name":"exact","ROLE":"r","n":1.0,"s":1})");
  ASSERT_TRUE(v);
  std::string name, role;
  int64_t n = 0;
  ASSERT_TRUE(ReadString(*v, "name", name));
  ASSERT_TRUE(ReadString(*v, "role", role));
  ASSERT_TRUE(ReadInt(*v, "n", n));
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(role, "r");
  EXPECT_EQ(n, 1);
  std::string wrong;
  auto err = ReadString(*v, "s", wrong);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().What(), R"(json: cannot unmarshal number into field "s" of type string)");
  EXPECT_FALSE(Parse("{\"a\":").has_value());
}

TEST(JsonSpans, GiveMembersAndElementsExactlyAsWritten) {
  auto members = ObjectMembers(R"( {"a\"k" : {"x": [1, "]}"]} , "b":1.50,"c" :"s,}"} )");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "a\"k");
  EXPECT_EQ((*members)[0].second, R"({"x": [1, "]}"]})");
  EXPECT_EQ((*members)[1].second, "1.50");
  EXPECT_EQ((*members)[2].second, R"("s,}")");
  auto elements = ArrayElements(R"([ [], {"a":[]} ,null,"\\"])");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"[]", R"({"a":[]})", "null", R"("\\")"}));
  EXPECT_FALSE(ObjectMembers("[1]"));
  EXPECT_FALSE(ArrayElements("[1,"));
}

TEST(JsonSpans, StringFieldReadsWhatParseAndReadStringRead) {
  const std::string deep = "{\"k\":" + std::string(600, '[') + std::string(600, ']') + "}";
  const std::vector<std::string> texts = {
      R"({"k":"plain"})",
      R"({"K":"folded","k":"exact"})",
      R"({"k":"exact","K":"folded"})",
      R"({"k":"first","k":"last"})",
      R"({"K":"upper","k\u0000":"nul"})",
      "{\"\u212a\":\"kelvin\",\"K\":\"ascii\"}",
      "{\"\u212a\":\"kelvin\"}",
      R"({"K":"b","K":"c","\u212a":"a"})",
      R"({"k":"a\"b\\c\u003c\ud800\n"})",
      "{\"k\":\"bad \xff\xfe utf-8 \xe2\x80\xa8\"}",
      std::string("{\"k\":\"nul ") + '\0' + " inside\"}",
      R"({"k":1})",
      R"({"k":null})",
      R"({"k":["a"]})",
      R"({"x":{"k":"nested"}})",
      R"(["k","v"])",
      R"("k")",
      R"({"k":"unterminated)",
      R"({"k":"v"} trailing)",
      "",
      deep,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::optional<std::string> want;
    if (auto v = Parse(text)) {
      std::string out;
      if (ReadString(*v, "k", out) && Field(*v, "k") != nullptr && Field(*v, "k")->is_string()) {
        want = out;
      }
    } else if (text == deep) {
      want = std::nullopt;  // deeper than a dynamic value goes; no string either way
    }
    EXPECT_EQ(StringField(text, "k"), want);
  }
  const std::string long_value(1 << 20, 'v');
  EXPECT_EQ(StringField("{\"k\":\"" + long_value + "\"}", "k"), long_value);
  // Escapes and multibyte runes at every offset of the blocks a long string
  // is searched in, before the member asked for and in it.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string stretch(at, 'v');
    std::string value;
    for (const char* piece : {"\\\"", "\\\\", "\\u00e9", "\xc3\xa9", "\\n", "\xff", "<&>"}) {
      value += stretch + piece;
    }
    const std::string text = "{\"a\":\"" + value + "\", \"k\" : \"" + value + "\"}";
    SCOPED_TRACE(text);
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed);
    std::string want;
    ASSERT_TRUE(ReadString(*parsed, "k", want));
    EXPECT_EQ(StringField(text, "k"), want);
  }
}

TEST(JsonSpans, StringFieldsReadEachKeyAsParseReadsIt) {
  const std::vector<std::string> texts = {
      R"({"k":"a","x":"b"})",
      R"({"x":"b","K":"folded","k":"exact","x":"last"})",
      R"({"k":1,"x":"b"})",
      R"({"k":"a\"b","x":"\u00e9"})",
      R"({"k":"a","x":"b")",
      R"(["k","x"])",
      "",
  };
  static constexpr std::string_view kKeys[] = {"k", "x", "missing", "K"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto got = StringFields(text, kKeys);
    ASSERT_EQ(got.size(), std::size(kKeys));
    auto parsed = Parse(text);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Json* field = parsed ? Field(*parsed, kKeys[i]) : nullptr;
      std::optional<std::string> want;
      if (field != nullptr && field->is_string()) want = field->get<std::string>();
      EXPECT_EQ(got[i], want) << kKeys[i];
    }
  }
}

TEST(JsonParse, AcceptsExactlyOneValueWithGoErrors) {
  struct Case {
    std::string in;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {" {\"a\":[1,2.5e-3,true,false,null,\"s\"]} \n", ""},
      {"{\"a\":1}" + std::string(1, '\0') + "junk",
       "invalid character '\\x00' after top-level value"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"{\"a\":1}}", "invalid character '}' after top-level value"},
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {Nested(kMaxValueDepth), ""},
      {Nested(10001), "invalid character '[' exceeded max depth"},
      // A deep value under one key followed by another key: no stack is used.
      {"{\"a\":" + Nested(60000) + ",\"b\":1}", "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.in);
    EXPECT_EQ(Valid(c.in), c.error.empty()) << c.in.substr(0, 40);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().What();
    } else {
      ASSERT_FALSE(parsed) << c.in.substr(0, 40);
      EXPECT_EQ(parsed.error().What(), c.error);
      auto compacted = Compact(c.in);
      ASSERT_FALSE(compacted);
      EXPECT_EQ(compacted.error().What(), "json: invalid raw JSON: " + c.error);
    }
  }
}

// Runs `body` on a thread with a stack of `bytes` and waits for it.
void OnStackOf(std::size_t bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Objects and arrays in turn, `depth` levels deep, with a sibling after the
// nested member of each object (keys in the order Write sorts them).
std::string DeepMixed(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += i % 2 == 0 ? "{\"k\":" : "[";
  out += "null";
  for (std::size_t i = depth; i-- > 0;) out += i % 2 == 0 ? ",\"s\":1}" : "]";
  return out;
}

// Text is read to 10,000 levels, but a dynamic value only to kMaxValueDepth:
// at that depth it can be parsed, copied, compared, written and freed on
// the smallest default thread stack (2 MiB) under the sanitizers; one level
// more is refused with the reader's depth error.
TEST(JsonParse, DynamicValuesStopWhereCopiesStaySafe) {
  const std::string at_limit = DeepMixed(kMaxValueDepth);
  OnStackOf(2 << 20, [&] {
    auto v = Parse(at_limit);
    ASSERT_TRUE(v) << v.error().What();
    Json copy = *v;
    EXPECT_TRUE(copy == *v);
    auto written = Write(copy);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, at_limit);
    std::vector<Json> copies(3, copy);
    copies.clear();
  });

  const std::string past = DeepMixed(kMaxValueDepth + 1);
  EXPECT_TRUE(Valid(past));
  EXPECT_TRUE(Compact(past));
  auto refused = Parse(past);
  ASSERT_FALSE(refused);
  const char deepest = kMaxValueDepth % 2 == 0 ? '{' : '[';
  EXPECT_EQ(refused.error().What(),
            fmt::format("invalid character '{}' exceeded max depth", deepest));
}

TEST(JsonParse, ReadsBrokenTextInStringsAsReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"(["\ud83d"])", "\xEF\xBF\xBD"},            // lone high surrogate
      {R"(["\ude00x"])", "\xEF\xBF\xBDx"},          // lone low surrogate
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},  // a pair
      {R"(["\ud83d\u0041"])",
       "\xEF\xBF\xBD"
       "A"},  // high, then no low
      {"[\"a\xff"
       "b\"]",
       "a\xEF\xBF\xBD"
       "b"},                                                           // raw invalid byte
      {"[\"\xed\xa0\x80\"]", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().What();
    EXPECT_EQ((*v)[0].get<std::string>(), c.want) << c.in;
  }
  auto members = ObjectMembers(R"({"k\ud800":1})");
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].first, "k\xEF\xBF\xBD");
}

TEST(JsonParse, KeepsIntegersExactAndRefusesOutOfRangeReads) {
  auto v = Parse(R"({"max":9223372036854775807,"min":-9223372036854775808,)"
                 R"("over":9223372036854775808,"u64":18446744073709551615,)"
                 R"("huge":123456789012345678901234,"frac":1.5,"big":1e300})");
  ASSERT_TRUE(v);
  int64_t n = 0;
  ASSERT_TRUE(ReadInt(*v, "max", n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(ReadInt(*v, "min", n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
  for (const char* key : {"over", "u64", "huge", "frac", "big"}) {
    n = 7;
    auto st = ReadInt(*v, key, n);
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(n, 7) << key;
    EXPECT_NE(st.error().What().find("of type int64"), std::string::npos) << st.error().What();
  }
  EXPECT_EQ(ReadInt(*v, "u64", n).error().What(),
            R"(json: cannot unmarshal number 18446744073709551615 into field "u64" of type int64)");
  // Dynamic values write integers back exactly.
  EXPECT_EQ(Write((*v)["u64"]).value(), "18446744073709551615");
  EXPECT_FALSE(Parse("[1e400]"));
}

TEST(JsonParse, DuplicateKeysKeepTheLast) {
  auto v = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v).value(), R"({"a":2})");
}

TEST(JsonParse, ManyKeysInOneObject) {
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  text += "}";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 50000u);
  EXPECT_EQ((*v)["k49999"], 49999);
}

TEST(JsonFold, MatchesKeysUnderSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"name", "NAME", true},     {"name", "nam", false}, {"k", "\u212a", true},
      {"K", "\u212a", true},      {"s", "\u017f", true},  {"\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {"\u03c3", "\u03c2", true}, {"i", "\u0130", false}, {"i", "\u0131", false},
      {"a_b", "A-B", false},      {"\xff", "\xfe", true},  // invalid bytes fold alike
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldKey(c.a, c.b), c.equal) << c.a << " / " << c.b;
  auto v = Parse(R"({"\u212aind":"kelvin"})");
  ASSERT_TRUE(v);
  std::string kind;
  ASSERT_TRUE(ReadString(*v, "kind", kind));
  EXPECT_EQ(kind, "kelvin");
}

TEST(JsonRecordReader, RefusesNonObjectsAndNamesNestedPaths) {
  for (const char* text : {"[]", "\"s\"", "1", "null"}) {
    auto v = Parse(text);
    ASSERT_TRUE(v);
    std::string s;
    auto st = RecordReader(*v).Str("a", s).Done();
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().What().rfind("json: expected object", 0), 0u) << st.error().What();
  }
  auto v = Parse(R"({"id":"x","meta":{"turn_id":"seven"}})");
  ASSERT_TRUE(v);
  std::string id;
  int64_t turn = 0;
  auto st = RecordReader(*v)
                .Str("id", id)
                .Member("meta",
                        [&](const Json& meta, const std::string& path) {
                          return RecordReader(meta, path).Int("turn_id", turn).Done();
                        })
                .Done();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            R"(json: cannot unmarshal string into field "meta.turn_id" of type int64)");
  EXPECT_EQ(id, "x");
}

TEST(JsonWriter, ReturnsFailuresInsteadOfWritingThem) {
  Json nan = Json::object({{"x", std::nan("")}});
  EXPECT_FALSE(Write(nan));
  Json inf = Json::array({1, std::numeric_limits<double>::infinity()});
  auto out = Write(inf);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(), "json: unsupported value: inf");
}

TEST(JsonWriter, RawKeepsLoneSurrogatesAndEscapesAsWritten) {
  Writer w;
  w.BeginObject().Key("in").Raw("{\"a\": \"\\ud83d\", \"b\":\"\xff<\"}").EndObject();
  EXPECT_EQ(*std::move(w).Finish(), R"({"in":{"a":"\ud83d","b":"\ufffd\u003c"}})");
}

TEST(JsonWriter, NeverWritesDeeperThanReadersAccept) {
  Json deep = 1;
  for (int i = 0; i < 10000; ++i) deep = Json::array({std::move(deep)});
  auto out = Write(deep);
  ASSERT_TRUE(out);
  EXPECT_TRUE(Valid(*out));
  deep = Json::array({std::move(deep)});
  EXPECT_FALSE(Write(deep));

  Writer at_limit;
  at_limit.BeginArray().Raw(Nested(9999)).EndArray();
  EXPECT_TRUE(std::move(at_limit).Finish());
  Writer over;
  over.BeginArray().Raw(Nested(10000)).EndArray();
  auto failed = std::move(over).Finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "json: exceeded max depth");
}

TEST(JsonIndent, FollowsGoMarshalIndent) {
  auto v = Parse(R"({"b":{},"a":[1,{"x":"y: [z]"}],"c":[],"d":"\u003c"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(WriteIndented(*v).value(),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"y: [z]\"\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": \"\\u003c\"\n"
            "}");
  EXPECT_EQ(Indent("[]"), "[]");
  EXPECT_EQ(Indent("7", ">", "\t"), "7");
  EXPECT_EQ(Indent("[1]", ">", "\t"), "[\n>\t1\n>]");
}

}  // namespace
}  // namespace zedod::base::json
