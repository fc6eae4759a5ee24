// The flag parser's rules, as scripts rely on them.
#include "cli/flagset/flagset.h"

#include <gtest/gtest.h>

namespace zedod::cli {
namespace {

// Runs the parser over argument lists and compares the variables it fills, its outcome, its
// complaint and the leftover arguments. The Parse helper registers one fixed set of flags on the
// fields of a new Parsed, so calls share no state and each test reads its results from the
// returned struct. The usage test builds its own set instead, because the text depends on the
// targets' starting values.
struct Parsed {
  bool sw = false;
  std::string text;
  int n = 0;
  int64_t big = 0;
  OptionalStringFlag opt;
  std::vector<std::string> list;
  FlagSet::Outcome outcome;
  std::string complaint;
  std::vector<std::string> rest;
};

// The set points into `p`, and parsing is finished before `p` is returned. "p" and "print" write
// the same field, so the later of the two would win.
Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("zedod");
  fs.Bool("verbose", &p.sw, "switch");
  fs.String("p", &p.text, "text");
  fs.String("print", &p.text, "text");
  fs.Int("max-turns", &p.n, "int");
  fs.Int64("workspace-id", &p.big, "int64");
  fs.OptionalString("resume", &p.opt, "optional");
  fs.StringSlice("plugin-dir", &p.list, "list");
  p.outcome = fs.Parse(args, &p.complaint);
  p.rest = fs.Args();
  return p;
}

TEST(Flags, OneAndTwoDashesValuesAndSwitches) {
  auto p =
      Parse({"--verbose", "-p", "-x", "--max-turns=0x10", "-workspace-id", "-9223372036854775808",
             "--plugin-dir", "a", "-plugin-dir=b", "pos", "--verbose=false"});
  ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.complaint;
  // The "--verbose=false" comes after "pos", so it is never parsed and the switch stays on.
  EXPECT_TRUE(p.sw);
  EXPECT_EQ(p.text, "-x");  // a text flag takes the next argument whatever it is
  EXPECT_EQ(p.n, 16);
  // The separate value starts with a dash, yet it is taken as the number and reaches the lowest
  // 64-bit value exactly.
  EXPECT_EQ(p.big, INT64_MIN);
  EXPECT_EQ(p.list, (std::vector<std::string>{"a", "b"}));
  // Parsing stops at the first positional argument.
  EXPECT_EQ(p.rest, (std::vector<std::string>{"pos", "--verbose=false"}));
}

TEST(Flags, OptionalStringForms) {
  auto bare = Parse({"--resume"});
  EXPECT_TRUE(bare.opt.set);
  EXPECT_EQ(bare.opt.value, "");
  auto same = Parse({"--resume=true"});
  EXPECT_TRUE(same.opt.set);
  EXPECT_EQ(same.opt.value, "");
  auto f = Parse({"--resume=false"});
  // An optional text flag does not read booleans, so "false" is kept as its text.
  EXPECT_EQ(f.opt.value, "false");
  // A bare optional flag leaves the next argument positional.
  auto next = Parse({"--resume", "abc"});
  EXPECT_EQ(next.opt.value, "");
  EXPECT_EQ(next.rest, (std::vector<std::string>{"abc"}));
  EXPECT_FALSE(Parse({}).opt.set);
}

TEST(Flags, ComplaintsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string complaint;
  };
  // The numbers sit just where the rules change: 99999999999 fits 64 bits but not int, and
  // 9223372036854775808 is one above the 64-bit maximum. In the last two rows "--" and "-" end
  // parsing before "--nope" can be refused.
  std::vector<Case> cases = {
      {{"--nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-p"}, FlagSet::Outcome::kError, "flag needs an argument: -p"},
      {{"--max-turns", "3x"},
       FlagSet::Outcome::kError,
       "invalid value \"3x\" for flag -max-turns: parse error"},
      {{"--max-turns", "99999999999"},
       FlagSet::Outcome::kError,
       "invalid value \"99999999999\" for flag -max-turns: value out of range"},
      {{"--workspace-id", "9223372036854775808"},
       FlagSet::Outcome::kError,
       "invalid value \"9223372036854775808\" for flag -workspace-id: value out of range"},
      {{"--verbose=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"--", "--nope"}, FlagSet::Outcome::kOk, ""},
      {{"-", "--nope"}, FlagSet::Outcome::kOk, ""},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << testing::PrintToString(c.args);
    EXPECT_EQ(p.complaint, c.complaint);
  }
  // The "--" itself is dropped from the rest.
  EXPECT_EQ(Parse({"--", "--nope"}).rest, (std::vector<std::string>{"--nope"}));
}

TEST(Flags, UsageListsFlagsByName) {
  FlagSet fs("zedod");
  bool v = false;
  std::string s = "text";
  fs.Bool("verbose", &v, "Include all messages in output");
  fs.String("output-format", &s, "Output format");
  fs.String("p", &s, "Print");
  // The flags were added in another order, so this also checks the sorting. The false switch shows
  // no default, while both text flags show the quoted text their shared target held at
  // registration.
  EXPECT_EQ(fs.Usage(),
            "Usage of zedod:\n"
            "  -output-format string\n    \tOutput format (default \"text\")\n"
            "  -p string\n    \tPrint (default \"text\")\n"
            "  -verbose\n    \tInclude all messages in output\n");
}

}  // namespace
}  // namespace zedod::cli
