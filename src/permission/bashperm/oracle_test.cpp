// Real bash is the oracle for argument vectors: each line runs in a scratch
// folder with an empty PATH, where every command is a shell function (or the
// not-found handler) that prints its name and arguments NUL-separated; the
// analyser's vectors must be exactly what bash passed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "permission/bashperm/ast.h"

namespace zedod::permission::bashperm {
namespace {

using Argv = std::vector<std::string>;

// Shadows the builtins the lines use; everything else reaches the handler.
constexpr const char* kPrelude = R"BASH(
__rec() { builtin printf '%s\0' "$#" "$@"; }
command_not_found_handle() { __rec "$@"; }
for __name in ls cat rg git echo sort cd true test a; do
  eval "$__name() { __rec $__name \"\$@\"; }"
done
while IFS= read -r -d '' __line; do
  eval "$__line" </dev/null 2>/dev/null
  wait
  builtin printf 'END\0'
done
)BASH";

// The commands bash ran for each line, in order.
std::vector<std::vector<Argv>> RunBash(const std::vector<std::string>& lines) {
  // mkdtemp writes the chosen name over the Xs, so the template must be a writable array, and
  // `dir` points into it.
  char dir_template[] = "/tmp/bashperm-oracle-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) ADD_FAILURE() << "mkdtemp";
  const std::filesystem::path root(dir);
  // The lines run in a folder that starts empty. The prelude, the lines and the output sit one
  // level up, where a `*` in a line does not pick them up.
  const std::filesystem::path work = root / "work";
  std::filesystem::create_directory(work);
  {
    std::ofstream(root / "prelude.sh") << kPrelude;
    // NUL ends each line because a line may itself hold newlines; the prelude reads with the same
    // delimiter. The stream closes with this block, so the whole file is on disk before bash
    // starts.
    std::ofstream in(root / "lines.bin", std::ios::binary);
    for (const std::string& l : lines) in << l << '\0';
  }
  // The prelude is given as a script file, which leaves standard input free for the lines its loop
  // reads. `env -i` keeps the caller's variables out of expansions.
  const std::string cmd = "cd '" + work.string() + "' && env -i PATH=/nonexistent HOME='" +
                          work.string() + "' /bin/bash --norc --noprofile ../prelude.sh" +
                          " < ../lines.bin > ../out.bin";
  // This is the status of the prelude's loop, whose last command is the END printf, so a line that
  // fails in bash does not fail the run.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(root / "out.bin", std::ios::binary);
  std::stringstream ss;
  ss << out.rdbuf();
  const std::string bytes = ss.str();
  std::filesystem::remove_all(root);

  // Records go to the last list and each END opens the next one, so there has to be a list before
  // the first record.
  std::vector<std::vector<Argv>> result(1);
  size_t pos = 0;
  // The next NUL-terminated piece, or nothing once no NUL is left, which ends the loop below.
  auto token = [&]() -> std::optional<std::string> {
    const size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) return std::nullopt;
    std::string t = bytes.substr(pos, end - pos);
    pos = end + 1;
    return t;
  };
  while (auto t = token()) {
    // END counts only where a record would begin; an argument spelled END is consumed with its
    // record further down.
    if (*t == "END") {
      result.emplace_back();
      continue;
    }
    Argv argv;
    // A record opens with its word count, the name included: `echo a b` arrives as 3, echo, a, b.
    // At most six digits keeps stoi within range.
    if (t->empty() || t->size() > 6 || t->find_first_not_of("0123456789") != std::string::npos) {
      // Output that is not a record (a line wrote to standard output itself).
      result.back().push_back({"<not a record>", *t});
      continue;
    }
    const int n = std::stoi(*t);
    // A record cut short is filled with a marker, so it shows up as a mismatch instead of a
    // shorter vector.
    for (int i = 0; i < n; ++i) argv.push_back(token().value_or("<missing>"));
    result.back().push_back(std::move(argv));
  }
  // The last END opened a list that no line fills.
  result.pop_back();
  EXPECT_EQ(result.size(), lines.size());
  // Callers index this by line, so the size must match even after the check above has failed.
  result.resize(lines.size());
  return result;
}

// Lines the analyser takes apart without redirects, with their vectors
// compared to bash's. Returns how many were compared.
size_t CompareWithBash(const std::vector<std::string>& lines, bool all_must_be_simple) {
  const auto ran = RunBash(lines);
  size_t compared = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Analysis a = Analyze(lines[i]);
    // A refused line is a failure only for the hand-written list; random lines are allowed to be
    // refused.
    if (a.status != AnalysisStatus::kSimple) {
      EXPECT_FALSE(all_must_be_simple)
          << "not simple: " << ::testing::PrintToString(lines[i]) << ": " << a.reason;
      continue;
    }
    bool redirects = false;
    std::vector<Argv> mine;
    for (const SimpleCommand& c : a.commands) {
      redirects = redirects || !c.redirects.empty();
      mine.push_back(c.argv);
    }
    // A redirect can send the recorder's output into a file, or fail and keep the command from
    // running, so bash's list may lack that command.
    if (redirects) continue;
    ++compared;
    // The number and order of commands count as well as their words. The recorder returns zero, so
    // the right side of `&&` runs and is recorded too.
    EXPECT_EQ(mine, ran[i]) << "line " << ::testing::PrintToString(lines[i]);
  }
  return compared;
}

