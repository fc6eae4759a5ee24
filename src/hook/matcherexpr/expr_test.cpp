/*
 * Tests the matcher expression language from text to answer: the prefix check, the wording and
 * offsets of parse errors, evaluation over a JSON view, and the spelling of numbers. Most cases
 * build a view with View, parse a text and compare the result of Eval with a table. The later
 * tests cover state and limits: the pattern a comparison keeps after its first use, the nesting
 * limit, and first evaluations that race.
 */
#include "hook/matcherexpr/expr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hook/matcherexpr/node.h"

namespace zedod::hook::matcherexpr {
namespace {

using base::json::Json;

// A null tool_input means the key is left out, so paths below it are missing. "source" is present
// but empty, which gives the cases a key that exists and is still false.
Json View(std::string_view tool, Json tool_input = nullptr) {
  Json v = {{"tool_name", tool}, {"value", tool}, {"source", ""}};
  if (!tool_input.is_null()) v["tool_input"] = std::move(tool_input);
  return v;
}

// A parse failure is reported as a test failure and then reads as false, so use this helper just
// for texts that must parse.
bool Eval(std::string_view text, const Json& view) {
  auto e = Parse(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().What());
  return e && e->Eval(view);
}

TEST(MatcherExpr, HasExprPrefix) {
  EXPECT_TRUE(HasExprPrefix("  expr: a"));
  // The bare prefix counts as an expression here, though Parse refuses it as empty.
  EXPECT_TRUE(HasExprPrefix("expr:"));
  EXPECT_FALSE(HasExprPrefix("Expr: a"));
  EXPECT_FALSE(HasExprPrefix("expr"));
  EXPECT_FALSE(HasExprPrefix("Bash"));
}

TEST(MatcherExpr, ParseErrorsNameTheirPlace) {
  struct Case {
    std::string text, error;
  };
  // Offsets count from the body, after the prefix and outer white space are removed. In a == "x"
  // == "y" the second == is at byte 9, because comparisons do not chain. "tool_namematches" is
  // read as one 16-byte identifier, so the quote at 17 is left over. The stray byte C3 is reported
  // as the character U+00C3, which is C3 83 in UTF-8. The NUL case needs its length of 3, or the
  // string would end at "a".
  const std::vector<Case> cases = {
      {"expr:", "matcherexpr: empty expression"},
      {" expr: \t\n", "matcherexpr: empty expression"},
      {"", "matcherexpr: empty expression"},
      {R"(a == "x" == "y")", R"(matcherexpr: unexpected trailing input at 9: "== \"y\"")"},
      {"(a || b", "matcherexpr: expected ')' at 7"},
      {"a ==", "matcherexpr: expected value at end of input"},
      {R"(== "x")", "matcherexpr: expected identifier at 0"},
      {R"(!= "x")", "matcherexpr: expected identifier at 0"},
      {R"("a\qb")", R"(matcherexpr: unknown escape \q at 2)"},
      {"\"a\\\xC3\"", "matcherexpr: unknown escape \\\xC3\x83 at 2"},
      {R"("ab)", "matcherexpr: unterminated string starting at 0"},
      {R"(x == "ab\)", "matcherexpr: dangling escape at 8"},
      {"tool_input..x", R"(matcherexpr: empty ident segment in "tool_input..x")"},
      {".a", R"(matcherexpr: empty ident segment in ".a")"},
      {"a.", R"(matcherexpr: empty ident segment in "a.")"},
      {R"(tool_namematches "^Ba")", R"(matcherexpr: unexpected trailing input at 17: "\"^Ba\"")"},
      {"a matchesx \"b\"", R"(matcherexpr: unexpected trailing input at 2: "matchesx \"b\"")"},
      {"a && ", "matcherexpr: expected value at end of input"},
      {"a \x01", "matcherexpr: unexpected trailing input at 2: \"\\x01\""},
      {std::string("a\0b", 3), "matcherexpr: unexpected trailing input at 1: \"\\x00b\""},
  };
  for (const auto& c : cases) {
    auto e = Parse(c.text);
    ASSERT_FALSE(e.has_value()) << c.text;
    EXPECT_EQ(e.error().What(), c.error) << c.text;
  }
}

TEST(MatcherExpr, EvaluatesOverTheView) {
  struct Case {
    std::string text;
    Json view;
    bool want;
  };
  const Json git = View("Bash", {{"command", "git push origin"}});
  // && binds tighter than ||, so the Read row is true without looking at source, and ! negates the
  // whole comparison after it. An unquoted Bash or true is a key, here a missing one, so it is
  // empty text. A false flag is truthy on its own because its text is "false". Numbers compare by
  // their printed form: 600000 stays plain, but 1000000 is "1e+06" and does not equal "1000000". A
  // single 0x85 or 0xA0 byte counts as white space.
  const std::vector<Case> cases = {
      {R"(expr: tool_name == "Bash")", View("Bash"), true},
      {"tool_name == Bash", View("Bash"), false},
      {R"(!tool_name == "Bash")", View("Bash"), false},
      {R"(!tool_name == "Bash")", View("Read"), true},
      {R"(!(tool_name == "Bash") && tool_name != "Read")", View("Write"), true},
      {R"(tool_name == "Read" || tool_name == "Write" && source == "x")", View("Read"), true},
      {R"(tool_name == "Read" || tool_name == "Write" && source == "x")", View("Write"), false},
      {R"(tool_name matches"^Ba")", View("Bash"), true},
      {R"x(tool_input.command matches "git (push|commit)")x", git, true},
      {R"(tool_input.command matches "^git ")", git, true},
      {R"(tool_input.command matches "^git ")", View("Bash"), false},
      {R"(tool_input.command matches "^git ")", View("Bash", "git x"), false},
      {R"(tool_input.command.x == "")", git, true},
      {R"(tool_input.timeout == "600000")", View("Bash", {{"timeout", 600000}}), true},
      {R"(tool_input.timeout == "1e+06")", View("Bash", {{"timeout", 1000000}}), true},
      {R"(tool_input.timeout == "1000000")", View("Bash", {{"timeout", 1000000}}), false},
      {R"(tool_input.n == "2.5")", View("Bash", {{"n", 2.5}}), true},
      {R"(tool_input.n == "1e-05")", View("Bash", {{"n", 0.00001}}), true},
      {R"(tool_input.n == "0.0001")", View("Bash", {{"n", 0.0001}}), true},
      {R"(tool_input.n == "-1.5e+300")", View("Bash", {{"n", -1.5e300}}), true},
      {R"(tool_input.n == "1.8446744073709552e+19")",
       View("Bash", {{"n", 18446744073709551615ull}}), true},
      {"tool_input.flag", View("Bash", {{"flag", true}}), true},
      {"tool_input.flag", View("Bash", {{"flag", false}}), true},
      {R"(tool_input.flag == "true")", View("Bash", {{"flag", false}}), false},
      {"tool_input.list", View("Bash", {{"list", Json::array()}}), true},
      {"tool_input.obj", View("Bash", {{"obj", Json::object()}}), true},
      {"tool_input.nothing", View("Bash", {{"nothing", nullptr}}), false},
      {"source", View("Bash"), false},
      {R"("x")", View("Bash"), true},
      {R"("")", View("Bash"), false},
      {"true", View("Bash"), false},
      {R"("a\"b" == "a\"b")", View("Bash"), true},
      {R"("a && b || c" == "a && b || c")", View("Bash"), true},
      {"\"line\nbreak\" == \"line\\nbreak\"", View("Bash"), true},
      {"\xC2\xA0tool_name\xC2\x85==\t\"Bash\"", View("Bash"), false},  // 0xC2 is not white space
      {"tool_name\x85==\xA0\"Bash\"", View("Bash"), true},
  };
  for (const auto& c : cases) {
    auto e = Parse(c.text);
    if (!e.has_value()) {
      // The one case above whose lead byte is not white space must fail.
      EXPECT_FALSE(c.want) << c.text << ": " << e.error().What();
      continue;
    }
    EXPECT_EQ(e->Eval(c.view), c.want) << c.text << " over " << c.view.dump();
  }
}

TEST(MatcherExpr, BadPatternIsFalseAndCompiledOnce) {
  auto e = Parse(R"(tool_name matches "[")");
  ASSERT_TRUE(e.has_value());
  // The target equals the broken pattern, which shows that there is no fallback to comparing the
  // texts.
  EXPECT_FALSE(e->Eval(View("[")));
  EXPECT_FALSE(e->Eval(View("Bash")));

  // The pattern comes from the right side as it resolved the first time.
  auto id = Parse("tool_name matches source");
  ASSERT_TRUE(id.has_value());
  Json first = View("Bash");
  first["source"] = "^Ba";
  EXPECT_TRUE(id->Eval(first));
  Json later = View("Read");
  later["source"] = "^Re";
  // "Read" would match "^Re", but the comparison still holds "^Ba" from its first evaluation.
  EXPECT_FALSE(id->Eval(later));
}

TEST(MatcherExpr, DefaultExprIsFalse) { EXPECT_FALSE(Expr().Eval(View("Bash"))); }

TEST(MatcherExpr, HostileInputNeitherOverflowsNorHangs) {
  // Long chains stay flat; deep nesting is refused.
  std::string chain = "a";
  for (int i = 0; i < 50000; ++i) chain += " || b";
  // The keys a and b are missing and so false, which forces the evaluation through the whole chain
  // to its last term.
  chain += R"( || tool_name == "Bash")";
  EXPECT_TRUE(Eval(chain, View("Bash")));

  const std::string deep = std::string(100000, '(') + "a" + std::string(100000, ')');
  auto d = Parse(deep);
  ASSERT_FALSE(d.has_value());
  // The limit allows 1000 levels, so the 1001st parenthesis, at offset 1000, is the one refused.
  EXPECT_EQ(d.error().What(), "matcherexpr: nesting deeper than 1000 at 1000");
  auto n = Parse(std::string(100000, '!') + "a");
  ASSERT_FALSE(n.has_value());

  // Exactly 1000 levels must still parse. An even number of negations below leaves the true
  // tool_name true.
  const std::string ok = std::string(1000, '(') + "tool_name" + std::string(1000, ')');
  EXPECT_TRUE(Eval(ok, View("Bash")));
  EXPECT_TRUE(Eval(std::string(1000, '!') + "tool_name", View("Bash")));

  // A long string and a deep view.
  EXPECT_TRUE(Eval("\"" + std::string(1 << 18, 'x') + "\"", View("Bash")));
  Json deepview = "leaf";
  std::string path = "tool_input";
  // The view is wrapped from the inside out while the path grows by one ".k", so after 500 rounds
  // the path ends exactly at "leaf".
  for (int i = 0; i < 500; ++i) {
    deepview = Json{{"k", deepview}};
    path += ".k";
  }
  EXPECT_TRUE(Eval(path + R"( == "leaf")", View("Bash", deepview)));
}

TEST(MatcherExpr, ConcurrentFirstEvaluations) {
  // Two pattern comparisons give two separate caches, and both are first filled while the threads
  // race.
  auto e = Parse(R"(tool_input.command matches "^git " && tool_name matches "B")");
  ASSERT_TRUE(e.has_value());
  const Json view = View("Bash", {{"command", "git status"}});
  std::vector<std::jthread> threads;
  std::atomic<int> hits = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) hits += e->Eval(view) ? 1 : 0;
    });
  }
  // Clearing the vector joins the jthreads, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(hits.load(), 8 * 200);
}

TEST(MatcherExpr, FormatNumberLikeGo) {
  // The pairs sit around the points where the form changes: 123456 is plain and 1e6 is not, 0.0001
  // is plain and 1e-5 is not. Negative zero keeps its sign, and exponents have at least two
  // digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {1e21, "1e+21"},
      {-42, "-42"},
      {1e100, "1e+100"},
      {100, "100"},
      {0.1, "0.1"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(internal::FormatNumber(v), want) << v;
}

}  // namespace
}  // namespace zedod::hook::matcherexpr
