/*
 * Turns a command line into a flat list of simple commands, or into a status with the reason why
 * it could not. Analyze hands the text to the checked parser backend, and AnalyzeRawParseResult
 * rejects syntax errors, NUL bytes and gaps bash reads differently before Extractor walks the
 * tree. The walk accepts only node kinds it knows, so a kind added to the grammar is refused
 * rather than passed over. What it extracts must still pass the limit on commands and the
 * semantics check. Node offsets point into the source held by the tree, which has to outlive the
 * walk.
 */
#include "permission/bashperm/ast.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <expected>

#include "base/log.h"
#include "base/text.h"
#include "permission/bashperm/semantics.h"
#include "permission/bashperm/strip.h"
#include "permission/bashperm/tree_sitter_backend.h"
#include "permission/bashperm/words.h"

namespace zedod::permission::bashperm {
namespace {

constexpr size_t kMaxSimpleCommands = 50;

// Kinds whose presence alone makes a line too complex.
constexpr std::array<std::string_view, 15> kTooComplexNodeKinds = {
    "command_substitution", "process_substitution", "subshell",        "expansion",
    "simple_expansion",     "function_definition",  "for_statement",   "while_statement",
    "until_statement",      "if_statement",         "case_statement",  "compound_statement",
    "test_command",         "herestring_redirect",  "heredoc_redirect"};

// Words that bash reads as reserved when they stand unquoted where a command
// name would be; the grammar may still hand them over as a command name.
// `time` is left out: it only times the command that follows.
constexpr std::array<std::string_view, 21> kReservedWords = {
    "!",    "[[", "]]",  "{",        "}",  "case", "coproc", "do",   "done",  "elif", "else",
    "esac", "fi", "for", "function", "if", "in",   "select", "then", "until", "while"};

template <size_t N>
bool OneOf(std::string_view kind, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

bool IsExpansionKind(std::string_view k) {
  return k == "expansion" || k == "simple_expansion" || k == "command_substitution" ||
         k == "process_substitution";
}

// The kinds a word argument may be made of, at its top and below.
bool IsWordKind(std::string_view k) {
  return k == "word" || k == "number" || k == "string" || k == "raw_string" || k == "concatenation";
}
// The quote mark is a node of its own below a string, so it has to be listed or a plain `"a b"`
// would be refused.
bool IsWordPartKind(std::string_view k) {
  return IsWordKind(k) || k == "string_content" || k == "\"";
}

bool IsRedirectKind(std::string_view k) {
  return k == "file_redirect" || k == "heredoc_redirect" || k == "herestring_redirect";
}

std::string TooComplex(std::string_view kind) {
  return fmt::format("command contains {} (too complex for automatic analysis)", kind);
}

// The three escaped bytes are an em dash in UTF-8.
const std::string kReasonPipeline =
    "command contains pipeline (|) \xe2\x80\x94 too complex for automatic analysis";
const std::string kReasonUnsupportedRedirect =
    "command contains unsupported redirection (too complex for automatic analysis)";
const std::string kReasonWordAfterRedirect =
    "command contains words after a redirection target (too complex for automatic analysis)";

using Failure = std::unexpected<std::string>;
// The error side carries the reason for which the whole line is refused. MaybeCommand adds a third
// outcome: success without a command, when a node held no words to run.
template <class T>
using Expected = std::expected<T, std::string>;
using MaybeCommand = Expected<std::optional<SimpleCommand>>;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Whether bash ends a word at `c` (a metacharacter or blank).
bool EndsWord(char c) {
  return IsBlank(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Whether the bytes between two parts of a command are a word break for bash:
// blanks and line continuations only, with at least one blank unless
// `blank_optional`. The grammar also breaks words at bytes bash keeps inside a
// word (a carriage return, a vertical tab, a line continuation), and such a
// gap would make two arguments of one.
bool IsWordBreak(std::string_view gap, bool blank_optional) {
  // A gap of a blank followed by a backslash and line feed passes. The backslash and line feed
  // alone do not, unless the blank is optional: bash joins the two sides, so `ls`, continuation,
  // `-l` is the single word `ls-l`. A bare line feed is refused here, because inside one command
  // it would end that command.
  bool blank = false;
  for (size_t i = 0; i < gap.size(); ++i) {
    if (gap[i] == ' ' || gap[i] == '\t') {
      blank = true;
    } else if (gap[i] == '\\' && i + 1 < gap.size() && gap[i + 1] == '\n') {
      ++i;
    } else {
      return false;
    }
  }
  return blank || blank_optional;
}

const std::string kReasonWordBreak =
    "command contains a word break bash does not make (too complex for automatic analysis)";

// Whether every byte of the line between the grammar's tokens is one bash
// also skips: a blank, a line feed or a line continuation. The grammar skips
// carriage returns, vertical tabs and form feeds as well, where bash keeps them
// inside words; strings and comments count as one token each.
bool SkipsOnlyBlanks(const SyntaxTree& tree) {
  const std::string_view src = tree.Source();
  // End of the source accounted for so far. Each leaf must start at or after it, and the bytes in
  // between are the gap to check.
  uint32_t covered = 0;
  auto gap_ok = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
      const char c = src[i];
      if (c == ' ' || c == '\t' || c == '\n') continue;
      // The line feed has to lie in the same gap; a backslash just before a token is no
      // continuation and refuses the line.
      if (c == '\\' && i + 1 < to && src[i + 1] == '\n') {
        ++i;
        continue;
      }
      return false;
    }
    return true;
  };
  std::vector<const ASTNode*> stack = {&tree.Root()};
  while (!stack.empty()) {
    const ASTNode& n = *stack.back();
    stack.pop_back();
    const auto children = tree.Children(n);
    // Strings and comments are not opened up, so a carriage return inside quotes is part of a
    // token and not a gap.
    const bool leaf =
        children.empty() || n.kind == "string" || n.kind == "raw_string" || n.kind == "comment";
    if (!leaf) {
      // Pushed last to first so that the leaves pop in source order, which the comparison with
      // `covered` relies on.
      for (size_t i = children.size(); i-- > 0;) stack.push_back(&children[i]);
      continue;
    }
    // Refuses leaves that overlap, come out of order or reach past the source. The check on
    // end_byte also keeps gap_ok from indexing beyond the text.
    if (n.start_byte < covered || n.end_byte > src.size()) return false;
    if (!gap_ok(covered, n.start_byte)) return false;
    covered = std::max(covered, n.end_byte);
  }
  // Bytes after the last token belong to no gap between leaves, so they need a check of their own.
  return gap_ok(covered, static_cast<uint32_t>(src.size()));
}

class Extractor {
 public:
  explicit Extractor(const SyntaxTree& tree) : tree_(tree) {}

  // The walk over statements, without recursion.
  Expected<std::vector<SimpleCommand>> Walk() {
    std::vector<SimpleCommand> out;
    std::vector<const ASTNode*> stack = {&tree_.Root()};
    while (!stack.empty()) {
      const ASTNode& node = *stack.back();
      stack.pop_back();
      const std::string_view k = node.kind;
      if (OneOf(k, kTooComplexNodeKinds)) return Failure(TooComplex(k));
      if (k == "pipeline") return Failure(kReasonPipeline);
      MaybeCommand got;
      // Set for the four kinds that have to yield a command; it stays empty for a plain `command`,
      // which may yield none.
      std::string_view none_reason;
      if (k == "redirected_statement") {
        got = RedirectedStatement(node);
        none_reason = "redirected statement did not contain a command";
      } else if (k == "negated_command") {
        got = NegatedCommand(node);
        none_reason = "negated command did not contain a command";
      } else if (k == "declaration_command") {
        got = DeclarationCommand(node);
        none_reason = "declaration command did not contain a command";
      } else if (k == "unset_command") {
        got = UnsetCommand(node);
        none_reason = "unset command did not contain a command";
      } else if (k == "command") {
        got = Command(node);
      } else if (k == "program" || k == "list" || k == ";" || k == "&&" || k == "||") {
        const auto children = tree_.Children(node);
        // Pushed last to first, so commands are collected from left to right. The operators among
        // the children have their own nodes, which pass through this branch too and add nothing.
        for (size_t i = children.size(); i-- > 0;) stack.push_back(&children[i]);
        continue;
      } else if (k == "comment") {
        // bash starts a comment only where a word could start: after an
        // unescaped blank or operator.
        if (node.start_byte > 0) {
          const std::string_view before = tree_.Source().substr(0, node.start_byte);
          size_t backslashes = 0;
          while (backslashes + 1 < before.size() &&
                 before[before.size() - 2 - backslashes] == '\\') {
            ++backslashes;
          }
          if (!EndsWord(before.back()) || backslashes % 2 == 1) return Failure(TooComplex(k));
        }
        continue;
      } else {
        // Statement assignments, background jobs, loops of every form and any
        // kind this walk does not know.
        return Failure(TooComplex(k));
      }
      if (!got) return Failure(std::move(got.error()));
      if (!*got) {
        if (none_reason.empty()) continue;
        return Failure(std::string(none_reason));
      }
      // A last sweep over the whole statement, independent of what the extracting method looked
      // at. The command is added only once no expansion is found at any depth.
      if (auto bad = FindExpansion(node)) return Failure(TooComplex(*bad));
      out.push_back(std::move(**got));
    }
    return out;
  }

 private:
  // The first expansion anywhere below `node`.
  std::optional<std::string_view> FindExpansion(const ASTNode& node) const {
    // Children pop last to first, so among several sibling expansions the kind reported is that of
    // the last one. That affects only the wording of the reason, not whether the line is refused.
    std::vector<const ASTNode*> stack = {&node};
    while (!stack.empty()) {
      const ASTNode& n = *stack.back();
      stack.pop_back();
      if (IsExpansionKind(n.kind)) return n.kind;
      for (const ASTNode& c : tree_.Children(n)) stack.push_back(&c);
    }
    return std::nullopt;
  }

  // Refuses any kind below a word that is not a plain part of a word.
  Expected<void> CheckWordParts(const ASTNode& node) const {
    std::vector<const ASTNode*> stack = {&node};
    while (!stack.empty()) {
      const ASTNode& n = *stack.back();
      stack.pop_back();
      if (!IsWordPartKind(n.kind)) return Failure(TooComplex(n.kind));
      for (const ASTNode& c : tree_.Children(n)) stack.push_back(&c);
    }
    return {};
  }

  // Checks the breaks between the children of a command, declaration or
  // unset: a redirect may follow without a blank (`x>out`), words may not.
  Expected<void> CheckBreaks(const ASTNode& node) const {
    const auto children = tree_.Children(node);
    for (size_t i = 1; i < children.size(); ++i) {
      const uint32_t from = children[i - 1].end_byte, to = children[i].start_byte;
      // The offsets are unsigned: if a child began before the end of its neighbour, `to - from`
      // would wrap to a huge length.
      if (to < from) return Failure(kReasonWordBreak);
      // Only the child after the gap decides. A word that directly follows a redirect still needs
      // a blank before it.
      const bool optional = IsRedirectKind(children[i].kind);
      if (!IsWordBreak(tree_.Source().substr(from, to - from), optional)) {
        return Failure(kReasonWordBreak);
      }
    }
    return {};
  }

  // The value bash gives the word `node`.
  Expected<std::string> Value(const ASTNode& node) const {
    // Kinds are checked first because WordValue receives only the source text and cannot tell
    // which nodes the grammar saw in it.
    if (auto ok = CheckWordParts(node); !ok) return Failure(std::move(ok.error()));
    auto value = WordValue(tree_.Text(node));
    if (!value) return Failure(std::string(value.error()));
    return std::move(*value);
  }

  // A file redirect: an optional descriptor, one operator, one target word.
  Expected<Redirect> FileRedirect(const ASTNode& node) const {
    const auto children = tree_.Children(node);
    size_t i = 0;
    std::string_view fd;
    if (i < children.size() && children[i].kind == "file_descriptor") {
      fd = tree_.Text(children[i]);
      ++i;
    }
    // After the optional descriptor there must be both an operator and a target, which also makes
    // the two index accesses below valid.
    if (children.size() < i + 2) return Failure(kReasonUnsupportedRedirect);
    if (!IsWordKind(children[i + 1].kind)) return Failure(TooComplex(children[i + 1].kind));
    // The grammar lets a target swallow the words after it; in bash they are
    // arguments of the command.
    if (children.size() > i + 2) return Failure(kReasonWordAfterRedirect);
    // A descriptor number or {name} written against the operator belongs to it
    // in bash, whatever the grammar made of it.
    if (node.start_byte > 0 && !EndsWord(tree_.Source()[node.start_byte - 1])) {
      // Walks back to the start of the word that touches the redirect. For `echo {fd}>out` the
      // chunk is `{fd}` and for a bare `12>out` it is `12`; both would name a descriptor in bash,
      // so they are refused. For `echo a1>out` the chunk `a1` is an ordinary argument and passes,
      // unless the grammar split off the `1` as a descriptor, which bash would not do. The chunk
      // has at least one byte here, so back() is valid.
      size_t b = node.start_byte;
      while (b > 0 && !EndsWord(tree_.Source()[b - 1])) --b;
      const std::string_view chunk = tree_.Source().substr(b, node.start_byte - b);
      if (!fd.empty() || chunk.back() == '}' ||
          chunk.find_first_not_of("0123456789") == std::string_view::npos) {
        return Failure(kReasonUnsupportedRedirect);
      }
    }
    // An operator's node kind is its own spelling, so the comparisons below are made on the kind.
    const std::string_view token = children[i].kind;
    const uint32_t from = children[i].end_byte, to = children[i + 1].start_byte;
    // Both `>out` and `> out` are fine, hence the optional blank; other bytes in the gap are still
    // refused.
    if (to < from || !IsWordBreak(tree_.Source().substr(from, to - from), true)) {
      return Failure(kReasonWordBreak);
    }
    auto target = Value(children[i + 1]);
    if (!target) return Failure(std::move(target.error()));
    // Tested on the decoded value rather than the source text; an empty target is not a number.
    const bool numeric =
        !target->empty() && target->find_first_not_of("0123456789") == std::string::npos;
    Redirect r;
    if (fd.empty()) {
      if (token == ">" || token == ">>" || token == ">|" || token == "&>" || token == "&>>" ||
          token == "<") {
        r.op = token;
      } else if (token == ">&") {
        // `>&word` duplicates a descriptor when word is a number; otherwise it
        // sends both output streams to the file, like `&>`.
        r.op = numeric ? ">&" : "&>";
      } else {
        return Failure(kReasonUnsupportedRedirect);
      }
      r.target = std::move(*target);
    } else if (fd == "1" || fd == "2") {
      if (token == ">" || token == ">>") {
        r.op = std::string(fd) + std::string(token);
        r.target = std::move(*target);
      } else if (token == ">|") {
        // The digit is dropped for descriptor 1, so `1>|f` and `>|f` give the same operator, while
        // `1>f` above keeps its `1>`.
        r.op = fd == "1" ? ">|" : "2>|";
        r.target = std::move(*target);
      } else if (token == ">&" && numeric) {
        // The ampersand moves from the operator to the target: `2>&1` becomes `2>` with target
        // `&1`, whereas `2>1`, which writes a file named 1, becomes `2>` with target `1`. Without
        // a descriptor, `>&2` takes the branch further up and stays `>&` with target `2`.
        r.op = std::string(fd) + ">";
        r.target = "&" + *target;
      } else {
        // Reached among others by `2>&log`, where the target is no number, and by `<` on
        // descriptor 1 or 2.
        return Failure(kReasonUnsupportedRedirect);
      }
    } else if (fd == "0" && token == "<") {
      r.op = "<";
      r.target = std::move(*target);
    } else {
      // Descriptors from 3 upwards end here, as does descriptor 0 with an operator other than `<`.
      return Failure(kReasonUnsupportedRedirect);
    }
    return r;
  }

  // One redirect child of a command or statement. Here-documents and
  // here-strings can carry a whole pipeline or further redirects behind one
  // input redirect, so they are refused wherever they stand.
  Expected<Redirect> AnyRedirect(const ASTNode& node) const {
    if (node.kind != "file_redirect") return Failure(TooComplex(node.kind));
    return FileRedirect(node);
  }

  // A leading `NAME=value` (or `NAME+=value`): its source text, once the value
  // is known to be a plain word.
  Expected<std::string> Assignment(const ASTNode& node) const {
    const auto children = tree_.Children(node);
    // Two children are a name and operator with an empty value (`A=`); a third is the value
    // (`A=b`). A target that is not a plain variable_name is refused with the whole assignment.
    if (children.size() < 2 || children.size() > 3 || children[0].kind != "variable_name" ||
        (children[1].kind != "=" && children[1].kind != "+=")) {
      return Failure(TooComplex(node.kind));
    }
    if (children.size() == 3) {
      if (IsExpansionKind(children[2].kind)) return Failure(TooComplex(children[2].kind));
      if (!IsWordKind(children[2].kind)) return Failure(TooComplex(children[2].kind));
      // Decoded only to learn whether it is a plain word. The result is thrown away, since the
      // method returns the source text with its quotes.
      auto value = Value(children[2]);
      if (!value) return Failure(std::move(value.error()));
    }
    return Trimmed(tree_.Text(node));
  }

  // The value of an assignment written as a declaration's argument.
  Expected<std::string> AssignmentValue(const ASTNode& node) const {
    const auto children = tree_.Children(node);
    // Run for its checks alone: once it succeeds there are two or three children and the value is
    // known to decode, which is what allows the unchecked `*Value` below.
    if (auto ok = Assignment(node); !ok) return Failure(std::move(ok.error()));
    // Unlike Assignment this gives the decoded value, because the declaration command receives it
    // as an argument: `export A="b c"` yields the word `A=b c`.
    std::string out = std::string(tree_.Text(children[0])) + std::string(children[1].kind);
    if (children.size() == 3) out += *Value(children[2]);
    return out;
  }

  // Sorts the children into three lists, each in source order: `A=1 ls -l >out` gives the
  // assignment `A=1`, the argv `ls`, `-l` and one redirect `>` to `out`. One child that fits none
  // of them refuses the whole command, so no part of it is silently lost.
  MaybeCommand Command(const ASTNode& node) const {
    SimpleCommand cmd;
    if (auto ok = CheckBreaks(node); !ok) return Failure(std::move(ok.error()));
    bool named = false;
    for (const ASTNode& child : tree_.Children(node)) {
      const std::string_view k = child.kind;
      if (k == "command_name") {
        const auto inner = tree_.Children(child);
        if (inner.size() != 1) return Failure(TooComplex(k));
        // Catches a name that is itself an expansion, as in `$cmd x`. One inside quotes, as in
        // `"$cmd" x`, has the kind `string` and is refused by Value instead.
        if (IsExpansionKind(inner[0].kind)) {
          return Failure(std::string(kReasonArgumentExpansion));
        }
        if (!IsWordKind(inner[0].kind)) return Failure(TooComplex(inner[0].kind));
        // Compares the source text and not the decoded value, because quoting takes away the
        // special meaning: bash runs `"if"` as an ordinary command name.
        if (OneOf(tree_.Text(child), kReservedWords)) return Failure(TooComplex("reserved word"));
        // bash runs a command named `%...` as `fg %...` (a job).
        if (tree_.Text(child).starts_with('%')) return Failure(TooComplex("job reference"));
        auto value = Value(inner[0]);
        if (!value) return Failure(std::move(value.error()));
        cmd.argv.push_back(std::move(*value));
        named = true;
      } else if (IsWordKind(k)) {
        auto value = Value(child);
        if (!value) return Failure(std::move(value.error()));
        cmd.argv.push_back(std::move(*value));
      } else if (IsExpansionKind(k)) {
        return Failure(std::string(kReasonArgumentExpansion));
      } else if (IsRedirectKind(k)) {
        auto r = AnyRedirect(child);
        if (!r) return Failure(std::move(r.error()));
        cmd.redirects.push_back(std::move(*r));
      } else if (k == "variable_assignment" && !named) {
        auto a = Assignment(child);
        if (!a) return Failure(std::move(a.error()));
        cmd.assignments.push_back(std::move(*a));
      } else {
        // An assignment after the command name lands here as well, since bash would pass it as an
        // argument and not set a variable.
        return Failure(TooComplex(k));
      }
    }
    if (cmd.argv.empty()) return std::optional<SimpleCommand>();
    cmd.text = Trimmed(tree_.Text(node));
    return std::optional<SimpleCommand>(std::move(cmd));
  }

  // The keyword becomes argv[0] and the rest follow in order, so `export A=1 B` gives `export`,
  // `A=1`, `B`. Redirects are not accepted as children; those around a declaration are collected
  // by Unwrap.
  MaybeCommand DeclarationCommand(const ASTNode& node) const {
    SimpleCommand cmd;
    if (auto ok = CheckBreaks(node); !ok) return Failure(std::move(ok.error()));
    for (const ASTNode& child : tree_.Children(node)) {
      const std::string_view k = child.kind;
      if (k == "local" || k == "export" || k == "declare" || k == "typeset" || k == "readonly") {
        cmd.argv.push_back(Trimmed(tree_.Text(child)));
      } else if (IsWordKind(k) || k == "variable_name") {
        // A bare variable name has no quotes to take off and is not one of the word kinds Value
        // accepts, so its text is used as it is.
        auto value = k == "variable_name" ? Expected<std::string>(tree_.Text(child)) : Value(child);
        if (!value) return Failure(std::move(value.error()));
        cmd.argv.push_back(std::move(*value));
      } else if (k == "variable_assignment") {
        // Looks at the source text, quotes included, so `export A='$5'` is refused although bash
        // would not expand it. Brackets are refused for array elements and array-like values
        // alike.
        if (tree_.Text(child).find_first_of("$`[]") != std::string_view::npos) {
          return Failure("declaration command contains dynamic assignment");
        }
        auto value = AssignmentValue(child);
        if (!value) return Failure(std::move(value.error()));
        cmd.argv.push_back(std::move(*value));
      } else {
        return Failure(
            fmt::format("declaration command contains {} (too complex for automatic analysis)", k));
      }
    }
    if (cmd.argv.empty()) return std::optional<SimpleCommand>();
    cmd.text = Trimmed(tree_.Text(node));
    return std::optional<SimpleCommand>(std::move(cmd));
  }

  MaybeCommand UnsetCommand(const ASTNode& node) const {
    SimpleCommand cmd;
    if (auto ok = CheckBreaks(node); !ok) return Failure(std::move(ok.error()));
    for (const ASTNode& child : tree_.Children(node)) {
      const std::string_view k = child.kind;
      if (k == "unset") {
        cmd.argv.push_back(Trimmed(tree_.Text(child)));
      } else if (IsWordKind(k) || k == "variable_name") {
        // Quoting does not help here: in `unset 'a[0]'` the brackets survive the quotes, and unset
        // itself interprets the subscript.
        if (StripOneQuotePair(tree_.Text(child)).find_first_of("$`[]") != std::string_view::npos) {
          return Failure("unset command contains dynamic target");
        }
        auto value = k == "variable_name" ? Expected<std::string>(tree_.Text(child)) : Value(child);
        if (!value) return Failure(std::move(value.error()));
        cmd.argv.push_back(std::move(*value));
      } else {
        return Failure(
            fmt::format("unset command contains {} (too complex for automatic analysis)", k));
      }
    }
    if (cmd.argv.empty()) return std::optional<SimpleCommand>();
    cmd.text = Trimmed(tree_.Text(node));
    return std::optional<SimpleCommand>(std::move(cmd));
  }

  // The inner command of a statement wrapped in redirects or negations,
  // unwrapped in a loop; the redirects of each enclosing layer follow the
  // inner ones.
  MaybeCommand RedirectedStatement(const ASTNode& node) const { return Unwrap(node); }
  MaybeCommand NegatedCommand(const ASTNode& node) const { return Unwrap(node); }

  // Redirects and negations can nest in either order, so both entry points share this loop. Each
  // pass peels off one wrapper and moves to its single child until a simple command is reached, so
  // it ends with the depth of the tree. The text of the result is that of the innermost node:
  // outer redirects appear only in the redirect list, and a `!` is not recorded.
  MaybeCommand Unwrap(const ASTNode& outer) const {
    std::vector<std::vector<Redirect>> layers;  // outermost first
    const ASTNode* node = &outer;
    for (;;) {
      const std::string_view k = node->kind;
      if (k == "redirected_statement") {
        std::vector<Redirect> redirects;
        std::vector<const ASTNode*> statements;
        for (const ASTNode& child : tree_.Children(*node)) {
          if (IsRedirectKind(child.kind)) {
            auto r = AnyRedirect(child);
            if (!r) return Failure(std::move(r.error()));
            redirects.push_back(std::move(*r));
          } else {
            statements.push_back(&child);
          }
        }
        // A statement made of redirects alone, such as `>out`, still creates or truncates a file,
        // so it is returned as a command with an empty argv. Code that reads argv[0] has to allow
        // for that.
        if (statements.empty() && !redirects.empty()) {
          SimpleCommand cmd{.text = Trimmed(tree_.Text(*node)), .redirects = std::move(redirects)};
          // Layers are stored from the outside in, so reading them backwards appends the nearest
          // one first: with own redirect c and layers a, b the list becomes c, b, a.
          for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
            cmd.redirects.insert(cmd.redirects.end(), it->begin(), it->end());
          }
          return std::optional<SimpleCommand>(std::move(cmd));
        }
        // Also reached when there is neither a statement nor a redirect.
        if (statements.size() != 1) {
          return Failure("redirected statement contains unsupported structure");
        }
        const std::string_view inner = statements[0]->kind;
        if (inner != "command" && inner != "unset_command" && inner != "negated_command" &&
            inner != "declaration_command" && inner != "redirected_statement") {
          // Known kinds get a reason that names them; the general reason below is for the rest.
          if (OneOf(inner, kTooComplexNodeKinds) || inner == "pipeline") {
            return Failure(inner == "pipeline" ? kReasonPipeline : TooComplex(inner));
          }
          return Failure("redirected statement wraps non-simple command structure");
        }
        layers.push_back(std::move(redirects));
        node = statements[0];
      } else if (k == "negated_command") {
        const ASTNode* inner = nullptr;
        size_t others = 0;
        for (const ASTNode& child : tree_.Children(*node)) {
          if (child.kind == "!") continue;
          inner = &child;
          ++others;
        }
        if (others != 1) return Failure("negated command contains unsupported structure");
        const std::string_view ik = inner->kind;
        if (ik != "command" && ik != "unset_command" && ik != "negated_command" &&
            ik != "declaration_command" && ik != "redirected_statement") {
          if (OneOf(ik, kTooComplexNodeKinds) || ik == "pipeline") {
            return Failure(ik == "pipeline" ? kReasonPipeline : TooComplex(ik));
          }
          return Failure("negated command wraps non-simple command structure");
        }
        // A negation has no redirects of its own; the empty layer adds nothing when the layers are
        // merged.
        layers.emplace_back();
        node = inner;
      } else {
        // The checks on the inner kind above let only these three kinds get this far; the last
        // branch refuses anything else.
        MaybeCommand got = k == "command"               ? Command(*node)
                           : k == "unset_command"       ? UnsetCommand(*node)
                           : k == "declaration_command" ? DeclarationCommand(*node)
                                                        : Failure(TooComplex(k));
        // A success without a command goes back unchanged, and Walk turns it into the reason it
        // set for the wrapper.
        if (!got || !*got) return got;
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
          (*got)->redirects.insert((*got)->redirects.end(), it->begin(), it->end());
        }
        return got;
      }
    }
  }

