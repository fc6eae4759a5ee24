#include "base/json.h"

#include <gtest/gtest.h>

namespace zedod::base::json {
namespace {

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
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc3", R"("\ufffd")"},                  // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},        // overlong: one replacement per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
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
  EXPECT_EQ(*out,
            R"({"z":-3,"a":{"Mid":{"a":1,"b":2},"alpha":[true,null,"x"],"zeta":1},)"
            R"("arr":[18446744073709551615,{},[]]})");
}

TEST(JsonWriter, FormatsFloatsAsShortestRoundTrip) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},         {1, "1"},           {-1.5, "-1.5"},     {0.1, "0.1"},
      {1e20, "100000000000000000000"},      {1e21, "1e+21"},    {1e-6, "0.000001"},
      {1e-7, "1e-7"},   {1.5e-10, "1.5e-10"}, {123456789.125, "123456789.125"},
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

TEST(JsonCompact, KeepsWhitespaceInsideStringsAndEscapesLineSeparators) {
  auto out = Compact("[ \"a  b\\\" c\" , \"\xe2\x80\xa8\" ]");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"(["a  b\" c","\u2028"])");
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

}  // namespace
}  // namespace zedod::base::json
