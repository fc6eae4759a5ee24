/*
 * Runs small templates through Parse and Execute and compares the outcome with exact text. Three
 * tables hold the bulk of the cases: templates that render, templates Parse must refuse, and
 * templates that parse but fail in Execute. All executions but one use the record from Data(), so
 * changing a field there can alter expectations in several tests. The remaining tests cover raw
 * bytes, extreme sizes and use from several threads.
 */
#include "prompt/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zedod::prompt {
namespace {

// Builds the shared input afresh on each call. Bools, integers, texts and lists each have a true
// and a false example, such as N and Zero. The second record in Items has an empty V so that an
// "if" inside a range branches differently per element, and Code holds template syntax to show
// that a substituted value is not parsed again.
Value Data() {
  return Value::Of("T", {{"S", "text"},
                         {"Empty", ""},
                         {"N", 3},
                         {"Zero", 0},
                         {"Yes", true},
                         {"No", false},
                         {"Nil", Value()},
                         {"List", Value::List{"a", "b", "c"}},
                         {"None", Value::List{}},
                         {"Inner", Value::Of("U", {{"Name", "in"}})},
                         {"Code", "{{.S}}"},
                         {"Items", Value::List{Value::Of("I", {{"K", "x"}, {"V", "1"}}),
                                               Value::Of("I", {{"K", "y"}, {"V", ""}})}}});
}

// The texts are C strings, so a NUL byte would cut off both template and expected output; such
// input needs std::string with explicit lengths.
struct RenderCase {
  const char* name;
  const char* tmpl;
  const char* want;
};

TEST(Template, Renders) {
  // In "range with trims" the dash in "{{- range" removes the newline after "list:", and the one
  // in "{{- end" removes the newline after each element. One pass yields "\n- a", and the final
  // newline comes from the text after the range. In "{{-7}}" no white space follows the dash, so
  // it is a sign and trims nothing.
  const RenderCase cases[] = {
      {"plain text", "no actions\n", "no actions\n"},
      {"field", "a {{.S}} b", "a text b"},
      {"nested field", "{{.Inner.Name}}", "in"},
      {"integer and bools", "{{.N}} {{.Zero}} {{.Yes}} {{.No}}", "3 0 true false"},
      {"missing value prints as no value", "{{.Nil}}", "<no value>"},
      {"field of a missing value", "{{.Nil.X}}", "<no value>"},
      {"no escaping", "{{.S}}<&>\"'", "text<&>\"'"},
      {"literals", "{{\"q\\\"s\\n\"}}{{`raw\\n`}}{{42}}{{-7}}{{true}}", "q\"s\nraw\\n42-7true"},
      {"escapes", R"({{"\x41\101\u263a\t"}}{{"\\"}})", "AA\u263a\t\\"},
      {"comment", "a{{/* gone */}}b", "ab"},
      {"trimmed comment", "a \n{{- /* gone */ -}}\n b", "ab"},
      {"left trim", "a \t\r\n {{- .S}}", "atext"},
      {"right trim", "{{.S -}} \n\n b", "textb"},
      {"both trims", "x\n  {{- .S -}}  \ny", "xtexty"},
      {"dash without space is no trim", "a {{.N}} -}}", "a 3 -}}"},
      {"trim only touches its own side", "a {{- .S}} b", "atext b"},
      {"if true", "{{if .S}}yes{{end}}", "yes"},
      {"if empty text", "{{if .Empty}}yes{{else}}no{{end}}", "no"},
      {"if zero", "{{if .Zero}}yes{{else}}no{{end}}", "no"},
      {"if false", "{{if .No}}yes{{else}}no{{end}}", "no"},
      {"if empty list", "{{if .None}}yes{{else}}no{{end}}", "no"},
      {"if list", "{{if .List}}yes{{else}}no{{end}}", "yes"},
      {"if missing value", "{{if .Nil}}yes{{else}}no{{end}}", "no"},
      {"if record", "{{if .Inner}}yes{{else}}no{{end}}", "yes"},
      {"else if chain, first", "{{if eq .S \"text\"}}1{{else if .Yes}}2{{else}}3{{end}}", "1"},
      {"else if chain, second", "{{if eq .S \"x\"}}1{{else if .Yes}}2{{else}}3{{end}}", "2"},
      {"else if chain, last", "{{if eq .S \"x\"}}1{{else if .No}}2{{else}}3{{end}}", "3"},
      {"else if without else", "{{if .No}}1{{else if .No}}2{{end}}.", "."},
      {"nested ifs", "{{if .Yes}}{{if .No}}a{{else}}{{if .S}}b{{end}}{{end}}{{else}}c{{end}}", "b"},
      {"eq on integers", "{{if eq .N 3}}three{{end}}", "three"},
      {"eq on bools", "{{if eq .Yes true}}t{{end}}", "t"},
      {"eq with several candidates", "{{if eq .S \"a\" \"b\" \"text\"}}in{{end}}", "in"},
      {"eq prints its result", "{{eq .S \"text\"}}", "true"},
      {"range", "{{range .List}}[{{.}}]{{end}}", "[a][b][c]"},
      {"range over records", "{{range .Items}}{{.K}}={{.V}};{{end}}", "x=1;y=;"},
      {"range with if inside", "{{range .Items}}{{.K}}{{if .V}}:{{.V}}{{end}} {{end}}", "x:1 y "},
      {"range else on empty", "{{range .None}}x{{else}}none{{end}}", "none"},
      {"range over missing value", "{{range .Nil}}x{{else}}none{{end}}", "none"},
      {"range with trims", "list:\n{{- range .List}}\n- {{.}}\n{{- end}}\n",
       "list:\n- a\n- b\n- c\n"},
      {"values are never read as template text", "{{.Inner.Name}}{{.Code}}", "in{{.S}}"},
      {"dot is the data", "{{.Inner}}", "{in}"},
      {"list prints like a list", "{{.List}}", "[a b c]"},
      {"braces that are not actions", "{word}_{x} } {", "{word}_{x} } {"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("t", c.tmpl);
    // A failed ASSERT leaves the whole test, so later cases do not run; the EXPECT on the output
    // lets the loop go on.
    ASSERT_TRUE(t.has_value()) << t.error().What();
    auto out = t->Execute(Data());
    ASSERT_TRUE(out.has_value()) << out.error().What();
    EXPECT_EQ(*out, c.want);
  }
}

// NUL bytes and invalid UTF-8 pass through untouched.
TEST(Template, BytesAfterNulSurvive) {
  // The length is needed because construction from a bare literal stops at the NUL. Four bytes for
  // a, NUL, b and 0xff plus six for the action make 10; with "text" in place of the action the
  // result has 8.
  std::string text("a\0b\xff{{.S}}", 10);
  auto t = Template::Parse("t", text);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t->Execute(Data()), std::string("a\0b\xfftext", 8));
}

struct ErrorCase {
  const char* name;
  const char* tmpl;
  const char* want;
};

TEST(Template, ParseErrors) {
  const ErrorCase cases[] = {
      {"if without end", "{{if .S}}a", "template: t:1: unexpected EOF"},
      {"range without end", "x\ny\n{{range .List}}", "template: t:3: unexpected EOF"},
      {"else without end", "{{if .S}}a{{else}}b", "template: t:1: unexpected EOF"},
      {"stray end", "a\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"stray else", "{{else}}", "template: t:1: unexpected {{else}}"},
      {"unclosed action", "a {{.S", "template: t:1: unclosed action"},
      {"unclosed comment", "{{/* a", "template: t:1: unclosed comment"},
      {"text after comment", "{{/* a */ x}}",
       "template: t:1: comment ends before closing delimiter"},
      {"unterminated string", "{{eq .S \"a}}", "template: t:1: unterminated quoted string"},
      {"unknown escape", R"({{eq .S "a\q"}})", "template: t:1: invalid syntax"},
      {"escape past a byte", R"({{"\400"}})", "template: t:1: invalid syntax"},
      {"if without value", "{{if}}a{{end}}", "template: t:1: missing value for if"},
      {"range without value", "{{range}}a{{end}}", "template: t:1: missing value for range"},
      {"empty action", "{{ }}", "template: t:1: missing value for command"},
      {"unknown function", "{{if ne .S \"a\"}}{{end}}",
       "template: t:1: function \"ne\" not defined"},
      {"variable", "{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"argument to a field", "{{.S .N}}", "template: t:1: can't give argument to non-function .S"},
      {"else if in range", "{{range .List}}{{else if .S}}{{end}}",
       "template: t:1: unexpected {{else if}} in range"},
      {"second else", "{{if .S}}{{else}}{{else}}{{end}}",
       "template: t:1: expected end; found {{else}}"},
      {"input after end", "{{if .S}}{{end .S}}", "template: t:1: unexpected input after {{end}}"},
      {"bad number", "{{12ab}}", "template: t:1: bad number syntax: \"12ab\""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("t", c.tmpl);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().What(), c.want);
  }
}

TEST(Template, ExecutionErrors) {
  const ErrorCase cases[] = {
      {"missing field", "ab\n  {{.Missing}}",
       "template: t:2:4: executing \"t\" at <.Missing>: can't evaluate field Missing in type T"},
      {"field of a text", "{{.S.Len}}",
       "template: t:1:2: executing \"t\" at <.S.Len>: can't evaluate field Len in type string"},
      {"missing field in range", "{{range .Items}}{{.Q}}{{end}}",
       "template: t:1:18: executing \"t\" at <.Q>: can't evaluate field Q in type I"},
      {"range over text", "{{range .S}}{{end}}",
       "template: t:1:8: executing \"t\" at <.S>: range can't iterate over text"},
      {"eq across types", "{{if eq .N \"3\"}}{{end}}",
       "template: t:1:5: executing \"t\" at <eq .N \"3\">: error calling eq: incompatible types "
       "for comparison"},
      {"eq on a list", "{{eq .List .List}}",
       "template: t:1:2: executing \"t\" at <eq .List .List>: error calling eq: non-comparable "
       "type"},
      {"eq with one argument", "{{eq .S}}",
       "template: t:1:2: executing \"t\" at <eq .S>: error calling eq: missing argument for "
       "comparison"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("t", c.tmpl);
    // Parsing has to succeed, which ties these errors to execution: "{{eq .S}}" is accepted as a
    // template and fails only when eq runs.
    ASSERT_TRUE(t.has_value()) << t.error().What();
    auto out = t->Execute(Data());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().What(), c.want);
  }
}

TEST(Template, HostileInput) {
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep;
  // None of these blocks is closed, so the text also lacks its ends. Expecting the depth message
  // rather than "unexpected EOF" shows that the limit applies before the end of the text is
  // reached.
  for (int i = 0; i < 100000; ++i) deep += "{{if .Yes}}";
  auto t = Template::Parse("t", deep);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().What(), "template: t:1: template nesting too deep");

  // Nesting within the limit works.
  std::string nested;
  for (int i = 0; i < 500; ++i) nested += "{{if .Yes}}";
  nested += "x";
  for (int i = 0; i < 500; ++i) nested += "{{end}}";
  auto n = Template::Parse("t", nested);
  ASSERT_TRUE(n.has_value()) << n.error().What();
  EXPECT_EQ(*n->Execute(Data()), "x");

  // A long value and a wide list render whole.
  std::string big(1 << 20, 'z');
  // Parentheses matter: braces would make a list of two values, 10000 and "w".
  Value::List wide(10000, Value("w"));
  auto w = Template::Parse("t", "{{.Big}}{{range .Wide}}{{.}}{{end}}");
  ASSERT_TRUE(w.has_value());
  auto out = w->Execute(Value::Of("T", {{"Big", big}, {"Wide", wide}}));
  ASSERT_TRUE(out.has_value());
  // 1048576 bytes of z plus one byte per element, 1058576 in total.
  EXPECT_EQ(out->size(), big.size() + 10000);

  // Many unclosed delimiters fail cleanly.
  auto u = Template::Parse("t", std::string(10000, '{'));
  EXPECT_FALSE(u.has_value());
}

// Each call builds its own Data(), so the threads share just the parsed template and the counter.
TEST(Template, ExecutesConcurrently) {
  auto t = Template::Parse("t", "{{range .List}}{{.}}{{end}}");
  ASSERT_TRUE(t.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        // An error becomes an empty text and is not counted, so failed and wrong runs both lower
        // the total.
        if (t->Execute(Data()).value_or("") == "abc") ++ok;
      }
    });
  }
  // The threads hold references to t and ok, so they must end before the total is read and before
  // either goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8 * 200);
}

}  // namespace
}  // namespace zedod::prompt