  // Borrowed: the tree must stay alive until Walk has returned.
  const SyntaxTree& tree_;
};

}  // namespace

std::string_view SyntaxTree::Text(const ASTNode& node) const {
  // Offsets that do not fit the source give an empty text, where substr could throw. The view
  // returned points into the tree's own source and is valid only as long as the tree is.
  if (node.start_byte > node.end_byte || node.end_byte > source_.size()) return {};
  return std::string_view(source_).substr(node.start_byte, node.end_byte - node.start_byte);
}

std::string_view RawParseStatusName(RawParseStatus status) {
  switch (status) {
    case RawParseStatus::kOk:
      return "ok";
    case RawParseStatus::kError:
      return "error";
    case RawParseStatus::kAborted:
      return "aborted";
    case RawParseStatus::kUnavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that checks
  // enum switches can point out a new status.
  return "error";
}

std::string_view AnalysisStatusName(AnalysisStatus status) {
  switch (status) {
    case AnalysisStatus::kSimple:
      return "simple";
    case AnalysisStatus::kTooComplex:
      return "too-complex";
    case AnalysisStatus::kParseError:
      return "parse-error";
    case AnalysisStatus::kParseAborted:
      return "parse-aborted";
    case AnalysisStatus::kParseUnavailable:
      return "parse-unavailable";
  }
  return "parse-error";
}

Analysis AnalyzeRawParseResult(const RawParseResult& raw) {
  auto fail = [](AnalysisStatus status, std::string reason) {
    return Analysis{.status = status, .reason = std::move(reason)};
  };
  // Has to come first, since Root() needs at least one node.
  if (!raw.tree || raw.tree->nodes().empty()) {
    return fail(AnalysisStatus::kParseError, "parser backend returned nil root");
  }
  const SyntaxTree& tree = *raw.tree;
  if (tree.Root().has_error) {
    return fail(AnalysisStatus::kTooComplex,
                "command contains syntax errors (possible injection attempt)");
  }
  // bash never sees what follows a NUL byte of the command line.
  if (tree.Source().find('\0') != std::string_view::npos) {
    return fail(AnalysisStatus::kTooComplex, TooComplex("NUL byte"));
  }
  // Runs before the walk because Extractor takes the grammar's token boundaries as given outside
  // the gaps it checks itself.
  if (!SkipsOnlyBlanks(tree)) return fail(AnalysisStatus::kTooComplex, kReasonWordBreak);
  auto commands = Extractor(tree).Walk();
  if (!commands) return fail(AnalysisStatus::kTooComplex, std::move(commands.error()));
  // 50 commands still pass and 51 are refused. The count is taken after the walk, so a construct
  // that is too complex is reported with its own reason first.
  if (commands->size() > kMaxSimpleCommands) {
    return fail(AnalysisStatus::kTooComplex,
                "command splits into too many subcommands (possible DoS)");
  }
  for (const SimpleCommand& cmd : *commands) {
    if (HasUnsafeCommandSemantics(cmd)) {
      return fail(AnalysisStatus::kTooComplex,
                  "command has unsafe bash semantics for automatic analysis");
    }
  }
  // A line holding only a comment, such as `# note`, walks without error but yields nothing, and
  // is reported as a parse error rather than as a simple line with no commands.
  if (commands->empty()) return fail(AnalysisStatus::kParseError, "no commands found in AST");
  return Analysis{.status = AnalysisStatus::kSimple, .commands = std::move(*commands)};
}

Analysis ParseWithBackend(std::string_view command, const ParseBudget& budget,
                          const ParserBackend* backend) {
  if (backend == nullptr) {
    return {.status = AnalysisStatus::kParseUnavailable, .reason = "parser backend unavailable"};
  }
  RawParseResult raw = backend->ParseRaw(command, budget);
  // Only kOk looks at the tree. The other statuses pass the backend's reason on, so the caller can
  // tell an aborted parse from a failed one.
  switch (raw.status) {
    case RawParseStatus::kOk:
      return AnalyzeRawParseResult(raw);
    case RawParseStatus::kError:
      return {.status = AnalysisStatus::kParseError, .reason = std::move(raw.reason)};
    case RawParseStatus::kAborted:
      return {.status = AnalysisStatus::kParseAborted, .reason = std::move(raw.reason)};
    case RawParseStatus::kUnavailable:
      return {.status = AnalysisStatus::kParseUnavailable, .reason = std::move(raw.reason)};
  }
  return {.status = AnalysisStatus::kParseError, .reason = "unknown parser backend status"};
}

// Tries the backend on `ls` and hands it back only if the result is exactly one command with that
// single word. Otherwise the null pointer returned makes later calls to ParseWithBackend end in
// kParseUnavailable, so a broken grammar cannot produce wrong results. A null backend takes the
// same path.
const ParserBackend* CheckedParserBackend(const ParserBackend* backend) {
  const Analysis a = ParseWithBackend("ls", kDefaultBashParseBudget, backend);
  if (a.status == AnalysisStatus::kSimple && a.commands.size() == 1 &&
      a.commands[0].argv == std::vector<std::string>{"ls"}) {
    return backend;
  }
  base::log::Error("bash parser failed its start-up check; every command will need approval",
                   {{"status", AnalysisStatusName(a.status)}, {"reason", a.reason}});
  return nullptr;
}

const ParserBackend* DefaultParserBackend() {
  // Both statics are set up once, on the first call, and C++ makes that safe when several threads
  // arrive together. The backend comes first because the check uses it and its address is kept for
  // the life of the process.
  static const TreeSitterBackend backend;
  static const ParserBackend* const checked = CheckedParserBackend(&backend);
  return checked;
}

Analysis Analyze(std::string_view command) {
  return ParseWithBackend(command, kDefaultBashParseBudget, DefaultParserBackend());
}

std::pair<std::vector<std::string>, bool> SplitSubcommands(std::string_view command) {
  Analysis a = Analyze(command);
  // On failure the list holds the whole line as its one entry and the flag is false, so a caller
  // must look at the flag before treating the entry as a single command. On success `cd a && ls`
  // gives `cd a`, `ls` and true.
  if (a.status != AnalysisStatus::kSimple) return {{std::string(command)}, false};
  std::vector<std::string> texts;
  texts.reserve(a.commands.size());
  for (SimpleCommand& c : a.commands) texts.push_back(std::move(c.text));
  return {std::move(texts), true};
}

// True when one command is cd and another is git, in either order and in any letter case. Only the
// first blank-separated word of each text counts, so a git behind a wrapper is seen only by the
// overload below, which works on decoded words.
bool HasCompoundCdGitRisk(std::span<const std::string> texts) {
  bool cd = false, git = false;
  for (const std::string& t : texts) {
    const auto words = base::Fields(base::TrimSpace(t));
    if (words.empty()) continue;
    const std::string first = base::ToLowerASCII(words[0]);
    cd = cd || first == "cd";
    git = git || first == "git";
  }
  return cd && git;
}

bool HasCompoundCdGitRisk(std::span<const SimpleCommand> commands) {
  bool cd = false, git = false;
  for (const SimpleCommand& c : commands) {
    const size_t skip = SafeWrapperWordCount(c.argv);
    // Nothing is left to name a program when argv is empty, as for a statement of redirects alone,
    // or when the wrapper words use it up.
    if (skip >= c.argv.size()) continue;
    const std::string first = base::ToLowerASCII(c.argv[skip]);
    cd = cd || first == "cd";
    git = git || first == "git";
  }
  return cd && git;
}

}  // namespace zedod::permission::bashperm