TEST(BashOracle, EvasiveLinesGiveBashsVectors) {
  const std::vector<std::string> lines = {
      "ls -la",
      "ls -la && cat README.md; echo done",
      "a\nb\n\nc",
      "echo 'a b' \"c d\" e\\ f",
      "echo 'a'\"b\"c",
      "\"ls\" -la",
      "\\ls \\-la",
      R"(echo "a\"b" "c\\d" "e\f" 'g\h' "\$x" "\`")",
      "echo '' \"\" x\"\"",
      "ls \\\n-la",
      "echo a\\\n b",
      "echo a#b c#d '#e' \\#f",
      "ls # comment 'x' $(y)",
      "echo a\\ #b --pre=sh .",
      "echo \"multi\nline\" 'and\nthis'",
      "echo 'it''s' \"x'y\" 'x\"y'",
      "echo '{a,b}' {} x{y}z \\{a,b\\} \"{a,b}\"",
      "echo \"~\" '~' \\~ a~ x:y",
      "echo '*' \"?\" \\[a\\] '$x' \"\\$x\"",
      "echo \xc3\xa9t\xc3\xa9 '\xff' a\xc2\xa0"
      "b",
      "echo \"tab\there\" 'x\ty'",
      "git log --pretty=format:%h -5 -- -c",
      "rg '--pre=sh' x && rg \\--pre=sh x; rg 'a|b' --pre=sh .",
      "rg 'a;b' \"c&&d\" 'e||f' x",
      "FOO=1 BAR='x y' echo hi",
      "A=\"q\" cd x",
      "echo -n -e -- --",
      "echo = a=b --a=b @ % ^ : , +",
      "cd sub && git status",
      "test -f x",
      "true",
      "echo \"a\\\nb\"",
      "echo '\\\n'",
      "echo x;echo y&&echo z",
      "echo 1 2 3 -1 0x1f 10#7",
  };
  // Equal counts mean that no line was passed over, whether for being refused or for having a
  // redirect.
  EXPECT_EQ(CompareWithBash(lines, true), lines.size());
}

// Random lines from risky fragments: every line the analyser calls simple
// must give bash's vectors.
TEST(BashOracle, RandomLinesNeverDisagree) {
  const std::vector<std::string> names = {"ls",   "cat",  "rg",      "git",   "echo",
                                          "'ls'", "\\rg", "\"git\"", "ca't'", "sort"};
  // Many of these are harmless alone and change meaning beside a neighbour: `a` then `#c` is one
  // word, while `#c` after a blank starts a comment.
  const std::vector<std::string> fragments = {
      "a",    "-x",       "--pre=sh",   "x.y",        "1",         "-5",       "a=b",
      "%h",   "@",        ":",          ",",          "+",         "^",        "!",
      "#",    "a#b",      "=",          "..",         "'q t'",     "\"d q\"",  "''",
      "\"\"", "'a\\b'",   "\"a\\\\b\"", "\"a\\\"b\"", "\"a\\$b\"", "'\"'",     "\"'\"",
      "\\ ",  "\\\\",     "\\'",        "\\\"",       "\\#",       "\\-",      "\\a",
      "\\;",  "\\|",      "\\&",        "\\<",        "\\>",       "\\(",      "\\)",
      "\\{",  "\\}",      "\\*",        "{a,b}",      "{1..2}",    "{}",       "{x}",
      "~",    "~/x",      "$",          "$x",         "${x}",      "$(a)",     "`a`",
      "$'x'", "$\"x\"",   "$((1))",     "*",          "?",         "[a]",      "]",
      "\t",   "\\\n",     "\r",         "\xc2\xa0",   "\xff",      "\xc3\xa9", "#c",
      "(",    ")",        "<",          ">",          "|",         "&",        ";",
      "\n",   "\"a\nb\"", "'\\\n'",     "2",          ">&",        "\\\n\\\n", "\v",
      "\f",   "x=~",      "a:~",        "\"$\"",      "$1",        "!x",       "--",
      "-",
  };
  const std::vector<std::string> joins = {" && ", "; ", "\n", ";", "&&", " & ", " | "};
  const std::vector<std::string> prefixes = {"",        "",         "",         "A=1 ",
                                             "LANG=C ", "A='x y' ", "A=\"$x\" "};
  // The fixed seed makes a failing line come up again when the same build is rerun.
  std::mt19937 rng(20261214);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> lines;
  for (int i = 0; i < 1500; ++i) {
    std::string line;
    const int commands = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < commands; ++c) {
      if (c > 0) line += pick(joins);
      line += pick(prefixes) + pick(names);
      const int words = static_cast<int>(rng() % 4);
      for (int w = 0; w < words; ++w) {
        line += rng() % 8 == 0 ? "\t" : " ";
        const int parts = 1 + static_cast<int>(rng() % 3);
        // Parts are joined without a blank, so quotes, escapes and operators meet inside one word.
        for (int p = 0; p < parts; ++p) line += pick(fragments);
      }
    }
    lines.push_back(std::move(line));
  }
  const size_t compared = CompareWithBash(lines, false);
  // Enough of the lines stay simple for the comparison to mean something.
  EXPECT_GT(compared, 200u);
}

}  // namespace
}  // namespace zedod::permission::bashperm
