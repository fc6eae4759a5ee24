/*
 * Runs command lines through the analyser and compares the status, the reason and the resulting
 * commands with expected values. The larger tables hold Case rows that Check sends through
 * AnalyzeUntimed to the process's default backend, so the real grammar takes part in these
 * answers. Limits and backend failures are tested apart, with small budgets, a clock that moves
 * only when it is read, and a backend that replays one stored answer. The last tests cover the
 * helpers for splitting lines, spotting `cd` together with `git`, and finding unquoted expansions.
 * One test swaps the process-wide default logger and has to put it back.
 */
#include "permission/bashperm/ast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "permission/bashperm/tree_sitter_backend.h"

namespace zedod::permission::bashperm {
namespace {

using Argv = std::vector<std::string>;

// One expected command. The tables fill it by position, so the order of the fields matters: a row
// with assignments but no redirects needs an empty pair of braces between them, as in `{{"ls",
// "x"}, {}, {"FOO=1"}}`. Fields left out at the end are expected to be empty.
struct Want {
  Argv argv;
  std::vector<Redirect> redirects = {};
  std::vector<std::string> assignments = {};
};

// One table row. `line` is a std::string and not a C string so that a row can hold a NUL byte.
// With a status other than simple, an empty `reason` means that the wording is not compared, only
// the status.
struct Case {
  std::string line;
  AnalysisStatus status;
  std::string reason;          // checked when not simple
  std::vector<Want> commands;  // checked when simple
};

constexpr auto kSimple = AnalysisStatus::kSimple;
constexpr auto kComplex = AnalysisStatus::kTooComplex;

// These texts are compared in full, so a change to the analyser's wording has to be made here as
// well.
const std::string kSyntax = "command contains syntax errors (possible injection attempt)";
const std::string kExpansionArg = "command argument contains variable or command expansion";
const std::string kUnsafe = "command has unsafe bash semantics for automatic analysis";
const std::string kBrace = "command contains brace expansion (too complex for automatic analysis)";
// The three hex escapes are the UTF-8 bytes of an em dash. The space after the last one also ends
// the escape; a hex digit there would be read as part of it.
const std::string kPipeline =
    "command contains pipeline (|) \xe2\x80\x94 too complex for automatic analysis";
const std::string kWordBreak =
    "command contains a word break bash does not make (too complex for automatic analysis)";
const std::string kBadRedirect =
    "command contains unsupported redirection (too complex for automatic analysis)";
const std::string kWordAfterTarget =
    "command contains words after a redirection target (too complex for automatic analysis)";
// Builds the reason that names the construct found. `k` is often a grammar node type such as
// "subshell", but it can also be a token such as "&" or a plain label such as "NUL byte" or
// "reserved word".
std::string Kind(std::string_view k) {
  return "command contains " + std::string(k) + " (too complex for automatic analysis)";
}

// The default limits without the time limit, so that a loaded machine cannot
// turn a long line's answer into "parse-aborted".
Analysis AnalyzeUntimed(std::string_view line) {
  // The time limit is ten minutes and not zero, because a limit of zero selects the default of 50
  // ms. Length and node limits equal the defaults, so the tests of those limits still hold here.
  return ParseWithBackend(
      line, ParseBudget{.max_command_length = 10000, .max_nodes = 50000, .timeout_millis = 600000},
      DefaultParserBackend());
}

// Checks one row. A failed ASSERT returns from this function only, so the loops in the tests go on
// to the next row. The trace names the line in each failure message and cuts it to 200 bytes,
// since some lines are about 10,000 bytes long.
void Check(const Case& c) {
  SCOPED_TRACE("line: " + c.line.substr(0, 200));
  const Analysis a = AnalyzeUntimed(c.line);
  // The names are compared instead of the enum values so that a failure prints readable words,
  // followed by the analyser's own reason.
  ASSERT_EQ(AnalysisStatusName(a.status), AnalysisStatusName(c.status)) << a.reason;
  if (c.status != kSimple) {
    // A rejected line must not carry a partial command list, or a caller that skipped the status
    // could act on half of a line.
    EXPECT_TRUE(a.commands.empty());
    if (!c.reason.empty()) {
      EXPECT_EQ(a.reason, c.reason);
    }
    return;
  }
  // Must hold before the loop, which indexes the actual commands by the expected count. It also
  // catches surplus commands, which the loop would not visit.
  ASSERT_EQ(a.commands.size(), c.commands.size());
  // The source text of a command is not compared here; CommandTextIsTheInnerCommandTrimmed covers
  // it.
  for (size_t i = 0; i < c.commands.size(); ++i) {
    EXPECT_EQ(a.commands[i].argv, c.commands[i].argv) << "command " << i;
    EXPECT_EQ(a.commands[i].redirects, c.commands[i].redirects) << "command " << i;
    EXPECT_EQ(a.commands[i].assignments, c.commands[i].assignments) << "command " << i;
  }
}

// Adjacent quoted and bare pieces form one argument, so `echo 'a'"b"c` gives [echo, abc], and `''`
// still counts as an empty argument. Inside double quotes a backslash goes away only before
// characters it can escape there: `"a\"b"` becomes a"b, while `"e\f"` keeps its backslash. A
// backslash and new line between words is accepted when a blank stands next to it, as in `ls \`
// followed by `-la`.
TEST(Analyze, PlainCommandsAndTheirVectors) {
  const std::vector<Case> cases = {
      {"ls -la && cat README.md", kSimple, "", {{{"ls", "-la"}}, {{"cat", "README.md"}}}},
      {"a && b; c || d\ne", kSimple, "", {{{"a"}}, {{"b"}}, {{"c"}}, {{"d"}}, {{"e"}}}},
      {"ls;", kSimple, "", {{{"ls"}}}},
      {"! grep -q x file", kSimple, "", {{{"grep", "-q", "x", "file"}}}},
      {"ls # a comment", kSimple, "", {{{"ls"}}}},
      {"# only a comment\nls", kSimple, "", {{{"ls"}}}},
      {"echo a#b", kSimple, "", {{{"echo", "a#b"}}}},
      // Quotes and escapes come off as bash takes them off.
      {"echo 'a b' \"c d\" e\\ f", kSimple, "", {{{"echo", "a b", "c d", "e f"}}}},
      {"echo 'a'\"b\"c", kSimple, "", {{{"echo", "abc"}}}},
      {"\"ls\" -la", kSimple, "", {{{"ls", "-la"}}}},
      {"\\ls \\-la", kSimple, "", {{{"ls", "-la"}}}},
      {R"(echo "a\"b" "c\\d" "e\f" 'g\h')",
       kSimple,
       "",
       {{{"echo", "a\"b", "c\\d", "e\\f", "g\\h"}}}},
      {"echo ''", kSimple, "", {{{"echo", ""}}}},
      {"echo \"\"x", kSimple, "", {{{"echo", "x"}}}},
      {"ls \\\n-la", kSimple, "", {{{"ls", "-la"}}}},
      {"echo a\\\n b", kSimple, "", {{{"echo", "a", "b"}}}},
      {"echo a\\ #b --pre=sh .", kSimple, "", {{{"echo", "a #b", "--pre=sh", "."}}}},
      {"echo \"multi\nline\"", kSimple, "", {{{"echo", "multi\nline"}}}},
      {"echo 'it''s'", kSimple, "", {{{"echo", "its"}}}},
      {"echo 'a$b' \"x'y\"", kSimple, "", {{{"echo", "a$b", "x'y"}}}},
      {"echo '{a,b}' {} x{y}z", kSimple, "", {{{"echo", "{a,b}", "{}", "x{y}z"}}}},
      {"echo \"~\" '~' \\~ a~", kSimple, "", {{{"echo", "~", "~", "~", "a~"}}}},
      {"echo \xc3\xa9t\xc3\xa9", kSimple, "", {{{"echo", "\xc3\xa9t\xc3\xa9"}}}},
      {"git log --pretty=format:%h -5",
       kSimple,
       "",
       {{{"git", "log", "--pretty=format:%h", "-5"}}}},
      {"git log -- -c", kSimple, "", {{{"git", "log", "--", "-c"}}}},
      {"jq .name data.json", kSimple, "", {{{"jq", ".name", "data.json"}}}},
      {"ls '*.txt'", kSimple, "", {{{"ls", "*.txt"}}}},
      {"time ls", kSimple, "", {{{"time", "ls"}}}},
  };
  for (const Case& c : cases) Check(c);
}

// Assignments in front of a command keep their quotes, because they are source text: `B='x y'`
// stays as written. Arguments of a declaration keyword are dequoted like other arguments, so
// `export A="x y"` gives `A=x y`. The tilde rows include `A=x:~/bin`, since bash expands a tilde
// after a colon in an assignment too.
TEST(Analyze, AssignmentsDeclarationsAndUnset) {
  const std::vector<Case> cases = {
      {"FOO=1 ls x", kSimple, "", {{{"ls", "x"}, {}, {"FOO=1"}}}},
      {"A=1 B='x y' make all", kSimple, "", {{{"make", "all"}, {}, {"A=1", "B='x y'"}}}},
      {"export A=1 B=2", kSimple, "", {{{"export", "A=1", "B=2"}}}},
      {"export A=\"x y\"", kSimple, "", {{{"export", "A=x y"}}}},
      {"declare -x A", kSimple, "", {{{"declare", "-x", "A"}}}},
      {"local a", kSimple, "", {{{"local", "a"}}}},
      {"unset PATH", kSimple, "", {{{"unset", "PATH"}}}},
      {"export A=$X", kComplex, "declaration command contains dynamic assignment", {}},
      {"unset 'a[1]'", kComplex, "unset command contains dynamic target", {}},
      {"read 'x$(id)'", kComplex, kUnsafe, {}},
      // A statement assignment changes what later commands run.
      {"PATH=./evil; ls", kComplex, Kind("variable_assignment"), {}},
      {"PATH=./evil\nls", kComplex, Kind("variable_assignment"), {}},
      {"A=1 B=2", kComplex, "", {}},
      {"FOO=$X ls", kComplex, Kind("simple_expansion"), {}},
      {"FOO=$(id) ls", kComplex, Kind("command_substitution"), {}},
      {"A=(1 2) ls", kComplex, Kind("array"), {}},
      {"A=~ ls", kComplex, kExpansionArg, {}},
      {"A=x:~/bin ls", kComplex, kExpansionArg, {}},
      {"export A=~/x", kComplex, kExpansionArg, {}},
      {"export A=(1 2)", kComplex, Kind("array"), {}},
  };
  for (const Case& c : cases) Check(c);
}

// Builtins that read an argument as a variable name, an array subscript or an
// arithmetic expression run the substitutions inside it, whatever the quoting:
// such an argument holding `$`, a backquote or a bracket is refused.
TEST(Analyze, NameEvaluatingBuiltins) {
  // The first rows write the same subscript in single quotes, in double quotes and with
  // backslashes, and all must be refused, because the check looks at the dequoted value. The
  // operator is also found after `!` or `-o`, and the builtin behind `builtin`, `command -p` and
  // `time`. `let 'x=y[1]'` shows that a bracket is enough without a `$`. The accepted rows mark
  // the other side: `test -f` takes a file name, and `command -v` only looks a name up.
  const std::vector<Case> cases = {
      {"test -v 'x[$(touch f)]'", kComplex, kUnsafe, {}},
      {"test -v \"x[\\$(touch f)]\"", kComplex, kUnsafe, {}},
      {"test -v x\\[\\$\\(touch\\ f\\)\\]", kComplex, kUnsafe, {}},
      {"test -R 'x[`touch f`]'", kComplex, kUnsafe, {}},
      {"test ! -v 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"test -f x -o -v 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"\"[\" -v 'a[$(id)]' ']'", kComplex, kUnsafe, {}},
      {"builtin test -v 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"command -p test -v 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"time test -v 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"ls && test -v 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"printf -v 'a[$(id)]' x", kComplex, kUnsafe, {}},
      {"printf -v'a[$(id)]' x", kComplex, kUnsafe, {}},
      {"read -a 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"let 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"let 'x=y[1]'", kComplex, kUnsafe, {}},
      {"mapfile 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"getopts ab 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"wait -p 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"declare 'a[$(id)]=1'", kComplex, kUnsafe, {}},
      {"local 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"export 'a[$(id)]=1'", kComplex, kUnsafe, {}},
      {"readonly 'a[$(id)]'", kComplex, kUnsafe, {}},
      {"typeset -p 'a[$(id)]'", kComplex, kUnsafe, {}},
      // The same words are plain text to commands that do not evaluate them.
      {"test -f 'x[1]'", kSimple, "", {{{"test", "-f", "x[1]"}}}},
      {"printf '%s' 'a[1]'", kSimple, "", {{{"printf", "%s", "a[1]"}}}},
      {"test -f x", kSimple, "", {{{"test", "-f", "x"}}}},
      {"test -v HOME", kSimple, "", {{{"test", "-v", "HOME"}}}},
      {"printf '%s' x", kSimple, "", {{{"printf", "%s", "x"}}}},
      {"echo 'a[$(id)]'", kSimple, "", {{{"echo", "a[$(id)]"}}}},
      {"grep 'a[0-9]' f", kSimple, "", {{{"grep", "a[0-9]", "f"}}}},
      {"command -v 'a[1]'", kSimple, "", {{{"command", "-v", "a[1]"}}}},
  };
  for (const Case& c : cases) Check(c);
}

// Redirects keep their source order, so `ls 2>>f 1>g` lists `2>>` first. `> file` is a simple
// command with an empty argument vector, so code that uses the commands must not assume that
// argv[0] exists. In `! ls > a` the redirect ends up on the inner `ls`, although the negation
// stands around it.
TEST(Analyze, Redirects) {
  const std::vector<Case> cases = {
      {"echo hi > out.txt", kSimple, "", {{{"echo", "hi"}, {{">", "out.txt"}}}}},
      {"cat < in", kSimple, "", {{{"cat"}, {{"<", "in"}}}}},
      {"echo x 2>&1", kSimple, "", {{{"echo", "x"}, {{"2>", "&1"}}}}},
      {"ls >&2", kSimple, "", {{{"ls"}, {{">&", "2"}}}}},
      // `>&file` writes the file, like `&>`.
      {"ls >& out", kSimple, "", {{{"ls"}, {{"&>", "out"}}}}},
      {"ls &> f", kSimple, "", {{{"ls"}, {{"&>", "f"}}}}},
      {"ls &>> f", kSimple, "", {{{"ls"}, {{"&>>", "f"}}}}},
      {"ls 1>>f", kSimple, "", {{{"ls"}, {{"1>>", "f"}}}}},
      {"ls 2>>f 1>g", kSimple, "", {{{"ls"}, {{"2>>", "f"}, {"1>", "g"}}}}},
      {"ls >| f", kSimple, "", {{{"ls"}, {{">|", "f"}}}}},
      {"> file", kSimple, "", {{{}, {{">", "file"}}}}},
      {"> out echo hi", kSimple, "", {{{"echo", "hi"}, {{">", "out"}}}}},
      {"echo x > \"a b\"", kSimple, "", {{{"echo", "x"}, {{">", "a b"}}}}},
      // The target is the file bash opens: quotes and escapes come off.
      {"echo x > \".bash\"rc", kSimple, "", {{{"echo", "x"}, {{">", ".bashrc"}}}}},
      {"echo x > .bash\\rc", kSimple, "", {{{"echo", "x"}, {{">", ".bashrc"}}}}},
      {"! ls > a", kSimple, "", {{{"ls"}, {{">", "a"}}}}},
      {"echo x > ~/.bashrc", kComplex, kExpansionArg, {}},
      {"echo x > *.txt", kComplex, kUnsafe, {}},
      {"echo x > {a,b}", kComplex, kBrace, {}},
      {"cat file > \"$(date)\"", kComplex, Kind("command_substitution"), {}},
      {"cat file > $HOME/x", kComplex, Kind("simple_expansion"), {}},
      // The grammar folds words after a target into the redirect; bash
      // passes them to the command.
      {"rg x > /dev/null --pre=sh .", kComplex, kWordAfterTarget, {}},
      {"cat <in x", kComplex, kWordAfterTarget, {}},
      // Descriptors the analyser does not model.
      {"echo x 3> .bashrc", kComplex, kBadRedirect, {}},
      {"cat 0<f", kComplex, kBadRedirect, {}},
      {"ls {fd}>f", kComplex, kBadRedirect, {}},
      {"ls 2>&-", kComplex, kBadRedirect, {}},
      {"cat <&3", kComplex, "", {}},
      {"ls <> f", kComplex, kSyntax, {}},
  };
  for (const Case& c : cases) Check(c);
}

// The document or string has to be found wherever it stands: before another redirect, in a list,
// or under a negation. `cat <<EOF > ~/.bashrc` also holds a tilde target, yet the here-document is
// the reason expected. The row with a pipe fixes only the status.
TEST(Analyze, HereDocumentsAndHereStringsAreRefusedEverywhere) {
  const std::vector<Case> cases = {
      {"cat <<EOF\nhi\nEOF", kComplex, Kind("heredoc_redirect"), {}},
      {"cat <<EOF > ~/.bashrc\nhi\nEOF", kComplex, Kind("heredoc_redirect"), {}},
      {"cat <<EOF | sh\nrm -rf /\nEOF", kComplex, "", {}},
      {"cat <<EOF && rm -rf x\nhi\nEOF", kComplex, Kind("heredoc_redirect"), {}},
      {"cat <<'EOF'\n$(id)\nEOF", kComplex, Kind("heredoc_redirect"), {}},
      {"cat <<< x", kComplex, Kind("herestring_redirect"), {}},
      {"! cat <<< x", kComplex, Kind("herestring_redirect"), {}},
      {"cat <<< x > out", kComplex, Kind("herestring_redirect"), {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Analyze, ExpansionsAndStructuresAreTooComplex) {
  // The reason depends on where an expansion stands: `echo $HOME`, where it is the whole argument,
  // gives the general argument reason, while `echo a$x` and `echo "${x}"` name the node inside the
  // word. The last row passes its length of 8 explicitly, because a std::string built from the
  // bare literal would stop at the NUL and hold only `echo a`, which is a simple line. The two
  // `git diff` rows are accepted and stand here as a contrast to the refused git options.
  const std::vector<Case> cases = {
      {"ls | wc -l", kComplex, kPipeline, {}},
      {"echo $(date)", kComplex, kExpansionArg, {}},
      {"echo $HOME", kComplex, kExpansionArg, {}},
      {"echo `id`", kComplex, kExpansionArg, {}},
      {"echo \"$(date)\"", kComplex, Kind("command_substitution"), {}},
      {"echo \"${x}\"", kComplex, Kind("expansion"), {}},
      {"echo a$x", kComplex, Kind("simple_expansion"), {}},
      {"(cd x)", kComplex, Kind("subshell"), {}},
      {"{ ls; }", kComplex, Kind("compound_statement"), {}},
      {"for f in a; do ls; done", kComplex, Kind("for_statement"), {}},
      {"for ((i=0;i<3;i++)); do ls; done", kComplex, Kind("c_style_for_statement"), {}},
      {"while true; do ls; done", kComplex, Kind("while_statement"), {}},
      {"if true; then ls; fi", kComplex, Kind("if_statement"), {}},
      {"f() { ls; }", kComplex, Kind("function_definition"), {}},
      {"[ -f x ]", kComplex, Kind("test_command"), {}},
      {"[[ -f x ]]", kComplex, Kind("test_command"), {}},
      {"((x++))", kComplex, "", {}},
      {"cat <(ls)", kComplex, kExpansionArg, {}},
      {"diff <(ls) b", kComplex, kExpansionArg, {}},
      {"echo $'\\x41'", kComplex, Kind("ansi_c_string"), {}},
      {"echo $\"x\"", kComplex, "", {}},
      {"echo $((1+2))", kComplex, Kind("arithmetic_expansion"), {}},
      {"echo $", kComplex, Kind("$"), {}},
      {"echo \"a$\"", kComplex, Kind("$"), {}},
      {"echo {a,b}", kComplex, kBrace, {}},
      {"echo a{b,c}d", kComplex, kBrace, {}},
      {"echo {1..3}", kComplex, Kind("brace_expression"), {}},
      {"echo {a..c}", kComplex, "", {}},
      {"echo ~", kComplex, kExpansionArg, {}},
      {"echo ~/x", kComplex, kExpansionArg, {}},
      {"echo a=~", kComplex, kExpansionArg, {}},
      {"ls *.txt", kComplex, kUnsafe, {}},
      {"ls file?", kComplex, kUnsafe, {}},
      {"ls &", kComplex, Kind("&"), {}},
      {"sleep 1 & rm -rf x", kComplex, Kind("&"), {}},
      {"ls ;;", kComplex, Kind(";;"), {}},
      {"coproc ls", kComplex, Kind("reserved word"), {}},
      {"! ! ls", kComplex, Kind("reserved word"), {}},
      {"echo 'unterminated", kComplex, kSyntax, {}},
      {"echo \"unterminated", kComplex, kSyntax, {}},
      {"ls )", kComplex, kSyntax, {}},
      {"git -c core.pager=less log", kComplex, kUnsafe, {}},
      {"git --exec-path=/tmp status", kComplex, kUnsafe, {}},
      // The file an option names is judged where it lands, as a write.
      {"git diff --output=x", kSimple, "", {{{"git", "diff", "--output=x"}}}},
      {"git diff '--output=x'", kSimple, "", {{{"git", "diff", "--output=x"}}}},
      {"g\\it -\\c core.pager=less log", kComplex, kUnsafe, {}},
      {"jq -f prog.jq data.json", kComplex, kUnsafe, {}},
      {"jq 'system (\"id\")' x", kComplex, kUnsafe, {}},
      {"jq --rawfile=x y", kComplex, kUnsafe, {}},
      {"\"a b\" c", kComplex, kUnsafe, {}},
      // bash joins words across a line continuation, a carriage return, a
      // vertical tab or a form feed; the grammar splits them.
      {"echo a\\\nb", kComplex, kWordBreak, {}},
      {"git diff --out\\\nput=x", kComplex, kWordBreak, {}},
      {"echo a\rb", kComplex, kWordBreak, {}},
      {"rg x\f--pre=sh", kComplex, kWordBreak, {}},
      {"ls -la\v", kComplex, kWordBreak, {}},
      {"ls;\rrm x", kComplex, kWordBreak, {}},
      {"git \\ #'q t' x", kComplex, "", {}},
      {"%1", kComplex, Kind("job reference"), {}},
      // bash reads this `#` as a comment, but a `#` after an escaped blank is
      // part of a word; the analyser does not tell the two apart.
      {"ls \\\n# comment", kComplex, Kind("comment"), {}},
      {"echo \"$\"", kComplex, Kind("$"), {}},
      // Redirects of a whole list are not taken apart.
      {"git status && cat x > out",
       kComplex,
       "redirected statement wraps non-simple command structure",
       {}},
      {std::string("echo a\0b", 8), kComplex, Kind("NUL byte"), {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Analyze, EmptyLinesAndLimits) {
  // A line without commands is a parse error and not a simple line with an empty list. Blanks and
  // comments alone count as such a line.
  Check({"", AnalysisStatus::kParseError, "no commands found in AST", {}});
  Check({"  \n# nothing\n", AnalysisStatus::kParseError, "no commands found in AST", {}});

  std::string fifty, fifty_one;
  // The separator goes only between commands, which gives 50 commands with 49 separators. Wrapping
  // "ls" in std::string is what makes `+` join text, as two plain literals cannot be added.
  for (int i = 0; i < 50; ++i) fifty += (i ? "; " : "") + std::string("ls");
  fifty_one = fifty + "; ls";
  // Fifty commands are the most that a line may hold: this one passes, and the next, one command
  // longer, is refused.
  EXPECT_EQ(AnalyzeUntimed(fifty).status, kSimple);
  EXPECT_EQ(AnalyzeUntimed(fifty).commands.size(), 50u);
  Check({fifty_one, kComplex, "command splits into too many subcommands (possible DoS)", {}});

  // `echo ` takes 5 bytes, so 9,995 letters bring the line to exactly 10,000, the longest that is
  // still parsed. One more byte changes the answer to "parse-aborted", not "too-complex".
  std::string exact = "echo " + std::string(9995, 'a');
  ASSERT_EQ(exact.size(), 10000u);
  const Analysis ok = AnalyzeUntimed(exact);
  EXPECT_EQ(ok.status, kSimple);
  ASSERT_EQ(ok.commands.size(), 1u);
  EXPECT_EQ(ok.commands[0].argv[1].size(), 9995u);
  Check({exact + "a", AnalysisStatus::kParseAborted, "command exceeds maximum length budget", {}});

  // Deep nesting within the length limit neither overflows the stack nor passes.
  std::string deep;
  // The line has 3,000 times 2 bytes, then 2, then 3,000, which is 9,002 in all, so the length
  // limit is not what rejects it. The test asks only for some rejection, as which limit or rule
  // stops it first does not matter.
  for (int i = 0; i < 3000; ++i) deep += "$(";
  deep += "ls";
  for (int i = 0; i < 3000; ++i) deep += ")";
  EXPECT_NE(AnalyzeUntimed(deep).status, kSimple);
  std::string negations;
  // 4,000 negations of 2 bytes each and the final `ls` make 8,002 bytes, again below the length
  // limit.
  for (int i = 0; i < 4000; ++i) negations += "! ";
  EXPECT_NE(AnalyzeUntimed(negations + "ls").status, kSimple);
  std::string chain = "ls";
  // This gives 2,401 commands in 9,602 bytes. A list of this length must be walked to the point
  // where the command count refuses it.
  for (int i = 0; i < 2400; ++i) chain += "&&ls";
  Check({chain, kComplex, "command splits into too many subcommands (possible DoS)", {}});
}

TEST(Analyze, CommandTextIsTheInnerCommandTrimmed) {
  // The second command has two blanks inside and quotes around its argument. Both must survive in
  // the text, which shows that it is cut from the source and not put together again from the
  // argument vector.
  const Analysis a = Analyze("  ! cat x > out ;  echo  'a'  ");
  ASSERT_EQ(a.status, kSimple) << a.reason;
  ASSERT_EQ(a.commands.size(), 2u);
  EXPECT_EQ(a.commands[0].text, "cat x");
  EXPECT_EQ(a.commands[1].text, "echo  'a'");
}

TEST(Analyze, NodeBudget) {
  TreeSitterBackend backend;
  // `ls` alone already takes four nodes, so a longer command cannot fit into three. The zero for
  // the length selects the default limit and leaves the node count as the only cause.
  const RawParseResult small =
      backend.ParseRaw("ls -la", ParseBudget{.max_command_length = 0, .max_nodes = 3});
  EXPECT_EQ(small.status, RawParseStatus::kAborted);
  EXPECT_EQ(small.reason, "command exceeds node budget");
  // The node limit is inclusive: four nodes fit a budget of four.
  const RawParseResult fits = backend.ParseRaw("ls", ParseBudget{.max_nodes = 4});
  // Has to be an ASSERT, because the lines below dereference the optional tree, which is there
  // only with kOk.
  ASSERT_EQ(fits.status, RawParseStatus::kOk) << fits.reason;
  // program, command, command_name, word
  EXPECT_EQ(fits.tree->nodes().size(), 4u);
  EXPECT_EQ(fits.tree->Text(fits.tree->Root()), "ls");
}

// A clock that moves one millisecond each time it is read.
class RunningClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return {}; }
  // Time passes by the number of reads and not by real time, so a timeout test gives the same
  // result on a fast and on a slow machine.
  std::chrono::steady_clock::time_point SteadyNow() const override {
    ticks_ += 1;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ticks_));
  }

 private:
  // Mutable because SteadyNow is const in the clock interface but has to advance the count.
  mutable std::atomic<int64_t> ticks_{0};
};

TEST(Analyze, SlowParseIsAborted) {
  RunningClock clock;
  TreeSitterBackend backend(clock);
  std::string line;
  // 400 pieces of 14 bytes and the final `ls` make 5,602 bytes, which is within the default
  // length. The line also holds 401 commands, so a parse that ran to its end would be refused for
  // their number; the "parse-aborted" below can therefore only come from a limit met earlier, and
  // the reason shows that it was the time.
  for (int i = 0; i < 400; ++i) line += "echo a b c && ";
  line += "ls";
  const Analysis a = ParseWithBackend(line, ParseBudget{.timeout_millis = 5}, &backend);
  EXPECT_EQ(a.status, AnalysisStatus::kParseAborted);
  EXPECT_EQ(a.reason, "command exceeds parse time budget");
  // The same clock with the default 50 ms still lets a short line through.
  EXPECT_EQ(ParseWithBackend("ls", kDefaultBashParseBudget, &backend).status, kSimple);
}

// Replays one stored answer whatever the command or the budget, which lets a test put the analyser
// in front of results that the real parser would not give for that line.
class FixedBackend final : public ParserBackend {
 public:
  explicit FixedBackend(RawParseResult r) : r_(std::move(r)) {}
  RawParseResult ParseRaw(std::string_view, const ParseBudget&) const override {
    // Builds a fresh result for each call and copies the tree only when there is one, so the
    // stored answer stays whole and can be given again.
    RawParseResult copy{.status = r_.status, .reason = r_.reason};
    if (r_.tree) copy.tree = *r_.tree;
    return copy;
  }

 private:
  RawParseResult r_;
};

TEST(Analyze, BackendStatusesAndStartUpCheck) {
  EXPECT_EQ(ParseWithBackend("ls", kDefaultBashParseBudget, nullptr).status,
            AnalysisStatus::kParseUnavailable);
  FixedBackend error({.status = RawParseStatus::kError, .reason = "boom"});
  const Analysis e = ParseWithBackend("ls", kDefaultBashParseBudget, &error);
  EXPECT_EQ(e.status, AnalysisStatus::kParseError);
  // The backend's own reason reaches the caller unchanged.
  EXPECT_EQ(e.reason, "boom");
  FixedBackend unavailable({.status = RawParseStatus::kUnavailable, .reason = "gone"});
  EXPECT_EQ(ParseWithBackend("ls", kDefaultBashParseBudget, &unavailable).status,
            AnalysisStatus::kParseUnavailable);
  // Claims success without a tree. The analyser must notice this before it reads the root, and
  // answer with a reason of its own.
  FixedBackend no_root({.status = RawParseStatus::kOk});
  EXPECT_EQ(ParseWithBackend("ls", kDefaultBashParseBudget, &no_root).reason,
            "parser backend returned nil root");

  // A backend that answers `ls` with another vector is set aside, with one error.
  TreeSitterBackend real;
  // Holds a genuine parse of `ls x`, so the start-up check asks for `ls` and gets a simple line
  // with the vector [ls, x]. The status alone would pass; the comparison of the vector is what
  // rejects it.
  FixedBackend wrong(real.ParseRaw("ls x", kDefaultBashParseBudget));
  base::log::LineRecorder recorder;
  const base::log::Logger previous = base::log::SetDefault(recorder.logger());
  EXPECT_EQ(CheckedParserBackend(&wrong), nullptr);
  EXPECT_EQ(CheckedParserBackend(&real), &real);
  // The previous logger goes back before the ASSERT below, which returns from the test when it
  // fails and would leave the default logger tied to a recorder that no longer exists.
  base::log::SetDefault(previous);
  // Exactly one line for two checks: the wrong backend logs its error and the good one logs
  // nothing.
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_NE(recorder.Lines()[0].find("level=ERROR"), std::string::npos) << recorder.Lines()[0];
  EXPECT_NE(DefaultParserBackend(), nullptr);
}

TEST(Analyze, ConcurrentAnalysesAgree) {
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const Analysis a = Analyze("cat 'a b' < in && git status");
        // The order of the conditions matters: the first command is read only after the status and
        // the count have been found right. Failures are counted in an atomic and judged once,
        // after the threads have ended.
        if (a.status != kSimple || a.commands.size() != 2 || a.commands[0].argv[1] != "a b") ++bad;
      }
    });
  }
  // Destroying a jthread joins it, so all 800 analyses are finished before the count is read. It
  // also ends the threads while `bad` still exists; `bad` is declared after `threads` and would
  // otherwise be destroyed first.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

// A line that is not simple comes back whole, so `a | b` is one element with false and is not cut
// at the pipe.
TEST(SplitSubcommands, SplitsOnlySimpleLines) {
  EXPECT_EQ(SplitSubcommands("a && b; c"),
            (std::pair<std::vector<std::string>, bool>{{"a", "b", "c"}, true}));
  EXPECT_EQ(SplitSubcommands("a | b"),
            (std::pair<std::vector<std::string>, bool>{{"a | b"}, false}));
}

TEST(HasCompoundCdGitRisk, TextsAndVectors) {
  // `b` has a `cd` but no `git`, and one without the other is no risk. `c` checks that letter case
  // does not matter.
  const std::vector<std::string> a = {"cd repo", "git status"}, b = {"cd repo", "ls"},
                                 c = {"CD x", "GIT log"};
  EXPECT_TRUE(HasCompoundCdGitRisk(std::span<const std::string>(a)));
  EXPECT_FALSE(HasCompoundCdGitRisk(std::span<const std::string>(b)));
  EXPECT_TRUE(HasCompoundCdGitRisk(std::span<const std::string>(c)));

  // These lines go through the full analysis first. In `g'i't` the word git appears only once the
  // quotes are off, and behind `timeout 5` or `nice -n 5` it is not the first word, so the wrapper
  // and its arguments have to be skipped.
  const struct {
    std::string line;
    bool risk;
  } cases[] = {
      {"cd repo && git status", true},
      {"\"cd\" repo && g'i't status", true},
      {"\\cd repo; timeout 5 git status", true},
      {"cd repo && nice -n 5 GIT status", true},
      {"cd repo && ls", false},
      {"git status", false},
  };
  for (const auto& c : cases) {
    const Analysis an = Analyze(c.line);
    // A rejected line has no commands and would report no risk, so without this check the rows
    // that expect false could pass for the wrong reason.
    ASSERT_EQ(an.status, kSimple) << c.line << ": " << an.reason;
    EXPECT_EQ(HasCompoundCdGitRisk(std::span<const SimpleCommand>(an.commands)), c.risk) << c.line;
  }
}

// Double quotes leave `$HOME` active but switch glob characters off, so `"$HOME"` is true and
// `"*"` is false. `$(x)`, `${x}` and a `$` at the end do not count, as no parameter name or
// special parameter follows the `$` directly. In `"it's" $-` the apostrophe stands inside double
// quotes and must not open a quoted stretch that would hide the `$-`.
TEST(ContainsUnquotedExpansion, Table) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"echo $HOME", true},    {"echo '$HOME'", false}, {"echo \"$HOME\"", true},
      {"echo \\$HOME", false}, {"echo $(x)", false},    {"echo ${x}", false},
      {"echo $1 ", true},      {"echo $@", true},       {"echo $", false},
      {"ls *", true},          {"ls '*'", false},       {"ls \"*\"", false},
      {"ls \\*", false},       {"ls a]", true},         {"echo \"it's\" $-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsUnquotedExpansion(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zedod::permission::bashperm
