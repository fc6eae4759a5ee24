// The bash analyser: turns one shell command line, as the model wrote it for
// the Bash tool, into a flat list of simple commands (argument vector, leading
// assignments, source text, redirections), or rejects it.
//
// The analyser is narrow on purpose. It accepts plain commands joined by `&&`,
// `||`, `;` or new lines, negation with `!`, the declaration keywords, `unset`
// and file redirections; everything else (pipelines, subshells, substitutions,
// expansions, here-documents, control structures, brace expansion, statement
// assignments, background jobs, syntax errors, and any grammar node it does not
// know) makes the line "too-complex". A rejection is not an error: it tells the
// caller to ask the user. Each argument carries the value bash would pass (quotes
// and escapes removed), so later checks judge what will really run.
//
// Called by the Bash permission check, by rule matching (SplitSubcommands) and
// by the command sandbox. Every function here may run on any number of threads
// at once: the tables are built once and only read, and every parse uses a
// parser of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission::bashperm {

// The work limits of one parse. A limit of zero or less means the default:
// 10,000 bytes, 50,000 nodes, 50 ms.
struct ParseBudget {
  int max_command_length = 0;  // bytes; a command of exactly this length is parsed
  int max_nodes = 0;           // syntax-tree nodes copied out of the parser
  int timeout_millis = 0;      // a parse running longer is abandoned ("aborted")
};

// The budget every caller in the system uses.
inline constexpr ParseBudget kDefaultBashParseBudget{
    .max_command_length = 10000, .max_nodes = 50000, .timeout_millis = 50};

// One syntax-tree node, copied out of the parser. Children are held by the
// SyntaxTree, contiguous and in source order (named nodes and anonymous tokens
// alike).
struct ASTNode {
  // The grammar's node type ("command", "redirected_statement"), or for an
  // anonymous token the token itself ("!", "export", "&&"). Views the grammar's
  // static name table, so it stays valid for the whole process.
  std::string_view kind;
  uint32_t start_byte = 0;  // offset of the node's first byte
  uint32_t end_byte = 0;    // offset just past the node's last byte
  // The node or a node below it is a syntax error or a missing token.
  bool has_error = false;
  uint32_t first_child = 0;  // index of the first child in SyntaxTree::nodes()
  uint32_t child_count = 0;
};

// A parsed command line: the source bytes and every node of its tree, owned
// together and independent of the parser's memory. Node 0 is the root.
class SyntaxTree {
 public:
  SyntaxTree(std::string source, std::vector<ASTNode> nodes)
      : source_(std::move(source)), nodes_(std::move(nodes)) {}

  const ASTNode& Root() const { return nodes_.front(); }
  std::span<const ASTNode> Children(const ASTNode& node) const {
    return std::span<const ASTNode>(nodes_).subspan(node.first_child, node.child_count);
  }
  // The node's bytes of the command line; empty when that range is not inside it.
  std::string_view Text(const ASTNode& node) const;
  std::string_view Source() const { return source_; }
  const std::vector<ASTNode>& nodes() const { return nodes_; }

 private:
  std::string source_;
  std::vector<ASTNode> nodes_;
};

enum class RawParseStatus { kOk, kError, kAborted, kUnavailable };

// "ok", "error", "aborted" or "unavailable".
std::string_view RawParseStatusName(RawParseStatus status);

// What a parser backend answers: a tree with kOk, a reason with the others.
struct RawParseResult {
  RawParseStatus status = RawParseStatus::kError;
  std::optional<SyntaxTree> tree;
  std::string reason;
};

// Parses shell command lines. Implemented by TreeSitterBackend
// (tree_sitter_backend.h) and by test doubles; implementations must be safe
// for concurrent use.
class ParserBackend {
 public:
  virtual ~ParserBackend() = default;
  // Never fails otherwise than through the status and reason.
  virtual RawParseResult ParseRaw(std::string_view command, const ParseBudget& budget) const = 0;
};

// One redirection. `op` is one of ">>|", "2>>|", ">>", ">|", "2>|", "2>>", ">&",
// "2>", "&>", "&>>", "1>", "1>>", ">" and "<"; a descriptor duplication such as
// `2>&1` is op "2>" with target "&1", and `>&2` is op ">&" with target "2".
// `target` is the word bash opens, quotes and escapes removed.
struct Redirect {
  std::string op;
  std::string target;
  friend bool operator==(const Redirect&, const Redirect&) = default;
};

// One simple command of a line.
struct SimpleCommand {
  // The command name and its arguments, each as bash passes it.
  std::vector<std::string> argv;
  // The `NAME=value` assignments in front of the command name, as written
  // (source text), in order. Not part of argv.
  std::vector<std::string> assignments;
  // The command's own source text, trimmed; for a command inside a redirection
  // or a negation the inner command only.
  std::string text;
  // The command's own redirects first, then those of enclosing statements.
  std::vector<Redirect> redirects;
  friend bool operator==(const SimpleCommand&, const SimpleCommand&) = default;
};

enum class AnalysisStatus { kSimple, kTooComplex, kParseError, kParseAborted, kParseUnavailable };

// "simple", "too-complex", "parse-error", "parse-aborted" or "parse-unavailable".
std::string_view AnalysisStatusName(AnalysisStatus status);

struct Analysis {
  AnalysisStatus status = AnalysisStatus::kParseError;
  std::vector<SimpleCommand> commands;  // only with kSimple: at least one, at most 50
  std::string reason;                   // only with the other statuses
};

// Analyses `command` with `backend` (nullptr gives "parse-unavailable").
Analysis ParseWithBackend(std::string_view command, const ParseBudget& budget,
                          const ParserBackend* backend);

// Analyses an answer of a backend (exposed for tests and the fuzz target).
Analysis AnalyzeRawParseResult(const RawParseResult& raw);

// The process's parser: a tree-sitter backend that passed the start-up check
// (analysing `ls` must give "simple" with the vector [ls]), or nullptr after one
// logged error, so that every analysis answers "parse-unavailable".
const ParserBackend* DefaultParserBackend();

// `backend` when analysing `ls` with it gives "simple" with exactly the vector
// [ls]; otherwise logs one error and answers nullptr.
const ParserBackend* CheckedParserBackend(const ParserBackend* backend);

// ParseWithBackend with the default backend and budget.
Analysis Analyze(std::string_view command);

// The text of each simple command in order and true when the line analyses as
// "simple"; otherwise the unchanged command as the one element, and false.
std::pair<std::vector<std::string>, bool> SplitSubcommands(std::string_view command);

// Whether one text starts with the word `cd` and one with the word `git`, in
// any letter case.
bool HasCompoundCdGitRisk(std::span<const std::string> texts);

// The same judged on the commands' real argument vectors, after the safe
// wrappers (`timeout`, `nice`, ...) are taken off, so that `"cd" x && \git st`
// is caught too.
bool HasCompoundCdGitRisk(std::span<const SimpleCommand> commands);

// Whether `text` holds, outside quotes, a `$` that starts a parameter (`$x`,
// `$1`, `$@`, `$$`, ...) or, outside both kinds of quotes, a glob character
// (`*`, `?`, `[`, `]`).
bool ContainsUnquotedExpansion(std::string_view text);

}  // namespace zedod::permission::bashperm
