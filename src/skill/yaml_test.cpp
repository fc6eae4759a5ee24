#include "skill/yaml.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zedod::skill::internal {
namespace {

// What the readers can see of a node: its kind, text and tag, and a map's
// entries in order.
std::string Shape(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Undefined:
      return "undefined";
    case YAML::NodeType::Scalar:
      return "scalar[" + node.Tag() + "]" + node.Scalar();
    case YAML::NodeType::Sequence: {
      std::string out = "seq(";
      for (const auto& item : node) out += Shape(item) + ",";
      return out + ")";
    }
    case YAML::NodeType::Map: {
      std::string out = "map(";
      for (const auto& kv : node) out += Shape(kv.first) + "=" + Shape(kv.second) + ";";
      return out + ")";
    }
  }
  return "?";
}

// The parser's own reading, as LoadYaml calls it; "" when it fails.
std::string ParserShape(const std::string& text) {
  try {
    return Shape(YAML::Load(text + "\n"));
  } catch (const std::exception&) {
    return "";
  }
}

TEST(FlatMapTest, ReadsKeyWordLinesAsTheParserDoes) {
  const std::vector<std::string> read = {
      "name: review",
      "name: review\ndescription: Review the user's diff (staged, or \"all\") - then report.\n",
      "\n\nhidden: true\n\nmodel:   apex   \n",
      "a-b_1: x\nB: 12\nc: .5 <tag> {x} [y] a, b\nd: yes\ne: trUE\nf: a\\b",
  };
  for (const std::string& text : read) {
    SCOPED_TRACE(text);
    auto flat = LoadFlatMap(text);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(Shape(*flat), ParserShape(text));
  }
  // Everything else is left to the parser.
  const std::vector<std::string> left = {
      "",
      "\n\n",
      "name:",
      "name:x",
      "name : x",
      "name: ~",
      "name: null",
      "null: x",
      "name: a: b",
      "name: C#",
      "name: x # note",
      "name: 'quoted'",
      "name: \"quoted\"",
      "name: [a, b]",
      "name: {a: b}",
      "name: &a x",
      "name: *a",
      "name: !tag x",
      "name: |",
      "name: >",
      "name: -x",
      "name: %x",
      "name: @x",
      "name: `x",
      "name: ?x",
      "name: ,x",
      "name: x\n  more",
      "name: x\r\ndescription: y",
      "name: x\tz",
      "name: caf\xc3\xa9",
      std::string("name: a\0b", 9),
      "name: a\nname: b",
      "- a\n- b",
      "  name: x",
      "# comment\nname: x",
      "1name: x",
      "...",
  };
  for (const std::string& text : left) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LoadFlatMap(text).has_value());
  }
  // A repeated key still makes the document unreadable.
  EXPECT_FALSE(LoadYaml("name: a\nname: b").has_value());
}

// Random texts built from the pieces that change how YAML reads a line: any
// text the shortcut reads must read the same through the parser.
TEST(FlatMapTest, AgreesWithTheParserOnRandomTexts) {
  const std::vector<std::string> keys = {"name", "description", "hidden", "a-b", "_x",
                                         "null", "1k",          "Ab",     "k k"};
  const std::vector<std::string> joins = {": ", ": ", ": ", ":  ", ":", " : ", ": \t", ":\t"};
  const std::vector<std::string> pieces = {
      "a",  "b c", " ",    "  ",   "'",   "\"", "#",  " #",       ":",    ": ",
      "-",  "- ",  ",",    "[",    "]",   "{",  "}",  "&",        "*",    "!",
      "|",  ">",   "%",    "@",    "`",   "?",  "~",  "\\",       ".",    "<<",
      "0x", "12",  "true", "null", "yes", "\t", "\r", "\xc3\xa9", "\xff", "..."};
  std::mt19937 rng(7);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int lines = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int l = 0; l < lines; ++l) {
      if (rng() % 8 == 0) text += "\n";
      if (rng() % 16 == 0) text += " ";
      text += pick(keys) + pick(joins);
      const int n = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int p = 0; p < n; ++p) text += rng() % 4 == 0 ? pick(pieces) : std::string("w");
      text += rng() % 10 == 0 ? "\r\n" : "\n";
    }
    auto flat = LoadFlatMap(text);
    if (!flat) continue;
    ++read;
    ASSERT_EQ(Shape(*flat), ParserShape(text)) << text;
  }
  EXPECT_GT(read, 1000);  // the shortcut was taken often enough to be tested
}

}  // namespace
}  // namespace zedod::skill::internal
