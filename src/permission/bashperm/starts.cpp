/*
 * Lists the commands found in a line, each with its source text, its words joined by spaces and
 * its words as a list. CommandStarts takes them from the syntax tree when there is one. With no
 * parser backend or no tree it falls back to TextualStarts, which cuts the line at operator
 * characters.
 */
#include "permission/bashperm/starts.h"

#include "base/text.h"
#include "permission/bashperm/ast.h"
#include "permission/bashperm/running.h"
#include "permission/bashperm/words.h"

namespace zedod::permission::bashperm {
namespace {

// Children of these kinds stay out of the words, though the command's `text` still holds them.
bool IsSkippedChild(std::string_view kind) {
  return kind == "variable_assignment" || kind == "file_redirect" || kind == "heredoc_redirect" ||
         kind == "herestring_redirect";
}

bool IsOperatorChar(char c) {
  return c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '{' || c == '}' ||
         c == '`' || c == '!' || c == '\n' || c == '\r';
}

// Pieces left empty between operators are dropped: `a && b $(c)` gives `a`, `b` and `c`.
std::vector<CommandStart> TextualStarts(std::string_view line) {
  std::vector<CommandStart> out;
  size_t start = 0;
  auto add = [&](size_t end) {
    std::string_view piece = base::TrimSpace(line.substr(start, end - start));
    if (!piece.empty()) {
      out.push_back({std::string(piece), std::string(piece), SplitShellWords(piece)});
    }
  };
  for (size_t i = 0; i < line.size(); ++i) {
    // Treated as one operator of two bytes, so that the `$` is not left at the end of the piece
    // before it.
    const bool dollar_paren = line[i] == '$' && i + 1 < line.size() && line[i + 1] == '(';
    if (!IsOperatorChar(line[i]) && !dollar_paren) continue;
    add(i);
    if (dollar_paren) ++i;
    start = i + 1;
  }
  add(line.size());
  return out;
}

}  // namespace

std::vector<CommandStart> CommandStarts(std::string_view line) {
  const ParserBackend* backend = DefaultParserBackend();
  if (backend == nullptr) return TextualStarts(line);
  RawParseResult raw = backend->ParseRaw(line, kDefaultBashParseBudget);
  if (!raw.tree) return TextualStarts(line);
  // Refers into `raw`, which has to outlive the loop.
  const SyntaxTree& tree = *raw.tree;
  std::vector<CommandStart> out;
  for (const ASTNode& node : tree.nodes()) {
    if (node.kind != "command") continue;
    CommandStart start;
    start.text = std::string(base::TrimSpace(tree.Text(node)));
    for (const ASTNode& child : tree.Children(node)) {
      if (IsSkippedChild(child.kind)) continue;
      std::string_view raw_word = base::TrimSpace(tree.Text(child));
      if (raw_word.empty()) continue;
      auto value = WordValue(raw_word);
      if (!start.unquoted.empty()) start.unquoted += ' ';
      start.unquoted += value ? *value : std::string(raw_word);
      if (value) {
        // The value is moved out here, so it has to be added to `unquoted` first.
        start.words.push_back(std::move(*value));
      } else {
        // The pieces are joined into one entry, so that one child gives one word and later
        // arguments keep their positions.
        std::string loose;
        for (std::string& piece : SplitShellWords(raw_word)) loose += piece;
        start.words.push_back(std::move(loose));
      }
    }
    if (!start.text.empty()) out.push_back(std::move(start));
  }
  // The tree lists nodes parent first, so commands come in source order
  // except where one nests inside another's words; both are kept.
  return out;
}

}  // namespace zedod::permission::bashperm
